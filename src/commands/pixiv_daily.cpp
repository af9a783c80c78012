/*
 * Checks the Page and Date fields, then hands the page loop the ranking's addresses and a folder
 * text made from the date and the ranking mode, the same for every page.
 */
#include "commands/field_checks.h"
#include "commands/page_loop.h"
#include "mirror/listing/listing_request.h"
#include "store/names/file_names.h"

namespace pixiv {

void pixiv_daily(const command_context& ctx)
{
    const std::optional<long long> count = read_page_count(ctx);
    const std::string date = ctx.fields.input_4();
    const bool date_ok = date_check(date);
    if (!date_ok) ctx.log.append("Date输入有误！格式为:2020-07-11,且时间早于今日3天。");
    // A failed Page check does not return at once, so bad text in both fields gets both messages.
    if (!count || !date_ok) return refuse(ctx);

    run_page_loop(ctx, *count,
                  {daily_information, [&](long long page) { return daily_address(ctx.mirror, page, date); },
                   [&](const listing_page&) {
                       return std::optional<std::string>(ranking_folder_text(date, ctx.mirror.listing.ranking_mode,
                                                                             ctx.mirror.naming.portable_names));
                   }});
}

} // namespace pixiv
