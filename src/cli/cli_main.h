#pragma once
// The command-line program: one listing command run to its end from the
// arguments, with the exit status telling how it went.

#include "commands/commands.h"
#include "config/run_config.h"

namespace pixiv {

// Exit statuses, as --help lists them.
enum cli_status : int {
    cli_ok = 0,
    cli_image_failed = 1,
    cli_refused = 2,
    cli_run_failed = 3,
};

// Parses the arguments, runs the sub-command of `commands` against `mirror` (the
// build's values, which the settings file and the options change) and waits
// for every worker. A refused setting gives cli_refused. Gives
// the exit status; for SIGINT or SIGTERM 128 + the signal's number.
int cli_main(int argc, char** argv, run_config mirror, const listing_commands& commands = program_commands());

} // namespace pixiv
