#pragma once
// The command line's words for how a run goes: the status line while it
// runs and the line that sums it up, with sizes in binary units and the rate,
// as wget and aria2c give them.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "commands/command_outcome.h"

namespace pixiv {

// Bytes as "512 B", "29.4 KiB", "17.4 MiB" or "1.2 GiB".
std::string human_bytes(double bytes);

// A run's counts at one moment, read once so that one line adds up.
struct run_counts {
    long long pages = 0, started = 0, saved = 0, already_there = 0, failed = 0;
    long long saved_bytes = 0;
    long long arrived = 0; // image body bytes arrived, of images saved or not
    long long sized = 0, announced = 0, sized_under_way = 0, owed = 0;
    long long left_out = 0; // works the filters left out

    long long ended() const { return saved + already_there + failed; }
};
run_counts counts_of(const command_outcome& outcome);

// The bytes the images started so far still have to bring: what the bodies
// under way owe, and for each image whose size is not yet known the mean of
// the sizes announced. Nothing before any answer announced a size.
std::optional<double> bytes_left(const run_counts& counts);

// The rate of the last few seconds, from the bytes arrived as the status
// line is drawn.
class rate_meter {
public:
    using clock = std::chrono::steady_clock;
    explicit rate_meter(clock::duration span = std::chrono::seconds(5)) : span_(span) {}
    void sample(clock::time_point at, long long bytes);
    // Bytes a second; nothing until the samples span a second.
    std::optional<double> rate() const;

private:
    clock::duration span_;
    std::deque<std::pair<clock::time_point, long long>> samples_;
};

// "pages read 2, images 10/30 done, 12.3 MiB, 2.1 MiB/s, 0:07 left"; the rate
// and the time left where known.
std::string status_text(const run_counts& counts, std::optional<double> rate);

// "saved 41, already there 3, failed 1; 17.4 MiB in 6.2 s, 2.8 MiB/s", with
// ", left out 5" after the failed where the filters left works out.
std::string summary_text(const run_counts& counts, std::chrono::steady_clock::duration took);

} // namespace pixiv
