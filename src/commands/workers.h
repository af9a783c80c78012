#pragma once
// Worker threads for the image downloads. A command starts one per image and
// never waits for it; only the end of the program waits, so that closing the
// window does not cut a download short. The pool itself waits when it goes,
// also on the way out of an exception: a detached worker still uses the pool
// and what its run handed it (the outcome, the log's hand-over), which must
// therefore outlive the pool.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace pixiv {

class worker_threads {
public:
    worker_threads() = default;
    ~worker_threads() { wait_all(); }
    worker_threads(const worker_threads&) = delete;
    worker_threads& operator=(const worker_threads&) = delete;

    // Runs `body` on a new detached thread. An exception that escapes `body`
    // is reported on standard error and ends that worker alone. Throws
    // std::system_error when no thread can be started.
    void start(std::function<void()> body);

    // Blocks until every worker started so far has ended.
    void wait_all();

    std::size_t running() const;

private:
    struct launch;
    static void* run(void* launch);
    void finished();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

} // namespace pixiv
