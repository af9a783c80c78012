#include "mirror/net/stream_planner.h"

#include <algorithm>

namespace pixiv {
using seconds = std::chrono::duration<double>;

stream_planner::decision stream_planner::decide(const snapshot& s)
{
    const std::size_t images = s.running.size() + s.waiting;
    if (images > 0 && !busy_) begin(s.now, s.listing_wait);
    const reading r = read(s);
    if (probing()) advance(s, r);
    busy_ = images > 0;
    if (!busy_) idle(s.now);

    decision d{streams_, budget_, next_reading(), probing()};
    // The probe's first images must share one connection, as it expects; a
    // listing under way takes a stream of it too.
    if (phase_ == phase::single || phase_ == phase::pair || phase_ == phase::distant)
        d.streams += static_cast<long>(s.listings.size());
    if (phase_ == phase::distant) d.may_run = std::min(d.may_run, distant_room(s, r));
    // Settled on several streams a connection, or growing: connections open
    // as the state wants them (curl, left to itself, opens one per waiting
    // transfer: 4 streams a connection became 256 connections).
    if (s.waiting > 0 && (phase_ == phase::growing || (!probing() && streams_ > tune_.narrow_streams))) {
        d.may_run = std::min(d.may_run, room(s, r));
        if (!probing()) d.next_look = s.now + tune_.room_recount;
    }
    return d;
}

std::size_t stream_planner::room(const snapshot& s, const reading& r) const
{
    // curl puts a transfer on a connection with a free stream, and gives
    // every other one a new connection of its own, even while another one is
    // being set up. Settled, one more connection opens only once every
    // running transfer has its answer flowing; the others wait for streams on
    // the connections known to carry them. Growing, the step's further
    // connections open at once.
    const auto streams = static_cast<std::size_t>(streams_);
    const std::size_t running = s.running.size();
    // All of them fit on one connection: nothing to count.
    if (running + s.waiting <= streams) return running + s.waiting;
    std::size_t room = 0;
    // A connection still being set up takes only what is already on it:
    // curl may not wait for it, and would open one more per transfer.
    for (const auto& c : r.carrying)
        room += c.answering ? std::max(c.transfers + c.listings, streams) - c.listings : c.transfers;
    if (phase_ == phase::growing) return room + connections_ - std::min(connections_, r.carrying.size());
    room = std::max(room, streams);
    return !r.unanswered && running >= room ? running + 1 : room;
}

std::size_t stream_planner::distant_room(const snapshot& s, const reading& r) const
{
    const std::size_t running = s.running.size();
    if (!r.told_any) return std::max(running, static_cast<std::size_t>(tune_.middle_streams));
    // Answers without a length tell nothing: the probe runs as it would.
    if (r.sized == 0) return unlimited;
    // One yet to tell its size is taken as large as the others.
    const std::int64_t typical = std::max<std::int64_t>(r.told_bytes / static_cast<std::int64_t>(r.sized), 1);
    const std::int64_t left = r.left + static_cast<std::int64_t>(r.unsized) * typical;
    const std::int64_t free = std::max<std::int64_t>(tune_.distant_bytes - left, 0);
    return running + static_cast<std::size_t>(free / typical);
}

void stream_planner::begin(clock::time_point now, std::optional<clock::duration> request_wait)
{
    ended_bytes_ = 0;
    ended_whole_ = 0;
    const bool recent = decided_once_ && idle_since_ && now - *idle_since_ < tune_.keep_decision;
    idle_since_.reset();
    if (recent && phase_ == phase::settled) return;
    distant_ = false;
    // Not even the first image's round trip is spent finding out.
    if (request_wait && *request_wait >= tune_.distant_wait) return go_distant(now, *request_wait);
    enter(phase::single, now, tune_.narrow_streams, 1);
    probe_started_ = now;
    step_rate_ = 0;
    window_length_ = {};
}

void stream_planner::go_distant(clock::time_point now, clock::duration round_trip)
{
    enter(phase::distant, now, tune_.distant_streams, static_cast<std::size_t>(tune_.distant_streams));
    distant_ = true;
    window_length_ = tune_.distant_rounds * round_trip;
    probe_started_ = now;
    connections_ = 0; // the windows measured yet
}

void stream_planner::idle(clock::time_point now)
{
    if (idle_since_) return;
    idle_since_ = now;
    if (!probing()) return;
    // Growing, fewer transfers than the step wanted: each had a connection of
    // its own, and so will the next ones (a few at a distance, where a lone
    // one would wait a round trip between two images). A probe cut short
    // before that tells nothing yet.
    const bool growing = phase_ == phase::growing;
    settle(!growing ? stop_gap() : distant_ ? tune_.middle_streams : tune_.narrow_streams);
    decided_once_ = growing;
}

std::size_t stream_planner::answering(const reading& r)
{
    return static_cast<std::size_t>(std::ranges::count_if(r.carrying, &carried::answering));
}

std::optional<stream_planner::clock::time_point> stream_planner::next_reading() const
{
    if (!probing()) return std::nullopt;
    if (window_) return window_->end;
    if (phase_ != phase::single) return step_started_ + (spreading() ? 2 : 1) * window();
    return probe_started_ + tune_.probe_limit;
}

stream_planner::reading stream_planner::read(const snapshot& s)
{
    reading r;
    for (const ended_transfer& e : s.ended) {
        ended_bytes_ += e.bytes;
        ended_whole_ += e.whole ? 1 : 0;
        if (!e.whole) r.failed = true;
        else if (e.bytes >= tune_.timed_bytes) r.ended_rate = double(e.bytes) / seconds(e.body_time).count();
        else r.ended_short = true;
    }
    // The burst's body bytes so far, and the shortest request wait known: the
    // last listing's, the receiving transfers'.
    r.delivered = ended_bytes_;
    r.request_wait = s.listing_wait;
    r.told_any = ended_whole_ > 0;
    r.told_bytes = ended_bytes_;
    r.sized = ended_whole_;
    for (const transfer& t : s.running) {
        r.delivered += t.bytes;
        r.told_any = r.told_any || t.bytes > 0 || t.size >= 0;
        if (t.size < 0) ++r.unsized;
        else {
            ++r.sized;
            r.told_bytes += t.size;
            r.left += std::max<std::int64_t>(t.size - t.bytes, 0);
        }
        // One that has waited this long is stalled, not about to answer: it
        // must not keep the others from a further connection.
        if (t.bytes == 0) r.unanswered = r.unanswered || t.age < tune_.stalled_answer;
        // One waiting for its answer behind the other streams of its
        // connection holds a stream there, not a new connection's room.
        if (t.connection != 0) {
            carried& on = carrier(r, t.connection);
            ++on.transfers;
            on.answering = on.answering || t.bytes > 0;
        }
        if (t.bytes == 0) continue;
        ++r.receiving;
        if (!r.request_wait || t.request_wait < *r.request_wait) r.request_wait = t.request_wait;
    }
    for (const long connection : s.listings)
        if (connection != 0) ++carrier(r, connection).listings;
    return r;
}

stream_planner::carried& stream_planner::carrier(reading& r, long connection)
{
    auto on = std::ranges::find(r.carrying, connection, &carried::connection);
    return on != r.carrying.end() ? *on : r.carrying.emplace_back(carried{connection});
}

void stream_planner::advance(const snapshot& s, const reading& r)
{
    // A failed transfer says nothing of the network, and a probe that takes
    // this long holds the burst back too long: neither may leave anything
    // waiting behind a few transfers. A distant mirror's steps take round
    // trips; where it cannot measure, its path most likely limits.
    const auto limit = phase_ == phase::distant ? std::max(tune_.probe_limit, tune_.longest_window * window())
                                                : tune_.probe_limit;
    if (r.failed || (phase_ != phase::growing && s.now - probe_started_ >= limit)) return settle(stop_gap());

    // A transfer that ended whole already timed its own body; only the lone
    // one of the first step can stand for a connection's rate.
    if (phase_ == phase::single && r.ended_rate) {
        step_rate_ = *r.ended_rate;
        if (step_rate_ >= tune_.fast_rate) return settle(tune_.wide_streams);
        return enter(phase::pair, s.now, 2, 2);
    }

    if (!window_) {
        // Answers that end before they can be timed leave nothing to measure,
        // and waiting for a longer one would hold every other transfer back.
        if (r.ended_short && (phase_ == phase::single || phase_ == phase::pair)) return settle(tune_.middle_streams);
        // Every running transfer answered (at a distance, where images keep
        // coming, every connection the step wants), or as long waited as an
        // answer can take (a connection that keeps its second stream waiting
        // while the first one flows serialises its streams: measure it as it is).
        const bool single = phase_ == phase::single;
        const bool all_answered = single        ? r.receiving >= 1
                                  : spreading() ? answering(r) >= connections_
                                                : !s.running.empty() && r.receiving >= s.running.size();
        const bool waited = !single && r.receiving >= 1 && s.now >= *next_reading();
        if (!all_answered && !waited) return;
        if (single) {
            // It took a handshake and a request, a few round trips: a window
            // that long sees the others' answers start and then flow for a
            // while, which a window shorter than a round trip cannot.
            window_length_ = s.now - probe_started_;
            if (r.request_wait && *r.request_wait >= tune_.distant_wait) return go_distant(s.now, *r.request_wait);
        }
        window_ = rate_window{s.now, s.now + window(), r.delivered};
        return;
    }

    const std::int64_t bytes = r.delivered - window_->bytes;
    const double elapsed = seconds(s.now - window_->start).count();
    const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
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
    const auto grow = [&](std::size_t connections) {
        step_rate_ = rate;
        step_ratio_ = static_cast<double>(connections) / static_cast<double>(connections_);
        connections_ = std::min(connections, tune_.most_connections);
        if (distant_) return enter(phase::growing, s.now, tune_.middle_streams, unlimited);
        enter(phase::growing, s.now, tune_.narrow_streams, connections_);
    };
    switch (phase_) {
    case phase::single:
        step_rate_ = rate;
        return enter(phase::pair, s.now, 2, 2);
    case phase::pair:
        if (rate >= tune_.fast_rate || rate >= tune_.growth * step_rate_) return settle(tune_.wide_streams);
        connections_ = budget_;
        return grow(budget_ * tune_.step_factor);
    case phase::distant:
        // A server that holds a connection to a rate may let it spend first
        // what it saved while idle: the second window stands for its rate.
        // Then one more connection: where it adds as much, they are the limit.
        if (connections_++ == 0) return void(window_ = rate_window{s.now, s.now + window(), delivered});
        return grow(2);
    case phase::growing:
        // Fewer transfers than the step lets run: nothing is held back, and
        // the step has not been tried yet. Measure again.
        if (distant_ ? s.waiting == 0 : s.running.size() < budget_)
            return void(window_ = rate_window{s.now, s.now + window(), delivered});
        if (connections_ >= tune_.most_connections) return settle(tune_.narrow_streams, connections_);
        // The line is full, or nearly. Transfers let run only as many at a
        // time as connections proved worth it would leave it idle for a
        // round trip between two of them, and each would wait behind a
        // stalled one; a few streams on every connection keep it busy and
        // hold nothing back. A second connection that added nothing to a
        // distant mirror's first: it fills the path alone, with every stream.
        if (rate < std::max(tune_.growth, tune_.proportional * step_ratio_) * step_rate_)
            return settle(distant_ && connections_ == 2 ? tune_.wide_streams : tune_.middle_streams);
        return grow(connections_ * tune_.step_factor);
    case phase::settled: return;
    }
}

} // namespace pixiv
