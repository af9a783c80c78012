#include "commands/workers.h"

#include <pthread.h>

#include <memory>
#include <system_error>

#include "log/failure_report.h"

namespace pixiv {
namespace {

// A worker waits for its transfer and writes one file. The default stack of
// 8 MiB is too big for the C library to keep for the next thread, so each of
// hundreds of workers had its stack mapped and unmapped anew.
constexpr std::size_t worker_stack = 512 * 1024;

struct pthread_attributes {
    pthread_attributes()
    {
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, worker_stack);
    }
    ~pthread_attributes() { pthread_attr_destroy(&attr); }
    pthread_attr_t attr;
};

} // namespace

struct worker_threads::launch {
    worker_threads* owner;
    std::function<void()> body;
};

void* worker_threads::run(void* argument)
{
    std::unique_ptr<launch> work(static_cast<launch*>(argument));
    run_or_report("worker", work->body);
    worker_threads* owner = work->owner;
    work.reset(); // nothing of the worker outlives wait_all()
    owner->finished();
    return nullptr;
}

void worker_threads::start(std::function<void()> body)
{
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    auto work = std::make_unique<launch>(launch{this, std::move(body)});
    const pthread_attributes attributes;
    pthread_t thread;
    if (const int rc = pthread_create(&thread, &attributes.attr, run, work.get()); rc != 0) {
        finished();
        throw std::system_error(rc, std::generic_category(), "cannot start a worker thread");
    }
    work.release(); // the thread owns it now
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
