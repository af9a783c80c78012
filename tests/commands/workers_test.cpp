// The worker pool waits for its workers when it goes, also when an exception
// takes it away: what they were handed lives no longer than the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "commands/workers.h"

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
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(ended, 3);
    }
}

} // namespace
} // namespace pixiv
