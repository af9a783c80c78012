#pragma once
// How long one image may take as a whole. The stall limit already ends a
// transfer that stops moving; this one ends a body that drips just above it,
// which would otherwise hold its worker for many hours, while a large
// original on a slow line still arrives.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace pixiv {

// The slowest line an original is meant to arrive on, whole, at the largest
// size allowed.
inline constexpr std::size_t slow_line_bytes_per_second = 64 * 1024;

// Twice what the largest image allowed (`max_bytes`) takes on the slow line,
// so that a line slower at times still brings it; never below ten minutes,
// which any image got before, nor above an hour.
constexpr std::chrono::seconds image_time_limit_for(std::size_t max_bytes)
{
    const auto needed = std::chrono::seconds(2 * max_bytes / slow_line_bytes_per_second);
    return std::clamp(needed, std::chrono::seconds(std::chrono::minutes(10)),
                      std::chrono::seconds(std::chrono::hours(1)));
}

} // namespace pixiv
