/*
 * Prints log lines on the calling thread, which sleeps between batches until an ended image sets a
 * flag under the mutex and wakes it.
 */
#include "cli/worker_lines.h"

#include <string>

namespace pixiv {

worker_lines::worker_lines(command_outcome& outcome) : outcome_(outcome)
{
    outcome_.image_ended = [this] {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        wake_.notify_one();
    };
}

void worker_lines::print_until_done(log_handover& handover, worker_threads& workers, console& out)
{
    for (;;) {
        for (const std::string& line : handover.take_all()) out.line(line);
        if (outcome_.ended() >= outcome_.started) break;
        std::unique_lock lock(mutex_);
        // An image that ends between the check above and this wait leaves woken_ set, so its wake
        // is not lost.
        wake_.wait(lock, [this] { return woken_; });
        woken_ = false;
    }
    workers.wait_all();
    for (const std::string& line : handover.take_all()) out.line(line);
}

} // namespace pixiv
