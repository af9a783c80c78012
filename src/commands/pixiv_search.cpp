#include "commands/page_check.h"
#include "commands/page_loop.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {

void pixiv_search(const command_context& ctx)
{
    run_command("pixiv_search", [&] {
        const std::string pages = ctx.fields.input_2();
        const std::string tag = ctx.fields.input_1();

        const std::optional<long long> count = page_check(pages);
        if (!count) ctx.log.append("Page输入有误！");
        if (tag.empty()) ctx.log.append("Tag输入有误！");
        if (!count || tag.empty()) return;

        run_page_loop(ctx, *count,
                      {search_information,
                       [&](long long page) { return search_address(ctx.mirror, page, tag); },
                       [&](const std::string&) { return std::optional<std::string>(tag); }});
    });
}

} // namespace pixiv
