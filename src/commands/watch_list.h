#pragma once
// The watch list: the queries a user follows, one a line of a text file, each
// run in turn by the command-line program's watch. A line is a command of
// the table and its arguments as the command line takes them:
//     search TAG PAGES
//     artist ID PAGES
//     daily DATE PAGES [--mode MODE]   (DATE as 2020-07-11, or latest; MODE
//                                      one of the rankings, as ranking_mode)
// Words are parted by spaces or tabs; a word that begins with '#' begins a
// comment to the end of the line.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"

namespace pixiv {

// A line that cannot be read: what() is "FILE:LINE: reason".
class watch_list_refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct watch_entry {
    std::size_t line = 0;
    // Its words one space apart, as the archive keeps its state: "latest"
    // stays "latest", so the entry is one from day to day.
    std::string text;
    std::size_t command = 0;         // its row in the table of commands
    std::vector<std::string> values; // the command's arguments, "latest" made a date
    std::string ranking_mode;        // --mode of a ranking; empty: the setting's
};

// The day `latest` stands for: the newest the mirror ranks, three days
// before `today` (UTC).
std::string latest_ranking_day(std::chrono::sys_days today);

// Every entry of `text`, the watch file `file` holds, in its order. Throws
// watch_list_refused at the first line that is not an entry of `commands`
// with arguments their checks take: PAGES a whole number from 1, ID digits,
// DATE a date or latest, and after a ranking's arguments only --mode MODE.
std::vector<watch_entry> read_watch_list(std::string_view text, const std::string& file,
                                         const listing_commands& commands, std::chrono::sys_days today);

} // namespace pixiv
