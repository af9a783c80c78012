// Command-line parsing is CLI11's; what follows it is the window's command
// run with the arguments standing in for the entry fields.
#include "cli/cli_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/help_format.h"
#include "cli/stop_signals.h"
#include "commands/commands.h"
#include "log/log_port.h"
#include "mirror/archive/image_archive.h"
#include "mirror/files/download_folder.h"
#include "settings/setting_rows.h"
#include "settings/settings.h"

namespace pixiv {
namespace {

constexpr const char* program_name = "pixiv-downloader-cli";

constexpr const char* description =
    "Downloads pixiv illustrations through the Pixivic mirror: the first image of every work "
    "on pages 1 to PAGES of a listing, into pixivimg/<folder>/<title>.jpg under the working "
    "directory. Runs the very commands and checks of the window program, with the arguments "
    "in place of its entry fields, and prints every line its log would show on standard "
    "output, one per line: the command's own lines first, then the lines of the image "
    "downloads as they end.";

constexpr const char* footer =
    "The folder pixivimg must exist (see --create-root). PAGES is a whole number, also in "
    "full-width digits; zero or less requests nothing. An argument that begins with "
    "\"-\" goes after \"--\". Existing files are never overwritten. "
    "Unexpected failures are reported on standard error; on a terminal, standard error also "
    "shows a status line (pages read, images done/started, bytes saved) and, once the last "
    "download has ended, a summary line (saved, already there, failed, bytes, seconds); -q leaves "
    "both out.\n"
    "\n"
    "On SIGINT (Ctrl-C) or SIGTERM no further page is requested, no further image started and "
    "no request sent again (an image waiting to be retried fails); the downloads under way finish, the number of images left undone is reported on standard "
    "error, and the exit status is 130 or 143. A second signal quits at once. A file under "
    "pixivimg is always either the whole image or absent.\n"
    "\n"
    "Exit status:\n"
    "  0    every listing page was read and every image saved or already there\n"
    "  1    an image failed: an answer other than 200, a failed transfer, or a file that could "
    "not be written\n"
    "  2    an argument was refused: PAGES, TAG or DATE (with the line the window shows), or "
    "the command line itself, or a setting (with its file and line), or the archive's file\n"
    "  3    a listing could not be fetched or read (no answer, or no listing marker; for artist "
    "also the page-count probe), or a folder could not be made\n"
    "  130  stopped by SIGINT; 143 stopped by SIGTERM\n"
    "When several apply, 2 comes before 3 and 3 before 1.\n"
    "\n"
    "Settings: the file $XDG_CONFIG_HOME/pixiv-downloader/config.toml (~/.config when unset), "
    "else the first pixiv-downloader/config.toml in the directories of $XDG_CONFIG_DIRS "
    "(/etc/xdg), or the one --config names; the window program reads the same. Its keys are "
    "listed below, each with the option that stands for it, if any. An option comes before the "
    "file, the file before the values the program was built with. With retries N, a request "
    "that failed before its answer's body began, or that was answered 429, 500, 502, 503 or "
    "504, is sent again up to N times after 1, 2, 4... s, at least as long as Retry-After says "
    "and at most 60 s; each retry is reported on standard error. An unknown key or a bad value "
    "is refused with the file, the line and the reason (exit status 2). \"pixiv-downloader-cli "
    "settings\" prints the settings in force and where each came from. The archive is a SQLite "
    "file that records every image saved or found already there (work ID, page, file, bytes, "
    "time); an image it holds is not requested again, and a file that is no archive of this "
    "program is refused (exit status 2) and left as it is. Programs may share one archive.\n"
    "\n"
    "Settings keys (TOML):";

// The footer with a line for every key of the settings file.
std::string footer_text()
{
    std::string text = footer;
    for (const setting_row& row : setting_rows()) {
        std::string key(row.key);
        key.resize(std::max<std::size_t>(key.size() + 2, 20), ' ');
        text += "\n  " + key + std::string(row.help);
        if (!row.options.empty()) text += " (" + std::string(row.options.substr(0, row.options.find(','))) + ")";
    }
    return text;
}

// The arguments: the command's, as the table of commands names them, and the
// program's own.
struct arguments {
    explicit arguments(const listing_commands& table) : commands(table), values(table.size()) {}

    const listing_commands& commands;
    std::vector<std::vector<std::string>> values; // of each command's arguments, by row
    std::size_t command = 0;                      // the row of the sub-command given
    std::string directory;
    bool create_root = false;
    bool quiet = false; // no status line and no summary
    std::string config;          // the settings file named, if any
    bool show_settings = false;  // the settings sub-command
    std::vector<option_setting> settings;
};

// The options that stand for a key of the settings file, one for each row
// that has one.
void add_setting_options(CLI::App& app, arguments& args)
{
    for (const setting_row& row : setting_rows()) {
        if (row.options.empty()) continue;
        const std::string names(row.options);
        const std::string name = names.substr(0, names.find(','));
        const std::string key(row.key);
        if (row.value.kind == setting_kind::flag) {
            app.add_flag_callback(
                names, [&args, key, name] { args.settings.push_back({key, "true", name}); }, std::string(row.help));
            continue;
        }
        app.add_option_function<std::string>(
               names, [&args, key, name](const std::string& value) { args.settings.push_back({key, value, name}); },
               std::string(row.help))
            ->option_text(std::string(row.value_name));
    }
}

// A sub-command for every command of the table, whose arguments fill the
// fields that the window's entry fields would.
void add_subcommands(CLI::App& app, arguments& args)
{
    for (std::size_t row = 0; row < args.commands.size(); ++row) {
        const listing_command& command = args.commands[row];
        CLI::App* sub = app.add_subcommand(command.subcommand, command.summary);
        std::vector<std::string>& values = args.values[row];
        values.resize(command.arguments.size());
        for (std::size_t i = 0; i < command.arguments.size(); ++i)
            sub->add_option(command.arguments[i].name, values[i], command.arguments[i].help)->required();
        sub->callback([&args, row] { args.command = row; });
        sub->fallthrough();
    }
}

// Gives an exit status when the program must end before any command runs.
std::optional<int> parse(int argc, char** argv, arguments& args)
{
    CLI::App app(description, program_name);
    // Before the sub-commands, which take it over.
    app.formatter(std::make_shared<help_formatter>());
    app.set_version_flag("--version", std::string(program_name) + " " + PIXIV_VERSION);
    app.add_option("-C,--directory", args.directory, "change to DIR before anything else")
        ->option_text("DIR");
    app.add_flag("--create-root", args.create_root,
                 "create pixivimg in the working directory when it is missing");
    app.add_flag("-q,--quiet", args.quiet, "on a terminal, no status line and no summary at the end");
    app.add_option("--config", args.config, "read the settings from FILE instead of the settings file")
        ->option_text("FILE");
    add_setting_options(app, args);
    add_subcommands(app, args);
    app.add_subcommand("settings", "print the settings in force and where each came from")
        ->callback([&args] { args.show_settings = true; })
        ->fallthrough();
    app.require_subcommand(1);
    app.footer(footer_text());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? cli_ok : cli_refused;
    }
    return std::nullopt;
}

std::string describe_errno(const std::string& what)
{
    return std::string(program_name) + ": " + what + ": " + std::strerror(errno);
}

// The download root is made only when asked for; like the window, the
// program otherwise never creates it.
std::optional<int> prepare_directory(const arguments& args, console& out)
{
    if (!args.directory.empty() && ::chdir(args.directory.c_str()) != 0) {
        out.note(describe_errno("cannot change to " + args.directory));
        return cli_refused;
    }
    const std::string root(download_root);
    if (args.create_root && ::mkdir(root.c_str(), 0777) != 0 && errno != EEXIST) {
        out.note(describe_errno("cannot create " + root));
        return cli_run_failed;
    }
    return std::nullopt;
}

std::string status_text(const command_outcome& outcome)
{
    char text[160];
    std::snprintf(text, sizeof text, "pages read %lld, images %lld/%lld done, %.1f MiB",
                  outcome.pages.load(), outcome.ended(), outcome.started.load(),
                  static_cast<double>(outcome.bytes.load()) / (1024.0 * 1024.0));
    return text;
}

// The line that sums up a run once its last download has ended.
std::string summary_text(const command_outcome& outcome, std::chrono::steady_clock::duration took)
{
    char text[200];
    std::snprintf(text, sizeof text, "%s: saved %lld, already there %lld, failed %lld; %lld bytes in %.1f s",
                  program_name, outcome.saved.load(), outcome.already_there.load(), outcome.failed.load(),
                  outcome.bytes.load(), std::chrono::duration<double>(took).count());
    return text;
}

// A folder under pixivimg fails to be made mostly because pixivimg itself is
// missing, which this program does not make unless told to.
void hint_at_missing_root(const arguments& args, console& out)
{
    if (args.create_root || !download_root_missing()) return;
    out.note(std::string(program_name) + ": the folder " + std::string(download_root) +
             " is missing here; --create-root creates it");
}

int exit_status(const command_outcome& outcome)
{
    if (outcome.refused) return cli_refused;
    if (outcome.run_failed) return cli_run_failed;
    if (outcome.failed > 0) return cli_image_failed;
    return cli_ok;
}

// Waits until every worker has ended, printing their lines as they come.
class worker_lines {
public:
    explicit worker_lines(command_outcome& outcome) : outcome_(outcome)
    {
        outcome_.image_ended = [this] {
            {
                std::lock_guard lock(mutex_);
                woken_ = true;
            }
            wake_.notify_one();
        };
    }

    void print_until_done(log_handover& handover, worker_threads& workers, console& out)
    {
        for (;;) {
            for (const std::string& line : handover.take_all()) out.line(line);
            if (outcome_.ended() >= outcome_.started) break;
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return woken_; });
            woken_ = false;
        }
        workers.wait_all();
        for (const std::string& line : handover.take_all()) out.line(line);
    }

private:
    command_outcome& outcome_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

int run(const arguments& args, mirror_config mirror)
{
    const auto began = std::chrono::steady_clock::now();
    command_outcome outcome;
    console out(args.quiet ? std::function<std::string()>{} : [&outcome] { return status_text(outcome); });
    if (const std::optional<int> status = prepare_directory(args, out)) return *status;
    const std::unique_ptr<image_archive> archive = archive_named(mirror.archive.file);

    // Asked for by the first signal: no page or image is started, and no
    // request sent again.
    std::stop_source stopping;
    mirror.stop = stopping.get_token();
    stop_signals signals([&](int) {
        outcome.stop = true;
        stopping.request_stop();
        out.note(std::string(program_name) +
                 ": stopping: no new images and no retries; the downloads under way finish (again to quit "
                 "at once)");
    });

    worker_lines lines(outcome);
    const auto handover = std::make_shared<log_handover>();
    // Declared after all that its workers use, so that it waits for them
    // before any of that goes, also on the way out of an exception.
    worker_threads workers;
    const listing_command& command = args.commands[args.command];
    const command_context context{fields_from_arguments(command, args.values[args.command]),
                                  {[&out](const std::string& line) { out.line(line); }, handover},
                                  std::move(mirror),
                                  workers,
                                  outcome,
                                  archive.get()};

    if (!run_command(command, context)) outcome.run_failed = true;
    if (outcome.run_failed) hint_at_missing_root(args, out);
    lines.print_until_done(*handover, workers, out);
    // Like the status line it stands for, only on a terminal: a script reads
    // the exit status, and standard error stays empty when all went well.
    if (outcome.started > 0 && !args.quiet && ::isatty(STDERR_FILENO) == 1)
        out.note(summary_text(outcome, std::chrono::steady_clock::now() - began));
    if (const long long known = outcome.stopped_at_known)
        out.note(std::string(program_name) + ": " + std::to_string(known) +
                 " works in a row are in the archive already: no further page requested");

    if (const int signal = signals.received()) {
        out.note(std::string(program_name) + ": stopped; " + std::to_string(outcome.left_undone) +
                 " images of the pages read were left undone");
        return 128 + signal;
    }
    return exit_status(outcome);
}

// Written as the settings file would hold them, each with where it came from.
void print_settings(const settings& in_force)
{
    std::cout << "# settings file: " << (in_force.file ? in_force.file->string() : "none") << '\n';
    for (const shown_setting& s : in_force.shown)
        std::cout << s.key << " = " << s.value << "  # " << s.origin << '\n';
    std::cout << std::flush;
}

} // namespace

int cli_main(int argc, char** argv, mirror_config mirror, const listing_commands& commands)
{
    arguments args(commands);
    if (const std::optional<int> status = parse(argc, argv, args)) return *status;
    try {
        // Read before -C changes the directory: relative paths are the caller's.
        settings in_force =
            load_settings(mirror, settings_file_to_read(args.config, process_environment), args.settings);
        if (args.show_settings) {
            show_environment_proxy(in_force, process_environment);
            print_settings(in_force);
            return cli_ok;
        }
        return run(args, in_force.mirror);
    } catch (const settings_refused& e) {
        std::cerr << e.what() << '\n';
        return cli_refused;
    } catch (const archive_refused& e) {
        std::cerr << program_name << ": " << one_line(e.what()) << '\n';
        return cli_refused;
    } catch (const std::exception& e) {
        std::cerr << program_name << ": " << one_line(e.what()) << '\n';
    }
    return cli_run_failed;
}

} // namespace pixiv
