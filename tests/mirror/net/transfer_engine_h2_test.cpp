// The transfer engine over HTTP/2, through nginx in front of the loopback
// mirror: images share a connection as streams, a stalled stream holds no
// other back, a listing goes ahead of images that wait for room and takes a
// stream of the probe's connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mirror/net/http_client.h"
#include "mirror/net/stream_planner.h"
#include "mirror/net/transfer_engine.h"
#include "support/h2_front.h"
#include "support/image_text.h"
#include "support/not_held_back.h"
#include "support/test_mirror.h"

namespace pixiv {
namespace {

using namespace std::chrono_literals;
// Longer than a test can ever run: only the front's end releases it.
constexpr auto forever = std::chrono::milliseconds(10min);

struct h2_mirror {
    h2_mirror()
    {
        config = front->config();
        // Nothing may end a stall but the front's end.
        config.limits.stall_time = std::chrono::seconds(3600);
    }
    // The front goes first: it cuts every stream still open, which ends the
    // transfers that wait on one.
    void stop_front() { front.reset(); }

    std::string url(const std::string& target) const { return config.image_base + target; }
    // A listing that waits like a distant mirror's before it answers: the
    // engine's next burst then runs on as many streams a connection as the
    // server allows, without a probe.
    void distant_listing()
    {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(3 * stream_tuning{}.distant_wait);
        mirror.on("/listing", {200, "listing", {}, wait});
        EXPECT_EQ(http_get_listing(url("/listing"), {}, config).body, "listing");
    }

    test::test_mirror mirror;
    std::unique_ptr<test::h2_front> front = std::make_unique<test::h2_front>(mirror);
    run_config config;
};

// Every image asked for at once, each on a thread of its own as the workers do.
std::vector<std::future<std::size_t>> fetch_images(const h2_mirror& m, int count)
{
    std::vector<std::future<std::size_t>> images;
    for (int i = 0; i < count; ++i)
        images.push_back(std::async(std::launch::async, [&m, i] {
            return test::image_text(m.url("/img/" + std::to_string(i)), m.config).size();
        }));
    return images;
}

// The client connections that carried the requests for these targets, once
// nginx has logged `count` of them (it logs a request just after its answer).
std::set<long long> connections_of(const test::h2_front& front, const std::string& prefix, std::size_t count)
{
    const auto give_up = std::chrono::steady_clock::now() + 20s; // a safeguard, not a timing
    for (;;) {
        std::set<long long> connections;
        std::size_t logged = 0;
        for (const auto& r : front.ended_requests())
            if (r.target.rfind(prefix, 0) == 0) {
                EXPECT_EQ(r.protocol, "HTTP/2.0") << r.target;
                connections.insert(r.connection);
                ++logged;
            }
        if (logged >= count || std::chrono::steady_clock::now() > give_up) {
            EXPECT_EQ(logged, count) << prefix;
            return connections;
        }
        // nginx's log file is all that tells: it is read again until it holds them.
        std::this_thread::sleep_for(1ms);
    }
}

TEST(TransferEngineHttp2, ImagesShareTheListingsConnectionAsStreams)
{
    h2_mirror m;
    const std::string body(64 * 1024, 'i');
    constexpr int images = 8;
    for (int i = 0; i < images; ++i) m.mirror.on("/img/" + std::to_string(i), {200, body});

    m.distant_listing();
    for (auto& image : fetch_images(m, images)) EXPECT_EQ(image.get(), body.size());

    const std::set<long long> listing = connections_of(*m.front, "/listing", 1);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(connections_of(*m.front, "/img/", images), listing);
}

TEST(TransferEngineHttp2, AStalledStreamHoldsNoOtherOnItsConnectionBack)
{
    struct row {
        const char* what;
        test::scripted_answer stalled;
    };
    const std::string body(256 * 1024, 'x');
    const std::vector<row> rows = {
        {"no answer at all", {200, body, {}, forever}},
        {"half its body, then nothing", {200, body, {}, {}, false, forever}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        h2_mirror m;
        m.mirror.on("/stalled", r.stalled);
        constexpr int others = 12;
        for (int i = 0; i < others; ++i) m.mirror.on("/img/" + std::to_string(i), {200, body});
        m.distant_listing();

        std::atomic<bool> stalled_done{false};
        std::thread stalled([&] {
            try {
                test::image_text(m.url("/stalled"), m.config);
            } catch (const http_error&) {
                // Cut off when the front goes, as expected.
            }
            stalled_done = true;
        });
        // The stalled transfer is the burst's first and already at the mirror.
        EXPECT_TRUE(m.mirror.wait_for_requests("/stalled"));

        auto rest = fetch_images(m, others);
        test::expect_not_held_back(rest, body.size(), "the stalled stream");
        EXPECT_FALSE(stalled_done) << "the stalled transfer ended on its own";
        // The images went on the one connection that the stalled stream shares.
        EXPECT_EQ(connections_of(*m.front, "/img/", others), connections_of(*m.front, "/listing", 1));

        m.stop_front();
        for (auto& f : rest)
            if (f.valid()) f.wait();
        stalled.join();
        EXPECT_TRUE(stalled_done);
    }
}

TEST(TransferEngineHttp2, AListingGoesAheadOfImagesWaitingForRoom)
{
    h2_mirror m;
    // A burst's first image is measured alone before any other may start; one
    // that never answers keeps the rest waiting in the engine meanwhile.
    constexpr int images = 6;
    for (int i = 0; i < images; ++i) m.mirror.on("/img/" + std::to_string(i), {200, "image", {}, forever});
    m.mirror.on("/listing", {200, "listing"});

    const transfer_engine& engine = transfer_engine::instance();
    const std::size_t earlier = engine.unfinished();
    std::vector<std::thread> workers;
    for (int i = 0; i < images; ++i)
        workers.emplace_back([&m, i] {
            try {
                test::image_text(m.url("/img/" + std::to_string(i)), m.config);
            } catch (const http_error&) {
                // Cut off when the front goes.
            }
        });
    // Every image is in the engine's hands before the listing comes. Nothing
    // signals the count, so it is asked for until it is reached.
    while (engine.unfinished() < earlier + images) std::this_thread::sleep_for(1ms);
    auto images_at_mirror = [&] {
        std::size_t n = 0;
        for (const std::string& target : m.mirror.targets()) n += target.rfind("/img/", 0) == 0;
        return n;
    };
    EXPECT_TRUE(m.mirror.wait_until([&] { return images_at_mirror() > 0; }));
    EXPECT_EQ(images_at_mirror(), 1u) << "no image waits for room";

    EXPECT_EQ(http_get_listing(m.url("/listing"), {}, m.config).body, "listing");
    const std::vector<std::string> targets = m.mirror.targets();
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[1], "/listing") << "the listing waited behind the images";
    EXPECT_EQ(connections_of(*m.front, "/listing", 1).size(), 1u);

    m.stop_front();
    for (std::thread& w : workers) w.join();
}

TEST(TransferEngineHttp2, AListingDuringTheProbeTakesAStreamOfItsConnection)
{
    h2_mirror m;
    // The burst's first image is at the mirror, unanswered, until the listing
    // has its answer: the probe is still on its first step meanwhile.
    std::promise<void> answer_image;
    std::shared_future<void> image_may_answer = answer_image.get_future().share();
    m.mirror.fallback([image_may_answer](const test::recorded_request&) {
        image_may_answer.wait();
        return test::scripted_answer{200, "image"};
    });
    m.mirror.on("/listing", {200, "listing"});

    std::thread worker([&m] { EXPECT_EQ(test::image_text(m.url("/img/0"), m.config), "image"); });
    EXPECT_TRUE(m.mirror.wait_for_requests("/img/0"));
    EXPECT_EQ(http_get_listing(m.url("/listing"), {}, m.config).body, "listing");
    answer_image.set_value();
    worker.join();

    // The probe counts on its first images' connection carrying the listings
    // too; one on a connection of its own brings the next pages' images in
    // at once, and the probe's steps then open a connection for each of them.
    EXPECT_EQ(connections_of(*m.front, "/listing", 1), connections_of(*m.front, "/img/", 1));
}

// An image without a byte yet while another stream of its connection flows
// waits its turn there: it is not stalled, however long the turn takes.
TEST(TransferEngineHttp2, AnImageWaitingBehindTheStreamsOfItsConnectionIsNotStalled)
{
    h2_mirror m;
    m.config.limits.stall_time = std::chrono::seconds(1);
    test::scripted_answer flowing(200, "a piece of a long image");
    flowing.endless = true;
    flowing.drip = 50ms;
    m.mirror.on("/flowing", flowing);
    const std::string body(64 * 1024, 'w');
    m.mirror.on("/behind", {200, body, {}, 3 * std::chrono::milliseconds(m.config.limits.stall_time)});
    m.distant_listing();

    std::thread flow([&] {
        try {
            test::image_text(m.url("/flowing"), m.config);
        } catch (const http_error&) {
            // Cut off when the front goes.
        }
    });
    EXPECT_TRUE(m.mirror.wait_for_requests("/flowing"));
    std::size_t behind = 0;
    try {
        behind = test::image_text(m.url("/behind"), m.config).size();
    } catch (const http_error& e) {
        ADD_FAILURE() << "failed while it waited its turn: " << e.what();
    }
    EXPECT_EQ(behind, body.size());
    EXPECT_EQ(connections_of(*m.front, "/behind", 1), connections_of(*m.front, "/listing", 1));
    m.stop_front();
    flow.join();
}

} // namespace
} // namespace pixiv
