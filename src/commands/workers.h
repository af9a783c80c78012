#pragma once
// Worker threads for the image downloads. A command starts one per image and
// never waits for it; only the end of the program waits, so that closing the
// window does not cut a download short. The pool itself waits when it goes,
// also on the way out of an exception: a detached worker still uses the pool
// and what its run handed it (the outcome, the log's hand-over), which must
// therefore outlive the pool.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace pixiv {

// What a command does when a worker thread could not be started. `error` as
// pthread_create gives it; `running`: workers of its own under way; `leaving`:
// one of its own has ended since the last thread was started, and its thread
// may still hold its place under the limit for a moment on its way out;
// `pauses`: how often this start has paused since a worker last ended.
enum class refused_start { pause_and_retry, wait_for_an_end, give_up };
refused_start after_refused_start(int error, std::size_t running, bool leaving, int pauses);

class worker_threads {
public:
    // Starts a detached thread running `run(argument)`; gives 0 or
    // pthread_create's error. A seam for the tests, which refuse starts.
    using thread_starter = std::function<int(void* (*run)(void*), void* argument)>;
    static int start_detached(void* (*run)(void*), void* argument);

    explicit worker_threads(thread_starter starter = start_detached) : starter_(std::move(starter)) {}
    ~worker_threads() { wait_all(); }
    worker_threads(const worker_threads&) = delete;
    worker_threads& operator=(const worker_threads&) = delete;

    // Runs `body` on a new detached thread. An exception that escapes `body`
    // is reported on standard error and ends that worker alone. When the
    // process may start no more threads, waits for a worker of its own to
    // end and tries again; throws std::system_error when no thread can be
    // started and none of its own is running.
    void start(std::function<void()> body);

    // Blocks until every worker started so far has ended.
    void wait_all();
    // Threads in wait_all() now, notified as one comes: a test's worker
    // waits on it (std::atomic::wait) to end only once it is waited for.
    const std::atomic<std::size_t>& waiting() const { return waiting_; }

    std::size_t running() const;

private:
    struct launch;
    static void* run(void* launch);
    void finished();

    thread_starter starter_;
    mutable std::mutex mutex_;
    std::condition_variable ended_; // one of ours ended
    std::size_t running_ = 0;
    std::size_t ended_count_ = 0;
    std::size_t ended_at_last_start_ = 0;
    std::atomic<std::size_t> waiting_{0};
};

} // namespace pixiv
