#include "mirror/net/stream_planner.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace pixiv {
namespace {

using seconds = std::chrono::duration<double>;
using phase = stream_planner::phase;
using clock = stream_planner::clock;
constexpr std::size_t unlimited = stream_planner::unlimited;

bool growing(phase p)
{
    return p == phase::growing || p == phase::spreading;
}
bool at_distance(phase p)
{
    return p == phase::distant || p == phase::spreading;
}

// A connection, the images and listings on it, and whether an image has its answer.
struct carried {
    long connection = 0;
    std::size_t transfers = 0, listings = 0;
    bool answering = false;
};

// What a snapshot tells, read once.
struct reading {
    bool failed = false, ended_short = false;
    std::optional<double> ended_rate; // of an ended image long enough to time
    std::int64_t delivered = 0;       // the burst's body bytes so far
    std::size_t receiving = 0;
    bool unanswered = false;                     // a running transfer awaits its answer, not stalled
    std::size_t unconnected = 0;                 // running transfers without a connection yet
    std::vector<carried> carrying;               // connections that transfers are on
    std::optional<clock::duration> request_wait; // the shortest known: the last listing's, the receiving ones'
    // The sizes told by images ended whole and by running ones' answers, and
    // what those have yet to carry.
    std::int64_t told_bytes = 0, left = 0;
    std::size_t sized = 0, unsized = 0;

    carried& carrier(long connection)
    {
        auto on = std::ranges::find(carrying, connection, &carried::connection);
        return on != carrying.end() ? *on : carrying.emplace_back(carried{connection});
    }
    std::size_t answering() const
    {
        return static_cast<std::size_t>(std::ranges::count_if(carrying, &carried::answering));
    }
    bool every_connection_answers() const
    {
        return unconnected == 0 &&
               std::ranges::all_of(carrying, [](const carried& c) { return c.answering || c.transfers == 0; });
    }
    // An answer began or an image ended whole.
    bool told_any() const { return sized > 0 || receiving > 0; }
};

reading read(const stream_tuning& tune, stream_planner::state& st, const stream_planner::snapshot& s)
{
    reading r;
    for (const stream_planner::ended_transfer& e : s.ended) {
        st.ended_bytes += e.bytes;
        st.ended_whole += e.whole ? 1 : 0;
        if (!e.whole)
            r.failed = true;
        else if (e.bytes >= tune.timed_bytes)
            r.ended_rate = double(e.bytes) / seconds(e.body_time).count();
        else
            r.ended_short = true;
    }
    r.delivered = r.told_bytes = st.ended_bytes;
    r.sized = st.ended_whole;
    r.request_wait = s.listing_wait;
    for (const stream_planner::transfer& t : s.running) {
        r.delivered += t.bytes;
        if (t.size < 0)
            ++r.unsized;
        else {
            ++r.sized;
            r.told_bytes += t.size;
            r.left += std::max<std::int64_t>(t.size - t.bytes, 0);
        }
        // One unanswered this long is stalled and keeps no further connection
        // back; one waiting behind its connection's streams holds a stream there.
        if (t.bytes == 0) r.unanswered = r.unanswered || t.age < tune.stalled_answer;
        if (t.connection == 0)
            ++r.unconnected;
        else {
            carried& on = r.carrier(t.connection);
            ++on.transfers;
            on.answering = on.answering || t.bytes > 0;
        }
        if (t.bytes == 0) continue;
        ++r.receiving;
        if (!r.request_wait || t.request_wait < *r.request_wait) r.request_wait = t.request_wait;
    }
    for (const long connection : s.listings)
        if (connection != 0) ++r.carrier(connection).listings;
    return r;
}

// One transition under way: the state it makes of the snapshot.
struct step {
    const stream_tuning& tune;
    stream_planner::state& st;
    const stream_planner::snapshot& s;
    reading r = {};
    // Enters a state with the streams a connection carries and the images let run.
    void enter(phase p, long streams, std::size_t may_run)
    {
        std::tie(st.at, st.streams, st.may_run, st.step_started) = std::tuple(p, streams, may_run, s.now);
        st.window.reset();
    }
    void settle(long streams, std::size_t may_run = unlimited)
    {
        enter(phase::settled, streams, may_run);
        st.decided_once = true;
    }
    // Where the probe cannot measure: at a distance the path most likely limits.
    long stop_gap() const { return at_distance(st.at) ? tune.wide_streams : tune.middle_streams; }
    clock::duration window() const { return std::max(tune.shortest_window, st.window_length); }
    void open_window_now() { st.window = stream_planner::rate_window{s.now, s.now + window(), r.delivered}; }
    void begin_burst()
    {
        st.ended_bytes = 0;
        st.ended_whole = 0;
        const bool recent = st.decided_once && st.idle_since && s.now - *st.idle_since < tune.keep_decision;
        st.idle_since.reset();
        if (recent && st.at == phase::settled) return;
        // Not even the first image's round trip is spent finding out.
        if (s.listing_wait && *s.listing_wait >= tune.distant_wait) return go_distant(*s.listing_wait);
        enter(phase::single, tune.narrow_streams, 1);
        st.probe_started = s.now;
        st.window_length = {};
    }
    void go_distant(clock::duration round_trip)
    {
        enter(phase::distant, tune.distant_streams, static_cast<std::size_t>(tune.distant_streams));
        st.window_length = tune.distant_rounds * round_trip;
        st.probe_started = s.now;
        st.connections = 0; // the windows measured yet
    }
    void idle()
    {
        if (st.idle_since) return;
        st.idle_since = s.now;
        if (st.at == phase::settled) return;
        // Growing, fewer transfers than the step wanted had a connection each,
        // and so will the next ones; a probe cut short before tells nothing.
        const phase was = st.at;
        settle(was == phase::spreading ? tune.middle_streams
               : was == phase::growing ? tune.narrow_streams
                                       : stop_gap());
        st.decided_once = growing(was);
    }
    void advance()
    {
        // A failed transfer tells nothing of the network; a probe this long
        // holds the burst back too long (a distant one's steps take round trips).
        const auto limit =
            st.at == phase::distant ? std::max(tune.probe_limit, tune.longest_window * window()) : tune.probe_limit;
        if (r.failed || (!growing(st.at) && s.now - st.probe_started >= limit)) return settle(stop_gap());
        // Only the lone first image's own timing stands for a connection's rate.
        if (st.at == phase::single && r.ended_rate) {
            if (*r.ended_rate >= tune.fast_rate) return settle(tune.wide_streams);
            return measured(*r.ended_rate);
        }
        if (!st.window) return open_window();
        measure();
    }
    void open_window()
    {
        const bool single = st.at == phase::single;
        // Answers that end before they can be timed leave nothing to measure.
        if (r.ended_short && (single || st.at == phase::pair)) return settle(tune.middle_streams);
        // Once every transfer answered, or after as long as an answer takes: a
        // connection that serialises its streams is measured as it is.
        const bool every_transfer = !s.running.empty() && r.receiving >= s.running.size();
        const bool all_answered = single                      ? r.receiving >= 1
                                  : st.at == phase::spreading ? r.answering() >= st.connections
                                  : st.at == phase::growing   ? every_transfer || r.every_connection_answers()
                                                              : every_transfer;
        const bool waited = !single && r.receiving >= 1 && s.now >= *next_reading();
        if (!all_answered && !waited) return;
        if (st.at == phase::pair) st.queues_streams = !all_answered;
        if (single) {
            // As long as its handshake and request: the others' answers start and flow.
            st.window_length = s.now - st.probe_started;
            if (r.request_wait && *r.request_wait >= tune.distant_wait) return go_distant(*r.request_wait);
        }
        open_window_now();
    }
    void measure()
    {
        const std::int64_t bytes = r.delivered - st.window->bytes;
        const double elapsed = seconds(s.now - st.window->start).count();
        const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
        // A fast connection shows itself long before the window ends.
        if (!growing(st.at) && bytes >= tune.early_bytes && rate >= tune.fast_rate) return settle(tune.wide_streams);
        if (s.now < st.window->end) return;
        // Too few bytes to tell a rate by: look again soon, but not for ever.
        if (bytes < tune.window_bytes && s.now - st.window->start < tune.longest_window * window()) {
            st.window->end = s.now + tune.shortest_window;
            return;
        }
        measured(rate);
    }
    void grow(std::size_t connections, double rate)
    {
        std::tie(st.step_rate, st.step_images) = std::pair(rate, s.running.size());
        st.step_ratio = static_cast<double>(connections) / static_cast<double>(st.connections);
        st.connections = std::min(connections, tune.most_connections);
        if (at_distance(st.at)) return enter(phase::spreading, tune.middle_streams, unlimited);
        enter(phase::growing, tune.narrow_streams, st.connections);
    }
    void measured(double rate)
    {
        switch (st.at) {
        case phase::single: st.step_rate = rate; return enter(phase::pair, 2, 2);
        case phase::pair:
            if (rate >= tune.fast_rate || rate >= tune.growth * st.step_rate) return settle(tune.wide_streams);
            st.connections = st.may_run;
            return grow(st.may_run * tune.step_factor, rate);
        case phase::distant:
            // The first window may spend what a held connection saved while idle.
            if (st.connections++ == 0) return open_window_now();
            return grow(2, rate);
        case phase::growing:
        case phase::spreading: return measured_growing(rate);
        case phase::settled: return;
        }
    }
    void measured_growing(double rate)
    {
        // Fewer transfers than the step lets run: it has not been tried yet.
        if (st.at == phase::spreading ? s.waiting == 0 : s.running.size() < st.may_run) return open_window_now();
        if (st.connections >= tune.most_connections) return settle(tune.narrow_streams, st.connections);
        // The line is full: a few streams each keep it busy, or one each where
        // a connection queues its streams. At a distance, a second connection
        // that added nothing leaves the path to the first.
        if (rate < std::max(tune.growth, tune.proportional * st.step_ratio) * st.step_rate) {
            if (st.at == phase::growing && st.queues_streams) return settle(tune.narrow_streams, st.connections);
            if (st.at == phase::spreading && st.connections == 2) return settle(tune.wide_streams, path_images(rate));
            return settle(tune.middle_streams);
        }
        grow(st.connections * tune.step_factor, rate);
    }
    // The path is full where the rate is nearer what it was before than what
    // as many streams adding up would give (this step may run more images or
    // fewer): as many as fill it then run, since each one more brings no byte
    // sooner and costs curl a look at every pass. Where each stream is slowed,
    // they all run.
    std::size_t path_images(double rate) const
    {
        const std::size_t images = s.running.size();
        const double streams_rate =
            st.step_rate * static_cast<double>(images) / static_cast<double>(std::max<std::size_t>(st.step_images, 1));
        if (std::abs(rate - st.step_rate) >= std::abs(rate - streams_rate)) return unlimited;
        return std::max(images, static_cast<std::size_t>(tune.distant_streams));
    }
    std::optional<clock::time_point> next_reading() const
    {
        if (st.at == phase::settled) return std::nullopt;
        if (st.window) return st.window->end;
        // A step's new connections are set up before they answer: a growing
        // step waits for them as long as a window may last.
        const int windows = st.at == phase::spreading ? 2 : st.at == phase::growing ? tune.longest_window : 1;
        if (st.at != phase::single) return st.step_started + windows * window();
        return st.probe_started + tune.probe_limit;
    }
    // Images the open connections and those the state wants take at once:
    // settled, one more connection only once every transfer has its answer
    // (curl opens one for each it cannot place); growing, the step's at once.
    std::size_t room() const
    {
        const auto streams = static_cast<std::size_t>(st.streams);
        const std::size_t running = s.running.size();
        if (running + s.waiting <= streams) return running + s.waiting;
        std::size_t room = 0;
        for (const auto& c : r.carrying)
            room += c.answering ? std::max(c.transfers + c.listings, streams) - c.listings : c.transfers;
        if (growing(st.at)) return room + st.connections - std::min(st.connections, r.carrying.size());
        room = std::max(room, streams);
        return !r.unanswered && running >= room ? running + 1 : room;
    }
    // Images the distant probe's connection takes by their sizes, an untold one as large as the others.
    std::size_t distant_room() const
    {
        const std::size_t running = s.running.size();
        if (!r.told_any()) return std::max(running, static_cast<std::size_t>(tune.middle_streams));
        if (r.sized == 0) return unlimited; // lengths unknown: it runs as it would
        const std::int64_t typical = std::max<std::int64_t>(r.told_bytes / static_cast<std::int64_t>(r.sized), 1);
        const std::int64_t left = r.left + static_cast<std::int64_t>(r.unsized) * typical;
        const std::int64_t free = std::max<std::int64_t>(tune.distant_bytes - left, 0);
        return running + static_cast<std::size_t>(free / typical);
    }
    stream_planner::decision decision() const
    {
        const bool probing = st.at != phase::settled;
        stream_planner::decision d{st.streams, st.may_run, next_reading(), probing};
        // The probe's first images share one connection with any listing under way.
        if (st.at == phase::single || st.at == phase::pair || st.at == phase::distant)
            d.streams += static_cast<long>(s.listings.size());
        if (st.at == phase::distant) d.may_run = std::min(d.may_run, distant_room());
        // Room only grows between snapshots: it is counted again soon only
        // while it, not the decision, holds images back.
        if (s.waiting > 0 && (growing(st.at) || (!probing && st.streams > tune.narrow_streams))) {
            const std::size_t open = room();
            if (open >= d.may_run) return d;
            d.may_run = open;
            if (!probing) d.next_look = s.now + tune.room_recount;
        }
        return d;
    }
};

} // namespace

std::pair<stream_planner::state, stream_planner::decision> stream_planner::transition(const stream_tuning& tune,
                                                                                      state from, const snapshot& s)
{
    const bool busy = !s.running.empty() || s.waiting > 0;
    step t{tune, from, s};
    if (busy && !from.busy) t.begin_burst();
    t.r = read(tune, from, s);
    if (from.at != phase::settled) t.advance();
    from.busy = busy;
    if (!busy) t.idle();
    return {from, t.decision()};
}

} // namespace pixiv
