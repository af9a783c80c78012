/*
 * Runs the entries of a watch list one after another, each as a listing command of its own, and
 * records in the archive how each went. run_watch first checks the archive setting and reads the
 * whole list; then it either prints the recorded states or takes a lock and runs the entries. Each
 * entry has its own outcome, workers and copy of the settings, while the archive and the stop
 * token are shared. A signal arrives on another thread and reaches the entry under way through a
 * pointer guarded by a mutex. A failed entry does not keep the later ones from running, but it
 * does show in the exit status.
 */
#include "cli/watch_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stop_token>

#include "cli/cli_main.h"
#include "cli/stop_signals.h"
#include "cli/worker_lines.h"
#include "commands/watch_list.h"
#include "log/log_port.h"
#include "store/archive/image_archive.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

constexpr const char* prefix = "pixiv-downloader-cli: watch: ";

// Without a setting of its own, an entry stops at this many known works in a
// row: a page and a half of a search, so an entry with nothing new costs one
// listing page, and a few works deleted or moved do not end it early.
constexpr int watch_stop_after_known = 30;

// Held for the whole run: a second run of the same watch file would request
// the same pages and race for the same names.
class run_lock {
public:
    // O_NOFOLLOW refuses a symbolic link in the lock file's place, and O_CLOEXEC keeps the
    // descriptor, and with it the lock, from passing to a program started by exec. The file is
    // left in place afterwards; only the flock counts, so a leftover file blocks no later run.
    explicit run_lock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        // LOCK_NB makes a held lock fail at once instead of waiting for the other run to end.
        if (fd_ < 0)
            why_ = std::string("cannot open ") + file.string() + ": " + std::strerror(errno);
        else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            why_ = errno == EWOULDBLOCK ? "another watch run holds " + file.string() + "; this one ends"
                                        : "cannot lock " + file.string() + ": " + std::strerror(errno);
    }
    ~run_lock()
    {
        if (fd_ >= 0) ::close(fd_); // which lets the lock go
    }
    // A copy would close the same descriptor and so let the lock go early.
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;
    // Why the lock is not held; empty when it is.
    const std::string& why_not() const { return why_; }

private:
    int fd_;
    std::string why_;
};

// Why the entry's run failed, as its line and the archive give it; nothing
// when it succeeded.
std::optional<std::string> entry_failure(const command_outcome& outcome)
{
    // The order decides which reason is told when several hold: the command's own text first, the
    // count of failed images last. A stop by a signal is not looked at here; run_watch adds it.
    if (!outcome.failure.empty()) return outcome.failure;
    if (outcome.refused) return std::string("refused by the command's checks");
    if (outcome.run_failed) return std::string("a listing could not be fetched or read, or a folder not made");
    if (outcome.failed > 0) return std::to_string(outcome.failed.load()) + " images failed";
    return std::nullopt;
}

std::string counts(const command_outcome& outcome)
{
    return std::to_string(outcome.saved.load()) + " new, " + std::to_string(outcome.already_there.load()) +
           " already there";
}

void print_states(const std::vector<watch_entry>& entries, image_archive& archive)
{
    const std::map<std::string, watch_state> states = archive.watch_states();
    for (const watch_entry& entry : entries) {
        std::string line = one_line(entry.text) + ": ";
        // States are found by the entry's exact text, so an entry whose text was changed counts as
        // never checked.
        const auto found = states.find(entry.text);
        if (found == states.end()) {
            std::cout << line << "never checked\n";
            continue;
        }
        const watch_state& s = found->second;
        line += (s.succeeded ? "checked " : "failed ") + s.checked + ", " + std::to_string(s.new_images) + " new (" +
                std::to_string(s.all_new_images) + " in all)";
        // Depends only on a failure text being there, so an entry whose last check succeeded can
        // show an earlier failure too.
        if (!s.failure.empty()) line += "; last failure " + s.failed + ": " + one_line(s.failure);
        std::cout << line << '\n';
    }
    std::cout << std::flush;
}

} // namespace

// CLI11 keeps references to the members of `args`, so it must outlive the parsing of `app`.
void add_watch_subcommand(CLI::App& app, watch_arguments& args)
{
    CLI::App* watch = app.add_subcommand(
        "watch", "run every entry of the watch list FILE once (default: watch.txt beside the settings file); "
                 "needs archive");
    watch->add_option("FILE", args.file,
                      "the watch list: one entry a line, as search TAG PAGES, artist ID PAGES "
                      "or daily DATE PAGES [--mode MODE] (DATE may be latest); # begins a "
                      "comment");
    watch->add_flag("--list", args.list, "print each entry with how its last run went, and run none");
    // Parsing only marks the choice; nothing is run from inside the callback.
    watch->callback([&args] { args.chosen = true; });
    // Lets options that belong to the main program, such as --archive, stand after "watch" too.
    watch->fallthrough();
}

fs::path default_watch_file(const std::optional<fs::path>& settings_file, const environment_lookup& environment)
{
    // Made absolute first, so the result does not depend on the working directory later:
    // conf/settings read in /home/u gives /home/u/conf/watch.txt.
    if (settings_file) return fs::absolute(*settings_file).parent_path() / "watch.txt";
    fs::path home = environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over just like an empty one, as the XDG base directory
    // rules ask.
    if (home.empty() || home.is_relative()) home = fs::path(environment("HOME")) / ".config";
    return home / "pixiv-downloader" / "watch.txt";
}

int run_watch(const watch_run& run, run_config mirror, const listing_commands& commands, console& out)
{
    const fs::path& file = run.file;
    if (mirror.archive.file.empty()) {
        out.note(std::string(prefix) +
                 "needs archive, which decides what is new: set archive in the settings file, or give --archive FILE");
        return cli_refused;
    }
    std::vector<watch_entry> entries;
    try {
        // The day in UTC, which is what system_clock counts in, not the local day.
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        // The whole list is read before the first entry runs, so a refused list leaves nothing
        // half done.
        entries = read_watch_list(read_user_file(file), file.string(), commands, today);
    } catch (const watch_list_refused& e) {
        out.note(std::string(prefix) + one_line(e.what()));
        return cli_refused;
    } catch (const settings_refused& e) {
        out.note(std::string(prefix) + one_line(e.what()) + "; it holds one entry a line, as search TAG PAGES");
        return cli_refused;
    }
    const std::unique_ptr<image_archive> archive = archive_named(mirror.archive.file);
    // Returns before the lock is taken, so the states can be listed while another run is under
    // way.
    if (run.list) {
        print_states(entries, *archive);
        return cli_ok;
    }
    // For watch.txt this is watch.txt.lock beside it. Being a local, it is held until run_watch
    // returns.
    const run_lock lock(file.string() + ".lock");
    if (!lock.why_not().empty()) {
        out.note(std::string(prefix) + one_line(lock.why_not()));
        return cli_run_failed;
    }
    if (mirror.archive.stop_after_known == 0) mirror.archive.stop_after_known = watch_stop_after_known;

    std::atomic<bool> stop{false};
    std::stop_source stopping;
    mirror.stop = stopping.get_token();
    command_outcome* running = nullptr; // the entry under way; read and written on this thread and the signal's
    std::mutex running_mutex;
    // Must be built before any worker starts, since threads inherit the blocked signals from the
    // thread that starts them. Declared after what its function refers to, it is also destroyed
    // first, so the signal thread has ended before those go.
    stop_signals signals([&](int) {
        stop = true;
        stopping.request_stop();
        std::lock_guard lock(running_mutex);
        if (running) running->stop = true;
        out.note(std::string(prefix) + "stopping: no further entry, no new images; the downloads under way finish");
    });

    long long failed = 0, saved = 0, already_there = 0;
    std::size_t ran = 0;
    for (const watch_entry& entry : entries) {
        if (stop) break;
        // Locals are destroyed in reverse order, so `workers` goes before the handover and the
        // outcome that the command is given.
        command_outcome outcome;
        worker_lines lines(outcome);
        const auto handover = std::make_shared<log_handover>();
        worker_threads workers;
        const listing_command& command = commands[entry.command];
        // A fresh copy each time, so one entry's --mode does not carry over to the next.
        run_config entry_mirror = mirror;
        if (!entry.ranking_mode.empty()) entry_mirror.listing.ranking_mode = entry.ranking_mode;
        const command_context context{fields_from_arguments(command, entry.values),
                                      {[&out](const std::string& line) { out.line(line); }, handover},
                                      std::move(entry_mirror),
                                      workers,
                                      outcome,
                                      archive.get(),
                                      false};
        if (run.verbose) outcome.note = [&out](const std::string& note) { out.note(note); };
        {
            std::lock_guard lock(running_mutex);
            running = &outcome;
            // Closes the gap since the check at the loop's top: `stop` is set before the signal
            // thread takes the mutex, so either that thread finds `running` set, or this line
            // reads true.
            outcome.stop = stop.load();
        }
        if (!run_command(command, context)) outcome.run_failed = true;
        lines.print_until_done(*handover, workers, out);
        {
            std::lock_guard lock(running_mutex);
            // The outcome ends with this turn of the loop; without this a later signal would write
            // to a dead object.
            running = nullptr;
        }
        // Counts failed and interrupted entries too: a stop during the second of five gives "2 of
        // 5 entries run".
        ++ran;
        std::optional<std::string> failure = entry_failure(outcome);
        // An interrupted entry is thus recorded and counted as failed, unless it already has a
        // reason of its own.
        if (!failure && outcome.stop) failure = "stopped by a signal before its end";
        try {
            archive->record_check(entry.text, outcome.saved, failure);
        } catch (const sqlite_error& e) {
            // Only noted: the entry does not count as failed for this, and the run goes on.
            out.note(std::string(prefix) + one_line(entry.text) + ": its state not recorded: " + one_line(e.what()));
        }
        failed += failure ? 1 : 0;
        saved += outcome.saved;
        already_there += outcome.already_there;
        out.note(std::string(prefix) + one_line(entry.text) + ": " +
                 (failure ? "failed (" + one_line(*failure) + "); " : "") + counts(outcome));
    }
    // The systemd service's script reads the new images' count from this line.
    out.note(std::string(prefix) + std::to_string(ran) + " of " + std::to_string(entries.size()) + " entries run, " +
             std::to_string(failed) + " failed; " + std::to_string(saved) + " new images, " +
             std::to_string(already_there) + " already there");
    // A signal outranks failed entries: SIGINT gives 130 and SIGTERM 143.
    if (const int signal = signals.received()) return 128 + signal;
    // One status for every kind of failed entry, so even an entry refused by its command's checks
    // ends in 1, not 2.
    return failed > 0 ? cli_image_failed : cli_ok;
}

} // namespace pixiv
