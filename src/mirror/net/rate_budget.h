#pragma once
// The run's rate as a budget of body bytes: it fills at the rate, up to a
// hundredth of a second's worth, and every byte that arrives spends it; while
// it is spent, no further image starts. curl's own limit lets each new
// transfer's first bytes through at full speed, so short images together went
// many times over the rate; running ones are not paused, since a paused
// HTTP/2 stream keeps arriving into memory.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace pixiv {

class rate_budget {
public:
    using clock = std::chrono::steady_clock;

    // `bytes` arrived at `now`, at `rate` bytes a second (0: no limit).
    void spend(clock::time_point now, std::int64_t bytes, std::int64_t rate)
    {
        if (rate <= 0) return;
        // Arrived since the last bytes, as they were handed on: they spend what
        // that time brought before anything is saved.
        balance_ = filled(now, rate, double(bytes));
        last_ = now;
    }

    // How long until the next image may start: zero when it may now.
    clock::duration owed(clock::time_point now, std::int64_t rate) const
    {
        const double balance = filled(now, rate, 0);
        if (rate <= 0 || balance >= 0) return {};
        return std::chrono::ceil<clock::duration>(std::chrono::duration<double>(-balance / double(rate)));
    }

private:
    double filled(clock::time_point now, std::int64_t rate, double spent) const
    {
        const double brought = last_ ? std::chrono::duration<double>(now - *last_).count() * double(rate) : 0;
        return std::min(balance_ + brought - spent, double(rate) / 100);
    }

    std::optional<clock::time_point> last_;
    double balance_ = 0; // bytes that may still be taken now; below 0, owed
};

} // namespace pixiv
