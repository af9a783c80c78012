/*
 * Turns a run's counters into the words of the status line and of the closing line. counts_of
 * copies the live counters into a plain run_counts, and everything after it works on that copy, so
 * the numbers within one line belong together. A rate_meter is fed the running byte total from
 * outside, and the rate it gives goes into status_text, which combines it with bytes_left for the
 * time left. summary_text needs no meter: it divides the saved bytes by the whole time taken.
 */
#include "cli/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pixiv {

std::string human_bytes(double bytes)
{
    // The last unit has no successor, so the loop below stops there and larger sizes just grow in
    // it: 2048 TiB prints as "2048.0 TiB".
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    char text[48];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    std::size_t unit = 0;
    bytes /= 1024;
    // 1023.96 KiB would print as 1024.0 KiB: the next unit shows it.
    while (bytes >= 1023.95 && unit + 1 < std::size(units)) bytes /= 1024, ++unit;
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

run_counts counts_of(const command_outcome& outcome)
{
    const image_progress& p = outcome.progress;
    // Filled by position, so this order must stay that of the members of run_counts. An owed count
    // below zero is taken as 0, which keeps bytes_left from going negative.
    return {outcome.pages,
            outcome.started,
            outcome.saved,
            outcome.already_there,
            outcome.failed,
            outcome.bytes,
            p.arrived,
            p.sized,
            p.announced,
            p.sized_under_way,
            std::max(0LL, p.owed.load()),
            outcome.left_out};
}

std::optional<double> bytes_left(const run_counts& counts)
{
    // This also keeps the division below from dividing by zero.
    if (counts.sized <= 0) return std::nullopt;
    // The counters are read one after another while workers may change them, so the difference can
    // fall below zero. With 10 started, 4 ended and 2 sized under way, 4 are unsized; 12 MiB
    // announced over 6 sized images adds 4 times 2 MiB to what is owed.
    const long long unsized = std::max(0LL, counts.started - counts.ended() - counts.sized_under_way);
    return static_cast<double>(counts.owed) +
           static_cast<double>(unsized) * static_cast<double>(counts.announced) / static_cast<double>(counts.sized);
}

void rate_meter::sample(clock::time_point at, long long bytes)
{
    // Expects times in rising order and a running total, not the bytes since the last call. With a
    // span of 5 s and samples at 0 to 6 s, the one at 0 s is dropped and the one at 1 s stays as
    // the start.
    samples_.emplace_back(at, bytes);
    // The oldest kept is the last one at least a span back, so that the
    // rate is of a whole span once there is one.
    while (samples_.size() > 2 && samples_[1].first <= at - span_) samples_.pop_front();
}

std::optional<double> rate_meter::rate() const
{
    if (samples_.size() < 2) return std::nullopt;
    const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    // Samples this close, or at the same instant, would give a wild rate or a division by zero.
    if (seconds < 1) return std::nullopt;
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

namespace {

// "0:07", "12:30", "1:02:03".
std::string clock_text(double seconds)
{
    // Rounded up, so that a remainder under a second shows as 0:01 rather than 0:00.
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[48];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

} // namespace

std::string status_text(const run_counts& counts, std::optional<double> rate)
{
    std::string text = "pages read " + std::to_string(counts.pages) + ", images " + std::to_string(counts.ended()) +
                       "/" + std::to_string(counts.started) + " done, " +
                       human_bytes(static_cast<double>(counts.arrived));
    if (!rate) return text;
    text += ", " + human_bytes(*rate) + "/s";
    // For example, 15 MiB left at 2 MiB/s is 7.5 s and shows as "0:08 left".
    const std::optional<double> left = bytes_left(counts);
    // No time for a rate of nothing: a stalled run would show days.
    if (left && *left > 0 && *rate >= 1) text += ", " + clock_text(*left / *rate) + " left";
    return text;
}

std::string summary_text(const run_counts& counts, std::chrono::steady_clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    const auto bytes = static_cast<double>(counts.saved_bytes);
    char time[48];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    std::string text = "saved " + std::to_string(counts.saved) + ", already there " +
                       std::to_string(counts.already_there) + ", failed " + std::to_string(counts.failed) +
                       (counts.left_out > 0 ? ", left out " + std::to_string(counts.left_out) : "") + "; " +
                       human_bytes(bytes) + " in " + time;
    // Counts only saved bytes, so it can be lower than the rates the status line showed.
    if (seconds > 0 && bytes > 0) text += ", " + human_bytes(bytes / seconds) + "/s";
    return text;
}

} // namespace pixiv
