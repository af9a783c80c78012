#include "commands/workers.h"

#include <exception>
#include <iostream>
#include <thread>

namespace pixiv {

void worker_threads::start(std::function<void()> body)
{
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    try {
        std::thread([this, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                std::cerr << "worker: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "worker: unknown failure\n";
            }
            finished();
        }).detach();
    } catch (...) {
        finished();
        throw;
    }
}

void worker_threads::finished()
{
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
}

void worker_threads::wait_all()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t worker_threads::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

} // namespace pixiv
