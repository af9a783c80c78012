#pragma once
// What one run of a command came to, for a front end that reports it (the
// command-line program's exit status and progress line, the window's
// notices). The command's thread and its workers fill it in as they go, so
// it must outlive every worker that the run started.

#include <atomic>
#include <functional>
#include <string>

#include "commands/failure_kind.h"
#include "log/log_port.h"
#include "mirror/image_progress.h"

namespace pixiv {

struct command_outcome {
    // Set by the front end, from any thread: no further page is requested and
    // no further image started; what already runs goes on to its end.
    std::atomic<bool> stop{false};

    std::atomic<bool> refused{false}; // a field's check failed
    // The run ended early: a listing not fetched or read, a folder not made.
    // The artist command sets it when its probe gets no listing; for the
    // other failures, which end the command, the caller sets it.
    std::atomic<bool> run_failed{false};
    std::atomic<long long> pages{0};   // listing pages read by the page loop
    std::atomic<long long> started{0}; // image workers started
    std::atomic<long long> saved{0};
    std::atomic<long long> already_there{0};
    std::atomic<long long> failed{0};      // an answer not 200, a failed transfer, a file not written
    std::atomic<long long> bytes{0};       // of the images saved
    std::atomic<long long> left_undone{0}; // images of pages read that `stop` kept from starting
    // Works of the pages read that the filters left out: never requested,
    // named or logged.
    std::atomic<long long> left_out{0};
    // Works kept because a filter found no field of theirs to judge them by.
    std::atomic<long long> kept_unjudged{0};
    // Steps after an image (recording it, its metadata) that failed; the
    // image stays as it ended, and each failure went to standard error.
    std::atomic<long long> after_steps_failed{0};
    // Why the run ended early where no log line says it: the reason that
    // went to standard error. Written on the command's thread before
    // run_command returns, and read there after it.
    std::string failure;
    failure_kind failure_class = failure_kind::other; // of that reason, when there is one
    // The folder of the run's images, pixivimg/<folder>, once a page's
    // folder is made; written and read as `failure` is.
    std::string folder;
    // The first image that failed, for a front end that tells why.
    first_image_failure image_failures;
    // Works in a row already in the archive when the run stopped requesting
    // pages for them (stop_after_known); 0 when it did not.
    std::atomic<long long> stopped_at_known{0};

    // How far the bodies of the images under way have come.
    image_progress progress;

    // Called by a worker once its image has ended, whichever way.
    std::function<void()> image_ended;
    // A note for a verbose front end (the command line's -v), one line made
    // safe for a terminal (one_line): what became of each request, and each
    // image not fetched or not saved and why. Called on the command's thread
    // and on the workers', at once. None: no notes.
    std::function<void(const std::string&)> note;
    // Each line of a dry run (run_config::dry): the file or address of
    // an image, one line made safe for a terminal. Called on the command's
    // thread; none: the lines go to the log.
    std::function<void(const std::string&)> dry_run_line;

    void note_verbosely(const std::string& text) const
    {
        if (note) note(one_line(text));
    }

    long long ended() const { return saved + already_there + failed; }
};

} // namespace pixiv
