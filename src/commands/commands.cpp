#include "commands/commands.h"

#include "log/failure_report.h"

namespace pixiv {

listing_commands program_commands()
{
    return {
        {"pixiv_search", "pixiv搜索【Tag+Page】", pixiv_search},
        {"pixiv_artist", "pixiv画师【ID+Page】", pixiv_artist},
        {"pixiv_daily", "pixiv日榜【Page+Date】", pixiv_daily},
    };
}

bool run_command(const listing_command& command, const command_context& ctx)
{
    return run_or_report(command.name, [&] {
        if (command.run) command.run(ctx);
    });
}

} // namespace pixiv
