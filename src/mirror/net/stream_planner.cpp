#include "mirror/net/stream_planner.h"

#include <algorithm>

namespace pixiv {
namespace {

double seconds(stream_planner::clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

stream_planner::decision stream_planner::decide(const snapshot& s)
{
    const std::size_t images = s.running.size() + s.waiting;
    if (images > 0 && !busy_) begin(s.now, s.listing_wait);
    if (probing()) update(s);
    busy_ = images > 0;
    if (!busy_) idle(s.now);

    decision d;
    d.streams = streams_;
    // The probe's first two images must share one connection, as it
    // expects; a listing under way takes a stream of it too.
    if (phase_ == phase::single || phase_ == phase::pair) d.streams += static_cast<long>(s.listings);
    d.may_run = budget_;
    d.every_pass = probing();
    d.next_look = next_reading();
    if (s.waiting > 0 && fills_connections_first()) {
        d.may_run = std::min(d.may_run, wide_room(s));
        d.next_look = s.now + room_recount;
    }
    return d;
}

std::size_t stream_planner::wide_room(const snapshot& s) const
{
    // curl gives every transfer that finds the open connections full a new
    // connection of its own, even while another one is being set up, so a
    // burst would open one per waiting transfer. Here one more connection
    // opens only once every running transfer has its answer flowing; the
    // others wait for streams on the connections known to carry them.
    const auto streams = static_cast<std::size_t>(streams_);
    const std::size_t running = s.running.size();
    // All of them fit on one connection: nothing to count.
    if (running + s.waiting <= streams) return running + s.waiting;
    std::vector<long> connections;
    bool unanswered = false;
    for (const transfer& t : s.running) {
        if (t.bytes == 0) {
            // One that has waited this long is stalled, not about to answer:
            // it must not keep the others from a further connection.
            if (t.age < stalled_answer) unanswered = true;
            continue;
        }
        if (std::find(connections.begin(), connections.end(), t.connection) == connections.end())
            connections.push_back(t.connection);
    }
    std::size_t room = streams * std::max<std::size_t>(1, connections.size());
    if (!unanswered && running >= room) room = running + 1;
    return room;
}

void stream_planner::begin(clock::time_point now, std::optional<clock::duration> request_wait)
{
    ended_bytes_ = 0;
    const bool recent = decided_once_ && idle_since_ && now - *idle_since_ < keep_decision;
    idle_since_.reset();
    if (recent && phase_ == phase::settled) return;
    if (request_wait && *request_wait >= distant_wait) {
        // Not even the first image's round trip is spent finding out.
        settle(wide_streams);
        return;
    }
    phase_ = phase::single;
    streams_ = narrow_streams;
    budget_ = 1;
    probe_started_ = now;
    window_start_.reset();
    window_bytes_ = 0;
    single_rate_ = 0;
    first_answer_ = {};
}

void stream_planner::idle(clock::time_point now)
{
    if (idle_since_) return;
    idle_since_ = now;
    switch (phase_) {
    case phase::single:
    case phase::pair:
        // A probe cut short by running out of transfers tells nothing yet.
        settle(middle_streams);
        decided_once_ = false;
        break;
    case phase::grow:
        // Fewer transfers than the step wanted: each had a connection of its
        // own, and so will the next ones.
        settle(narrow_streams);
        break;
    case phase::settled: break;
    }
}

void stream_planner::settle(long streams, std::size_t may_run)
{
    phase_ = phase::settled;
    streams_ = streams;
    budget_ = may_run;
    decided_once_ = true;
}

void stream_planner::start_pair(clock::time_point now)
{
    phase_ = phase::pair;
    streams_ = 2;
    budget_ = 2;
    window_start_.reset();
    step_started_ = now;
}

void stream_planner::start_step(clock::time_point now)
{
    phase_ = phase::grow;
    streams_ = narrow_streams;
    budget_ = std::min(budget_ * step_factor, most_connections);
    window_start_.reset();
    step_started_ = now;
}

stream_planner::clock::duration stream_planner::window() const
{
    // The first answer took a handshake and a request, a few round trips: a
    // window that long sees the others' answers start and then flow for a
    // while, which a window shorter than a round trip cannot.
    return std::max(shortest_window, first_answer_);
}

void stream_planner::start_window(clock::time_point now, std::int64_t delivered)
{
    window_start_ = now;
    window_end_ = now + window();
    window_bytes_ = delivered;
}

std::optional<stream_planner::clock::time_point> stream_planner::next_reading() const
{
    if (!probing()) return std::nullopt;
    if (window_start_) return window_end_;
    if (phase_ != phase::single) return step_started_ + window();
    return probe_started_ + probe_limit;
}

void stream_planner::update(const snapshot& s)
{
    // What ended since the last snapshot.
    bool failed = false, ended_short = false;
    std::optional<double> ended_rate; // of an image long enough to time
    for (const ended_transfer& e : s.ended) {
        ended_bytes_ += e.bytes;
        if (!e.whole) failed = true;
        else if (e.bytes >= timed_bytes) ended_rate = double(e.bytes) / seconds(e.body_time);
        else ended_short = true;
    }
    // A failed transfer says nothing of the network, and a probe that takes
    // this long holds the burst back too long: neither may leave anything
    // waiting behind a few transfers.
    if (failed || (phase_ != phase::grow && s.now - probe_started_ >= probe_limit)) {
        settle(middle_streams);
        return;
    }

    // A transfer that ended whole already timed its own body; only the lone
    // one of the first step can stand for a connection's rate.
    if (phase_ == phase::single && ended_rate) {
        single_rate_ = *ended_rate;
        if (single_rate_ >= fast_rate) settle(wide_streams);
        else start_pair(s.now);
        return;
    }

    // The burst's body bytes so far, and the shortest request wait known: the
    // last listing's, the receiving transfers'.
    std::int64_t delivered = ended_bytes_;
    std::size_t receiving = 0;
    std::optional<clock::duration> request_wait = s.listing_wait;
    for (const transfer& t : s.running) {
        delivered += t.bytes;
        if (t.bytes == 0) continue;
        ++receiving;
        if (!request_wait || t.request_wait < *request_wait) request_wait = t.request_wait;
    }
    if (!window_start_) {
        // Answers that end before they can be timed leave nothing to measure,
        // and waiting for a longer one would hold every other transfer back.
        if (ended_short && phase_ != phase::grow) {
            settle(middle_streams);
            return;
        }
        // Every running transfer answered, or as long waited as an answer can
        // take (a connection that keeps its second stream waiting while the
        // first one flows serialises its streams: measure it as it is).
        const bool all_answered = phase_ == phase::single ? receiving >= 1
                                                           : !s.running.empty() && receiving >= s.running.size();
        const bool waited = phase_ != phase::single && receiving >= 1 && s.now - step_started_ >= window();
        if (all_answered || waited) {
            if (phase_ == phase::single) {
                first_answer_ = s.now - probe_started_;
                if (request_wait && *request_wait >= distant_wait) {
                    settle(wide_streams);
                    return;
                }
            }
            start_window(s.now, delivered);
        }
        return;
    }

    const double elapsed = seconds(s.now - *window_start_);
    const double rate = elapsed > 0 ? static_cast<double>(delivered - window_bytes_) / elapsed : 0;
    // A fast connection shows itself long before the window ends; a few
    // bytes arriving at once prove nothing.
    if (phase_ != phase::grow && delivered - window_bytes_ >= early_bytes && rate >= fast_rate) {
        settle(wide_streams);
        return;
    }
    if (s.now < window_end_) return;
    if (delivered - window_bytes_ < window_bytes && s.now - *window_start_ < longest_window * window()) {
        // Too few bytes yet to tell a rate by: look again a little later,
        // but not for ever: the other transfers wait meanwhile, and a
        // stalled or tiny answer must not keep them waiting.
        window_end_ = s.now + shortest_window;
        return;
    }

    switch (phase_) {
    case phase::single:
        single_rate_ = rate;
        start_pair(s.now);
        break;
    case phase::pair:
        if (rate >= fast_rate || rate >= growth * single_rate_) {
            settle(wide_streams);
        } else {
            step_rate_ = rate;
            start_step(s.now);
        }
        break;
    case phase::grow: grow(s.now, s.running.size(), delivered, rate); break;
    case phase::settled: break;
    }
}

void stream_planner::grow(clock::time_point now, std::size_t running, std::int64_t delivered, double rate)
{
    // Fewer transfers than the step lets run: nothing is held back, and the
    // step has not been tried yet. Measure again.
    if (running < budget_) {
        start_window(now, delivered);
        return;
    }
    if (budget_ >= most_connections) {
        settle(narrow_streams, budget_);
        return;
    }
    if (rate < growth * step_rate_) {
        // The line is full, or nearly. Transfers let run only as many at a
        // time as connections proved worth it would leave it idle for a
        // round trip between two of them, and each would wait behind a
        // stalled one; a few streams on every connection keep it busy and
        // hold nothing back.
        settle(middle_streams);
        return;
    }
    step_rate_ = rate;
    start_step(now);
}

} // namespace pixiv
