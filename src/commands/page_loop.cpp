#include "commands/page_loop.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "commands/after_steps.h"
#include "commands/field_checks.h"
#include "store/archive/image_archive.h"
#include "store/files/download_folder.h"
#include "mirror/image_download.h"
#include "mirror/listing/listing.h"
#include "mirror/listing/listing_request.h"
#include "store/names/file_names.h"
#include "mirror/net/http_client.h"

namespace pixiv {
namespace {

// The archive's file of the job's image, when it holds the image. A job
// without a work ID could be any work: the archive leaves it out.
std::optional<std::string> recorded(const image_job& job, image_archive* archive)
{
    if (!archive || job.id.empty()) return std::nullopt;
    return archive->recorded_file(job.id, job.page);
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
std::string download_note(const image_job& job, const download_result& result)
{
    switch (result.end) {
    case download_end::saved:
        return "GET " + job.url + ": 200, " + std::to_string(result.bytes) + " bytes, saved as " + result.path;
    case download_end::already_there:
        return "GET " + job.url + ": 200; " + result.path + " is there already and was left as it is";
    case download_end::status_refused: break;
    }
    return "GET " + job.url + ": answered " + std::to_string(result.status) + ", nothing saved";
}

// The worker's body: the download, and what follows it.
void image_worker(const image_job& job, const run_config& mirror, log_handover& handover, command_outcome& outcome,
                  const after_steps& steps)
{
    struct ended {
        command_outcome& outcome;
        ~ended()
        {
            if (outcome.image_ended) outcome.image_ended();
        }
    } notify{outcome};
    try {
        const download_result result = download(job, job.folder, mirror, handover, &outcome.progress);
        outcome.note_verbosely(download_note(job, result));
        switch (result.end) {
        case download_end::saved:
            run_after_steps(steps, {job, image_end::saved, result.path, result.bytes}, outcome);
            outcome.bytes += static_cast<long long>(result.bytes);
            ++outcome.saved;
            break;
        case download_end::already_there:
            run_after_steps(steps, {job, image_end::found_there, result.path}, outcome);
            ++outcome.already_there;
            break;
        case download_end::status_refused:
            outcome.image_failures.tell(
                {failure_kind::status, image_label(job) + ": answered " + std::to_string(result.status), result.status},
                true);
            ++outcome.failed;
            break;
        }
    } catch (const request_not_sent&) {
        // The stop kept it from starting, as the images of the page not begun.
        ++outcome.left_undone;
        --outcome.started;
    } catch (const std::exception& e) {
        std::string reason = image_label(job) + ": " + e.what();
        outcome.image_failures.tell({kind_of(e), one_line(reason), 0}, false);
        ++outcome.failed;
        outcome.note_verbosely(failure_note(job.url, e.what()));
        throw std::runtime_error(reason);
    } catch (...) {
        outcome.image_failures.tell({failure_kind::other, image_label(job) + ": unknown failure", 0}, false);
        ++outcome.failed;
        throw;
    }
}

// An image the archive holds is not requested: it gets the line and the
// count of an image already there, without a worker. The line names the
// file the archive recorded, which a name made today may not be.
void skip_archived(const image_job& job, const std::string& file, const command_context& ctx, const after_steps& steps)
{
    ++ctx.outcome.started;
    ctx.outcome.note_verbosely("not requested: " + job.url + ": the archive holds work " + job.id + " page " +
                               std::to_string(job.page) + " as " + file);
    ctx.log.hand_over(std::filesystem::path(file).filename().string() + "已存在，跳过。");
    run_after_steps(steps, {job, image_end::held, file}, ctx.outcome);
    ++ctx.outcome.already_there;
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

// What a dry run says of an image in place of fetching it: its file or its
// address, or for one the archive holds that file or address marked so.
void list_image(const image_job& job, const std::optional<std::string>& held, const command_context& ctx)
{
    const bool files = ctx.mirror.dry == dry_run::files;
    std::string line = files ? (held ? *held : folder_path(job.folder) + "/" + job.file_name) : job.url;
    if (held) line = "# held by the archive: " + line;
    line = one_line(std::move(line));
    if (ctx.outcome.dry_run_line)
        ctx.outcome.dry_run_line(line);
    else
        ctx.log.append(line);
}

// Starts a worker for every image of a page that the archive does not hold;
// a dry run lists each instead. False when told to stop first.
bool start_images(const command_context& ctx, const downloadpool& pool, known_works& known,
                  const std::shared_ptr<const after_steps>& steps)
{
    bool whole = true; // the archive holds every image so far of the work
    for (size_t i = 0; i < pool.size(); ++i) {
        if (ctx.outcome.stop) {
            ctx.outcome.left_undone += static_cast<long long>(pool.size() - i);
            return false;
        }
        const image_job& job = pool[i];
        const std::optional<std::string> held = recorded(job, ctx.archive);
        whole = whole && held;
        // A work's images come one after another.
        if (i + 1 == pool.size() || pool[i + 1].id != job.id) {
            known.work(whole);
            whole = true;
        }
        if (ctx.mirror.dry != dry_run::off) {
            list_image(job, held, ctx);
            continue;
        }
        if (held) {
            skip_archived(job, *held, ctx, *steps);
            continue;
        }
        // A worker gets its own copies, the hand-over and the outcome alone:
        // it must never reach the window, which may be gone before it ends.
        ctx.workers.start([job, mirror = ctx.mirror, handover = ctx.log.handover, &outcome = ctx.outcome, steps] {
            image_worker(job, mirror, *handover, outcome, *steps);
        });
        ++ctx.outcome.started;
    }
    return true;
}

// Counts the works the filters left out or could not judge, and notes each.
void note_judged(const listing_page& read, command_outcome& outcome)
{
    outcome.left_out += static_cast<long long>(read.left_out.size());
    outcome.kept_unjudged += static_cast<long long>(read.unjudged.size());
    if (!outcome.note) return;
    for (const judged_work& work : read.left_out)
        outcome.note_verbosely("left out: work " + work.id + " \"" + work.title + "\": " + work.why);
    for (const judged_work& work : read.unjudged)
        outcome.note_verbosely("kept: work " + work.id + " \"" + work.title + "\": " + work.why);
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
    // Shared by the workers, which may outlive this loop.
    const auto steps = std::make_shared<const after_steps>(image_after_steps(ctx.archive));
    for (long long page = 1; page <= pages && !ctx.outcome.stop; ++page) {
        if (known.enough()) {
            ctx.outcome.stopped_at_known = known.in_a_row();
            return;
        }
        const auto [status, html, bytes] = fetch_listing_noted(ctx, source.address(page));
        ++ctx.outcome.pages;
        listing_page read = get_downloadpool(source.information, html, ctx.mirror);
        const std::optional<std::string> query = source.folder(read);
        if (!query) return;
        const std::string folder = folder_name(*query, ctx.mirror.naming.portable_names);
        // The folder's name is judged only where it is made: an empty page
        // is logged whatever its folder would have been.
        switch (read.outcome) {
        case listing_outcome::no_marker: no_listing(source.information, status);
        case listing_outcome::empty_page: ctx.log.append("所选页数超出实际范围！"); continue;
        case listing_outcome::listing:
            if (ctx.mirror.dry == dry_run::off) ensure_query_folder(folder);
            ctx.outcome.folder = folder_path(folder);
            break;
        }
        note_judged(read, ctx.outcome);
        for (image_job& job : read.entries) job.folder = folder;
        if (!start_images(ctx, read.entries, known, steps)) return;
        if (source.newest_first && read.before_date_after) {
            ctx.outcome.note_verbosely("the listing reached works before date_after: no further page");
            return;
        }
    }
}

} // namespace pixiv
