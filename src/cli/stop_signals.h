#pragma once
// SIGINT and SIGTERM for the command-line program. They are blocked in the
// thread that builds this (and so in every thread started from it later) and
// taken by a thread of their own with sigwait, so that no transfer or write
// is ever interrupted and the reaction may lock and print like any code.

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace pixiv {

class stop_signals {
public:
    // `first` runs on the signal thread for the first signal. A second one
    // ends the process at once with 128 + its number.
    explicit stop_signals(std::function<void(int signal)> first);
    // Ends the signal thread and unblocks the signals again.
    ~stop_signals();
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

    // The first signal taken, or 0.
    int received() const { return received_; }

private:
    void wait_loop();

    std::function<void(int)> first_;
    sigset_t signals_;
    sigset_t before_;
    std::atomic<int> received_{0};
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

} // namespace pixiv
