#pragma once
// The run's rate as a budget of body bytes: it fills at the rate, up to a
// hundredth of a second's worth, and the bytes taken spend it. curl holds a
// transfer to a rate only on average over its own life and lets a new one's
// first bytes through at full speed, so short images together went many times
// over the rate; the engine instead pauses a transfer whose bytes come while
// the budget is spent, until it is back.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace pixiv {

class rate_budget {
public:
    using clock = std::chrono::steady_clock;

    // Whether `bytes` may be taken at `now` at `rate` bytes a second (0: no
    // limit); they are spent when they may, and always when `must`.
    bool take(clock::time_point now, std::int64_t bytes, std::int64_t rate, bool must = false)
    {
        if (rate <= 0) return true;
        balance_ = filled(now, rate);
        last_ = now;
        if (balance_ < 0 && !must) return false;
        balance_ -= double(bytes);
        return true;
    }

    // How long until bytes may be taken again: zero when they may now.
    clock::duration owed(clock::time_point now, std::int64_t rate) const
    {
        const double balance = filled(now, rate);
        if (rate <= 0 || balance >= 0) return {};
        return std::chrono::ceil<clock::duration>(std::chrono::duration<double>(-balance / double(rate)));
    }

private:
    double filled(clock::time_point now, std::int64_t rate) const
    {
        if (!last_) return balance_;
        return std::min(balance_ + std::chrono::duration<double>(now - *last_).count() * double(rate),
                        double(rate) / 100);
    }

    std::optional<clock::time_point> last_;
    double balance_ = 0; // bytes that may still be taken now; below 0, owed
};

} // namespace pixiv
