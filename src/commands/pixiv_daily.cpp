#include <re2/re2.h>

#include "commands/page_check.h"
#include "commands/page_loop.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {
namespace {

// Only the form is checked, anywhere in the text; whether the day exists or
// lies far enough back is the service's to judge.
bool date_check(const std::string& date)
{
    static const RE2 pattern("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    return RE2::PartialMatch(date, pattern);
}

} // namespace

void pixiv_daily(const command_context& ctx)
{
    run_command("pixiv_daily", [&] {
        const std::string pages = ctx.fields.input_2();
        const std::string date = ctx.fields.input_4();

        const std::optional<long long> count = page_check(pages);
        if (!count) ctx.log.append("Page输入有误！");
        const bool date_ok = date_check(date);
        if (!date_ok) ctx.log.append("Date输入有误！格式为:2020-07-11,且时间早于今日3天。");
        if (!count || !date_ok) return;

        run_page_loop(ctx, *count,
                      {daily_information,
                       [&](long long page) { return daily_address(ctx.mirror, page, date); },
                       [&](const std::string&) { return std::optional<std::string>(date); }});
    });
}

} // namespace pixiv
