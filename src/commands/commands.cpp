/*
 * Holds the table of listing commands that the front ends draw on, and the way one of them is run.
 * A table row ties a function to its texts and to the entry fields its arguments fill. For a
 * command line, fields_from_arguments turns the argument texts into field readers; these go into
 * the context that run_command hands to the row's function. An exception from that function ends
 * there, as a reason stored in the outcome.
 */
#include "commands/commands.h"

#include <array>
#include <optional>
#include <stdexcept>

#include "log/failure_report.h"
#include "mirror/net/http_client.h"

namespace pixiv {

// The commands, each in a file of its own.
void pixiv_search(const command_context& ctx);
void pixiv_artist(const command_context& ctx);
void pixiv_daily(const command_context& ctx);

listing_commands program_commands()
{
    const command_argument pages{"PAGES", "number of listing pages", entry_field::page};
    return {
        {"pixiv_search",
         "pixiv搜索【Tag+Page】",
         pixiv_search,
         "search",
         "TAG PAGES: the keyword search for TAG; images go to pixivimg/TAG",
         {{"TAG", "search keyword, as typed into the Tag field", entry_field::tag}, pages}},
        {"pixiv_artist",
         "pixiv画师【ID+Page】",
         pixiv_artist,
         "artist",
         "ID PAGES: the works of the artist with this ID, after a probe that counts the "
         "artist's pages; images go to pixivimg/<artist's name>ID",
         {{"ID", "pixiv artist ID", entry_field::id}, pages}},
        {"pixiv_daily",
         "pixiv日榜【Page+Date】",
         pixiv_daily,
         "daily",
         "DATE PAGES: the daily ranking of DATE (as 2020-07-11), or with --mode another of that day "
         "(week, month...); images go to pixivimg/DATE, or pixivimg/DATE_MODE for another ranking",
         {{"DATE", "day of the ranking, as 2020-07-11", entry_field::date}, pages}},
    };
}

field_reader fields_from_arguments(const listing_command& command, const std::vector<std::string>& values)
{
    // Checked first because the loop below indexes command.arguments by the position in `values`.
    if (values.size() != command.arguments.size())
        throw std::invalid_argument(command.subcommand + ": " + std::to_string(values.size()) + " arguments for " +
                                    std::to_string(command.arguments.size()));
    std::array<std::string, 4> text;
    // The enumerator's value is the slot: for the artist command, "123 2" puts "123" in text[2]
    // (id) and "2" in text[1] (page), and the other slots stay empty.
    for (std::size_t i = 0; i < values.size(); ++i)
        text.at(static_cast<std::size_t>(command.arguments[i].fills)) = values[i];
    // Each reader owns its copy of the text, so it outlives `values` and can be called repeatedly.
    auto field = [](std::string value) { return [value = std::move(value)] { return value; }; };
    return {field(text[0]), field(text[1]), field(text[2]), field(text[3])};
}

bool run_command(const listing_command& command, const command_context& ctx)
{
    set_download_pace(ctx.mirror.pace);
    std::optional<std::string> failure = failure_of(
        command.name,
        [&] {
            if (command.run) command.run(ctx);
        },
        ctx.outcome.failure_class);
    // Written only when something was thrown: a command may have stored a reason here itself, as
    // probe_page_count does, and still return normally, which gives true.
    if (failure) ctx.outcome.failure = std::move(*failure);
    return !failure;
}

} // namespace pixiv
