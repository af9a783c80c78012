// The command line's own words: sizes and rates in binary units, the time
// left, and the name a mistyped one meant.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/nearest_name.h"
#include "cli/progress_text.h"

namespace pixiv {
namespace {

using namespace std::chrono_literals;

TEST(ProgressText, SizesInBinaryUnitsWithOneDecimal)
{
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {30060, "29.4 KiB"},
        {1024 * 1023.96, "1.0 MiB"}, // not "1024.0 KiB"
        {17.4 * 1024 * 1024, "17.4 MiB"},
        {2.0 * 1024 * 1024 * 1024, "2.0 GiB"},
        {5000.0 * 1024 * 1024 * 1024 * 1024, "5000.0 TiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

TEST(ProgressText, SummaryGivesCountsSizeTimeAndRate)
{
    run_counts counts;
    counts.saved = 41, counts.already_there = 3, counts.failed = 1;
    counts.saved_bytes = static_cast<long long>(17.4 * 1024 * 1024);
    EXPECT_EQ(summary_text(counts, 6200ms), "saved 41, already there 3, failed 1; 17.4 MiB in 6.2 s, 2.8 MiB/s");
    // No rate of nothing saved, nor of no time.
    counts.saved_bytes = 0;
    EXPECT_EQ(summary_text(counts, 6200ms), "saved 41, already there 3, failed 1; 0 B in 6.2 s");
    EXPECT_EQ(summary_text(run_counts{}, 0ms), "saved 0, already there 0, failed 0; 0 B in 0.0 s");
}

// Ten images started, four ended; of the six left, two are under way with
// sizes known and owe 300 bytes, and four more are expected at the mean of
// the sizes announced (1000 bytes over 4 answers).
TEST(ProgressText, TimeLeftOnceSizesAreKnown)
{
    run_counts counts;
    counts.pages = 1, counts.started = 10, counts.saved = 3, counts.failed = 1, counts.arrived = 2048;
    counts.sized = 4, counts.announced = 1000, counts.sized_under_way = 2, counts.owed = 300;
    ASSERT_EQ(bytes_left(counts), std::optional<double>(300 + 4 * 250));
    struct status_case {
        const char* name;
        run_counts counts;
        std::optional<double> rate;
        std::string text;
    };
    run_counts unsized = counts;
    unsized.sized = unsized.announced = unsized.sized_under_way = unsized.owed = 0;
    run_counts all_done = counts;
    all_done.saved = 9, all_done.sized_under_way = 0, all_done.owed = 0;
    const std::vector<status_case> cases = {
        {"no rate yet", counts, std::nullopt, "pages read 1, images 4/10 done, 2.0 KiB"},
        {"rate and time left", counts, 10.0, "pages read 1, images 4/10 done, 2.0 KiB, 10 B/s, 2:10 left"},
        // A rate of nothing would give days.
        {"stalled", counts, 0.5, "pages read 1, images 4/10 done, 2.0 KiB, 0 B/s"},
        {"no size known", unsized, 10.0, "pages read 1, images 4/10 done, 2.0 KiB, 10 B/s"},
        {"nothing left", all_done, 10.0, "pages read 1, images 10/10 done, 2.0 KiB, 10 B/s"},
    };
    for (const status_case& c : cases) EXPECT_EQ(status_text(c.counts, c.rate), c.text) << c.name;
    run_counts slow = counts;
    slow.owed = 1300 * 3600 - 1000;
    EXPECT_EQ(status_text(slow, 1300.0), "pages read 1, images 4/10 done, 2.0 KiB, 1.3 KiB/s, 1:00:00 left");
}

TEST(ProgressText, RateOverTheLastSpan)
{
    const rate_meter::clock::time_point t0{};
    rate_meter meter(5s);
    EXPECT_EQ(meter.rate(), std::nullopt);
    meter.sample(t0, 0);
    meter.sample(t0 + 500ms, 5000);
    EXPECT_EQ(meter.rate(), std::nullopt) << "under a second";
    meter.sample(t0 + 2s, 20000);
    EXPECT_EQ(meter.rate(), std::optional<double>(10000));
    // 30000 bytes in the last five seconds, the last two of them without
    // any: the seconds before drop out.
    for (int s = 3; s <= 8; ++s) meter.sample(t0 + std::chrono::seconds(s), 20000 + (s - 2) * 10000);
    meter.sample(t0 + 10s, 80000);
    EXPECT_EQ(meter.rate(), std::optional<double>(10000.0 * 3 / 5));
}

TEST(NearestName, ASlipNamesTheNameMeant)
{
    const std::vector<std::string> names = {"search", "artist", "daily", "settings"};
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"serch", "search"},                                                   // a letter left out
        {"searchh", "search"},                                                 // one too many
        {"dialy", "daily"},                                                    // two swapped
        {"Search", "search"},                                                  // case alone
        {"artsit", "artist"},  {"setings", "settings"}, {"sea", std::nullopt}, // half the name and more
        {"xyz", std::nullopt}, {"dl", std::nullopt},
    };
    for (const auto& [typed, meant] : cases) EXPECT_EQ(nearest_name(typed, names), meant) << typed;
    EXPECT_EQ(typing_distance("ab", "ba"), 1u);
    EXPECT_EQ(typing_distance("", "abc"), 3u);
    EXPECT_EQ(nearest_name("--limit-rat", {"--limit-rate", "--retries"}), "--limit-rate");
}

} // namespace
} // namespace pixiv
