#pragma once
// Waiting for a run's image workers on the command line, printing their log
// lines as they end.

#include <condition_variable>
#include <mutex>

#include "cli/console.h"
#include "commands/command_outcome.h"
#include "commands/workers.h"
#include "log/log_port.h"

namespace pixiv {

// Waits until every worker has ended, printing their lines as they come.
// Takes the outcome's image_ended for itself.
class worker_lines {
public:
    explicit worker_lines(command_outcome& outcome);

    void print_until_done(log_handover& handover, worker_threads& workers, console& out);

private:
    command_outcome& outcome_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

} // namespace pixiv
