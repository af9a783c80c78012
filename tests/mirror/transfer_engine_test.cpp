// The transfer engine runs every image of a burst at once: one transfer that
// gets no answer, or stops half-way, must not hold back any other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirror/net/http_client.h"
#include "support/image_text.h"
#include "support/not_held_back.h"
#include "support/test_mirror.h"

namespace pixiv {
namespace {

TEST(TransferEngine, AStalledTransferHoldsNoOtherBack)
{
    using namespace std::chrono_literals;
    struct row {
        const char* what;
        test::scripted_answer stalled;
    };
    const std::string body(256 * 1024, 'x');
    // Longer than the test can ever run: only the mirror's end releases it.
    constexpr auto forever = std::chrono::milliseconds(10min);
    const std::vector<row> rows = {
        {"no answer at all", {200, body, {}, forever}},
        {"half its body, then nothing", {200, body, {}, {}, false, forever}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto mirror = std::make_unique<test::test_mirror>();
        mirror->on("/stalled", r.stalled);
        constexpr int others = 12;
        for (int i = 0; i < others; ++i) mirror->on("/img/" + std::to_string(i), {200, body});
        mirror_config config = mirror->config();
        // Neither the stall limit nor anything else may end the stall while
        // the others run, so only a policy that never waits on it passes.
        config.limits.stall_time = std::chrono::seconds(3600);

        std::atomic<bool> stalled_done{false};
        std::thread stalled([&, base = mirror->base_url()] {
            try {
                test::image_text(base + "/stalled", config);
            } catch (const http_error&) {
                // Cut off when the mirror goes, as expected.
            }
            stalled_done = true;
        });
        // The stalled transfer is the burst's first and already at the mirror.
        EXPECT_TRUE(mirror->wait_for_requests("/stalled"));

        std::vector<std::future<std::size_t>> rest;
        for (int i = 0; i < others; ++i)
            rest.push_back(std::async(std::launch::async, [&, i, base = mirror->base_url()] {
                return test::image_text(base + "/img/" + std::to_string(i), config).size();
            }));
        test::expect_not_held_back(rest, body.size(), "the stalled transfer");
        EXPECT_FALSE(stalled_done) << "the stalled transfer ended on its own";
        mirror.reset(); // ends the stall, and any transfer still held back
        for (auto& f : rest)
            if (f.valid()) f.wait();
        stalled.join();
        EXPECT_TRUE(stalled_done);
    }
}

} // namespace
} // namespace pixiv
