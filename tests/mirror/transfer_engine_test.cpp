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

TEST(TransferEngine, NoMoreConnectionsThanTheUserAllows)
{
    using namespace std::chrono_literals;
    // Answers that wait make the images run side by side, so the engine
    // would open a connection for each (HTTP/1.1: one transfer a connection).
    test::test_mirror mirror;
    const std::string body(100 * 1024, 'x');
    constexpr int images = 12;
    for (int i = 0; i < images; ++i) mirror.on("/img/" + std::to_string(i), {200, body, {}, 30ms});
    mirror.on("/listing", {200, "listing", {}, 30ms});
    mirror_config config = mirror.config();
    config.pace.max_connections = 2;

    std::vector<std::future<std::size_t>> all;
    for (int i = 0; i < images; ++i)
        all.push_back(std::async(std::launch::async, [&, i] {
            return test::image_text(mirror.base_url() + "/img/" + std::to_string(i), config).size();
        }));
    EXPECT_EQ(http_get_listing(mirror.base_url() + "/listing", {}, config).body, "listing");
    for (auto& f : all) EXPECT_EQ(f.get(), body.size());
    EXPECT_LE(mirror.connections(), 2u);
}

TEST(TransferEngine, TheRunsRateIsSharedEvenlyAmongItsTransfers)
{
    struct row {
        std::int64_t rate;
        std::size_t transfers;
        std::int64_t each;
    };
    const row rows[] = {
        {0, 10, 0},              // no limit
        {2 << 20, 1, 2 << 20},   // one transfer takes it all
        {2 << 20, 4, 512 << 10}, // four a quarter each
        {2 << 20, 0, 2 << 20},   // the first to come
        {1000, 3, 333},          // never more than the rate in all
        {10, 100, 1},            // never 0, which would be no limit at all
    };
    for (const row& r : rows) {
        const download_pace pace{0, r.rate};
        EXPECT_EQ(pace.share(r.transfers), r.each) << r.rate << " among " << r.transfers;
    }
}

} // namespace
} // namespace pixiv
