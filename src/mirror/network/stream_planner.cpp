#include "mirror/network/stream_planner.h"

#include <algorithm>
#include <limits>

namespace pixiv {
namespace {

double seconds(stream_planner::clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

void stream_planner::begin(clock::time_point now)
{
    const bool recent = decided_once_ && idle_since_ && now - *idle_since_ < keep_decision;
    idle_since_.reset();
    if (recent && phase_ == phase::settled) return;
    phase_ = phase::single;
    streams_ = narrow_streams;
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
    // A probe cut short by running out of transfers tells nothing yet.
    if (probing()) {
        phase_ = phase::settled;
        streams_ = middle_streams;
        decided_once_ = false;
    }
}

void stream_planner::settle(long streams)
{
    phase_ = phase::settled;
    streams_ = streams;
    decided_once_ = true;
}

void stream_planner::start_pair(clock::time_point now)
{
    phase_ = phase::pair;
    streams_ = 2;
    window_start_.reset();
    pair_started_ = now;
}

stream_planner::clock::duration stream_planner::pair_wait() const
{
    // The second stream's answer is one request away; the first one's took
    // the connection's set-up as well.
    return std::max(window, first_answer_);
}

std::size_t stream_planner::may_run() const
{
    switch (phase_) {
    case phase::single: return 1;
    case phase::pair: return 2;
    case phase::settled: break;
    }
    return std::numeric_limits<std::size_t>::max();
}

std::optional<stream_planner::clock::time_point> stream_planner::next_reading() const
{
    if (!probing()) return std::nullopt;
    if (window_start_) return *window_start_ + window;
    if (phase_ == phase::pair) return pair_started_ + pair_wait();
    return probe_started_ + probe_limit;
}

void stream_planner::update(const reading& r)
{
    if (!probing()) return;
    if (r.failed || r.now - probe_started_ >= probe_limit) {
        settle(middle_streams);
        return;
    }
    const int streams = phase_ == phase::single ? 1 : 2;

    // A transfer that ended whole already timed its own body; only the lone
    // one of the first step can stand for a connection's rate.
    if (phase_ == phase::single && r.ended_rate) {
        single_rate_ = *r.ended_rate;
        if (single_rate_ >= fast_rate) settle(wide_streams);
        else start_pair(r.now);
        return;
    }
    if (!window_start_) {
        // Answers that end before they can be timed leave nothing to measure,
        // and waiting for a longer one would hold every other transfer back.
        if (r.ended_short) {
            settle(middle_streams);
            return;
        }
        // A connection that keeps the second stream waiting while the first
        // one flows serialises its streams: measure it as it is.
        const bool serialised = phase_ == phase::pair && r.receiving >= 1 &&
                                r.now - pair_started_ >= pair_wait();
        if (r.receiving >= streams || serialised) {
            if (phase_ == phase::single) first_answer_ = r.now - probe_started_;
            window_start_ = r.now;
            window_bytes_ = r.delivered;
        }
        return;
    }

    const double elapsed = seconds(r.now - *window_start_);
    const double rate = elapsed > 0 ? static_cast<double>(r.delivered - window_bytes_) / elapsed : 0;
    // A fast connection shows itself long before the window ends; a few
    // bytes arriving at once prove nothing.
    if (r.delivered - window_bytes_ >= early_bytes && rate >= fast_rate) {
        settle(wide_streams);
        return;
    }
    if (r.now - *window_start_ < window) return;

    if (phase_ == phase::single) {
        single_rate_ = rate;
        start_pair(r.now);
        return;
    }
    settle(rate >= growth * single_rate_ ? wide_streams : narrow_streams);
}

} // namespace pixiv
