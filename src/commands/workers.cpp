#include "commands/workers.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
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

int worker_threads::start_detached(void* (*run)(void*), void* argument)
{
    const pthread_attributes attributes;
    pthread_t thread;
    return pthread_create(&thread, &attributes.attr, run, argument);
}

refused_start after_refused_start(int error, std::size_t running, bool leaving, int pauses)
{
    // Only a limit on threads (or their memory) passes once a worker ends;
    // and only a worker of this process is sure to end soon and make room.
    // A thread leaves within microseconds of its worker's end; fifty pauses
    // leave it ample time on a loaded machine.
    constexpr int pauses_for_a_leaving_thread = 50;
    if (error != EAGAIN) return refused_start::give_up;
    if (leaving && pauses < pauses_for_a_leaving_thread) return refused_start::pause_and_retry;
    return running > 0 ? refused_start::wait_for_an_end : refused_start::give_up;
}

void worker_threads::start(std::function<void()> body)
{
    // The pause while a worker's thread leaves: short beside any transfer.
    constexpr auto pause = std::chrono::milliseconds(5);
    auto work = std::make_unique<launch>(launch{this, std::move(body)});
    std::unique_lock lock(mutex_);
    std::size_t ended_seen = ended_count_;
    int pauses = 0;
    for (;;) {
        // A worker may start, run and end before this thread takes the lock
        // again: its end, too, comes after this start.
        const std::size_t ended_before = ended_count_;
        ++running_;
        lock.unlock();
        const int rc = starter_(run, work.get());
        lock.lock();
        if (rc == 0) {
            ended_at_last_start_ = ended_before;
            work.release(); // the thread owns it now
            return;
        }
        --running_;
        if (ended_count_ != ended_seen) {
            ended_seen = ended_count_;
            pauses = 0;
        }
        switch (after_refused_start(rc, running_, ended_count_ != ended_at_last_start_, pauses)) {
        case refused_start::pause_and_retry:
            ++pauses;
            lock.unlock();
            std::this_thread::sleep_for(pause);
            lock.lock();
            break;
        case refused_start::wait_for_an_end: ended_.wait(lock, [&] { return ended_count_ != ended_seen; }); break;
        case refused_start::give_up:
            if (running_ == 0) ended_.notify_all();
            throw std::system_error(rc, std::generic_category(), "cannot start a worker thread");
        }
    }
}

void worker_threads::finished()
{
    std::lock_guard lock(mutex_);
    --running_;
    ++ended_count_;
    ended_.notify_all();
}

void worker_threads::wait_all()
{
    ++waiting_;
    waiting_.notify_all();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return running_ == 0; });
    --waiting_;
}

std::size_t worker_threads::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

} // namespace pixiv
