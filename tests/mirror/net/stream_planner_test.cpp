// The stream planner in the situations a burst of images meets: a simulated
// connection (how fast one stream flows, how fast the connection carries all
// of its streams, how long an answer takes to start), a distant mirror,
// transfers that fail, stall or run out, an idle engine and the next burst.
// The planner sees only the snapshots the engine would take; the tests check
// its decisions: how many images may run and how many streams a connection
// carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "mirror/net/stream_planner.h"

namespace pixiv {
namespace {

using clock = stream_planner::clock;
using phase = stream_planner::phase;
using std::chrono::milliseconds;

constexpr double MiB = 1024.0 * 1024.0;
constexpr stream_tuning tuning;
constexpr std::size_t unlimited = stream_planner::unlimited;
constexpr long wide = tuning.wide_streams, narrow = tuning.narrow_streams, middle = tuning.middle_streams;

clock::time_point at(milliseconds t)
{
    return clock::time_point{} + t;
}

struct network {
    double stream_rate;        // bytes per second one stream may get
    double connection_rate;    // bytes per second a connection carries in all
    milliseconds answer_delay; // from a transfer's start to its first body bytes
    // The connection sends its streams one after another, not side by side.
    bool one_stream_at_a_time = false;
    double line_rate = 1e12;   // bytes per second all connections together
    milliseconds handshake{0}; // a new connection's set-up, before its first answer can start
    // Bytes the first connection sends beside its rate once it answers: a
    // server that holds a connection to a rate counting from its start lets
    // it spend what it saved while idle.
    double saved = 0;
    // The body length each answer announces; -1: none.
    std::int64_t image_bytes = -1;
};

// A burst of transfers that never end over a simulated network, a snapshot
// every millisecond as the engine takes them. As curl does with the stream
// cap: a transfer goes on the first open connection with a free stream, and
// opens one of its own where there is none.
class simulated_burst {
public:
    explicit simulated_burst(const network& net, std::size_t images = 100000) : net_(net), waiting_(images) {}

    stream_planner::decision step()
    {
        const clock::time_point now = at(t_);
        while (waiting_ > 0 && running_.size() < std::min<std::size_t>(last_.may_run, 1000)) {
            std::size_t on = 0;
            // One being set up takes none: curl opens another.
            const auto streams = static_cast<std::size_t>(last_.streams);
            while (on < carried_.size() && (carried_[on] >= streams || ready_[on] > now)) ++on;
            if (on == carried_.size()) {
                carried_.push_back(0);
                ready_.push_back(now + net_.handshake);
            }
            ++carried_[on];
            running_.push_back({std::max(now, ready_[on]), on, 0});
            --waiting_;
        }
        // Each connection's rate goes to its answered streams in equal parts,
        // all of them held to the line's rate.
        std::vector<std::vector<flow*>> answered(carried_.size());
        for (flow& f : running_)
            if (now - f.started >= net_.answer_delay) answered[f.connection].push_back(&f);
        double total = 0;
        for (auto& streams : answered) {
            if (net_.one_stream_at_a_time && streams.size() > 1) streams.erase(streams.begin() + 1, streams.end());
            total += std::min(net_.connection_rate, double(streams.size()) * net_.stream_rate);
        }
        const double line = total > net_.line_rate ? net_.line_rate / total : 1.0;
        for (auto& streams : answered)
            for (flow* f : streams)
                f->bytes += std::min(net_.connection_rate / double(streams.size()), net_.stream_rate) * line / 1000.0;
        // What the first connection saved comes on top, as fast as the line goes.
        if (!answered[0].empty()) {
            const double spent = std::min(saved_, net_.line_rate / 1000.0);
            answered[0][0]->bytes += spent;
            saved_ -= spent;
        }

        stream_planner::snapshot s;
        s.now = now;
        s.waiting = waiting_;
        for (const flow& f : running_) {
            stream_planner::transfer x;
            x.bytes = static_cast<std::int64_t>(f.bytes);
            x.connection = static_cast<long>(f.connection) + 1;
            x.age = now - f.started;
            x.request_wait = net_.answer_delay;
            if (now - f.started >= net_.answer_delay) x.size = net_.image_bytes;
            s.running.push_back(x);
        }
        last_ = planner.decide(s);
        if (last_.next_look) {
            EXPECT_GE(*last_.next_look, now);
        }
        t_ += milliseconds(1);
        return last_;
    }

    // Steps until the planner has settled; how long that took.
    milliseconds settle(milliseconds limit = milliseconds(5000))
    {
        while (t_ <= limit) {
            step();
            if (!planner.probing()) return t_ - milliseconds(1);
        }
        ADD_FAILURE() << "the probe never settled";
        return t_;
    }

    stream_planner planner;
    std::size_t running() const { return running_.size(); }
    std::size_t connections() const { return carried_.size(); }
    std::size_t on_first_connection() const { return carried_[0]; }
    milliseconds now() const { return t_; }

private:
    struct flow {
        clock::time_point started;
        std::size_t connection;
        double bytes;
    };
    network net_;
    std::size_t waiting_;
    std::vector<flow> running_;
    // Transfers on each connection, and when it can carry them: the first
    // one is the listings', open already.
    std::vector<std::size_t> carried_{0};
    std::vector<clock::time_point> ready_{at(milliseconds(0))};
    milliseconds t_{0};
    double saved_ = net_.saved;
    stream_planner::decision last_{narrow, 0, {}, false};
};

TEST(StreamPlanner, SettlesByWhereTheNetworkSlowsTheDownload)
{
    using ms = milliseconds;
    struct row {
        const char* name;
        network net;
        long streams;
        phase settled_in;
        std::size_t fewest, most;            // images let run once settled
        ms within;                           // the others wait meanwhile
        std::size_t most_connections = 1000; // opened by then
        std::size_t most_on_first = 1000;    // images on the listings' connection, where they stay
    };
    const row rows[] = {
        // Streams add up: one connection for all.
        {"nothing slowed", {800e6, 800e6, ms(2)}, wide, phase::single, wide, unlimited, ms(10)},
        {"each stream slowed", {2 * MiB, 1e9, ms(3)}, wide, phase::pair, wide, unlimited, ms(200)},
        {"fast connection, both limits", {40e6, 300e6, ms(2)}, wide, phase::pair, wide, unlimited, ms(130)},
        // Connections slowed: one stream a connection, and as many
        // connections as keep adding.
        {"each connection slowed", {1e9, 2 * MiB, ms(3)}, narrow, phase::growing, 128, 256, ms(400)},
        {"connection carries one stream at a time",
         {3 * MiB, 3 * MiB, ms(3), true},
         narrow,
         phase::growing,
         128,
         256,
         ms(600)},
        // Further streams would only queue behind a connection's first, a
        // listing too: one each on the connections that filled the line.
        {"connection carries one stream at a time, line of 40 MiB/s",
         {3 * MiB, 3 * MiB, ms(3), true, 40 * MiB},
         narrow,
         phase::growing,
         32,
         32,
         ms(600)},
        // A full line, whether one connection fills it or many: a few streams
        // on each of as many connections as it takes.
        {"each connection slowed, line of 40 MiB/s",
         {1e9, 2 * MiB, ms(3), false, 40 * MiB},
         middle,
         phase::growing,
         8,
         unlimited,
         ms(400)},
        {"line already full", {1e9, 5 * MiB, ms(3), false, 5 * MiB}, middle, phase::growing, 8, unlimited, ms(250)},
        {"line a little wider than a connection",
         {1e9, 5 * MiB, ms(3), false, 7 * MiB},
         middle,
         phase::growing,
         8,
         unlimited,
         ms(250)},
        // A distant mirror: many streams on one connection from its first
        // answer on, then more connections while they add up (spreading),
        // over windows of a few round trips.
        {"each stream slowed, far server",
         {2 * MiB, 1e9, ms(150)},
         wide,
         phase::spreading,
         wide,
         unlimited,
         ms(2300),
         2},
        {"far server, connections slowed",
         {1e9, 5 * MiB, ms(150), false, 100 * MiB},
         middle,
         phase::spreading,
         64,
         unlimited,
         ms(6000),
         32},
        // The path is full: as many images as filled it, no more.
        {"far clean mirror",
         {1e9, 6 * MiB, ms(200), false, 6 * MiB, ms(400)},
         wide,
         phase::spreading,
         std::size_t(tuning.distant_streams),
         std::size_t(tuning.distant_streams + middle),
         ms(3500),
         2},
        {"far mirror holding each connection to 2 MiB/s",
         {1e9, 2 * MiB, ms(40), false, 25 * MiB, ms(80)},
         middle,
         phase::spreading,
         32,
         unlimited,
         ms(1400),
         32},
        {"far mirror holding each connection to 2 MiB/s, originals of 10 MB",
         {1e9, 2 * MiB, ms(40), false, 25 * MiB, ms(80), 0, 10'000'000},
         middle,
         phase::spreading,
         32,
         unlimited,
         ms(1400),
         32,
         4},
        {"far mirror holding each connection to 2 MiB/s, after an idle spell",
         {1e9, 2 * MiB, ms(40), false, 25 * MiB, ms(80), 2 * MiB},
         middle,
         phase::spreading,
         32,
         unlimited,
         ms(1600),
         32},
        {"far mirror, each connection slowed to 1 MiB/s",
         {1e9, 1 * MiB, ms(200), false, 6 * MiB, ms(400)},
         middle,
         phase::spreading,
         32,
         unlimited,
         ms(5100),
         8},
        // Where connections share a lossy path, each one carries less the
        // more there are: it settles once they stop adding up.
        {"lossy far path",
         {1e9, 1 * MiB, ms(200), false, 2.5 * MiB, ms(400)},
         middle,
         phase::spreading,
         8,
         unlimited,
         ms(5100),
         8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        simulated_burst burst(r.net);
        phase settled_in = phase::single;
        stream_planner::decision d;
        do {
            settled_in = burst.planner.current();
            d = burst.step();
            ASSERT_LE(burst.now(), std::max(r.within, ms(5000))) << "the probe never settled";
        } while (burst.planner.probing());
        EXPECT_EQ(d.streams, r.streams);
        EXPECT_EQ(settled_in, r.settled_in);
        EXPECT_LE(burst.now() - milliseconds(1), r.within);
        EXPECT_GE(d.may_run, std::max(r.fewest, burst.running())) << "none of those running is held back";
        EXPECT_LE(d.may_run, r.most);
        EXPECT_LE(burst.connections(), r.most_connections);
        EXPECT_LE(burst.on_first_connection(), r.most_on_first);
    }
}

// Decisions for a burst of `waiting` images that starts at 0 ms.
struct burst_script {
    explicit burst_script(std::size_t waiting = 10, std::optional<clock::duration> listing_wait = {})
    {
        stream_planner::snapshot s;
        s.waiting = waiting;
        s.listing_wait = listing_wait;
        first = planner.decide(s);
    }
    stream_planner::decision at_ms(int ms, stream_planner::snapshot s)
    {
        s.now = at(milliseconds(ms));
        return planner.decide(s);
    }
    stream_planner planner;
    stream_planner::decision first;
};

stream_planner::snapshot waiting(std::size_t n)
{
    stream_planner::snapshot s;
    s.waiting = n;
    return s;
}

// Images that ended: one whose body of 4 MB came at `rate`, one too short to
// time, one without a whole answer.
stream_planner::ended_transfer ended_at(double rate)
{
    const std::int64_t bytes = 4'000'000;
    return {bytes, true, std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(bytes / rate))};
}
const stream_planner::ended_transfer ended_short{tuning.timed_bytes - 1, true, milliseconds(1)};
const stream_planner::ended_transfer ended_failed{0, false, {}};

// Every transition, from a state set up as the probe would have left it and
// one snapshot: the state it leads to and what the engine is told.
TEST(StreamPlanner, EveryStateLeadsOnAsItsSnapshotShows)
{
    using ms = milliseconds;
    using state = stream_planner::state;
    const auto in = [](phase p, long streams, std::size_t may_run, std::size_t connections = 1) {
        state st;
        std::tie(st.at, st.streams, st.may_run, st.connections, st.busy) =
            std::tuple(p, streams, may_run, connections, true);
        return st;
    };
    // Measuring since 0 ms until `end`, the step before having delivered `rate`.
    const auto measuring = [](state st, int end, double rate, double ratio = 1) {
        st.window = stream_planner::rate_window{at(ms(0)), at(ms(end)), 0};
        std::tie(st.step_rate, st.step_ratio) = std::pair(rate, ratio);
        return st;
    };
    const auto stepped = [](state st, std::size_t images) {
        st.step_images = images;
        return st;
    };
    const auto queuing = [](state st) {
        st.queues_streams = true;
        return st;
    };
    const auto distant = [&](state st) {
        st.window_length = tuning.distant_rounds * ms(40);
        return st;
    };
    // `n` answered images, `bytes` each, on connection 1 + i / `per_connection`.
    const auto flows = [](std::size_t n, std::int64_t bytes, std::size_t per_connection = 1000) {
        std::vector<stream_planner::transfer> running;
        for (std::size_t i = 0; i < n; ++i) running.push_back({bytes, long(1 + i / per_connection), ms(100), ms(3)});
        return running;
    };
    const auto seen = [](int now, std::size_t waiting, std::vector<stream_planner::transfer> running = {},
                         std::vector<stream_planner::ended_transfer> ended = {}) {
        stream_planner::snapshot s;
        std::tie(s.now, s.waiting, s.running, s.ended) = std::tuple(at(ms(now)), waiting, running, ended);
        return s;
    };
    stream_planner::snapshot after_distant_listing = seen(0, 10);
    after_distant_listing.listing_wait = ms(40);
    state recent = in(phase::settled, wide, unlimited);
    std::tie(recent.busy, recent.decided_once, recent.idle_since) = std::tuple(false, true, at(ms(0)));
    std::vector<stream_planner::transfer> two_connections = flows(16, 20000);
    for (auto& t : flows(4, 20000)) two_connections.push_back({t.bytes, 2, t.age, t.request_wait});
    const std::int64_t KB = 1000;

    struct row {
        const char* what;
        state from;
        stream_planner::snapshot s;
        phase to;
        long streams;
        std::size_t may_run;
    };
    const row rows[] = {
        {"idle, a burst: the first image alone", {}, seen(0, 10), phase::single, narrow, 1},
        {"idle, after a distant listing: a few streams at once",
         {},
         after_distant_listing,
         phase::distant,
         tuning.distant_streams,
         std::size_t(middle)},
        {"idle a moment: the decision holds", recent, seen(1000, 10), phase::settled, wide, 10},
        {"single, its image ended fast: one connection for all", in(phase::single, narrow, 1),
         seen(5, 9, {}, {ended_at(400e6)}), phase::settled, wide, 9},
        {"single, its image ended slow: a pair", in(phase::single, narrow, 1), seen(5, 9, {}, {ended_at(1e6)}),
         phase::pair, 2, 2},
        {"single, too short to time: the middle course", in(phase::single, narrow, 1), seen(5, 3, {}, {ended_short}),
         phase::settled, middle, 3},
        {"single, its image failed: the middle course", in(phase::single, narrow, 1), seen(5, 3, {}, {ended_failed}),
         phase::settled, middle, 3},
        {"single, past the probe's limit: the middle course", in(phase::single, narrow, 1),
         seen(2000, 3, {{0, 1, ms(2000)}}), phase::settled, middle, 4},
        {"single, its answer: the window opens", in(phase::single, narrow, 1), seen(5, 9, {{1000, 1, ms(5), ms(3)}}),
         phase::single, narrow, 1},
        {"single, a late answer: distant", in(phase::single, narrow, 1), seen(50, 9, {{1000, 1, ms(50), ms(40)}}),
         phase::distant, tuning.distant_streams, tuning.distant_streams},
        {"single, measured: a pair", measuring(in(phase::single, narrow, 1), 30, 0), seen(30, 9, flows(1, 200 * KB)),
         phase::pair, 2, 2},
        {"pair, streams add up: one connection for all", measuring(in(phase::pair, 2, 2), 30, 1e6),
         seen(30, 10, flows(2, 100 * KB)), phase::settled, wide, 12},
        {"pair, they do not: growing", measuring(in(phase::pair, 2, 2), 30, 4e6), seen(30, 10, flows(2, 70 * KB)),
         phase::growing, narrow, 8},
        {"distant, its first window only warms up", measuring(distant(in(phase::distant, 16, 16, 0)), 160, 0),
         seen(160, 10, flows(16, 20 * KB)), phase::distant, tuning.distant_streams, 16},
        {"distant, its second window: one more connection", measuring(distant(in(phase::distant, 16, 16, 1)), 160, 0),
         seen(160, 10, flows(16, 20 * KB)), phase::spreading, middle, 17},
        {"distant, no answer within its limit: every stream", distant(in(phase::distant, 16, 16, 0)),
         seen(2000, 10, {{0, 1, ms(2000)}}), phase::settled, wide, 11},
        {"growing, the step adds up: four times the connections",
         measuring(in(phase::growing, narrow, 8, 8), 30, 1e6, 4), seen(30, 10, flows(8, 30 * KB, 1)), phase::growing,
         narrow, 32},
        {"growing, the line is full: a few streams each", measuring(in(phase::growing, narrow, 8, 8), 60, 1e6, 4),
         seen(60, 10, flows(8, 19 * KB, 1)), phase::settled, middle, 32},
        {"growing, the line is full where a connection queues its streams: one stream each",
         queuing(measuring(in(phase::growing, narrow, 8, 8), 60, 1e6, 4)), seen(60, 10, flows(8, 19 * KB, 1)),
         phase::settled, narrow, 8},
        {"growing, at the most connections",
         measuring(in(phase::growing, narrow, 8, tuning.most_connections), 30, 1e6, 4),
         seen(30, 10, flows(8, 30 * KB, 1)), phase::settled, narrow, tuning.most_connections},
        {"growing, out of images: one stream a connection", in(phase::growing, narrow, 8, 8), seen(30, 0),
         phase::settled, narrow, unlimited},
        {"spreading, the second connection added nothing: every stream, as many images as filled the path",
         stepped(measuring(in(phase::spreading, middle, unlimited, 2), 60, 6.5e6, 2), 16),
         seen(60, 500, two_connections), phase::settled, wide, two_connections.size()},
        {"spreading, fewer images carried as much: the path is full",
         stepped(measuring(in(phase::spreading, middle, unlimited, 2), 60, 6.5e6, 2), 30),
         seen(60, 500, two_connections), phase::settled, wide, two_connections.size()},
        {"spreading, the second connection's streams added their share: every stream, all the room",
         stepped(measuring(in(phase::spreading, middle, unlimited, 2), 60, 5e6, 2), 16), seen(60, 500, two_connections),
         phase::settled, wide, 2 * std::size_t(wide)},
        {"spreading, connections add up: four times more",
         measuring(in(phase::spreading, middle, unlimited, 2), 60, 1e6, 2), seen(60, 10, two_connections),
         phase::spreading, middle, 26},
        {"spreading, out of images: a few streams a connection", in(phase::spreading, middle, unlimited, 2),
         seen(60, 0), phase::settled, middle, unlimited},
        {"pair, out of images before it measured: the middle course", in(phase::pair, 2, 2), seen(60, 0),
         phase::settled, middle, unlimited},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto [to, d] = stream_planner::transition(tuning, r.from, r.s);
        EXPECT_EQ(to.at, r.to);
        EXPECT_EQ(d.streams, r.streams);
        EXPECT_EQ(d.may_run, r.may_run);
        EXPECT_EQ(d.every_pass, to.at != phase::settled);
    }
}

// A growing step's new connections are set up before they answer: measured
// then, the step would seem to add little.
TEST(StreamPlanner, AGrowingStepMeasuresOnceItsConnectionsAnswer)
{
    using ms = milliseconds;
    stream_planner::state from;
    std::tie(from.at, from.streams, from.may_run, from.connections, from.busy) =
        std::tuple(phase::growing, narrow, std::size_t(32), std::size_t(32), true);
    from.window_length = ms(30);
    struct row {
        const char* what;
        int now_ms;
        std::size_t answering; // of the step's 32 connections, one image each
        bool measuring;
    };
    const row rows[] = {
        {"a window on, most connections still set up: it waits", 40, 8, false},
        {"every connection answers: the window opens", 40, 32, true},
        {"its longest window on: it measures what answers", 4 * 30, 8, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        stream_planner::snapshot s;
        s.now = at(ms(r.now_ms));
        s.waiting = 10;
        for (std::size_t i = 0; i < 32; ++i)
            s.running.push_back({i < r.answering ? 20000 : 0, long(1 + i), ms(r.now_ms), ms(3)});
        const auto [to, d] = stream_planner::transition(tuning, from, s);
        EXPECT_EQ(to.at, phase::growing);
        EXPECT_EQ(to.window.has_value(), r.measuring);
    }
}

TEST(StreamPlanner, OnlyTheFirstImageRunsWhileTheProbeBegins)
{
    burst_script b;
    EXPECT_TRUE(b.planner.probing());
    EXPECT_EQ(b.first.may_run, 1u);
    EXPECT_EQ(b.first.streams, narrow);
    EXPECT_TRUE(b.first.every_pass);
    ASSERT_TRUE(b.first.next_look);
    EXPECT_EQ(*b.first.next_look, at(milliseconds(0)) + tuning.probe_limit);

    // A listing under way takes a stream of the probe's connection beside it.
    stream_planner::snapshot with_listing = waiting(9);
    with_listing.running.push_back({});
    with_listing.listings = {0};
    EXPECT_EQ(b.at_ms(1, with_listing).streams, narrow + 1);
}

TEST(StreamPlanner, TheLoneFirstImageThatEndsTimesTheConnection)
{
    for (const auto& [rate, streams, may_run] : {std::tuple{400e6, wide, std::size_t{9}}, {1e6, 2L, std::size_t{2}}}) {
        burst_script b;
        stream_planner::snapshot ended = waiting(9);
        ended.ended.push_back(ended_at(rate));
        const auto d = b.at_ms(3, ended);
        EXPECT_EQ(d.streams, streams) << rate;
        EXPECT_EQ(d.may_run, may_run) << rate;
    }
}

TEST(StreamPlanner, ADistantMirrorsBurstStartsAtOnce)
{
    // What the listing before the burst waited for its answer tells it: the
    // first image alone would hold the others back for round trips.
    for (const auto& [wait, state] : {std::pair{milliseconds(40), phase::distant}, {milliseconds(2), phase::single}}) {
        const burst_script b(10, wait);
        EXPECT_EQ(b.planner.current(), state) << wait.count() << " ms";
        if (state == phase::distant) {
            EXPECT_EQ(b.first.streams, tuning.distant_streams);
            EXPECT_EQ(b.first.may_run, std::size_t(middle)) << "a few images start before any size is known";
        }
    }
}

TEST(StreamPlanner, TheDistantProbesConnectionTakesImagesByTheirAnnouncedSizes)
{
    // Its images stay on it once more connections open: it takes as many as
    // the bytes it has yet to carry leave room for, up to its streams.
    using ms = milliseconds;
    constexpr std::int64_t KB = 1000, MB = 1000 * KB;
    struct row {
        const char* what;
        std::vector<stream_planner::transfer> running;
        std::size_t may_run;
        std::vector<stream_planner::ended_transfer> ended = {};
    };
    const stream_planner::transfer unanswered{0, 1, ms(10), {}};
    const auto answered = [](std::int64_t bytes, std::int64_t size) {
        return stream_planner::transfer{bytes, 1, ms(50), ms(40), size};
    };
    const row rows[] = {
        {"no answer yet", {unanswered, unanswered, unanswered, unanswered}, 4},
        {"small images: every stream", std::vector(4, answered(10 * KB, 250 * KB)), 16},
        {"images of 1 MB: as many as 8 MB hold", std::vector(4, answered(100 * KB, 1 * MB)), 8},
        {"what has come no longer counts", std::vector(4, answered(1500 * KB, 2 * MB)), 7},
        {"originals of 10 MB: no more than the first", std::vector(4, answered(100 * KB, 10 * MB)), 4},
        {"one yet to answer is taken as large as the others",
         {answered(100 * KB, 2 * MB), answered(100 * KB, 2 * MB), unanswered, unanswered},
         4},
        {"answers without a length: every stream", std::vector(4, answered(100 * KB, -1)), 16},
        {"the first ones ended: their sizes count",
         {},
         16,
         std::vector(4, stream_planner::ended_transfer{200 * KB, true, ms(80)})},
        {"the first ones ended large", {}, 1, std::vector(4, stream_planner::ended_transfer{6 * MB, true, ms(80)})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        burst_script b(40, ms(40));
        ASSERT_EQ(b.planner.current(), phase::distant);
        stream_planner::snapshot s = waiting(30);
        s.running = r.running;
        s.ended = r.ended;
        const auto d = b.at_ms(50, s);
        ASSERT_EQ(b.planner.current(), phase::distant);
        EXPECT_EQ(d.may_run, r.may_run);
    }
}

TEST(StreamPlanner, ADistantProbeThatCannotMeasureLeavesEveryStreamOnItsConnection)
{
    // There the path most likely limits, and nothing may wait behind the probe.
    for (const bool failed : {true, false}) {
        SCOPED_TRACE(failed ? "an image failed" : "the images ran out");
        burst_script b(20, milliseconds(40));
        ASSERT_EQ(b.planner.current(), phase::distant);
        stream_planner::snapshot s = failed ? waiting(4) : stream_planner::snapshot{};
        if (failed) {
            for (int i = 0; i < 16; ++i) s.running.push_back({100000, 1, milliseconds(50), milliseconds(40)});
            s.ended.push_back(ended_failed);
        }
        const auto d = b.at_ms(50, s);
        EXPECT_FALSE(b.planner.probing());
        EXPECT_EQ(d.streams, wide);
        EXPECT_GE(d.may_run, failed ? 20u : 0u);
    }
}

TEST(StreamPlanner, GivesWayToTheMiddleCourseWhenItCannotMeasure)
{
    struct row {
        const char* what;
        int ms;
        bool failed, ended_short;
        bool settles;
    };
    const row rows[] = {
        {"a probe transfer failed", 5, true, false, true},
        {"an answer too short to time", 5, false, true, true},
        {"no body within the probe's limit", 2000, false, false, true},
        {"no body yet", 1999, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        burst_script b;
        stream_planner::snapshot s = waiting(3);
        s.running.push_back({});
        if (r.failed) s.ended.push_back(ended_failed);
        if (r.ended_short) s.ended.push_back(ended_short);
        const auto d = b.at_ms(r.ms, s);
        EXPECT_EQ(!b.planner.probing(), r.settles);
        if (r.settles) {
            EXPECT_EQ(d.streams, middle);
            EXPECT_EQ(d.may_run, 4u) << "nothing held back behind the probe";
        }
    }
}

TEST(StreamPlanner, TheFirstImageIsTimedOverEnoughBytesButNotForEver)
{
    // Its answer starts 5 ms in; a window then measures it for at least the
    // shortest window, and over at least window_bytes unless it is plainly
    // fast, or has trickled for longest_window windows.
    using ms = milliseconds;
    const ms window = std::chrono::duration_cast<ms>(tuning.shortest_window);
    const std::int64_t enough = tuning.window_bytes, fast = tuning.early_bytes;
    struct row {
        const char* what;
        ms after;            // since the answer started
        std::int64_t bytes;  // since then
        std::size_t may_run; // 1: the others still wait
        long streams;
    };
    const row rows[] = {
        {"enough bytes at the window's end: on to two streams", window, enough + 1000, 2, 2},
        {"too few bytes at the window's end: it waits", window, enough / 2, 1, narrow},
        {"a trickle ends the window after its longest wait", tuning.longest_window * window, enough / 2, 2, 2},
        {"a fast answer ends it early: one connection for all", ms(5), fast + 1000, 10, wide},
        {"early but slow: it waits", ms(5), enough / 2, 1, narrow},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        burst_script b;
        stream_planner::snapshot s = waiting(9);
        s.running.push_back({1000, 1, ms(5), ms(3)});
        b.at_ms(5, s); // the first answer: the window opens
        s.running[0].bytes += r.bytes;
        const auto d = b.at_ms(5 + int(r.after.count()), s);
        EXPECT_EQ(d.may_run, r.may_run);
        EXPECT_EQ(d.streams, r.streams);
    }
}

// A burst whose probe found that a connection carries no more for a second
// stream: it is growing the number of connections.
simulated_burst growing()
{
    simulated_burst burst({1e9, 2 * MiB, milliseconds(3)});
    while (burst.planner.current() != phase::growing && burst.now() < milliseconds(1000)) burst.step();
    EXPECT_EQ(burst.planner.current(), phase::growing);
    return burst;
}

TEST(StreamPlanner, GrowingStopsWithoutHoldingImagesBack)
{
    {
        SCOPED_TRACE("a page with three images left: none of them waits");
        simulated_burst burst = growing();
        stream_planner::snapshot s;
        for (int i = 0; i < 3; ++i) s.running.push_back({100000, i + 1, milliseconds(100), milliseconds(3)});
        for (int ms = 1000; ms < 1300; ms += 10) {
            for (auto& t : s.running) t.bytes += 6000;
            s.now = at(milliseconds(ms));
            burst.planner.decide(s);
        }
        EXPECT_EQ(burst.planner.current(), phase::growing) << "the step was never tried";
        stream_planner::snapshot ran_out;
        ran_out.now = at(milliseconds(1300));
        burst.planner.decide(ran_out);
        EXPECT_FALSE(burst.planner.probing());
        // The next page, a moment later: one stream a connection, none held back.
        stream_planner::snapshot next_page = waiting(30);
        next_page.now = at(milliseconds(1400));
        const auto next = burst.planner.decide(next_page);
        EXPECT_FALSE(burst.planner.probing());
        EXPECT_EQ(next.streams, narrow);
        EXPECT_EQ(next.may_run, unlimited);
    }
    {
        SCOPED_TRACE("an image failed");
        simulated_burst burst = growing();
        stream_planner::snapshot s = waiting(20);
        for (int i = 0; i < 8; ++i) s.running.push_back({100000, i + 1, milliseconds(100), milliseconds(3)});
        s.ended.push_back(ended_failed);
        s.now = at(milliseconds(1000));
        const auto d = burst.planner.decide(s);
        EXPECT_FALSE(burst.planner.probing());
        EXPECT_GE(d.may_run, 28u) << "none waits behind the step";
    }
}

// A planner settled on a few streams a connection, with images waiting.
TEST(StreamPlanner, AFurtherConnectionOpensOnlyOnceTheOpenOnesCarryAnswers)
{
    using ms = milliseconds;
    const stream_planner::transfer answered{50000, 1, ms(50), ms(3)};
    const stream_planner::transfer on_second{50000, 2, ms(50), ms(3)};
    const stream_planner::transfer unanswered{0, 0, ms(50), {}};
    const stream_planner::transfer stalled{0, 0, tuning.stalled_answer, {}};
    const stream_planner::transfer setting_up_second{0, 2, ms(50), {}};
    struct row {
        const char* what;
        std::vector<stream_planner::transfer> running;
        std::size_t waiting, may_run;
        std::vector<long> listings = {};
    };
    const row rows[] = {
        {"all fit on one connection", {}, 3, 3},
        {"one connection full, all answered: one more may open", {answered, answered, answered, answered}, 20, 5},
        {"one not answered yet: its connection may still take it", {answered, answered, answered, unanswered}, 20, 4},
        {"one stalled: it holds no further connection back", {answered, answered, answered, stalled}, 20, 5},
        {"two connections carry answers", {answered, answered, on_second}, 20, 8},
        // curl finds no free stream where the listing is and opens yet
        // another connection for each image let run there.
        {"a listing holds a stream; a connection being set up takes only its own",
         {answered, answered, answered, setting_up_second},
         20,
         4,
         {1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        burst_script b;
        stream_planner::snapshot short_answer = waiting(8);
        short_answer.ended.push_back(ended_short);
        b.at_ms(5, short_answer); // settles on the middle course
        ASSERT_FALSE(b.planner.probing());
        stream_planner::snapshot s = waiting(r.waiting);
        s.running = r.running;
        s.listings = r.listings;
        const auto d = b.at_ms(10, s);
        EXPECT_EQ(d.streams, middle);
        EXPECT_EQ(d.may_run, r.may_run);
        // Waiting images are looked at again soon, also when nothing changes.
        ASSERT_TRUE(d.next_look);
        EXPECT_EQ(*d.next_look, at(ms(10)) + tuning.room_recount);
        EXPECT_FALSE(d.every_pass);
    }
}

TEST(StreamPlanner, AnImageWaitingBehindTheFirstConnectionsStreamsLeavesTheNextConnectionItsRoom)
{
    // A distant mirror holding each connection to 2 MiB/s: the probe's first
    // connection carries its 16 images, then the second connection is tried.
    using ms = milliseconds;
    burst_script b(40, ms(40));
    ASSERT_EQ(b.planner.current(), phase::distant);
    stream_planner::snapshot s = waiting(24);
    s.running.assign(16, {0, 1, {}, ms(40)});
    for (int t = 10; b.planner.current() == phase::distant && t < 2000; t += 10) {
        for (auto& image : s.running) image.bytes += static_cast<std::int64_t>(2 * MiB / 100 / 16);
        b.at_ms(t, s);
    }
    ASSERT_EQ(b.planner.current(), phase::spreading);
    // One image ended and the next one took its stream there: it waits for its
    // first bytes behind the others, and must not stand for the new connection.
    s.running.back() = {0, 1, ms(5), {}};
    const auto d = b.at_ms(2000, s);
    EXPECT_EQ(d.may_run, 17u) << "one image opens the second connection";
}

TEST(StreamPlanner, ADecisionOutlivesAShortPauseOnly)
{
    burst_script b;
    stream_planner::snapshot ended = waiting(9);
    ended.ended.push_back(ended_at(400e6));
    ASSERT_EQ(b.at_ms(3, ended).streams, wide);

    b.at_ms(10, {});   // ran out
    b.at_ms(5000, {}); // and stays idle
    // The next page of a search, a moment later: no second probe.
    const auto next_page = b.at_ms(9000, waiting(30));
    EXPECT_FALSE(b.planner.probing());
    EXPECT_EQ(next_page.streams, wide);

    // Long after, the network may have changed: probe again.
    b.at_ms(9500, {});
    const auto much_later =
        b.at_ms(9500 + int(std::chrono::duration_cast<milliseconds>(tuning.keep_decision).count()), waiting(30));
    EXPECT_TRUE(b.planner.probing());
    EXPECT_EQ(much_later.may_run, 1u);
}

TEST(StreamPlanner, AProbeCutShortByIdlenessDecidesNothing)
{
    burst_script b(1);
    const auto idle = b.at_ms(4, {}); // the only image ended before it could be timed
    EXPECT_FALSE(b.planner.probing());
    EXPECT_EQ(idle.streams, middle);
    b.at_ms(5, waiting(10));
    EXPECT_TRUE(b.planner.probing()) << "the next burst is probed, not given the stop-gap";
}

} // namespace
} // namespace pixiv
