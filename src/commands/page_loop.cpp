#include "commands/page_loop.h"

#include "commands/page_check.h"
#include "mirror/files/image_download.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {

std::optional<long long> read_page_count(const command_context& ctx)
{
    const std::optional<long long> count = page_check(ctx.fields.input_2());
    if (!count) ctx.log.append("Page输入有误！");
    return count;
}

void run_page_loop(const command_context& ctx, long long pages, const page_source& source)
{
    for (long long page = 1; page <= pages; ++page) {
        const std::string html = fetch_listing(source.address(page), ctx.mirror);
        const std::optional<std::string> folder = source.folder(html);
        if (!folder) return;
        const downloadpool pool =
            get_downloadpool(*folder, source.information, html, ctx.log, ctx.mirror);
        for (const pool_entry& entry : pool) {
            // A worker gets its own copies and the hand-over alone: it must never
            // reach the window, which may be gone before it ends.
            ctx.workers->start([entry, file = *folder, mirror = ctx.mirror,
                                handover = ctx.log.handover] {
                download(entry, file, mirror, *handover);
            });
        }
    }
}

} // namespace pixiv
