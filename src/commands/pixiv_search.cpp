/*
 * Searches by tag through the page loop, once Page reads as a number and the tag is not empty.
 */
#include "commands/page_loop.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {

void pixiv_search(const command_context& ctx)
{
    const std::optional<long long> count = read_page_count(ctx);
    const std::string tag = ctx.fields.input_1();
    if (tag.empty()) ctx.log.append("Tag输入有误！");
    // Tested after both fields are read, so one run reports both.
    if (!count || tag.empty()) return refuse(ctx);

    run_page_loop(ctx, *count,
                  {search_information, [&](long long page) { return search_address(ctx.mirror, page, tag); },
                   [&](const listing_page&) { return std::optional<std::string>(tag); }});
}

} // namespace pixiv
