#pragma once
// The program's run from the shown window to the last worker's end.

#include <functional>

#include "commands/commands.h"
#include "commands/workers.h"
#include "mirror/mirror_config.h"

class QApplication;

namespace pixiv {

class main_window;

// Shows the window, runs the event loop until the window is closed, then
// closes the log (pending and later hand-overs are dropped), destroys the
// window, and only then waits for every worker in `workers` (which, on the
// way out of an exception, waits when it goes). Returns the
// event loop's exit code. `shown` is called once the window is shown, before
// the loop starts.
int run_program(QApplication& app, const mirror_config& mirror, worker_threads& workers,
                const listing_commands& commands = program_commands(),
                const std::function<void(main_window&)>& shown = {});

} // namespace pixiv
