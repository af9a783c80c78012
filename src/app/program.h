#pragma once
// The program's run from the shown window to the last worker's end.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "commands/workers.h"
#include "store/archive/image_archive.h"
#include "config/run_config.h"

class QApplication;

namespace pixiv {

class main_window;

// Shows the window, runs the event loop until the window is closed, then
// closes the log (pending and later hand-overs are dropped), destroys the
// window, and only then waits for every worker in `workers` (which, on the
// way out of an exception, waits when it goes). Returns the
// event loop's exit code. `shown` is called once the window is shown, before
// the loop starts.
int run_program(QApplication& app, const run_config& mirror, worker_threads& workers,
                const listing_commands& commands = program_commands(),
                const std::function<void(main_window&)>& shown = {}, image_archive* archive = nullptr);

// The window's settings: `defaults` (the build's) changed by the settings file,
// `config_file` when one was named (--config). When the file is refused, the
// reason goes to standard error and into a message box, the program's only
// dialog, and there is no run_config.
std::optional<run_config> window_settings(const std::string& config_file, const run_config& defaults);

// The archive the settings name, opened, or none. When its file is refused,
// the reason goes to standard error and into a message box, and it gives false.
bool window_archive(const run_config& mirror, std::unique_ptr<image_archive>& archive);

} // namespace pixiv
