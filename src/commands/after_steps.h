#pragma once
// What follows an image, whichever way it ended: saved, found already there,
// or held by the archive. One list of steps, run in order for each: recording
// it in the archive, writing its metadata, and whatever a later option adds.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_outcome.h"
#include "store/image_job.h"

namespace pixiv {

class image_archive;

enum class image_end { saved, found_there, held };

struct ended_image {
    const image_job& job;
    image_end end;
    // The image's file: the one saved or found under the job's name, or the
    // one the archive recorded for a held image.
    std::string path;
    std::size_t bytes = 0; // written, when saved
};

struct after_step {
    std::string_view what; // the step, as its failure's line names it
    std::function<void(const ended_image&)> run;
};
using after_steps = std::vector<after_step>;

// The steps of a run: recording in `archive` (none: no recording) and the
// metadata file of a job that has a work object.
after_steps image_after_steps(image_archive* archive);

// Runs every step, each to its end or its failure. A failure never undoes
// the image, leaves the steps after it to run, and is one line on standard
// error naming the image, the step and why; the outcome counts it and
// keeps it if it is the run's first failure.
void run_after_steps(const after_steps& steps, const ended_image& image, command_outcome& outcome);

// An image as a failure's line names it.
std::string image_label(const image_job& job);

} // namespace pixiv
