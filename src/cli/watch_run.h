#pragma once
// The command-line program's watch: every entry of a watch list run once,
// each with the archive deciding what is new, each reporting on its own.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "commands/commands.h"
#include "config/run_config.h"
#include "settings/settings.h"

namespace CLI {
class App;
}

namespace pixiv {

struct watch_arguments {
    bool chosen = false; // the watch sub-command was given
    bool list = false;   // print the entries with their state instead
    std::string file;    // the watch file named, if any
};

// The watch sub-command, filling `args`.
void add_watch_subcommand(CLI::App& app, watch_arguments& args);

// watch.txt beside the settings file read, else where the settings file
// would be: $XDG_CONFIG_HOME/pixiv-downloader (~/.config when unset or relative).
std::filesystem::path default_watch_file(const std::optional<std::filesystem::path>& settings_file,
                                         const environment_lookup& environment);

// Runs (or lists) the entries of `run.file` against `mirror`, which must name an
// archive. Gives the exit status: 0 when every entry succeeded, 1 when one
// failed, 2 for a watch file or archive refused, 3 when another watch run of
// the file is under way, 128 + a signal's number when stopped. Throws
// archive_refused.
struct watch_run {
    std::filesystem::path file;
    bool list = false;    // print the entries' state instead
    bool verbose = false; // a note for every request and every image not fetched
};
int run_watch(const watch_run& run, run_config mirror, const listing_commands& commands, console& out);

} // namespace pixiv
