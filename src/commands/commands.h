#pragma once
// The listing commands. Each runs on the GUI thread from its first step to
// its last, reads the fields it needs through `fields`, and reaches the log
// only through `log`. An unexpected failure is thrown; run_command reports it.

#include <functional>
#include <string>
#include <vector>

#include "commands/command_outcome.h"
#include "commands/workers.h"
#include "log/log_port.h"
#include "config/run_config.h"

namespace pixiv {

class image_archive;

// The four entry fields, read exactly as typed (UTF-8).
struct field_reader {
    std::function<std::string()> input_1; // Tag
    std::function<std::string()> input_2; // Page
    std::function<std::string()> input_3; // ID
    std::function<std::string()> input_4; // Date
};

// Both the workers and the outcome must outlive every worker the run starts.
struct command_context {
    field_reader fields;
    log_port log;
    run_config mirror;
    worker_threads& workers;
    // Where the run reports how it went, and where it is told to stop.
    command_outcome& outcome;
    // The archive opened from mirror.archive.file, if any; it too must
    // outlive every worker.
    image_archive* archive = nullptr;
    // The artist command first counts the artist's pages for the log. A
    // watch run leaves that out: it reads the pages it needs anyway, and an
    // entry with nothing new then costs a single listing request.
    bool count_artist_pages = true;
};

// An entry field of the window, by what it holds: what a command-line
// argument stands in for.
enum class entry_field { tag, page, id, date };

// One argument of a command on the command line.
struct command_argument {
    std::string name; // as the help shows it: TAG, PAGES
    std::string help;
    entry_field fills;
};

// One command as both front ends offer it: the window as a button, the
// command-line program as a sub-command whose arguments fill the fields.
struct listing_command {
    std::string name;  // names its failures on standard error
    std::string label; // the text of its button
    std::function<void(const command_context&)> run;
    std::string subcommand;                  // its name on the command line
    std::string summary;                     // the sub-command's help
    std::vector<command_argument> arguments; // in the command line's order
};
using listing_commands = std::vector<listing_command>;

// Every command, in the order of the window's buttons from the top: a new
// command is one row here (with its function's declaration) and a file of
// its own; both front ends take it from the table.
listing_commands program_commands();

// The fields as a command-line run fills them: each argument's text in its
// field, every other field empty.
field_reader fields_from_arguments(const listing_command& command, const std::vector<std::string>& values);

// Runs `command` to its end on the calling thread. An unexpected failure ends
// it there and goes to standard error; then gives false. Workers it started
// go on either way.
bool run_command(const listing_command& command, const command_context& ctx);

} // namespace pixiv
