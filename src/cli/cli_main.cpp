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
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.h"
#include "cli/help_format.h"
#include "cli/nearest_name.h"
#include "cli/progress_text.h"
#include "cli/stop_signals.h"
#include "cli/watch_run.h"
#include "cli/worker_lines.h"
#include "commands/commands.h"
#include "log/log_port.h"
#include "store/archive/image_archive.h"
#include "store/files/download_folder.h"
#include "settings/setting_rows.h"
#include "settings/settings.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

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
    "Unexpected failures are reported on standard error. Once the last download has ended, "
    "standard error ends with a line that sums up the run (saved, already there, failed; the "
    "bytes saved, the seconds and the rate); on a terminal it also shows a status line while the "
    "run goes on (pages read, images done/started, bytes received, the rate and, once sizes are "
    "known, the time left); -q leaves out both. -v adds a line for every request (its address, "
    "then its status and bytes or why it failed) and for every image not fetched or not saved, and "
    "why.\n"
    "\n"
    "On SIGINT (Ctrl-C) or SIGTERM no further page is requested, no further image started and "
    "no request sent again (an image waiting to be retried fails); the downloads under way finish, the number of "
    "images left undone is reported on standard "
    "error, and the exit status is 130 or 143. A second signal quits at once. A file under "
    "pixivimg is always either the whole image or absent.\n"
    "\n"
    "Exit status:\n"
    "  0    every listing page was read and every image saved or already there\n"
    "  1    an image failed: an answer other than 200, a failed transfer, or a file that could "
    "not be written; or a step after a saved image failed: its record in the archive or its "
    "metadata file\n"
    "  2    an argument was refused: PAGES, TAG or DATE (with the line the window shows), or "
    "the command line itself, or a setting (with its file and line), or the archive's file\n"
    "  3    a listing could not be fetched or read (no answer, or no listing marker; for artist "
    "also the page-count probe), or a folder could not be made\n"
    "  130  stopped by SIGINT; 143 stopped by SIGTERM\n"
    "When several apply, 2 comes before 3 and 3 before 1.\n"
    "\n"
    "Settings: the file $XDG_CONFIG_HOME/pixiv-downloader/config.toml (~/.config when unset), "
    "else the first pixiv-downloader/config.toml in the directories of $XDG_CONFIG_DIRS "
    "(/etc/xdg), or the one --config names (a regular file); --no-config reads none. The "
    "window program reads the same. Its keys are "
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
    bool quiet = false;         // no status line and no summary
    bool verbose = false;       // a note for every request and every image not fetched
    std::string config;         // the settings file named, if any
    bool no_config = false;     // no settings file at all
    bool show_settings = false; // the settings sub-command
    std::vector<option_setting> settings;
    dry_run dry = dry_run::off; // -s, -g
    watch_arguments watch;      // the watch sub-command
};

// A dry run: the file or the address of each image on standard output, in
// place of fetching it. Nothing is requested but the listings, nothing made.
void add_dry_run_options(CLI::App& app, arguments& args)
{
    app.add_flag_callback(
        "-s,--simulate", [&args] { args.dry = dry_run::files; },
        "request no image and make nothing: print the file each image would be saved under");
    app.add_flag_callback(
        "-g,--get-urls", [&args] { args.dry = dry_run::addresses; },
        "request no image and make nothing: print the address each image would be fetched from");
}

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
                names,
                [&args, key, name] {
                    args.settings.push_back({key, "true", name});
                },
                std::string(row.help));
            continue;
        }
        app.add_option_function<std::string>(
               names,
               [&args, key, name](const std::string& value) {
                   args.settings.push_back({key, value, name});
               },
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

// Every name an option of `app` or of its sub-commands goes by, with its dashes.
std::vector<std::string> option_names(const CLI::App& app)
{
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    for (const CLI::App* sub : app.get_subcommands({}))
        for (std::string& name : option_names(*sub))
            if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    return names;
}

std::vector<std::string> subcommand_names(const CLI::App& app)
{
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

// A typed word as messages quote it: visible, whatever it holds.
std::string quoted(const std::string& typed)
{
    return "\"" + one_line(typed) + "\"";
}

// What the program says of the words it did not know, naming the one meant
// where one is near: an option first, since it may have taken the place of
// a sub-command's argument, then a word where the sub-command should be.
std::vector<std::string> unknown_words(const CLI::App& app)
{
    std::vector<std::string> said;
    const std::vector<std::string> left = app.remaining(true);
    for (const std::string& word : left) {
        if (!word.starts_with("--") || word == "--") continue;
        const std::string name = word.substr(0, word.find('='));
        if (const std::optional<std::string> meant = nearest_name(name, option_names(app)))
            said.push_back(std::string(program_name) + ": unknown option " + quoted(name) + "; did you mean " + *meant +
                           "?");
    }
    if (!app.get_subcommands().empty()) return said;
    const auto word = std::ranges::find_if(left, [](const std::string& w) { return !w.starts_with("-"); });
    if (word == left.end()) return said;
    std::string text = std::string(program_name) + ": unknown sub-command " + quoted(*word);
    const std::vector<std::string> names = subcommand_names(app);
    if (const std::optional<std::string> meant = nearest_name(*word, names)) {
        text += "; did you mean " + *meant + "?";
    } else {
        text += "; the sub-commands are";
        for (std::size_t i = 0; i < names.size(); ++i)
            text += (i == 0 ? " " : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    said.push_back(text);
    return said;
}

constexpr std::size_t npos = std::string::npos;

// CLI11's own message, each line shown as a line (it quotes what was typed),
// and then the names meant; for a word in the sub-command's place that
// alone, instead of "A subcommand is required". --help and --version end
// here too, with status 0.
int refuse_command_line(const CLI::App& app, const CLI::ParseError& error)
{
    std::ostringstream out, err;
    const int status = app.exit(error, out, err);
    std::cout << out.str() << std::flush;
    std::vector<std::string> said = status == 0 ? std::vector<std::string>{} : unknown_words(app);
    // Nothing but the sub-command is required before one is given.
    const bool in_place_of_subcommand = error.get_name() == "RequiredError" && app.get_subcommands().empty() &&
                                        !said.empty() && said.back().find(": unknown sub-command ") != npos;
    std::istringstream lines(err.str());
    bool first = true;
    for (std::string line; std::getline(lines, line); first = false) {
        if (first && in_place_of_subcommand) continue;
        if (line.starts_with("Run with --help"))
            for (const std::string& s : std::exchange(said, {})) std::cerr << s << '\n';
        std::cerr << one_line(line) << '\n';
    }
    for (const std::string& s : said) std::cerr << s << '\n';
    return status == 0 ? cli_ok : cli_refused;
}

// Gives an exit status when the program must end before any command runs.
std::optional<int> parse(int argc, char** argv, arguments& args)
{
    CLI::App app(description, program_name);
    // Before the sub-commands, which take it over.
    app.formatter(std::make_shared<help_formatter>());
    app.set_version_flag("--version", std::string(program_name) + " " + PIXIV_VERSION);
    app.add_option("-C,--directory", args.directory, "change to DIR before anything else")->option_text("DIR");
    app.add_flag("--create-root", args.create_root, "create pixivimg in the working directory when it is missing");
    app.add_flag("-q,--quiet", args.quiet, "no status line, and no summary at the end");
    app.add_flag("-v,--verbose", args.verbose,
                 "on standard error, what became of every request and why an image was not fetched");
    CLI::Option* config =
        app.add_option("--config", args.config, "read the settings from FILE instead of the settings file")
            ->option_text("FILE");
    // Not CLI11's excludes(), whose help line would read "--no-config Excludes: --config".
    CLI::Option* no_config =
        app.add_flag("--no-config", args.no_config, "read no settings file: the options and the values built in alone");
    add_setting_options(app, args);
    add_dry_run_options(app, args);
    add_subcommands(app, args);
    app.add_subcommand("settings", "print the settings in force and where each came from")
        ->callback([&args] { args.show_settings = true; })
        ->fallthrough();
    add_watch_subcommand(app, args.watch);
    app.require_subcommand(1);
    app.footer(footer_text());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return refuse_command_line(app, e);
    }
    if (config->count() > 0 && no_config->count() > 0) {
        std::cerr << program_name << ": --config and --no-config exclude each other\n";
        return cli_refused;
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
    if (args.create_root && args.dry == dry_run::off && ::mkdir(root.c_str(), 0777) != 0 && errno != EEXIST) {
        out.note(describe_errno("cannot create " + root));
        return cli_run_failed;
    }
    return std::nullopt;
}

// The status line's text, with the rate of the last seconds: the console
// draws it on one thread at a time.
std::function<std::string()> status_line(const command_outcome& outcome)
{
    return [&outcome, meter = std::make_shared<rate_meter>()] {
        const run_counts counts = counts_of(outcome);
        meter->sample(rate_meter::clock::now(), counts.arrived);
        return status_text(counts, meter->rate());
    };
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
    if (outcome.failed > 0 || outcome.after_steps_failed > 0) return cli_image_failed;
    return cli_ok;
}

int run(const arguments& args, run_config mirror)
{
    const auto began = std::chrono::steady_clock::now();
    command_outcome outcome;
    console out(args.quiet ? std::function<std::string()>{} : status_line(outcome));
    if (args.verbose) outcome.note = [&out](const std::string& note) { out.note(note); };
    if (const std::optional<int> status = prepare_directory(args, out)) return *status;
    // A dry run's lines alone on standard output; the log's go to standard error.
    mirror.dry = args.dry;
    if (args.dry != dry_run::off) outcome.dry_run_line = [&out](const std::string& line) { out.line(line); };
    const std::unique_ptr<image_archive> archive =
        args.dry == dry_run::off ? archive_named(mirror.archive.file) : archive_to_read(mirror.archive.file);

    // Asked for by the first signal: no page or image is started, and no
    // request sent again.
    std::stop_source stopping;
    mirror.stop = mirror.no_new_images = stopping.get_token();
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
                                  {[&out, &args](const std::string& line) {
                                       if (args.dry == dry_run::off)
                                           out.line(line);
                                       else
                                           out.note(line);
                                   },
                                   handover},
                                  std::move(mirror),
                                  workers,
                                  outcome,
                                  archive.get()};

    if (!run_command(command, context)) outcome.run_failed = true;
    if (outcome.run_failed) hint_at_missing_root(args, out);
    lines.print_until_done(*handover, workers, out);
    if (const long long known = outcome.stopped_at_known)
        out.note(std::string(program_name) + ": " + std::to_string(known) +
                 " works in a row are in the archive already: no further page requested");
    const int signal = signals.received();
    if (signal)
        out.note(std::string(program_name) + ": stopped; " + std::to_string(outcome.left_undone) +
                 " images of the pages read were left undone");
    // The last line of standard error, on a terminal or not, so that a cron
    // mail or a log file has the counts too.
    if (outcome.started > 0 && !args.quiet)
        out.note(std::string(program_name) + ": " +
                 summary_text(counts_of(outcome), std::chrono::steady_clock::now() - began));
    return signal ? 128 + signal : exit_status(outcome);
}

// The watch list's run: its file, like the settings file, is the caller's,
// and so found before -C changes the directory.
int watch(const arguments& args, const settings& in_force)
{
    const std::filesystem::path file = args.watch.file.empty() ? default_watch_file(in_force.file, process_environment)
                                                               : std::filesystem::absolute(args.watch.file);
    console out({});
    // A dry run would still record each entry's run in the archive.
    if (args.dry != dry_run::off) {
        out.note(std::string(program_name) + ": watch records each entry's run, so it takes neither -s nor -g");
        return cli_refused;
    }
    if (const std::optional<int> status = prepare_directory(args, out)) return *status;
    return run_watch({file, args.watch.list, args.verbose}, in_force.mirror, args.commands, out);
}

// Written as the settings file would hold them, each with where it came from.
void print_settings(const settings& in_force)
{
    std::cout << one_line("# settings file: " + (in_force.file ? in_force.file->string() : "none")) << '\n';
    // A value in TOML's escapes, as one_line writes them too, reads back the same.
    for (const shown_setting& s : in_force.shown)
        std::cout << one_line(s.key + " = " + s.value + "  # " + s.origin) << '\n';
    std::cout << std::flush;
}

// A refusal of the settings, each of its lines shown as a line; one of a
// named file that is there but no regular file (as /dev/null is) says how
// to read none.
std::string refusal_lines(const std::string& refusal, const std::string& named)
{
    std::string text;
    std::istringstream lines(refusal);
    for (std::string line; std::getline(lines, line);) text += one_line(line) + '\n';
    std::error_code error;
    if (!named.empty() && fs::exists(named, error) && !fs::is_regular_file(named, error) && !text.empty())
        text.insert(text.size() - 1, "; --no-config reads no settings file");
    return text;
}

} // namespace

int cli_main(int argc, char** argv, run_config mirror, const listing_commands& commands)
{
    arguments args(commands);
    if (const std::optional<int> status = parse(argc, argv, args)) return *status;
    try {
        // Read before -C changes the directory: relative paths are the caller's.
        settings in_force = load_settings(
            mirror, args.no_config ? std::nullopt : settings_file_to_read(args.config, process_environment),
            args.settings);
        if (args.show_settings) {
            show_environment_proxy(in_force, process_environment);
            print_settings(in_force);
            return cli_ok;
        }
        if (args.watch.chosen) return watch(args, in_force);
        return run(args, in_force.mirror);
    } catch (const settings_refused& e) {
        std::cerr << refusal_lines(e.what(), args.config);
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
