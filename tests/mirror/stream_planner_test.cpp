// The stream planner against a simulated connection: how fast one stream
// flows, how fast the connection carries all of its streams, how long an
// answer takes to start. The planner sees only what the engine would read.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "mirror/net/stream_planner.h"

namespace pixiv {
namespace {

using clock = stream_planner::clock;
using std::chrono::milliseconds;

constexpr double MiB = 1024.0 * 1024.0;
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct network {
    double stream_rate;      // bytes per second one stream may get
    double connection_rate;  // bytes per second a connection carries in all
    milliseconds answer_delay; // from a transfer's start to its first body bytes
    // The connection sends its streams one after another, not side by side.
    bool one_stream_at_a_time = false;
    double line_rate = 1e12; // bytes per second all connections together
};

// Runs the planner over transfers that never end, reading every millisecond
// as the engine would, until it settles. As curl does with the planner's
// stream cap: the probe's transfers share the first connection; once a
// connection carries one stream, every further transfer opens its own.
struct probe_run {
    stream_planner::phase settled_in = stream_planner::phase::single;
    long streams = 0;
    std::size_t may_run = 0;
    milliseconds took{0};
};

probe_run probe(const network& net, milliseconds limit = milliseconds(5000))
{
    stream_planner planner;
    const clock::time_point start{};
    planner.begin(start);
    struct transfer {
        clock::time_point started;
        std::size_t connection;
    };
    std::vector<transfer> running;
    std::size_t connections = 1;
    double delivered = 0;
    probe_run run;
    for (milliseconds t{0}; t <= limit; t += milliseconds(1)) {
        const clock::time_point now = start + t;
        while (running.size() < std::min<std::size_t>(planner.may_run(), 1000)) {
            const bool shares_first = planner.streams_per_connection() > 1 || running.empty();
            running.push_back({now, shares_first ? 0 : connections++});
        }
        std::vector<int> answered(connections, 0);
        int receiving = 0;
        for (const auto& x : running)
            if (now - x.started >= net.answer_delay) {
                ++answered[x.connection];
                ++receiving;
            }
        double rate = 0;
        for (int streams : answered) {
            const int flowing = net.one_stream_at_a_time ? std::min(streams, 1) : streams;
            rate += std::min(net.connection_rate, flowing * net.stream_rate);
        }
        delivered += std::min(rate, net.line_rate) / 1000.0;
        if (net.one_stream_at_a_time) receiving = std::min(receiving, 1);

        run.settled_in = planner.current();
        stream_planner::reading r;
        r.now = now;
        r.delivered = static_cast<std::int64_t>(delivered);
        r.running = static_cast<int>(running.size());
        r.receiving = receiving;
        if (receiving > 0) r.request_wait = net.answer_delay;
        planner.update(r);
        if (!planner.probing()) {
            run.streams = planner.streams_per_connection();
            run.may_run = planner.may_run();
            run.took = t;
            return run;
        }
        if (auto next = planner.next_reading()) {
            EXPECT_GE(*next, now);
        }
    }
    ADD_FAILURE() << "the probe never settled";
    return run;
}

struct case_row {
    const char* name;
    network net;
    long streams;
    stream_planner::phase settled_in;
    std::size_t fewest, most; // transfers let run at once once settled
    milliseconds within;
};

TEST(StreamPlanner, SettlesByWhereTheNetworkSlowsTheDownload)
{
    using P = stream_planner::phase;
    using ms = milliseconds;
    constexpr long wide = stream_planner::wide_streams, narrow = stream_planner::narrow_streams,
                   middle = stream_planner::middle_streams;
    const case_row rows[] = {
        {"nothing slowed", {800e6, 800e6, ms(2)}, wide, P::single, unlimited, unlimited, ms(10)},
        {"each stream slowed", {2 * MiB, 1e9, ms(3)}, wide, P::pair, unlimited, unlimited, ms(200)},
        {"fast connection, both limits", {40e6, 300e6, ms(2)}, wide, P::pair, unlimited, unlimited, ms(130)},
        // One stream a connection, and as many connections as keep adding.
        {"each connection slowed", {1e9, 2 * MiB, ms(3)}, narrow, P::grow, 128, 256, ms(400)},
        {"connection carries one stream at a time", {3 * MiB, 3 * MiB, ms(3), true}, narrow, P::grow, 128, 256,
         ms(600)},
        // A full line, whether one connection fills it or many: a few streams
        // on each of as many connections as it takes, nothing held back.
        {"each connection slowed, line of 40 MiB/s", {1e9, 2 * MiB, ms(3), false, 40 * MiB}, middle, P::grow,
         unlimited, unlimited, ms(400)},
        {"line already full", {1e9, 5 * MiB, ms(3), false, 5 * MiB}, middle, P::grow, unlimited, unlimited,
         ms(250)},
        {"line a little wider than a connection", {1e9, 5 * MiB, ms(3), false, 7 * MiB}, middle, P::grow,
         unlimited, unlimited, ms(250)},
        // A distant mirror is not probed: streams, at the first answer. A
        // path that slows each connection of a distant mirror is the price.
        {"each stream slowed, far server", {2 * MiB, 1e9, ms(150)}, wide, P::single, unlimited, unlimited, ms(160)},
        {"far server, connections slowed", {1e9, 5 * MiB, ms(150), false, 100 * MiB}, wide, P::single, unlimited,
         unlimited, ms(160)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const probe_run run = probe(row.net);
        EXPECT_EQ(run.streams, row.streams);
        EXPECT_EQ(run.settled_in, row.settled_in);
        EXPECT_GE(run.may_run, row.fewest);
        EXPECT_LE(run.may_run, row.most);
        // Meanwhile the other transfers wait.
        EXPECT_LE(run.took, row.within);
    }
}

stream_planner::reading at(int ms)
{
    stream_planner::reading r;
    r.now = clock::time_point{} + milliseconds(ms);
    return r;
}

// A planner whose first transfer ended whole 3 ms in, at `rate` bytes a second.
stream_planner after_lone_transfer(double rate)
{
    stream_planner p;
    p.begin(at(0).now);
    auto r = at(3);
    r.ended_rate = rate;
    p.update(r);
    return p;
}

TEST(StreamPlanner, LoneTransferThatEndsTimesTheConnection)
{
    EXPECT_EQ(after_lone_transfer(400e6).streams_per_connection(), stream_planner::wide_streams);
    const stream_planner slow = after_lone_transfer(1e6);
    EXPECT_EQ(slow.current(), stream_planner::phase::pair);
    EXPECT_EQ(slow.may_run(), 2u);
}

TEST(StreamPlanner, ADistantMirrorIsNotProbed)
{
    // What the listing before the burst waited for its answer tells it.
    for (const auto& [wait, probes] : {std::pair{milliseconds(40), false}, {milliseconds(2), true}}) {
        stream_planner p;
        p.begin(at(0).now, wait);
        EXPECT_EQ(p.probing(), probes) << wait.count() << " ms";
        if (!probes) {
            EXPECT_EQ(p.streams_per_connection(), stream_planner::wide_streams);
            EXPECT_EQ(p.may_run(), unlimited);
        }
    }
}

TEST(StreamPlanner, GivesWayToTheMiddleCourseWhenItCannotMeasure)
{
    auto settles_middle = [](stream_planner::reading r) {
        stream_planner p;
        p.begin(at(0).now);
        p.update(r);
        return !p.probing() && p.streams_per_connection() == stream_planner::middle_streams &&
               p.may_run() == unlimited;
    };
    auto failed = at(5);
    failed.failed = true;
    EXPECT_TRUE(settles_middle(failed)) << "a probe transfer failed";
    auto short_answer = at(5);
    short_answer.ended_short = true;
    EXPECT_TRUE(settles_middle(short_answer)) << "an answer too short to time";
    EXPECT_TRUE(settles_middle(at(2000))) << "no body within the probe's limit";
    EXPECT_FALSE(settles_middle(at(1999)));
}

TEST(StreamPlanner, OnlyTheFirstTransferRunsWhileProbing)
{
    stream_planner p;
    EXPECT_FALSE(p.probing());
    p.begin(at(0).now);
    EXPECT_EQ(p.may_run(), 1u);
    EXPECT_EQ(p.streams_per_connection(), stream_planner::narrow_streams);
    ASSERT_TRUE(p.next_reading());
    EXPECT_EQ(*p.next_reading(), at(0).now + stream_planner::probe_limit);
}

// A planner whose probe found a connection that does not carry more for a
// second stream: it is growing the number of connections, eight at first.
stream_planner growing()
{
    stream_planner p;
    p.begin(at(0).now);
    auto reading = [&](int ms, int running, std::int64_t bytes) {
        auto r = at(ms);
        r.running = running;
        r.receiving = running;
        r.delivered = bytes;
        p.update(r);
    };
    reading(5, 1, 1000);           // the first answer: its window opens
    reading(20, 1, 31000);         // too early to tell
    reading(35, 1, 61000);         // the shortest window, but too few bytes to tell
    EXPECT_EQ(p.current(), stream_planner::phase::single);
    reading(66, 1, 151000);        // 2.5 MB/s over enough bytes: on to the pair
    reading(67, 2, 152000);        // both answered
    reading(97, 2, 227000);        // still 2.5 MB/s together, but too few bytes
    EXPECT_EQ(p.current(), stream_planner::phase::pair);
    reading(127, 2, 302000);       // and so over enough of them
    EXPECT_EQ(p.current(), stream_planner::phase::grow);
    EXPECT_EQ(p.may_run(), 8u);
    return p;
}

TEST(StreamPlanner, GrowingStopsWithoutRunningShortOfTransfers)
{
    stream_planner short_of_transfers = growing();
    for (int ms = 130; ms < 400; ms += 10) {
        auto r = at(ms);
        r.running = 3; // a page with three images left: none of them waits
        r.receiving = 3;
        r.delivered = 302000 + (ms - 127) * 6000;
        short_of_transfers.update(r);
    }
    EXPECT_EQ(short_of_transfers.current(), stream_planner::phase::grow) << "the step was never tried";
    short_of_transfers.idle(at(400).now);
    EXPECT_FALSE(short_of_transfers.probing());
    EXPECT_EQ(short_of_transfers.may_run(), unlimited) << "the next page must not wait behind three";
    EXPECT_EQ(short_of_transfers.streams_per_connection(), stream_planner::narrow_streams);

    stream_planner failing = growing();
    auto r = at(140);
    r.failed = true;
    failing.update(r);
    EXPECT_FALSE(failing.probing());
    EXPECT_EQ(failing.may_run(), unlimited) << "a failed image must leave none waiting behind the step";
}

TEST(StreamPlanner, DecisionOutlivesAShortPauseOnly)
{
    stream_planner p = after_lone_transfer(400e6);
    ASSERT_EQ(p.streams_per_connection(), stream_planner::wide_streams);

    // The next page of a search, a moment later: no second probe.
    p.idle(at(10).now);
    p.idle(at(5000).now); // the engine reports idleness on every pass
    p.begin(at(9000).now);
    EXPECT_FALSE(p.probing());
    EXPECT_EQ(p.streams_per_connection(), stream_planner::wide_streams);

    // Long after, the network may have changed: probe again.
    p.idle(at(9500).now);
    p.begin(at(9500).now + stream_planner::keep_decision);
    EXPECT_TRUE(p.probing());
    EXPECT_EQ(p.may_run(), 1u);
}

TEST(StreamPlanner, ProbeCutShortByIdlenessDecidesNothing)
{
    stream_planner p;
    p.begin(at(0).now);
    p.idle(at(4).now); // the only transfer ended before it could be timed
    EXPECT_FALSE(p.probing());
    EXPECT_EQ(p.streams_per_connection(), stream_planner::middle_streams);
    p.begin(at(5).now);
    EXPECT_TRUE(p.probing()) << "the next burst is probed, not given the stop-gap";
}

} // namespace
} // namespace pixiv
