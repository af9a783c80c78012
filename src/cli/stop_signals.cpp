#include "cli/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <system_error>

namespace pixiv {

stop_signals::stop_signals(std::function<void(int)> first) : first_(std::move(first))
{
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &signals_, &before_); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot block SIGINT and SIGTERM");
    thread_ = std::thread([this] { wait_loop(); });
}

stop_signals::~stop_signals()
{
    ending_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void stop_signals::wait_loop()
{
    for (;;) {
        int signal = 0;
        if (sigwait(&signals_, &signal) != 0) continue;
        if (ending_) return;
        if (received_ == 0) {
            received_ = signal;
            if (first_) first_(signal);
            continue;
        }
        // A file is either whole or absent at every moment, so quitting in the
        // middle of a write leaves no half image behind.
        static constexpr char message[] = "pixiv-downloader-cli: interrupted again, quitting at once\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(128 + signal);
    }
}

} // namespace pixiv
