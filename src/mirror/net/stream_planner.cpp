#include "mirror/net/stream_planner.h"

#include <algorithm>

namespace pixiv {
namespace {

double seconds(stream_planner::clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

double stream_planner::rate_window::rate(clock::time_point now, std::int64_t delivered) const
{
    const double elapsed = seconds(now - start);
    return elapsed > 0 ? static_cast<double>(delivered - bytes) / elapsed : 0;
}

stream_planner::decision stream_planner::decide(const snapshot& s)
{
    const std::size_t images = s.running.size() + s.waiting;
    if (images > 0 && !busy_) begin(s.now, s.listing_wait);
    if (probing()) advance(s);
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
        d.next_look = s.now + tune_.room_recount;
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
            if (t.age < tune_.stalled_answer) unanswered = true;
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
    const bool recent = decided_once_ && idle_since_ && now - *idle_since_ < tune_.keep_decision;
    idle_since_.reset();
    if (recent && phase_ == phase::settled) return;
    if (request_wait && *request_wait >= tune_.distant_wait) {
        // Not even the first image's round trip is spent finding out.
        settle(tune_.wide_streams);
        return;
    }
    enter(phase::single, now, tune_.narrow_streams, 1);
    probe_started_ = now;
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
        settle(tune_.middle_streams);
        decided_once_ = false;
        break;
    case phase::growing:
        // Fewer transfers than the step wanted: each had a connection of its
        // own, and so will the next ones.
        settle(tune_.narrow_streams);
        break;
    case phase::settled: break;
    }
}

void stream_planner::enter(phase p, clock::time_point now, long streams, std::size_t may_run)
{
    phase_ = p;
    streams_ = streams;
    budget_ = may_run;
    window_.reset();
    step_started_ = now;
}

void stream_planner::settle(long streams, std::size_t may_run)
{
    phase_ = phase::settled;
    streams_ = streams;
    budget_ = may_run;
    decided_once_ = true;
}

stream_planner::clock::duration stream_planner::window() const
{
    // The first answer took a handshake and a request, a few round trips: a
    // window that long sees the others' answers start and then flow for a
    // while, which a window shorter than a round trip cannot.
    return std::max(tune_.shortest_window, first_answer_);
}

std::optional<stream_planner::clock::time_point> stream_planner::next_reading() const
{
    if (!probing()) return std::nullopt;
    if (window_) return window_->end;
    if (phase_ != phase::single) return step_started_ + window();
    return probe_started_ + tune_.probe_limit;
}

stream_planner::reading stream_planner::read(const snapshot& s)
{
    reading r;
    for (const ended_transfer& e : s.ended) {
        ended_bytes_ += e.bytes;
        if (!e.whole) r.failed = true;
        else if (e.bytes >= tune_.timed_bytes) r.ended_rate = double(e.bytes) / seconds(e.body_time);
        else r.ended_short = true;
    }
    // The burst's body bytes so far, and the shortest request wait known: the
    // last listing's, the receiving transfers'.
    r.delivered = ended_bytes_;
    r.request_wait = s.listing_wait;
    for (const transfer& t : s.running) {
        r.delivered += t.bytes;
        if (t.bytes == 0) continue;
        ++r.receiving;
        if (!r.request_wait || t.request_wait < *r.request_wait) r.request_wait = t.request_wait;
    }
    return r;
}

void stream_planner::advance(const snapshot& s)
{
    const reading r = read(s);
    // A failed transfer says nothing of the network, and a probe that takes
    // this long holds the burst back too long: neither may leave anything
    // waiting behind a few transfers.
    if (r.failed || (phase_ != phase::growing && s.now - probe_started_ >= tune_.probe_limit))
        return settle(tune_.middle_streams);

    // A transfer that ended whole already timed its own body; only the lone
    // one of the first step can stand for a connection's rate.
    if (phase_ == phase::single && r.ended_rate) {
        single_rate_ = *r.ended_rate;
        if (single_rate_ >= tune_.fast_rate) return settle(tune_.wide_streams);
        return enter(phase::pair, s.now, 2, 2);
    }

    if (!window_) {
        // Answers that end before they can be timed leave nothing to measure,
        // and waiting for a longer one would hold every other transfer back.
        if (r.ended_short && phase_ != phase::growing) return settle(tune_.middle_streams);
        // Every running transfer answered, or as long waited as an answer can
        // take (a connection that keeps its second stream waiting while the
        // first one flows serialises its streams: measure it as it is).
        const bool single = phase_ == phase::single;
        const bool all_answered = single ? r.receiving >= 1 : !s.running.empty() && r.receiving >= s.running.size();
        const bool waited = !single && r.receiving >= 1 && s.now - step_started_ >= window();
        if (!all_answered && !waited) return;
        if (single) {
            first_answer_ = s.now - probe_started_;
            if (r.request_wait && *r.request_wait >= tune_.distant_wait) return settle(tune_.wide_streams);
        }
        window_ = rate_window{s.now, s.now + window(), r.delivered};
        return;
    }

    const double rate = window_->rate(s.now, r.delivered);
    const std::int64_t bytes = r.delivered - window_->bytes;
    // A fast connection shows itself long before the window ends; a few
    // bytes arriving at once prove nothing.
    if (phase_ != phase::growing && bytes >= tune_.early_bytes && rate >= tune_.fast_rate)
        return settle(tune_.wide_streams);
    if (s.now < window_->end) return;
    if (bytes < tune_.window_bytes && s.now - window_->start < tune_.longest_window * window()) {
        // Too few bytes yet to tell a rate by: look again a little later,
        // but not for ever: the other transfers wait meanwhile, and a
        // stalled or tiny answer must not keep them waiting.
        window_->end = s.now + tune_.shortest_window;
        return;
    }
    measured(s, rate, r.delivered);
}

void stream_planner::measured(const snapshot& s, double rate, std::int64_t delivered)
{
    const auto grow = [&] {
        step_rate_ = rate;
        enter(phase::growing, s.now, tune_.narrow_streams, std::min(budget_ * tune_.step_factor, tune_.most_connections));
    };
    switch (phase_) {
    case phase::single:
        single_rate_ = rate;
        return enter(phase::pair, s.now, 2, 2);
    case phase::pair:
        if (rate >= tune_.fast_rate || rate >= tune_.growth * single_rate_) return settle(tune_.wide_streams);
        return grow();
    case phase::growing:
        // Fewer transfers than the step lets run: nothing is held back, and
        // the step has not been tried yet. Measure again.
        if (s.running.size() < budget_) {
            window_ = rate_window{s.now, s.now + window(), delivered};
            return;
        }
        if (budget_ >= tune_.most_connections) return settle(tune_.narrow_streams, budget_);
        // The line is full, or nearly. Transfers let run only as many at a
        // time as connections proved worth it would leave it idle for a
        // round trip between two of them, and each would wait behind a
        // stalled one; a few streams on every connection keep it busy and
        // hold nothing back.
        if (rate < tune_.growth * step_rate_) return settle(tune_.middle_streams);
        return grow();
    case phase::settled: return;
    }
}

} // namespace pixiv
