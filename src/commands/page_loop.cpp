#include "commands/page_loop.h"

#include <stdexcept>

#include "commands/field_checks.h"
#include "mirror/files/download_folder.h"
#include "mirror/files/image_download.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "mirror/names/file_names.h"

namespace pixiv {
namespace {

// The worker's body: the download, and what became of it.
void image_worker(const pool_entry& entry, const std::string& file, const mirror_config& mirror,
                  log_handover& handover, command_outcome& outcome)
{
    struct ended {
        command_outcome& outcome;
        ~ended()
        {
            if (outcome.image_ended) outcome.image_ended();
        }
    } notify{outcome};
    try {
        const download_result result = download(entry, file, mirror, handover);
        switch (result.end) {
        case download_end::saved:
            outcome.bytes += static_cast<long long>(result.bytes);
            ++outcome.saved;
            break;
        case download_end::already_there: ++outcome.already_there; break;
        case download_end::status_refused: ++outcome.failed; break;
        }
    } catch (const std::exception& e) {
        ++outcome.failed;
        // A reset, a full disk or a refused name alone would not say which
        // image was lost. The name as a line shows it: a NUL in it would end
        // what() there.
        throw std::runtime_error("image \"" + one_line(entry.name) + "\" at " + entry.url + ": " + e.what());
    } catch (...) {
        ++outcome.failed;
        throw;
    }
}

} // namespace

std::optional<long long> read_page_count(const command_context& ctx)
{
    const std::optional<long long> count = page_check(ctx.fields.input_2());
    if (!count) {
        ctx.log.append("Page输入有误！");
        refuse(ctx);
    }
    return count;
}

void run_page_loop(const command_context& ctx, long long pages, const page_source& source)
{
    for (long long page = 1; page <= pages && !ctx.outcome.stop; ++page) {
        const auto [status, html] = fetch_listing_answer(source.address(page), ctx.mirror);
        ++ctx.outcome.pages;
        const listing_page read = get_downloadpool(source.information, html, ctx.mirror);
        const std::optional<std::string> query = source.folder(read);
        if (!query) return;
        const std::string folder = query_folder_name(*query);
        // The folder's name is judged only where it is made: an empty page
        // is logged whatever its folder would have been.
        switch (read.outcome) {
        case listing_outcome::no_marker: no_listing(source.information, status);
        case listing_outcome::empty_page: ctx.log.append("所选页数超出实际范围！"); continue;
        case listing_outcome::listing: ensure_query_folder(folder); break;
        }
        const downloadpool& pool = read.entries;
        for (size_t i = 0; i < pool.size(); ++i) {
            if (ctx.outcome.stop) {
                ctx.outcome.left_undone += static_cast<long long>(pool.size() - i);
                return;
            }
            // A worker gets its own copies, the hand-over and the outcome alone:
            // it must never reach the window, which may be gone before it ends.
            ctx.workers.start([entry = pool[i], file = folder, mirror = ctx.mirror,
                               handover = ctx.log.handover, &outcome = ctx.outcome] {
                image_worker(entry, file, mirror, *handover, outcome);
            });
            ++ctx.outcome.started;
        }
    }
}

} // namespace pixiv
