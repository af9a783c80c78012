/*
 * Turns the text of a watch file into checked entries, or throws at the first line it cannot take.
 * Each line is cut into words; the first picks a row of the command table, and that row's
 * arguments decide how many words must follow and which check each one gets. No state is kept
 * between calls, and the current day comes in as a parameter, so the same input gives the same
 * entries.
 */
#include "commands/watch_list.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include "commands/field_checks.h"
#include "mirror/listing/listing_request.h"

namespace pixiv {
namespace {

// A '#' counts only where a word would begin: "tag#1 # note" gives the one word "tag#1". Taking
// '\r' as a blank lets lines that end in CRLF read like the others.
std::vector<std::string> words_of(std::string_view line)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos || line[at] == '#') break;
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.emplace_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string usage(const listing_command& command)
{
    std::string text = command.subcommand;
    for (const command_argument& argument : command.arguments) text += " " + argument.name;
    return text;
}

// Why the argument is not one the command takes; empty when it is.
std::string problem(const command_argument& argument, std::string& value, std::chrono::sys_days today)
{
    switch (argument.fills) {
    case entry_field::page: {
        // page_check passes zero and negative numbers, so the lower bound is tested here.
        const std::optional<long long> pages = page_check(value);
        if (!pages || *pages < 1) return argument.name + " is \"" + value + "\": a whole number from 1 is needed";
        return {};
    }
    case entry_field::id:
        if (!RE2::FullMatch(value, "[0-9]{1,19}"))
            return argument.name + " is \"" + value + "\": an ID of 1 to 19 digits is needed";
        return {};
    case entry_field::date:
        // The one case that writes to value: the caller's word itself becomes a date.
        if (value == "latest")
            value = latest_ranking_day(today);
        else if (!RE2::FullMatch(value, "[0-9]{4}-[0-9]{2}-[0-9]{2}") || !date_check(value))
            return argument.name + " is \"" + value + "\": a date as 2020-07-11, or latest, is needed";
        return {};
    case entry_field::tag: return {};
    }
    return {};
}

} // namespace

std::string latest_ranking_day(std::chrono::sys_days today)
{
    // Subtracting on the count of days carries over the ends of months and years: 2024-03-02 gives
    // 2024-02-28.
    const std::chrono::year_month_day day(today - std::chrono::days(3));
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return text;
}

std::vector<watch_entry> read_watch_list(std::string_view text, const std::string& file,
                                         const listing_commands& commands, std::chrono::sys_days today)
{
    std::vector<watch_entry> entries;
    std::size_t number = 0;
    // Text that ends in a newline gives one last empty line, which makes no entry. For "a\n", of
    // size 2, at goes 0, 2, 3 and the loop ends.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // Only builds the exception; the throw stands at each use. number is raised before this,
        // so the first line is 1.
        const auto refused = [&](const std::string& why) {
            return watch_list_refused(file + ":" + std::to_string(number) + ": " + why);
        };
        std::vector<std::string> words = words_of(line);
        if (words.empty()) continue;
        const auto row = std::ranges::find(commands, words[0], &listing_command::subcommand);
        if (row == commands.end()) {
            std::string known;
            for (const listing_command& c : commands) known += (known.empty() ? "" : ", ") + c.subcommand;
            throw refused("\"" + words[0] + "\" is no command; an entry is one of " + known);
        }
        // A ranking's entry may end in the mode of that ranking.
        const bool ranking =
            std::ranges::any_of(row->arguments, [](const command_argument& a) { return a.fills == entry_field::date; });
        const std::size_t given = words.size() - 1, taken = row->arguments.size();
        // The count is compared first, which keeps words[taken + 1] in range. For a row of two
        // arguments, "daily latest 1 --mode MODE" has given = 4, taken = 2 and "--mode" at
        // words[3].
        const bool with_mode = given == taken + 2 && words[taken + 1] == "--mode";
        if (with_mode && !ranking) throw refused("--mode is a ranking's; the entry is " + usage(*row));
        if (given != taken && !with_mode)
            throw refused(std::to_string(given) + " words after " + row->subcommand + "; the entry is " + usage(*row) +
                          (ranking ? " [--mode MODE]" : ""));
        watch_entry entry{number, words[0], static_cast<std::size_t>(row - commands.begin()), {}, {}};
        for (std::size_t i = 0; i < taken; ++i) {
            // Has to come before problem(), which may replace the word: text takes "latest" as
            // typed, while values, filled after the check, takes the date.
            entry.text += " " + words[i + 1];
            if (const std::string why = problem(row->arguments[i], words[i + 1], today); !why.empty())
                throw refused(why);
            entry.values.push_back(words[i + 1]);
        }
        if (with_mode) {
            entry.ranking_mode = words[taken + 2];
            entry.text += " --mode " + entry.ranking_mode;
            if (std::ranges::find(ranking_modes, entry.ranking_mode) == ranking_modes.end()) {
                std::string modes;
                for (const std::string_view mode : ranking_modes)
                    modes += (modes.empty() ? "" : ", ") + std::string(mode);
                throw refused("MODE is \"" + entry.ranking_mode + "\": one of " + modes + " is needed");
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace pixiv
