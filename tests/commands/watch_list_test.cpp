// The watch file's lines as the watch run takes them.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/watch_list.h"

namespace pixiv {
namespace {

using namespace std::chrono;

// Hands watch-list text straight to `read_watch_list`; "w.txt" is just the name its messages
// carry. This fixed day stands in for today, so "latest" resolves to the same date on each run.
// One test compares the entries read from a good text field by field, the other expects a
// `watch_list_refused` with the exact message.
constexpr sys_days new_year = sys_days(year(2027) / January / 2);

TEST(WatchList, ReadsEntriesInTheCommandsOwnTerms)
{
    // Kept in a variable because an entry names its command by index: the lookup below must use
    // the list that was passed in.
    const listing_commands commands = program_commands();
    // Mixes CR LF and LF, tabs, runs of spaces and a last line without a newline. The # inside
    // "C#" belongs to the tag, while the one after a space starts a comment.
    const std::vector<watch_entry> entries =
        read_watch_list("# tags\r\nsearch C# 3\r\n\t search  猫  ２ # full-width digits\n"
                        "artist 212801 1\ndaily latest 1\ndaily 2020-07-11 5\ndaily latest 2 --mode week_rookie",
                        "w.txt", commands, new_year);
    struct expected_entry {
        std::size_t line;
        std::string text;
        std::string subcommand;
        std::vector<std::string> values;
        std::string ranking_mode = {};
    };
    const std::vector<expected_entry> expected = {
        {2, "search C# 3", "search", {"C#", "3"}},
        {3, "search 猫 ２", "search", {"猫", "２"}},
        {4, "artist 212801 1", "artist", {"212801", "1"}},
        // The newest ranking, three days back, across the year's end.
        {5, "daily latest 1", "daily", {"2026-12-30", "1"}},
        {6, "daily 2020-07-11 5", "daily", {"2020-07-11", "5"}},
        {7, "daily latest 2 --mode week_rookie", "daily", {"2026-12-30", "2"}, "week_rookie"},
    };
    // ASSERT, because the loop indexes both lists by the expected size.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(entries[i].line, expected[i].line);
        EXPECT_EQ(entries[i].text, expected[i].text);
        EXPECT_EQ(commands[entries[i].command].subcommand, expected[i].subcommand);
        EXPECT_EQ(entries[i].values, expected[i].values);
        EXPECT_EQ(entries[i].ranking_mode, expected[i].ranking_mode);
    }
    // A text without entries gives an empty list and is not refused.
    EXPECT_TRUE(read_watch_list("# nothing yet\n\n", "w.txt", commands, new_year).empty());
}

TEST(WatchList, RefusesTheFirstLineItCannotRead)
{
    struct refused_case {
        const char* text;
        const char* what;
    };
    for (const refused_case& c : {
             refused_case{"search cat 1\nsearch cat -1\n", "w.txt:2: PAGES is \"-1\": a whole number from 1 is needed"},
             refused_case{"daily 2020-7-11 1",
                          "w.txt:1: DATE is \"2020-7-11\": a date as 2020-07-11, or latest, is needed"},
             refused_case{"daily x2020-07-11 1",
                          "w.txt:1: DATE is \"x2020-07-11\": a date as 2020-07-11, or latest, is needed"},
             refused_case{"artist 12345678901234567890 1",
                          "w.txt:1: ID is \"12345678901234567890\": an ID of 1 to 19 digits is needed"},
             refused_case{"daily latest 1 --mode weekly",
                          "w.txt:1: MODE is \"weekly\": one of day, week, month, day_male, day_female, week_original, "
                          "week_rookie, day_manga, week_manga, month_manga, week_rookie_manga is needed"},
             refused_case{"search cat 1 --mode week", "w.txt:1: --mode is a ranking's; the entry is search TAG PAGES"},
             refused_case{"daily latest 1 --mode",
                          "w.txt:1: 3 words after daily; the entry is daily DATE PAGES [--mode MODE]"},
             refused_case{"daily latest 1 --sort week",
                          "w.txt:1: 4 words after daily; the entry is daily DATE PAGES [--mode MODE]"},
             refused_case{"Search cat 1",
                          "w.txt:1: \"Search\" is no command; an entry is one of search, artist, daily"},
         }) {
        SCOPED_TRACE(c.text);
        try {
            read_watch_list(c.text, "w.txt", program_commands(), new_year);
            // Reached when nothing was thrown; without it an accepted text would pass unnoticed.
            ADD_FAILURE() << "not refused";
        } catch (const watch_list_refused& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

} // namespace
} // namespace pixiv
