// The transfer engine runs every image of a burst at once: one transfer that
// gets no answer, or stops half-way, must not hold back any other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "mirror/net/http_client.h"
#include "mirror/net/rate_budget.h"
#include "mirror/net/transfer_engine.h"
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
        run_config config = mirror->config();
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

// An image that stops moving with nothing else on its connection fails at
// the stall limit, whether it never answered or stopped half-way.
TEST(TransferEngine, AnImageThatStopsMovingFailsAtTheStallLimit)
{
    using namespace std::chrono_literals;
    const std::string body(64 * 1024, 'x');
    const std::vector<std::pair<const char*, test::scripted_answer>> rows = {
        {"no answer at all", {200, body, {}, 10min}},
        {"half its body, then nothing", {200, body, {}, {}, false, 10min}},
    };
    for (const auto& [what, stalled] : rows) {
        SCOPED_TRACE(what);
        test::test_mirror mirror;
        mirror.on("/stalled", stalled);
        run_config config = mirror.config();
        config.limits.stall_time = std::chrono::seconds(1);
        try {
            test::image_text(mirror.base_url() + "/stalled", config);
            ADD_FAILURE() << "the stalled image ended whole";
        } catch (const http_error& e) {
            EXPECT_NE(std::string(e.what()).find("stalled, less than 1 bytes a second for 1 s"), std::string::npos)
                << e.what();
        }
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
    run_config config = mirror.config();
    config.pace.max_connections = 2;
    const test::scoped_pace pace(config.pace);

    std::vector<std::future<std::size_t>> all;
    for (int i = 0; i < images; ++i)
        all.push_back(std::async(std::launch::async, [&, i] {
            return test::image_text(mirror.base_url() + "/img/" + std::to_string(i), config).size();
        }));
    EXPECT_EQ(http_get_listing(mirror.base_url() + "/listing", {}, config).body, "listing");
    for (auto& f : all) EXPECT_EQ(f.get(), body.size());
    EXPECT_LE(mirror.connections(), 2u);
}

// The run's rate holds over the whole run, not only on average within each
// transfer: many short images at once, each starting at full speed, take at
// least their bytes over the rate. Only a lower bound is asserted, which a
// slow machine can only meet more easily.
TEST(TransferEngine, ManyShortImagesTogetherKeepToTheRunsRate)
{
    test::test_mirror mirror;
    const std::string body(128 * 1024, 'x');
    constexpr int images = 24;
    for (int i = 0; i < images; ++i) mirror.on("/img/" + std::to_string(i), {200, body});
    run_config config = mirror.config();
    config.pace.rate_limit = 1 << 20;
    const test::scoped_pace pace(config.pace);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::size_t>> all;
    for (int i = 0; i < images; ++i)
        all.push_back(std::async(std::launch::async, [&, i] {
            return test::image_text(mirror.base_url() + "/img/" + std::to_string(i), config).size();
        }));
    for (auto& f : all) EXPECT_EQ(f.get(), body.size());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double at_the_rate = double(images * body.size()) / double(config.pace.rate_limit);
    EXPECT_GE(took.count(), 0.95 * at_the_rate) << "faster than the rate allows";
}

// Behind a slow path a body comes a packet at a time. The engine lets a
// trickle gather before it looks again: at most one pass a millisecond, where
// a pass per packet cost more CPU than the bytes.
TEST(TransferEngine, ATrickleIsGatheredNotTakenPieceByPiece)
{
    using namespace std::chrono;
    test::test_mirror mirror;
    test::scripted_answer trickle(200, "x");
    std::tie(trickle.endless, trickle.drip) = std::pair(true, microseconds(100));
    mirror.on("/trickle", trickle);
    run_config config = mirror.config();
    config.limits.max_image_bytes = 2000; // about 2000 pieces, then over the cap

    const std::size_t passes_before = transfer_engine::instance().passes();
    const auto start = steady_clock::now();
    EXPECT_THROW(test::image_text(mirror.base_url() + "/trickle", config), http_error);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start).count();
    const std::size_t passes = transfer_engine::instance().passes() - passes_before;
    EXPECT_LE(passes, static_cast<std::size_t>(took) + 20) << "in " << took << " ms";
}

// Only a trickle waits: a fast transfer's passes take in much, and a wait
// after each of them would slow the very downloads that need no help.
TEST(TransferEngine, OnlyATrickleWaitsBeforeTheNextPass)
{
    using std::chrono::microseconds, std::chrono::milliseconds;
    const struct {
        const char* what;
        std::size_t pass_bytes;
        bool images_running;
        microseconds wait;
    } rows[] = {
        {"a trickle while images run", 1500, true, milliseconds(1)},
        {"a pass with no body bytes while images run", 0, true, milliseconds(1)},
        {"a fast transfer's pass", 64 * 1024, true, microseconds(0)},
        {"no image running: a listing alone", 1500, false, microseconds(0)},
    };
    for (const auto& r : rows) EXPECT_EQ(gather_after(r.pass_bytes, r.images_running), r.wait) << r.what;
}

// The planner's room at a distant mirror turns on the lengths answers
// announce: the engine must hand them on beside the bytes and the connection.
TEST(TransferEngine, ThePlannerSeesTheLengthAnAnswerAnnounced)
{
    test::test_mirror mirror;
    const std::string body(100 * 1024, 'x');
    mirror.on("/img/0", {200, body});
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    ASSERT_TRUE(easy);
    const std::string url = mirror.base_url() + "/img/0";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO, mirror.ca_file().c_str());
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    ASSERT_EQ(curl_easy_perform(easy.get()), CURLE_OK);

    const stream_planner::transfer seen = read_transfer(easy.get());
    EXPECT_EQ(seen.size, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(seen.bytes, static_cast<std::int64_t>(body.size()));
    EXPECT_NE(seen.connection, 0);
}

TEST(RateBudget, OwesWhatCameOverTheRate)
{
    using ms = std::chrono::milliseconds;
    const rate_budget::clock::time_point t0{};
    struct step {
        ms at;
        std::int64_t bytes; // arrived then
        ms owed;            // after them
    };
    struct row {
        const char* what;
        std::int64_t rate;
        std::vector<step> steps;
    };
    const std::vector<row> rows = {
        {"no rate: never owed", 0, {{ms(0), 1 << 30, ms(0)}, {ms(0), 1 << 30, ms(0)}}},
        {"a second's bytes at once: a second owed", 1000, {{ms(0), 1000, ms(1000)}, {ms(1), 0, ms(999)}}},
        {"paid as time passes", 1000, {{ms(0), 1000, ms(1000)}, {ms(1000), 500, ms(500)}, {ms(1500), 0, ms(0)}}},
        {"at the rate: never owed", 1000, {{ms(0), 0, ms(0)}, {ms(100), 100, ms(0)}, {ms(200), 100, ms(0)}}},
        // Idle time saves a hundredth of a second's bytes at most.
        {"an idle minute lends no burst",
         1000,
         {{ms(0), 0, ms(0)}, {ms(60000), 1010, ms(0)}, {ms(60000), 1010, ms(1000)}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rate_budget budget;
        for (const step& s : r.steps) {
            budget.spend(t0 + s.at, s.bytes, r.rate);
            EXPECT_EQ(std::chrono::ceil<ms>(budget.owed(t0 + s.at, r.rate)), s.owed) << s.at.count();
        }
    }
}

} // namespace
} // namespace pixiv
