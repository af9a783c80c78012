// The worker pool: it waits for its workers when it goes, also when an
// exception takes it away, so what they were handed lives no longer than the
// pool; and when the process may start no more threads, a search is held up
// until a worker of its own ends, not cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commands/commands.h"
#include "commands/workers.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

TEST(Workers, APoolThatGoesWaitsForEveryWorker)
{
    for (const bool thrown : {false, true}) {
        SCOPED_TRACE(thrown ? "left by an exception" : "left normally");
        std::atomic<int> ended{0};
        std::latch started(3);
        try {
            worker_threads workers;
            for (int i = 0; i < 3; ++i)
                workers.start([&] {
                    started.count_down();
                    started.wait(); // all three run when the pool goes
                    ++ended;
                });
            started.wait();
            if (thrown) throw std::runtime_error("command failed");
        } catch (const std::runtime_error&) {}
        EXPECT_EQ(ended, 3);
    }
}

TEST(RefusedStart, OnlyALimitThatOwnWorkersHoldIsWaitedOut)
{
    struct row {
        int error;
        std::size_t running;
        bool leaving;
        int pauses;
        refused_start expected;
    };
    const std::vector<row> rows = {
        {EAGAIN, 3, false, 0, refused_start::wait_for_an_end}, {EAGAIN, 1, false, 0, refused_start::wait_for_an_end},
        {EAGAIN, 0, true, 0, refused_start::pause_and_retry},  {EAGAIN, 2, true, 49, refused_start::pause_and_retry},
        {EAGAIN, 2, true, 50, refused_start::wait_for_an_end}, {EAGAIN, 0, true, 50, refused_start::give_up},
        {EAGAIN, 0, false, 0, refused_start::give_up},         {EPERM, 3, true, 0, refused_start::give_up},
        {EINVAL, 3, false, 0, refused_start::give_up},
    };
    for (const row& r : rows)
        EXPECT_EQ(after_refused_start(r.error, r.running, r.leaving, r.pauses), r.expected)
            << r.error << " " << r.running << " " << r.leaving << " " << r.pauses;
}

// Refuses a start, as a thread limit would, while `limit` of its threads run.
class limited_starter {
public:
    explicit limited_starter(std::size_t limit) : limit_(limit) {}
    // A thread leaves after its worker has ended: the pool's wait is not
    // enough before the starter goes.
    ~limited_starter()
    {
        for (std::thread& t : threads_) t.join();
    }
    limited_starter(const limited_starter&) = delete;
    limited_starter& operator=(const limited_starter&) = delete;

    worker_threads::thread_starter starter()
    {
        return [this](void* (*run)(void*), void* argument) {
            {
                std::lock_guard lock(mutex_);
                if (alive_ >= limit_) {
                    ++refused_;
                    refused_cv_.notify_all();
                    return EAGAIN;
                }
                ++alive_;
            }
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, run, argument] {
                run(argument);
                std::lock_guard lock(mutex_);
                --alive_;
            });
            return 0;
        };
    }
    std::size_t refused() const
    {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // Until a start has been refused.
    void wait_for_a_refusal() const
    {
        std::unique_lock lock(mutex_);
        refused_cv_.wait(lock, [this] { return refused_ > 0; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable refused_cv_;
    std::size_t limit_;
    std::size_t alive_ = 0;
    std::size_t refused_ = 0;
    std::vector<std::thread> threads_;
};

TEST(WorkerThreads, EveryBodyRunsUnderAThreadLimit)
{
    limited_starter limit(3);
    worker_threads workers(limit.starter());
    std::atomic<int> ran{0};
    // Every body holds its thread until the limit has refused a start.
    for (int i = 0; i < 40; ++i)
        workers.start([&] {
            limit.wait_for_a_refusal();
            ++ran;
        });
    workers.wait_all();
    EXPECT_EQ(ran, 40);
    EXPECT_GT(limit.refused(), 0u);
}

TEST(WorkerThreads, NoThreadAndNoneOfItsOwnRunningEndsTheStart)
{
    limited_starter none(0);
    worker_threads workers(none.starter());
    bool ran = false;
    EXPECT_THROW(workers.start([&] { ran = true; }), std::system_error);
    workers.wait_all();
    EXPECT_FALSE(ran);
    EXPECT_EQ(workers.running(), 0u);
}

// A search whose images outnumber the threads the process may start.
TEST(WorkerThreads, ASearchUnderAThreadLimitSavesEveryImage)
{
    test::scoped_workdir workdir;
    test::test_mirror mirror;
    std::vector<test::fixture_work> works;
    for (int i = 0; i < 12; ++i) works.push_back({std::to_string(83000001 + i), "t" + std::to_string(i)});
    const run_config config = mirror.config();
    mirror.on(search_address(config, 1, "k").substr(mirror.base_url().size()),
              {200, test::listing_answer(search_information, works)});
    mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
        return {200, "image " + r.target, {}, std::chrono::milliseconds(20)};
    });

    limited_starter limit(2);
    worker_threads workers(limit.starter());
    command_outcome outcome;
    auto handover = std::make_shared<log_handover>();
    std::vector<std::string> own_lines;
    const command_context ctx{{[] { return std::string("k"); }, [] { return std::string("1"); }, {}, {}},
                              {[&](const std::string& line) { own_lines.push_back(line); }, handover},
                              config,
                              workers,
                              outcome};
    EXPECT_TRUE(run_command(program_commands().at(0), ctx));
    workers.wait_all();
    EXPECT_EQ(handover->take_all().size(), works.size());
    EXPECT_EQ(test::list_dir("pixivimg/k").size(), works.size());
    EXPECT_EQ(outcome.saved, static_cast<long long>(works.size()));
    EXPECT_GT(limit.refused(), 0u);
}

} // namespace
} // namespace pixiv
