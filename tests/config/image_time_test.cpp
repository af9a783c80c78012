// How long one image may take: a large original on a slow line arrives, a
// body dripping just above the stall limit ends within the hour.
#include <gtest/gtest.h>

#include <chrono>

#include "config/image_time.h"
#include "config/run_config.h"

namespace pixiv {
namespace {

using std::chrono::seconds;

TEST(ImageTime, ALargeOriginalOnASlowLineArrivesAndADripEndsWithinTheHour)
{
    constexpr std::size_t mib = std::size_t{1} << 20;
    struct row {
        std::size_t max_bytes;
        seconds limit;
    };
    const std::vector<row> rows = {
        {64 * mib, seconds(2048)},  // the program's cap
        {1 * mib, seconds(600)},    // small caps keep the ten minutes
        {150 * mib, seconds(3600)}, // never past the hour
        {1024 * mib, seconds(3600)},
    };
    for (const row& r : rows) EXPECT_EQ(image_time_limit_for(r.max_bytes), r.limit) << r.max_bytes;

    const http_limits program;
    // 64 MiB at 64 KiB/s takes 1024 s.
    EXPECT_GT(program.image_time_limit, seconds(program.max_image_bytes / (64 * 1024)));
    // Just above the stall limit, the cap would take many hours: the limit
    // ends such a body first, within the hour.
    const auto drip_to_cap = seconds(program.max_image_bytes / (program.stall_bytes_per_second + 1));
    EXPECT_GT(drip_to_cap, std::chrono::hours(1));
    EXPECT_LE(program.image_time_limit, std::chrono::hours(1));
}

} // namespace
} // namespace pixiv
