#include "commands/after_steps.h"

#include <filesystem>
#include <system_error>

#include "commands/failure_kind.h"
#include "log/log_port.h"
#include "store/archive/image_archive.h"
#include "store/files/work_metadata.h"

namespace pixiv {
namespace {

// What the image came to, in the archive. A file found under the image's
// name is recorded too: it may be the image saved by a run killed before it
// could record it, and for the same reason a failed record costs nothing
// that the next run, finding the file there, does not mend.
void record(image_archive& archive, const ended_image& image)
{
    // An entry without a work ID could be any work: the archive leaves it out.
    if (image.job.id.empty() || image.end == image_end::held) return;
    const std::string path = std::filesystem::absolute(image.path).string();
    if (image.end == image_end::saved) {
        archive.record_saved({image.job.id, image.job.page, path, image.bytes});
        return;
    }
    std::error_code error;
    if (const std::uintmax_t bytes = std::filesystem::file_size(path, error); !error)
        archive.record_found({image.job.id, image.job.page, path, bytes});
}

// Written for an image found there or held too, so that a folder saved
// before metadata was asked for gets it on the next run.
void metadata(const ended_image& image)
{
    write_metadata(image.job, std::filesystem::path(image.path).filename().string());
}

} // namespace

after_steps image_after_steps(image_archive* archive)
{
    after_steps steps;
    if (archive)
        steps.push_back(
            {"recording it in the archive", [archive](const ended_image& image) { record(*archive, image); }});
    steps.push_back({"writing its metadata", metadata});
    return steps;
}

void run_after_steps(const after_steps& steps, const ended_image& image, command_outcome& outcome)
{
    for (const after_step& step : steps) {
        const std::string what = image_label(image.job) + ": " + std::string(step.what);
        failure_kind kind = failure_kind::other;
        if (const std::optional<std::string> failure = failure_of(
                what, [&] { step.run(image); }, kind)) {
            outcome.image_failures.tell({kind, what + ": " + *failure, 0}, false);
            ++outcome.after_steps_failed;
        }
    }
}

std::string image_label(const image_job& job)
{
    // A reset, a full disk or a refused name alone would not say which image
    // was lost; a NUL in the name would end what() there, so the name is
    // shown as a line.
    return "image \"" + one_line(job.name) + "\" at " + job.url;
}

} // namespace pixiv
