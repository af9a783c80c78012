// The sub-commands come from the table of commands: each argument lands in
// the field it stands in for, and a row added to the table is a sub-command
// with nothing else to change. Runs the program's main logic in this process
// with commands that only record what they read.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cli/cli_main.h"

namespace pixiv {
namespace {

using fields = std::array<std::string, 4>; // Tag, Page, ID, Date

struct recording_table {
    std::vector<std::string> ran;
    fields seen;

    listing_commands with(listing_commands table)
    {
        for (listing_command& command : table)
            command.run = [this, name = command.name](const command_context& ctx) {
                ran.push_back(name);
                seen = {ctx.fields.input_1(), ctx.fields.input_2(), ctx.fields.input_3(), ctx.fields.input_4()};
            };
        return table;
    }
};

int run_cli(std::vector<std::string> args, const listing_commands& table)
{
    args.insert(args.begin(), "pixiv-downloader-cli");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return cli_main(static_cast<int>(args.size()), argv.data(), program_mirror(), table);
}

// A fourth command: one more row, whose function reads the ID and the Page.
listing_commands with_fourth_row()
{
    listing_commands table = program_commands();
    table.push_back(
        {"pixiv_bookmarks",
         "pixiv收藏【ID+Page】",
         {},
         "bookmarks",
         "ID PAGES: bookmarks",
         {{"PAGES", "number of listing pages", entry_field::page}, {"USER", "pixiv user ID", entry_field::id}}});
    return table;
}

TEST(CommandTable, every_argument_fills_its_field_and_only_that_one)
{
    struct row {
        std::vector<std::string> args;
        std::string ran;
        fields seen;
    };
    const row rows[] = {
        {{"search", "猫 耳", "2"}, "pixiv_search", {"猫 耳", "2", "", ""}},
        {{"artist", "1234", "３"}, "pixiv_artist", {"", "３", "1234", ""}},
        {{"daily", "2020-07-11", "-1"}, "pixiv_daily", {"", "-1", "", "2020-07-11"}},
        {{"bookmarks", "5", "777"}, "pixiv_bookmarks", {"", "5", "777", ""}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        recording_table recorder;
        EXPECT_EQ(run_cli(r.args, recorder.with(with_fourth_row())), cli_ok);
        EXPECT_EQ(recorder.ran, std::vector<std::string>{r.ran});
        EXPECT_EQ(recorder.seen, r.seen);
    }
}

TEST(CommandTable, a_sub_command_missing_an_argument_runs_nothing)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"search", "猫"}, {"bookmarks", "1"}, {"daily"}, {"ranking", "1", "2"}}) {
        SCOPED_TRACE(args[0]);
        recording_table recorder;
        EXPECT_EQ(run_cli(args, recorder.with(with_fourth_row())), cli_refused);
        EXPECT_TRUE(recorder.ran.empty());
    }
}

} // namespace
} // namespace pixiv
