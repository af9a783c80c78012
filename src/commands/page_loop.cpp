#include "commands/page_loop.h"

#include <filesystem>
#include <string_view>
#include <stdexcept>
#include <system_error>

#include "commands/field_checks.h"
#include "log/failure_report.h"
#include "mirror/archive/image_archive.h"
#include "mirror/files/download_folder.h"
#include "mirror/files/image_download.h"
#include "mirror/files/work_metadata.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "mirror/names/file_names.h"
#include "mirror/net/http_client.h"

namespace pixiv {
namespace {

// An entry without a work ID could be any work: the archive leaves it out.
bool archivable(const pool_entry& entry, const image_archive* archive)
{
    return archive && !entry.id.empty();
}

// What the download came to, in the archive. A file found under the image's
// name is recorded too: it may be the image saved by a run killed before it
// could record it.
void record(image_archive& archive, const pool_entry& entry, const download_result& result)
{
    std::error_code error;
    const std::string path = std::filesystem::absolute(result.path).string();
    if (result.end == download_end::saved) {
        archive.record_saved({entry.id, entry.page, path, result.bytes});
    } else if (const std::uintmax_t bytes = std::filesystem::file_size(path, error); !error) {
        archive.record_found({entry.id, entry.page, path, bytes});
    }
}

// An image as a failure's reason names it. A reset, a full disk or a refused
// name alone would not say which image was lost; a NUL in the name would end
// what() there, so the name is shown as a line.
std::string image_label(const pool_entry& entry)
{
    return "image \"" + one_line(entry.name) + "\" at " + entry.url;
}

// A failed request as a verbose note tells it. The reason of a failed
// transfer names the request already.
std::string failure_note(const std::string& address, std::string_view reason)
{
    const std::string request = "GET " + address;
    if (reason.starts_with(request + ": ")) reason.remove_prefix(request.size() + 2);
    return request + ": failed: " + std::string(reason);
}

// What a download came to, as a verbose note tells it.
std::string download_note(const pool_entry& entry, const download_result& result)
{
    switch (result.end) {
    case download_end::saved:
        return "GET " + entry.url + ": 200, " + std::to_string(result.bytes) + " bytes, saved as " + result.path;
    case download_end::already_there:
        return "GET " + entry.url + ": 200; " + result.path + " is there already and was left as it is";
    case download_end::status_refused: break;
    }
    return "GET " + entry.url + ": answered " + std::to_string(result.status) + ", nothing saved";
}

// The worker's body: the download, and what became of it.
void image_worker(const pool_entry& entry, const std::string& file, const mirror_config& mirror,
                  log_handover& handover, command_outcome& outcome, image_archive* archive)
{
    struct ended {
        command_outcome& outcome;
        ~ended()
        {
            if (outcome.image_ended) outcome.image_ended();
        }
    } notify{outcome};
    try {
        const download_result result = download(entry, file, mirror, handover, &outcome.progress);
        outcome.note_verbosely(download_note(entry, result));
        if (result.end != download_end::status_refused && archivable(entry, archive))
            record(*archive, entry, result);
        // Written for an image found there too, so that a folder saved
        // before metadata was asked for gets it on the next run.
        if (result.end != download_end::status_refused && entry.work)
            write_metadata(entry, folder_path(file), image_file_name(entry.name, entry.url, mirror.naming.keep_extension));
        switch (result.end) {
        case download_end::saved:
            outcome.bytes += static_cast<long long>(result.bytes);
            ++outcome.saved;
            break;
        case download_end::already_there: ++outcome.already_there; break;
        case download_end::status_refused:
            outcome.image_failures.tell(
                {failure_kind::status, image_label(entry) + ": answered " + std::to_string(result.status),
                 result.status},
                true);
            ++outcome.failed;
            break;
        }
    } catch (const request_not_sent&) {
        // The stop kept it from starting, as the images of the page not begun.
        ++outcome.left_undone;
        --outcome.started;
    } catch (const std::exception& e) {
        std::string reason = image_label(entry) + ": " + e.what();
        outcome.image_failures.tell({kind_of(e), one_line(reason), 0}, false);
        ++outcome.failed;
        outcome.note_verbosely(failure_note(entry.url, e.what()));
        throw std::runtime_error(reason);
    } catch (...) {
        outcome.image_failures.tell({failure_kind::other, image_label(entry) + ": unknown failure", 0}, false);
        ++outcome.failed;
        throw;
    }
}

// An image the archive holds is not requested: it gets the line and the
// count of an image already there, without a worker.
void skip_archived(const pool_entry& entry, const std::string& folder, const command_context& ctx)
{
    ++ctx.outcome.started;
    const std::string file_name = image_file_name(entry.name, entry.url, ctx.mirror.naming.keep_extension);
    ctx.outcome.note_verbosely("not requested: " + entry.url + ": the archive holds work " + entry.id + " page " +
                               std::to_string(entry.page));
    ctx.log.hand_over(file_name + "已存在，跳过。");
    // Its metadata is written as for an image found there; a failure is the
    // image's, as in a worker.
    failure_kind kind = failure_kind::other;
    const std::optional<std::string> failure = !entry.work ? std::nullopt : failure_of(image_label(entry), [&] {
        write_metadata(entry, folder_path(folder), file_name);
    }, kind);
    if (failure) ctx.outcome.image_failures.tell({kind, image_label(entry) + ": " + *failure, 0}, false);
    const bool whole = !failure;
    ++(whole ? ctx.outcome.already_there : ctx.outcome.failed);
    if (ctx.outcome.image_ended) ctx.outcome.image_ended();
}

// Counts the works in a row, in the listing's order, whose every image the
// archive holds.
class known_works {
public:
    explicit known_works(int enough) : enough_(enough) {}
    void work(bool known) { in_a_row_ = known ? in_a_row_ + 1 : 0; }
    long long in_a_row() const { return in_a_row_; }
    // A growing listing has shown all that is new: its later pages hold
    // what earlier runs saved.
    bool enough() const { return enough_ > 0 && in_a_row_ >= enough_; }

private:
    int enough_;
    long long in_a_row_ = 0;
};

// Starts a worker for every image of a page that the archive does not hold.
// False when told to stop first.
bool start_images(const command_context& ctx, const downloadpool& pool, const std::string& folder,
                  known_works& known)
{
    bool whole = true; // the archive holds every image so far of the work
    for (size_t i = 0; i < pool.size(); ++i) {
        if (ctx.outcome.stop) {
            ctx.outcome.left_undone += static_cast<long long>(pool.size() - i);
            return false;
        }
        const pool_entry& entry = pool[i];
        const bool archived = archivable(entry, ctx.archive) && ctx.archive->holds(entry.id, entry.page);
        whole = whole && archived;
        // A work's images come one after another.
        if (i + 1 == pool.size() || pool[i + 1].id != entry.id) {
            known.work(whole);
            whole = true;
        }
        if (archived) {
            skip_archived(entry, folder, ctx);
            continue;
        }
        // A worker gets its own copies, the hand-over and the outcome alone:
        // it must never reach the window, which may be gone before it ends.
        ctx.workers.start([entry, file = folder, mirror = ctx.mirror, handover = ctx.log.handover,
                           &outcome = ctx.outcome, archive = ctx.archive] {
            image_worker(entry, file, mirror, *handover, outcome, archive);
        });
        ++ctx.outcome.started;
    }
    return true;
}

} // namespace

listing_answer fetch_listing_noted(const command_context& ctx, const std::string& address)
{
    try {
        listing_answer answer = fetch_listing_answer(address, ctx.mirror);
        ctx.outcome.note_verbosely("GET " + address + ": " + std::to_string(answer.status) + ", " +
                                   std::to_string(answer.bytes) + " bytes");
        return answer;
    } catch (const std::exception& e) {
        ctx.outcome.note_verbosely(failure_note(address, e.what()));
        throw;
    }
}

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
    known_works known(ctx.archive ? ctx.mirror.archive.stop_after_known : 0);
    for (long long page = 1; page <= pages && !ctx.outcome.stop; ++page) {
        if (known.enough()) {
            ctx.outcome.stopped_at_known = known.in_a_row();
            return;
        }
        const auto [status, html, bytes] = fetch_listing_noted(ctx, source.address(page));
        ++ctx.outcome.pages;
        const listing_page read = get_downloadpool(source.information, html, ctx.mirror);
        const std::optional<std::string> query = source.folder(read);
        if (!query) return;
        const std::string folder = folder_name(*query, ctx.mirror.naming.portable_names);
        // The folder's name is judged only where it is made: an empty page
        // is logged whatever its folder would have been.
        switch (read.outcome) {
        case listing_outcome::no_marker: no_listing(source.information, status);
        case listing_outcome::empty_page: ctx.log.append("所选页数超出实际范围！"); continue;
        case listing_outcome::listing:
            ensure_query_folder(folder);
            ctx.outcome.folder = folder_path(folder);
            break;
        }
        if (!start_images(ctx, read.entries, folder, known)) return;
    }
}

} // namespace pixiv
