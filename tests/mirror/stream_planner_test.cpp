// The stream planner against a simulated connection: how fast one stream
// flows, how fast the connection carries all of its streams, how long an
// answer takes to start. The planner sees only what the engine would read.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "mirror/network/stream_planner.h"

namespace pixiv {
namespace {

using clock = stream_planner::clock;
using std::chrono::milliseconds;

constexpr double MiB = 1024.0 * 1024.0;
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct network {
    double stream_rate;      // bytes per second one stream may get
    double connection_rate;  // bytes per second the connection carries in all
    milliseconds answer_delay; // from a transfer's start to its first body bytes
    // The connection sends its streams one after another, not side by side.
    bool one_stream_at_a_time = false;
};

// Runs the probe on one connection with transfers that never end, reading
// every millisecond as the engine would, until the planner settles.
struct probe_run {
    stream_planner::phase settled_in = stream_planner::phase::single;
    long streams = 0;
    milliseconds took{0};
};

probe_run probe(const network& net, milliseconds limit = milliseconds(3000))
{
    stream_planner planner;
    const clock::time_point start{};
    planner.begin(start);
    std::vector<clock::time_point> started; // admission time of each running transfer
    double delivered = 0;
    probe_run run;
    for (milliseconds t{0}; t <= limit; t += milliseconds(1)) {
        const clock::time_point now = start + t;
        while (started.size() < planner.may_run() && started.size() < 2) started.push_back(now);
        int receiving = 0;
        for (auto s : started)
            if (now - s >= net.answer_delay) ++receiving;
        const int flowing = net.one_stream_at_a_time ? std::min(receiving, 1) : receiving;
        delivered += std::min(net.connection_rate, flowing * net.stream_rate) / 1000.0;
        if (net.one_stream_at_a_time && receiving > 1) receiving = 1;

        run.settled_in = planner.current();
        stream_planner::reading r;
        r.now = now;
        r.delivered = static_cast<std::int64_t>(delivered);
        r.receiving = receiving;
        planner.update(r);
        if (!planner.probing()) {
            run.streams = planner.streams_per_connection();
            run.took = t;
            EXPECT_EQ(planner.may_run(), unlimited);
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
};

TEST(StreamPlanner, SettlesByWhereTheNetworkSlowsTheDownload)
{
    using P = stream_planner::phase;
    const case_row rows[] = {
        {"nothing slowed", {800e6, 800e6, milliseconds(2)}, stream_planner::wide_streams, P::single},
        {"each stream slowed", {2 * MiB, 1e9, milliseconds(3)}, stream_planner::wide_streams, P::pair},
        {"each stream slowed, far server", {2 * MiB, 1e9, milliseconds(150)}, stream_planner::wide_streams, P::pair},
        {"each connection slowed", {1e9, 2 * MiB, milliseconds(3)}, stream_planner::narrow_streams, P::pair},
        {"connection slowed, far server", {1e9, 5 * MiB, milliseconds(150)}, stream_planner::narrow_streams, P::pair},
        {"connection carries one stream at a time", {3 * MiB, 3 * MiB, milliseconds(3), true},
         stream_planner::narrow_streams, P::pair},
        {"fast connection, both limits", {40e6, 300e6, milliseconds(2)}, stream_planner::wide_streams, P::pair},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const probe_run run = probe(row.net);
        EXPECT_EQ(run.streams, row.streams);
        EXPECT_EQ(run.settled_in, row.settled_in);
        // Two measuring windows and two answer delays at most, one more
        // window where the second stream never shows: the other transfers
        // wait meanwhile.
        EXPECT_LE(run.took, 3 * stream_planner::window + 2 * row.net.answer_delay + milliseconds(5));
    }
}

stream_planner::reading at(int ms)
{
    stream_planner::reading r;
    r.now = clock::time_point{} + milliseconds(ms);
    return r;
}

TEST(StreamPlanner, LoneTransferThatEndsTimesTheConnection)
{
    stream_planner fast;
    fast.begin(at(0).now);
    auto r = at(3);
    r.ended_rate = 400e6;
    fast.update(r);
    EXPECT_EQ(fast.streams_per_connection(), stream_planner::wide_streams);

    stream_planner slow;
    slow.begin(at(0).now);
    r.ended_rate = 1e6;
    slow.update(r);
    EXPECT_EQ(slow.current(), stream_planner::phase::pair);
    EXPECT_EQ(slow.may_run(), 2u);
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

TEST(StreamPlanner, DecisionOutlivesAShortPauseOnly)
{
    stream_planner p;
    p.begin(at(0).now);
    auto r = at(3);
    r.ended_rate = 400e6;
    p.update(r);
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
