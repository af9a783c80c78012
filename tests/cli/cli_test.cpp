// The command-line program against the loopback mirror. Each run is a
// process of its own (cli_under_test: the program's main logic with the
// mirror's endpoints), so exit statuses, signals and the two output streams
// are the real ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "store/archive/image_archive.h"
#include "store/archive/sqlite_handles.h"
#include "config/endpoints.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;
using test::fixture_work;
using namespace std::chrono_literals;

// A pseudo-terminal in raw mode, so bytes pass as written: the program gets
// its device, the test reads what it writes until the program has ended.
struct pseudo_terminal {
    pseudo_terminal()
    {
        controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0)
            throw std::system_error(errno, std::generic_category(), "no pseudo-terminal");
        device = ::open(::ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (device < 0) throw std::system_error(errno, std::generic_category(), "cannot open the pseudo-terminal");
        termios mode{};
        ::tcgetattr(device, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(device, TCSANOW, &mode);
        reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(controller, buffer, sizeof buffer);
                if (n > 0)
                    written.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR)
                    break; // EIO once no one holds the device
            }
        });
    }
    ~pseudo_terminal()
    {
        hand_over();
        if (reader.joinable()) reader.join();
        ::close(controller);
    }
    // Once the program holds the device, the test lets go of it.
    void hand_over()
    {
        if (device >= 0) ::close(device);
        device = -1;
    }
    // After the program has ended.
    std::string all_written()
    {
        hand_over();
        reader.join();
        return written;
    }

    int controller = -1;
    int device = -1;
    std::string written;
    std::thread reader;
};

struct cli_result {
    int status = -1;
    std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The image a target serves: distinct bytes per image, binary included.
std::string image_for(const std::string& target)
{
    return std::string("\x89PNG\r\n\x1a\n\0", 9) + target + std::string(30000, static_cast<char>(target.size()));
}

std::string image_target(const fixture_work& w)
{
    return "/img-original/img/" + test::image_path(w);
}

// A loopback mirror that serves every image, and a fresh working directory.
struct cli_fixture {
    explicit cli_fixture(bool with_root = true) : dir(with_root)
    {
        mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
            if (r.target.rfind("/img-original/img/", 0) == 0) return {200, image_for(r.target)};
            return {404, "not found"};
        });
    }

    std::string target(const std::string& address) const { return address.substr(mirror.base_url().size()); }

    // Runs `pixiv-downloader-cli --cacert <mirror CA> -C <workdir> args...`,
    // built for the mirror, as a process of its own started from "/", so the
    // files land in the working directory only through -C. `during` runs once
    // it has started.
    cli_result run(const std::vector<std::string>& args, const std::function<void(pid_t)>& during = {},
                   bool err_terminal = false)
    {
        std::vector<std::string> all = {CLI_UNDER_TEST, mirror.base_url(),  "--cacert", mirror.ca_file(),
                                        "-C",           dir.path().string()};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(all, during, err_terminal);
    }

    // Runs the program and arguments `all`. No settings file is found unless
    // the test puts one in `config_home`. With `err_terminal`, standard error
    // is a pseudo-terminal, read as the program writes to it.
    cli_result run_program(std::vector<std::string> all, const std::function<void(pid_t)>& during = {},
                           bool err_terminal = false)
    {
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + config_home.string(),
                                                "XDG_CONFIG_DIRS=" + config_home.string()};
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        // No proxy of the machine's comes between the program and the loopback mirror.
        static const std::vector<std::string_view> left_out = {
            "XDG_CONFIG_", "https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="};
        for (char** e = environ; *e; ++e)
            if (std::ranges::none_of(left_out, [e](std::string_view p) { return std::string_view(*e).starts_with(p); }))
                environment.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const fs::path out = dir.path() / "stdout", err = dir.path() / "stderr";

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::optional<pseudo_terminal> terminal;
        if (err_terminal) {
            terminal.emplace();
            posix_spawn_file_actions_adddup2(&actions, terminal->device, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addchdir_np(&actions, "/");
        pid_t child = 0;
        const int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + all[0]);
        if (terminal) terminal->hand_over();
        if (during) during(child);

        cli_result result;
        int wstatus = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (::waitpid(child, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &wstatus, 0);
                ADD_FAILURE() << "the program did not end within 60 s";
                break;
            }
            // Nothing but the end of the child wakes a parent that waits, and
            // this one must also notice a child that never ends.
            std::this_thread::sleep_for(10ms);
        }
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        result.out = test::read_file(out);
        result.err = terminal ? terminal->all_written() : test::read_file(err);
        fs::remove(out);
        fs::remove(err);
        return result;
    }

    // Until the program running has written to standard error, as it does at
    // once on a Ctrl-C. Only the file tells, so it is looked at again until
    // it does; the limit is a safeguard, not a timing.
    void wait_for_note_on_stderr() const
    {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        std::error_code ec;
        while (fs::file_size(dir.path() / "stderr", ec) == 0 || ec) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "nothing on standard error";
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    test::test_mirror mirror;
    test::scoped_workdir dir;
    const fs::path config_home = dir.path() / "config";
    std::vector<std::string> extra_environment; // NAME=value, for the program alone
};

const fixture_work first{"83000001", "春"};
const fixture_work second{"83000002", "夏"};

struct cli_case {
    const char* name;
    std::vector<std::string> args;
    // Scripts the mirror's listings; images are served unless scripted.
    std::function<void(cli_fixture&)> script;
    int status;
    std::vector<std::string> command_lines; // first on stdout, in this order
    std::vector<std::string> worker_lines;  // after them, in any order
    // file under pixivimg -> the work whose image it must hold
    std::vector<std::pair<std::string, fixture_work>> files;
    bool with_root = true;
    std::string err_holds = {}; // what standard error must hold; else empty when all went well
};

// Page 1 of a listing answers `answer`; `address` makes its address.
std::function<void(cli_fixture&)> page_one(std::function<std::string(const run_config&)> address, std::string answer)
{
    return [address = std::move(address), answer = std::move(answer)](cli_fixture& f) {
        f.mirror.on(f.target(address(f.mirror.config())), {200, answer});
    };
}
std::function<void(cli_fixture&)> search_for(std::string tag, std::string answer)
{
    return page_one([tag](const run_config& c) { return search_address(c, 1, tag); }, std::move(answer));
}
std::function<void(cli_fixture&)> daily_for(std::string date, std::string answer)
{
    return page_one([date](const run_config& c) { return daily_address(c, 1, date); }, std::move(answer));
}
// The artist `id` has one page, `first_page`.
std::function<void(cli_fixture&)> artist_with(std::string id, std::string first_page)
{
    return [id = std::move(id), first_page = std::move(first_page)](cli_fixture& f) {
        f.mirror.on(f.target(artist_address(f.mirror.config(), id, 1)), {200, first_page});
        f.mirror.on(f.target(artist_address(f.mirror.config(), id, 2)), {200, test::empty_answer(artist_information)});
    };
}
void search_page(cli_fixture& f, const std::string& answer)
{
    search_for("cat", answer)(f);
}
void artist_pages(cli_fixture& f, const std::string& first_page)
{
    artist_with("7", first_page)(f);
}
void daily_page(cli_fixture& f, const std::string& answer)
{
    f.mirror.on(f.target(daily_address(f.mirror.config(), 1, "2020-07-11")), {200, answer});
}
void second_image_gone(cli_fixture& f)
{
    f.mirror.on(image_target(second), {404, "gone"});
}

const std::string search_listing = test::listing_answer(search_information, {first, second});
const std::string artist_listing = test::listing_answer(artist_information, {first, second}, "Ann");
const std::string daily_listing = test::listing_answer(daily_information, {first, second});
const std::string no_marker = "<html>busy</html>";
const char* const probe = "检测页数中...";
const char* const probed = "检测成功，共有1页！";
const char* const saving_first = "正在下载图片：春";
const char* const saving_second = "正在下载图片：夏";
const char* const second_404 = "错误代码404下载图片夏失败！";

// Whether a terminal would take no byte of `text` for a control: no C0 but
// the line feed, no DEL, no C1 (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
bool no_raw_control(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return true;
}

const std::string summary_start = "pixiv-downloader-cli: saved ";

// Standard error as notes and the line that sums up the run, which comes
// last when it comes.
struct error_output {
    std::string notes;
    std::optional<std::string> summary;
};
error_output split_summary(const std::string& err)
{
    const std::size_t last = err.empty() ? std::string::npos : err.rfind('\n', err.size() - 2);
    const std::size_t from = last == std::string::npos ? 0 : last + 1;
    if (!err.ends_with('\n') || err.compare(from, summary_start.size(), summary_start) != 0) return {err, {}};
    return {err.substr(0, from), err.substr(from, err.size() - from - 1)};
}

// Runs one case and checks its exit status, its lines, its standard error
// and every file under pixivimg.
void expect_run(const cli_case& c)
{
    SCOPED_TRACE(c.name);
    cli_fixture f(c.with_root);
    if (c.script) c.script(f);
    const cli_result r = f.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;

    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), c.command_lines.size() + c.worker_lines.size()) << r.out;
    const auto workers_from = lines.begin() + static_cast<long>(c.command_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), workers_from), c.command_lines);
    std::vector<std::string> worker_lines(workers_from, lines.end()), expected = c.worker_lines;
    std::sort(worker_lines.begin(), worker_lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(worker_lines, expected);

    // Standard error is no terminal here: no status line, and nothing but
    // the summary after the downloads while everything goes as planned.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    const error_output err = split_summary(r.err);
    EXPECT_EQ(err.summary.has_value(), !c.worker_lines.empty()) << r.err;
    if (!c.err_holds.empty()) {
        EXPECT_NE(r.err.find(c.err_holds), std::string::npos) << r.err;
    } else if (c.status == 0 || c.status == 2) {
        EXPECT_EQ(err.notes, "");
    }
    EXPECT_TRUE(no_raw_control(r.out)) << r.out;
    EXPECT_TRUE(no_raw_control(r.err)) << r.err;

    std::vector<std::string> found;
    if (fs::exists(f.dir.path() / "pixivimg"))
        for (const auto& e : fs::recursive_directory_iterator(f.dir.path() / "pixivimg"))
            if (e.is_regular_file()) found.push_back(e.path().lexically_relative(f.dir.path() / "pixivimg"));
    std::sort(found.begin(), found.end());
    std::vector<std::string> wanted;
    for (const auto& [file, work] : c.files) {
        wanted.push_back(file);
        if (fs::exists(f.dir.path() / "pixivimg" / file)) {
            EXPECT_EQ(test::read_file(f.dir.path() / "pixivimg" / file), image_for(image_target(work))) << file;
        }
    }
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(found, wanted);
    EXPECT_EQ(fs::exists(f.dir.path() / "pixivimg"), c.with_root || c.status == 0);
}

TEST(Cli, SubcommandsReportThroughLinesFilesAndExitStatus)
{
    const std::vector<cli_case> cases = {
        {"search",
         {"search", "cat", "1"},
         [](cli_fixture& f) { search_page(f, search_listing); },
         0,
         {},
         {saving_first, saving_second},
         {{"cat/春.jpg", first}, {"cat/夏.jpg", second}}},
        {"search page refused", {"search", "cat", "1x"}, {}, 2, {"Page输入有误！"}, {}, {}},
        {"search tag refused", {"search", "", "1"}, {}, 2, {"Tag输入有误！"}, {}, {}},
        {"search image 404",
         {"search", "cat", "1"},
         [](cli_fixture& f) { search_page(f, search_listing), second_image_gone(f); },
         1,
         {},
         {saving_first, second_404},
         {{"cat/春.jpg", first}}},
        {"search no marker", {"search", "cat", "1"}, [](cli_fixture& f) { search_page(f, no_marker); }, 3, {}, {}, {}},
        {"search answered 503",
         {"search", "cat", "1"},
         [](cli_fixture& f) {
             f.mirror.on(f.target(search_address(f.mirror.config(), 1, "cat")), {503, no_marker});
         },
         3,
         {},
         {},
         {},
         true,
         "pixiv_search: answer is no listing: answered 503; no listing marker for"},
        {"search without pixivimg",
         {"search", "cat", "1"},
         [](cli_fixture& f) { search_page(f, search_listing); },
         3,
         {},
         {},
         {},
         false,
         "pixivimg is missing here; --create-root creates it"},
        {"search creating pixivimg",
         {"--create-root", "search", "cat", "1"},
         [](cli_fixture& f) { search_page(f, search_listing); },
         0,
         {},
         {saving_first, saving_second},
         {{"cat/春.jpg", first}, {"cat/夏.jpg", second}},
         false},

        {"artist",
         {"artist", "7", "1"},
         [](cli_fixture& f) { artist_pages(f, artist_listing); },
         0,
         {probe, probed},
         {saving_first, saving_second},
         {{"Ann7/春.jpg", first}, {"Ann7/夏.jpg", second}}},
        {"artist page refused",
         {"artist", "7", "one"},
         [](cli_fixture& f) { artist_pages(f, artist_listing); },
         2,
         {probe, probed, "Page输入有误！"},
         {},
         {}},
        {"artist image 404",
         {"artist", "7", "1"},
         [](cli_fixture& f) { artist_pages(f, artist_listing), second_image_gone(f); },
         1,
         {probe, probed},
         {saving_first, second_404},
         {{"Ann7/春.jpg", first}}},
        {"artist no marker",
         {"artist", "7", "1"},
         [](cli_fixture& f) { artist_pages(f, no_marker); },
         3,
         {"ID输入有误！"},
         {},
         {}},

        {"daily",
         {"daily", "2020-07-11", "1"},
         [](cli_fixture& f) { daily_page(f, daily_listing); },
         0,
         {},
         {saving_first, saving_second},
         {{"2020-07-11/春.jpg", first}, {"2020-07-11/夏.jpg", second}}},
        {"daily date refused",
         {"daily", "2020/07/11", "1"},
         {},
         2,
         {"Date输入有误！格式为:2020-07-11,且时间早于今日3天。"},
         {},
         {}},
        {"daily image 404",
         {"daily", "2020-07-11", "1"},
         [](cli_fixture& f) { daily_page(f, daily_listing), second_image_gone(f); },
         1,
         {},
         {saving_first, second_404},
         {{"2020-07-11/春.jpg", first}}},
        {"daily no marker",
         {"daily", "2020-07-11", "1"},
         [](cli_fixture& f) { daily_page(f, no_marker); },
         3,
         {},
         {},
         {}},
    };
    for (const cli_case& c : cases) expect_run(c);
}

using test::repeated;
const fixture_work long_ascii_title{"83000021", repeated("a", 300)};
const fixture_work long_cjk_title{"83000022", repeated("漢", 100)};
// Two emoji as the answer writes them, escaped: 12 bytes each, and the title
// rule keeps them as text ("_uD83D_uDE00").
const fixture_work escaped_emoji_title{"83000023", repeated("\\uD83D\\uDE00", 25)};
const fixture_work same_cut_one{"83000024", repeated("b", 251) + "-one"};
const fixture_work same_cut_two{"83000025", repeated("b", 251) + "-two"};
std::string saving(const std::string& name)
{
    return "正在下载图片：" + name;
}
// What refusing a folder name puts on standard error.
std::string not_one_level(const std::string& folder)
{
    return "folder name \"" + folder + "\" is not one folder level";
}

const fixture_work terminal_title{"83000011", "\x1b]0;owned\x07 \x1b[2J"};
const fixture_work frame_title{"83000012", "c1\u009b31m\uFDD0x"};

// Names as real answers bring them: file names keep the title's bytes, and
// every line on standard output and standard error is one line a terminal
// only shows.
TEST(Cli, RealNamesGiveFilesAndLinesThatFit)
{
    const std::vector<cli_case> cases = {
        {"controls in titles",
         {"search", "t", "1"},
         search_for("t", test::listing_answer(search_information, {terminal_title, frame_title})),
         0,
         {},
         {"正在下载图片：␛]0;owned␇ ␛[2J", "正在下载图片：c1\\u009B31m\\uFDD0x"},
         {{"t/" + terminal_title.title + ".jpg", terminal_title}, {"t/" + frame_title.title + ".jpg", frame_title}}},
        {"controls in an artist's name, on standard error",
         {"artist", "7", "1"},
         artist_with("7", test::listing_answer(artist_information, {first}, std::string("\x1b]0;x\x07\0", 7))),
         3,
         {probe, probed},
         {},
         {},
         true,
         "folder name \"␛]0;x␇␀7\" is not one folder level"},
        {"artist ID of dots",
         {"artist", "..", "1"},
         artist_with("..", artist_listing),
         0,
         {probe, probed},
         {saving_first, saving_second},
         {{"Ann../春.jpg", first}, {"Ann../夏.jpg", second}}},

        {"long titles cut to fit",
         {"search", "t", "1"},
         search_for("t",
                    test::listing_answer(search_information, {long_ascii_title, long_cjk_title, escaped_emoji_title})),
         0,
         {},
         {saving(repeated("a", 251)), saving(repeated("漢", 83)), saving(repeated("_uD83D_uDE00", 20) + "_uD83D_uDE0")},
         {{"t/" + repeated("a", 251) + ".jpg", long_ascii_title},
          {"t/" + repeated("漢", 83) + ".jpg", long_cjk_title},
          {"t/" + repeated("_uD83D_uDE00", 20) + "_uD83D_uDE0.jpg", escaped_emoji_title}}},
        // Both images are the same bytes here, so the file is right whichever
        // worker names it first.
        {"two titles cut to one name",
         {"search", "t", "1"},
         [](cli_fixture& f) {
             search_for("t", test::listing_answer(search_information, {same_cut_one, same_cut_two}))(f);
             f.mirror.on(image_target(same_cut_two), {200, image_for(image_target(same_cut_one))});
         },
         0,
         {},
         {saving(repeated("b", 251)), repeated("b", 251) + ".jpg已存在，跳过。"},
         {{"t/" + repeated("b", 251) + ".jpg", same_cut_one}}},

        {"tag with a slash",
         {"search", "Fate/GrandOrder", "1"},
         search_for("Fate/GrandOrder", search_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"Fate_GrandOrder/春.jpg", first}, {"Fate_GrandOrder/夏.jpg", second}}},
        {"tag ending in a slash",
         {"search", "a/", "1"},
         search_for("a/", search_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"a_/春.jpg", first}, {"a_/夏.jpg", second}}},
        {"tag of a slash",
         {"search", "/", "1"},
         search_for("/", search_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"_/春.jpg", first}, {"_/夏.jpg", second}}},
        {"tag of two dots",
         {"search", "..", "1"},
         search_for("..", search_listing),
         3,
         {},
         {},
         {},
         true,
         not_one_level("..")},
        {"tag of a dot",
         {"search", ".", "1"},
         search_for(".", search_listing),
         3,
         {},
         {},
         {},
         true,
         not_one_level(".")},
        {"tag of 301 bytes",
         {"search", "x" + repeated("漢", 100), "1"},
         search_for("x" + repeated("漢", 100), search_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"x" + repeated("漢", 84) + "/春.jpg", first}, {"x" + repeated("漢", 84) + "/夏.jpg", second}}},
        {"date of 310 bytes",
         {"daily", "2020-07-11" + repeated("x", 300), "1"},
         daily_for("2020-07-11" + repeated("x", 300), daily_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"2020-07-11" + repeated("x", 245) + "/春.jpg", first},
          {"2020-07-11" + repeated("x", 245) + "/夏.jpg", second}}},
        {"artist ID with slashes",
         {"artist", "a/../b", "1"},
         artist_with("a/../b", artist_listing),
         0,
         {probe, probed},
         {saving_first, saving_second},
         {{"Anna_.._b/春.jpg", first}, {"Anna_.._b/夏.jpg", second}}},
        {"artist name of 300 bytes keeps the ID",
         {"artist", "7", "1"},
         artist_with("7", test::listing_answer(artist_information, {first}, repeated("N", 300))),
         0,
         {probe, probed},
         {saving_first},
         {{repeated("N", 254) + "7/春.jpg", first}}},
    };
    for (const cli_case& c : cases) expect_run(c);
}

// Which works a run asks for and where it saves them: another ranking into a
// folder of its own, a search's kind and level in its address, names any
// drive takes. A listing the case does not script is not found (404), so a
// wrong address fails the run.
TEST(Cli, ChosenRankingsSearchesAndNames)
{
    const auto listing_at = [](std::string target, std::string answer) {
        return [target = std::move(target), answer = std::move(answer)](cli_fixture& f) {
            f.mirror.on(target, {200, answer});
        };
    };
    const std::string week = "/ranks?page=1&date=2020-07-11&mode=week&pageSize=30";
    const fixture_work device{"83000031", "CON"}, colon{"83000032", "Re:ゼロ"};
    const std::string portable_listing = test::listing_answer(search_information, {device, colon});
    const std::string long_fixed = repeated("x", 240) + "{id}";
    const std::vector<cli_case> cases = {
        {"weekly ranking into its own folder",
         {"--mode", "week", "daily", "2020-07-11", "1"},
         listing_at(week, daily_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"2020-07-11_week/春.jpg", first}, {"2020-07-11_week/夏.jpg", second}}},
        {"the same by its key's name",
         {"--ranking-mode", "week_rookie_manga", "daily", "2020-07-11", "1"},
         listing_at("/ranks?page=1&date=2020-07-11&mode=week_rookie_manga&pageSize=30", daily_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"2020-07-11_week_rookie_manga/春.jpg", first}, {"2020-07-11_week_rookie_manga/夏.jpg", second}}},
        {"the day's ranking named saves as without it",
         {"--mode", "day", "daily", "2020-07-11", "1"},
         [](cli_fixture& f) { daily_page(f, daily_listing); },
         0,
         {},
         {saving_first, saving_second},
         {{"2020-07-11/春.jpg", first}, {"2020-07-11/夏.jpg", second}}},
        {"unknown ranking refused before any request",
         {"--mode", "weekly", "daily", "2020-07-11", "1"},
         listing_at(week, daily_listing),
         2,
         {},
         {},
         {},
         true,
         "--mode: ranking_mode is \"weekly\": it must be day, week, month"},
        {"manga search of a level",
         {"--search-kind", "manga", "--max-sanity-level", "6", "search", "cat", "1"},
         listing_at("/illustrations?illustType=manga&searchType=original&maxSanityLevel=6&page=1&keyword=cat&"
                    "pageSize=30",
                    search_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"cat/春.jpg", first}, {"cat/夏.jpg", second}}},
        {"portable folder and file names",
         {"--portable-names", "search", "Re:ゼロ?", "1"},
         search_for("Re:ゼロ?", portable_listing),
         0,
         {},
         {saving("CON_"), saving("Re：ゼロ")},
         {{"Re：ゼロ？/CON_.jpg", device}, {"Re：ゼロ？/Re：ゼロ.jpg", colon}}},
        {"portable ranking folder",
         {"--portable-names", "--mode", "month", "daily", "2020-07-11|a", "1"},
         listing_at("/ranks?page=1&date=2020-07-11%7Ca&mode=month&pageSize=30", daily_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"2020-07-11｜a_month/春.jpg", first}, {"2020-07-11｜a_month/夏.jpg", second}}},
        {"a portable tag's trailing dot",
         {"--portable-names", "search", "a.", "1"},
         search_for("a.", search_listing),
         0,
         {},
         {saving_first, saving_second},
         {{"a．/春.jpg", first}, {"a．/夏.jpg", second}}},
        {"fixed text that would cut the ID away refused",
         {"--file-name", long_fixed, "search", "cat", "1"},
         [](cli_fixture& f) { search_page(f, search_listing); },
         2,
         {},
         {},
         {},
         true,
         "--file-name: file_name is \"" + long_fixed + "\": its fixed text takes 240 bytes"},
    };
    for (const cli_case& c : cases) expect_run(c);
}

// Whether a terminal or the window would show `c` as nothing, or act on it:
// the bidirectional controls, the invisible characters and the noncharacters.
bool hidden_or_reordering(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C ||
           c == 0x200B || c == 0x2060 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The first such character in `text` (UTF-8), or 0.
char32_t first_hidden(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
        if (hidden_or_reordering(c)) return c;
        i += n;
    }
    return 0;
}

// A title of each kind, saved under its own bytes, and shown on standard
// output when saved and on standard error when its image is lost, as text a
// terminal shows as it stands.
TEST(Cli, HiddenAndReorderingCharactersOfTitlesShowVisiblyOnBothStreams)
{
    const struct {
        const char* kind;
        std::string title, shown;
    } rows[] = {
        {"embeddings and overrides", "a\u202Aa\u202Bb\u202Cc\u202Dd\u202Eexe.txt",
         "a\\u202Aa\\u202Bb\\u202Cc\\u202Dd\\u202Eexe.txt"},
        {"isolates", "\u2066l\u2067r\u2068f\u2069", "\\u2066l\\u2067r\\u2068f\\u2069"},
        {"marks", "m\u200E\u200F\u061C", "m\\u200E\\u200F\\u061C"},
        {"invisible", "in\u200Bvis\u2060ib\uFEFFle", "in\\u200Bvis\\u2060ib\\uFEFFle"},
        {"annotations", "\uFFF9ruby\uFFFAnote\uFFFB", "\\uFFF9ruby\\uFFFAnote\\uFFFB"},
        {"tags", "tag\U000E0001\U000E0067\U000E007F", "tag\\U000E0001\\U000E0067\\U000E007F"},
        {"noncharacters", "n\uFDD2\uFDEF\uFFFE\uFFFF\U0001FFFE\U0010FFFF",
         "n\\uFDD2\\uFDEF\\uFFFE\\uFFFF\\U0001FFFE\\U0010FFFF"},
    };
    cli_fixture f;
    std::vector<fixture_work> works;
    std::vector<std::string> expected_out, expected_names;
    int id = 83000100;
    for (const auto& row : rows) {
        // The same title twice: one image served, one lost to a reset.
        const fixture_work saved{std::to_string(++id), row.title}, lost{std::to_string(++id), row.title};
        works.insert(works.end(), {saved, lost});
        test::scripted_answer reset(200);
        reset.reset_before_body = true;
        f.mirror.on(image_target(lost), reset);
        expected_out.push_back(saving(row.shown));
        expected_names.push_back(row.title + ".jpg");
    }
    search_for("t", test::listing_answer(search_information, works))(f);
    const cli_result r = f.run({"search", "t", "1"});

    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> out = lines_of(r.out);
    std::sort(out.begin(), out.end());
    std::sort(expected_out.begin(), expected_out.end());
    EXPECT_EQ(out, expected_out);
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(test::list_dir(f.dir.path() / "pixivimg/t"), expected_names);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_NE(r.err.find("worker: image \"" + row.shown + "\" at "), std::string::npos) << r.err;
    }
    EXPECT_EQ(first_hidden(r.out), 0u) << r.out;
    EXPECT_EQ(first_hidden(r.err), 0u) << r.err;
}

// Ctrl-C while the images of page 1 are coming in slowly and page 2 is on its
// way: the running downloads finish whole, page 2's images never start, page
// 3 is never asked for.
TEST(Cli, InterruptFinishesRunningImagesAndStartsNoMore)
{
    cli_fixture f;
    const std::vector<fixture_work> page_one = {first, second};
    const std::vector<fixture_work> page_two = {{"83000003", "秋"}, {"83000004", "冬"}, {"83000005", "雪"}};
    f.mirror.on(f.target(search_address(f.mirror.config(), 1, "cat")),
                {200, test::listing_answer(search_information, page_one)});
    // Page 2's listing and page 1's images are held until the program has
    // taken the Ctrl-C: it comes while all three are on their way.
    const std::string page_two_target = f.target(search_address(f.mirror.config(), 2, "cat"));
    test::scripted_answer page_two_answer(200, test::listing_answer(search_information, page_two));
    page_two_answer.held_until = "interrupted";
    f.mirror.on(page_two_target, page_two_answer);
    for (const fixture_work& w : page_one) {
        test::scripted_answer image(200, image_for(image_target(w)));
        image.held_until = "interrupted";
        f.mirror.on(image_target(w), image);
    }

    const cli_result r = f.run({"search", "cat", "3"}, [&](pid_t child) {
        EXPECT_TRUE(f.mirror.wait_until([&] {
            return f.mirror.count(image_target(first)) == 1 && f.mirror.count(image_target(second)) == 1 &&
                   f.mirror.count(page_two_target) == 1;
        }));
        ::kill(child, SIGINT);
        f.wait_for_note_on_stderr();
        f.mirror.release("interrupted");
    });

    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("3 images of the pages read were left undone"), std::string::npos) << r.err;
    EXPECT_EQ(f.mirror.count(f.target(search_address(f.mirror.config(), 3, "cat"))), 0u);
    for (const fixture_work& w : page_two) EXPECT_EQ(f.mirror.count(image_target(w)), 0u);
    // Every file there is whole; here both downloads under way had time to end.
    EXPECT_EQ(test::list_dir(f.dir.path() / "pixivimg/cat"), (std::vector<std::string>{"夏.jpg", "春.jpg"}));
    for (const fixture_work& w : page_one)
        EXPECT_EQ(test::read_file(f.dir.path() / "pixivimg/cat" / (w.title + ".jpg")), image_for(image_target(w)));
    std::vector<std::string> lines = lines_of(r.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{saving_second, saving_first}));
}

// One Ctrl-C while images wait for the rate's budget or for a connection:
// none of them is sent after it, the one under way finishes, and the program
// ends with it, not after the images that waited.
TEST(Cli, OneInterruptSendsNoWaitingImageAtAnyPace)
{
    struct pace_case {
        const char* name;
        std::vector<std::string> options;
        std::size_t sent_before; // image requests at the mirror when the signal comes
    };
    // At 2 KB a second each image of 30 KB holds the next one back for 15 s.
    const std::vector<pace_case> cases = {
        {"waiting for the rate's budget", {"--limit-rate", "2k"}, 1},
        {"waiting for the one connection", {"--max-connections", "1"}, 2},
    };
    for (const pace_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        std::vector<fixture_work> works;
        for (int i = 0; i < 12; ++i) works.push_back({std::to_string(83000300 + i), "慢" + std::to_string(i)});
        search_page(f, test::listing_answer(search_information, works));
        // The first image asked for comes at once; the later ones are held
        // until the program has taken the signal.
        auto asked = std::make_shared<std::atomic<int>>(0);
        f.mirror.fallback([asked](const test::recorded_request& r) {
            test::scripted_answer image(200, image_for(r.target));
            if ((*asked)++ > 0) image.held_until = "interrupted";
            return image;
        });
        const auto images_asked = [&f] {
            std::size_t n = 0;
            for (const std::string& target : f.mirror.targets()) n += target.rfind("/img-original/", 0) == 0;
            return n;
        };
        std::size_t at_signal = 0;
        std::chrono::steady_clock::time_point released;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args, [&](pid_t child) {
            EXPECT_TRUE(f.mirror.wait_until([&] { return images_asked() >= c.sent_before; }));
            ::kill(child, SIGINT);
            f.wait_for_note_on_stderr();
            at_signal = images_asked();
            f.mirror.release("interrupted");
            released = std::chrono::steady_clock::now();
        });
        // A safeguard against the images that waited, each of which would
        // take 15 s or more; not a timing.
        EXPECT_LT(std::chrono::steady_clock::now() - released, 10s) << "the program outlived its last transfer";

        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(images_asked(), at_signal) << "sent after the signal";
        EXPECT_NE(r.err.find(std::to_string(works.size() - at_signal) + " images of the pages read were left undone"),
                  std::string::npos)
            << r.err;
        const std::vector<std::string> saved = test::list_dir(f.dir.path() / "pixivimg/cat");
        EXPECT_EQ(saved.size(), at_signal);
        for (const fixture_work& w : works)
            if (fs::exists(f.dir.path() / "pixivimg/cat" / (w.title + ".jpg"))) {
                EXPECT_EQ(test::read_file(f.dir.path() / "pixivimg/cat" / (w.title + ".jpg")),
                          image_for(image_target(w)));
            }
    }
}

// A second Ctrl-C does not wait for the downloads under way, and what they
// had not finished leaves no file at all.
TEST(Cli, SecondInterruptQuitsAtOnceLeavingNoPartImage)
{
    cli_fixture f;
    f.mirror.on(f.target(search_address(f.mirror.config(), 1, "cat")),
                {200, test::listing_answer(search_information, {first, second})});
    // Half of each image, then nothing until the mirror goes: only a program
    // that quits at once ends before the stall limit fails both images.
    for (const fixture_work& w : {first, second})
        f.mirror.on(image_target(w), {200, image_for(image_target(w)), {}, {}, false, 10min});

    const cli_result r = f.run({"search", "cat", "1"}, [&](pid_t child) {
        EXPECT_TRUE(f.mirror.wait_until([&] { return f.mirror.stalls_begun() == 2; }));
        ::kill(child, SIGINT);
        // Signals of one kind do not queue: the second goes once the first is taken.
        f.wait_for_note_on_stderr();
        ::kill(child, SIGINT);
    });

    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted again"), std::string::npos) << r.err;
    EXPECT_EQ(test::list_dir(f.dir.path() / "pixivimg/cat"), std::vector<std::string>{});
}

void write_file(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Settings that lead every request to the loopback mirror, and `extra` lines.
std::function<std::string(const cli_fixture&)> mirror_settings(const std::string& extra = "")
{
    return [extra](const cli_fixture& f) {
        return "api_base = \"" + f.mirror.base_url() + "\"\nimage_base = \"" + f.mirror.base_url() +
               "\"\nweb_base = \"" + f.mirror.base_url() + "\"\nca_file = \"" + f.mirror.ca_file() + "\"\n" + extra;
    };
}

// The program as built, whose own addresses lead elsewhere: only the
// settings bring it to the loopback mirror.
TEST(CliSettings, SettingsFileAndOptionsReachTheMirror)
{
    struct settings_case {
        const char* name;
        std::function<std::string(const cli_fixture&)> file;
        bool found_by_lookup; // in $XDG_CONFIG_HOME, else named by --config
        std::function<std::vector<std::string>(const cli_fixture&)> options;
        std::function<std::string(const std::string&)> listing_edit; // of the listing served
        int status;
        std::size_t images;    // saved
        std::string err_start; // of standard error, after the file's name when it has ":"
    };
    const auto no_options = [](const cli_fixture&) { return std::vector<std::string>{}; };
    const auto same = [](const std::string& listing) { return listing; };
    const std::vector<settings_case> cases = {
        {"addresses, CA and token from the file in the config home", mirror_settings("referer_token = \"0badf00d\"\n"),
         true, no_options, same, 0, 2, ""},
        {"image server of the listings from the file",
         mirror_settings("origin_image_base = \"https://origin.example:8443\"\n"), false, no_options,
         [](const std::string& listing) {
             std::string edited = listing;
             const std::string build(origin_image_base);
             for (std::size_t at; (at = edited.find(build)) != std::string::npos;)
                 edited.replace(at, build.size(), "https://origin.example:8443");
             return edited;
         },
         0, 2, ""},
        {"options before the file",
         [](const cli_fixture&) {
             return std::string("api_base = \"https://127.0.0.1:1\"\nimage_base = \"https://127.0.0.1:1\"\n");
         },
         false,
         [](const cli_fixture& f) {
             return std::vector<std::string>{"--api-base",        f.mirror.base_url(), "--image-base",
                                             f.mirror.base_url(), "--ca-file",         f.mirror.ca_file()};
         },
         same, 0, 2, ""},
        {"proxy from the file", mirror_settings("proxy = \"http://127.0.0.1:9\"\n"), false, no_options, same, 3, 0, ""},
        {"refused line", mirror_settings("\nretries = -1\n"), false, no_options, same, 2, 0,
         ":6: retries is -1: it must be a whole number from 0 to 20"},
        {"refused option", mirror_settings(), false,
         [](const cli_fixture&) {
             return std::vector<std::string>{"--retries", "many"};
         },
         same, 2, 0, "--retries: retries is \"many\""},
        {"template of an unknown field", mirror_settings(), false,
         [](const cli_fixture&) {
             return std::vector<std::string>{"--file-name", "{id} {tags}"};
         },
         same, 2, 0, "--file-name: file_name is \"{id} {tags}\": it names the unknown field {tags}"},
    };
    for (const settings_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        search_page(f, c.listing_edit(search_listing));
        const fs::path file =
            c.found_by_lookup ? f.config_home / "pixiv-downloader/config.toml" : f.dir.path() / "settings.toml";
        write_file(file, c.file(f));
        std::vector<std::string> all = {CLI_PROGRAM, "-C", f.dir.path().string()};
        if (!c.found_by_lookup) all.insert(all.end(), {"--config", file.string()});
        for (const std::string& option : c.options(f)) all.push_back(option);
        all.insert(all.end(), {"search", "cat", "1"});
        const cli_result r = f.run_program(all);

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(lines_of(r.out).size(), c.images) << r.out;
        const std::string expected_err = c.err_start.starts_with(":") ? file.string() + c.err_start : c.err_start;
        if (!expected_err.empty()) {
            EXPECT_EQ(r.err.rfind(expected_err, 0), 0u) << r.err;
        }
        if (c.status != 0) {
            EXPECT_EQ(f.mirror.requests().size(), 0u) << "refused, or the proxy passed by";
        }
        for (const test::recorded_request& request : f.mirror.requests()) {
            if (request.target.rfind("/img-original/", 0) != 0) continue;
            const std::string token = c.found_by_lookup ? "0badf00d" : std::string(referer_token);
            EXPECT_NE(request.header("Referer").find("?VNK=" + token), std::string::npos) << request.header("Referer");
        }
    }
}

// Settings files that are no settings file, or one built to break the reader,
// through the program as built: each is refused with its file (and line) and
// the reason, exit status 2, before anything is sent; none crashes it or
// keeps it waiting.
TEST(CliSettings, HostileSettingsFilesAreRefusedCleanly)
{
    struct hostile_case {
        const char* name;
        // Makes the settings file at the path given, or what stands there.
        std::function<void(const fs::path& file)> make;
        bool found_by_lookup; // in $XDG_CONFIG_HOME, else named by --config
        std::vector<std::string> command;
        int status;
        std::string err_start; // after the file's name; empty: nothing on standard error
    };
    const auto text = [](std::string t) { return [t = std::move(t)](const fs::path& file) { write_file(file, t); }; };
    const auto parts = [](const std::string& part, std::size_t n) {
        std::string key = part;
        for (std::size_t i = 1; i < n; ++i) key += "." + part;
        return key;
    };
    const std::string known = ": a key or table name of more than 32 parts";
    const std::vector<std::string> show = {"settings"}, search = {"search", "cat", "1"};
    const std::vector<hostile_case> cases = {
        {"deep dotted key", text(parts("a", 40000) + " = 1\n"), false, show, 2, ":1" + known},
        {"deep table header", text("retries = 1\n[" + parts("a", 40000) + "]\n"), true, search, 2, ":2" + known},
        {"deep array of tables", text("[[" + parts("a", 40000) + "]]\n"), false, search, 2, ":1" + known},
        {"deep key in an inline table", text("retries = 1\n\na = {" + parts("b", 400000) + " = 1}\n"), false, show, 2,
         ":3" + known},
        {"deep quoted key", text(parts("\"q\"", 40000) + " = 1\n"), false, show, 2, ":1" + known},
        {"key of 32 parts is an unknown key", text(parts("a", 32) + " = 1\n"), false, show, 2, ":1: unknown key \"a\""},
        {"dots in texts and comments count for nothing",
         text("# " + std::string(100, '.') + "\napi_base = \"https://" + parts("a", 40) + ".example\" # " +
              std::string(100, '.') + "\nproxy = 'http://" + parts("b", 40) + ":3128'\n"),
         false, show, 0, ""},
        {"FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false, show, 2,
         ": is a FIFO, not a regular file"},
        {"FIFO in the config home",
         [](const fs::path& file) {
             fs::create_directories(file.parent_path());
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         true, search, 2, ": is a FIFO, not a regular file"},
        {"folder", [](const fs::path& file) { fs::create_directories(file); }, false, show, 2,
         ": is a folder, not a regular file"},
        {"device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, false, search, 2,
         ": is a device, not a regular file"},
        {"symbolic link loop",
         [](const fs::path& file) {
             fs::create_symlink(file.string() + ".other", file);
             fs::create_symlink(file, file.string() + ".other");
         },
         false, show, 2, ": cannot be read: Too many levels of symbolic links"},
        {"empty CA file",
         [](const fs::path& file) {
             write_file(file.parent_path() / "empty.pem", "");
             write_file(file, "retries = 1\nca_file = \"empty.pem\"\n");
         },
         false, show, 2, ":2: ca_file is \"empty.pem\": it holds no PEM certificate"},
        {"CA file of no PEM",
         [](const fs::path& file) {
             write_file(file.parent_path() / "ca.der", std::string("\x30\x82\x01\x0a\x02\x82\x01\x01\x00", 9));
             write_file(file, "ca_file = \"ca.der\"\n");
         },
         true, search, 2, ":1: ca_file is \"ca.der\": it holds no PEM certificate"},
        {"CA file of a key alone",
         [](const fs::path& file) {
             write_file(file.parent_path() / "key.pem",
                        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
             write_file(file, "ca_file = \"key.pem\"\n");
         },
         false, show, 2, ":1: ca_file is \"key.pem\": it holds no PEM certificate"},
        {"port 0", text("api_base = \"https://a.example:0\"\n"), false, show, 2,
         ":1: api_base is \"https://a.example:0\": its port must be from 1 to 65535"},
        {"port 99999", text("image_base = \"https://a.example:99999\"\n"), false, search, 2,
         ":1: image_base is \"https://a.example:99999\": its port must be from 1 to 65535"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        const fs::path file =
            c.found_by_lookup ? f.config_home / "pixiv-downloader/config.toml" : f.dir.path() / "settings.toml";
        c.make(file);
        std::vector<std::string> all = {CLI_PROGRAM, "-C", f.dir.path().string()};
        if (!c.found_by_lookup) all.insert(all.end(), {"--config", file.string()});
        all.insert(all.end(), c.command.begin(), c.command.end());
        const cli_result r = f.run_program(all);

        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string expected = c.err_start.empty() ? "" : file.string() + c.err_start;
        if (expected.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err.substr(0, 300);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 300);
        }
        EXPECT_TRUE(f.mirror.requests().empty());
    }
}

// A CA file is also checked when an option names it.
TEST(CliSettings, CaFileOfNoCertificateRefusedFromTheCommandLine)
{
    cli_fixture f;
    write_file(f.dir.path() / "empty.pem", "");
    const cli_result r = f.run_program({CLI_UNDER_TEST, f.mirror.base_url(), "-C", f.dir.path().string(), "--cacert",
                                        (f.dir.path() / "empty.pem").string(), "search", "cat", "1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "--ca-file: ca_file is \"" + (f.dir.path() / "empty.pem").string() +
                         "\": it holds no PEM certificate (-----BEGIN CERTIFICATE-----)\n");
    EXPECT_TRUE(f.mirror.requests().empty());
}

TEST(CliSettings, SettingsSubcommandShowsValuesAndWhereEachCameFrom)
{
    cli_fixture f;
    const fs::path file = f.dir.path() / "settings.toml";
    write_file(file, "# mine\napi_base = \"https://api.mine.example\"\nretries = 2\n");
    const cli_result r = f.run_program({CLI_PROGRAM, "--config", file.string(), "--image-base",
                                        "https://img.mine.example", "--file-name", "{id}_{title}", "settings"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   "# settings file: " + file.string(),
                                   "api_base = \"https://api.mine.example\"  # " + file.string() + ":2",
                                   "image_base = \"https://img.mine.example\"  # --image-base",
                                   "origin_image_base = \"" + std::string(origin_image_base) + "\"  # build default",
                                   "web_base = \"" + std::string(web_base) + "\"  # build default",
                                   "referer_token = \"" + std::string(referer_token) + "\"  # build default",
                                   "ca_file = \"\"  # build default",
                                   "proxy = \"\"  # build default",
                                   "retries = 2  # " + file.string() + ":3",
                                   "ranking_mode = \"day\"  # build default",
                                   "search_kind = \"illust\"  # build default",
                                   "max_sanity_level = 0  # build default",
                                   "all_pages = false  # build default",
                                   "file_name = \"{id}_{title}\"  # --file-name",
                                   "keep_extension = false  # build default",
                                   "metadata = false  # build default",
                                   "portable_names = false  # build default",
                                   "max_connections = 0  # build default",
                                   "limit_rate = \"0\"  # build default",
                                   "archive = \"\"  # build default",
                                   "stop_after_known = 0  # build default",
                                   "ratings = [\"all-ages\", \"r-18\", \"r-18g\"]  # build default",
                                   "ai = \"keep\"  # build default",
                                   "skip_tags = []  # build default",
                                   "need_tags = []  # build default",
                                   "min_bookmarks = 0  # build default",
                                   "date_after = \"\"  # build default",
                                   "date_before = \"\"  # build default",
                                   "types = [\"illust\", \"manga\", \"ugoira\"]  # build default",
                                   "image_size = \"original\"  # build default",
                               }));
}

// --help fits a terminal of 80 columns, and says how to call the program
// before it says what the program does.
TEST(Cli, HelpFitsEightyColumnsWithTheUsageFirst)
{
    const std::vector<std::vector<std::string>> calls = {{"--help"}, {"search", "--help"}, {"settings", "--help"}};
    for (const std::vector<std::string>& call : calls) {
        SCOPED_TRACE(call[0]);
        cli_fixture f;
        std::vector<std::string> all = {CLI_PROGRAM};
        all.insert(all.end(), call.begin(), call.end());
        const cli_result r = f.run_program(all);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GT(lines.size(), 3u) << r.out;
        EXPECT_TRUE(lines[0].starts_with("Usage: ")) << lines[0];
        for (const std::string& line : lines) {
            std::size_t columns = 0;
            for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            EXPECT_LE(columns, 80u) << line;
        }
        // Every word of the long paragraph is still there, in order.
        if (call[0] == "--help") {
            std::string text;
            for (const std::string& line : lines) text += line + " ";
            EXPECT_NE(text.find("one per line: the command's own lines first, then the lines of the image "),
                      std::string::npos)
                << r.out;
        }
    }
}

TEST(CliSettings, SettingsSubcommandShowsTheEnvironmentsProxy)
{
    cli_fixture f;
    f.extra_environment = {"https_proxy=http://proxy.example:3128"};
    const cli_result r = f.run_program({CLI_PROGRAM, "settings"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    EXPECT_NE(std::ranges::find(lines, "proxy = \"http://proxy.example:3128\"  # https_proxy"), lines.end()) << r.out;
}

// Every image fails once, before its body: the same image counts as a single
// outcome whatever the number of attempts.
TEST(CliRetries, PassingFailuresRetriedAsOftenAsAllowed)
{
    struct retry_case {
        const char* name;
        test::scripted_answer first_answer; // to each image's first request
        std::vector<std::string> options;
        int status;
        std::vector<std::string> worker_lines;
        std::size_t requests_per_image;
        std::string retry_note;          // on standard error, once per image; empty: none
        std::chrono::seconds least_wait; // between an image's two requests, as the mirror saw them
    };
    test::scripted_answer reset(200);
    reset.reset_before_body = true;
    const test::scripted_answer busy(503, "busy", {{"Retry-After", "3"}});
    const test::scripted_answer gone(404, "gone");
    const std::vector<retry_case> cases = {
        {"reset, no retries", reset, {}, 1, {}, 1, "", {}},
        {"reset, one retry",
         reset,
         {"--retries", "1"},
         0,
         {saving_first, saving_second},
         2,
         "again in 1 s (retry 1 of 1)",
         std::chrono::seconds(1)},
        {"503 with Retry-After",
         busy,
         {"--retries", "2"},
         0,
         {saving_first, saving_second},
         2,
         ": answered 503; again in 3 s (retry 1 of 2)",
         std::chrono::seconds(3)},
        {"503 without retries", busy, {}, 1, {"错误代码503下载图片春失败！", "错误代码503下载图片夏失败！"}, 1, "", {}},
        {"404 is final",
         gone,
         {"--retries", "3"},
         1,
         {"错误代码404下载图片春失败！", "错误代码404下载图片夏失败！"},
         1,
         "",
         {}},
    };
    for (const retry_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        search_page(f, search_listing);
        for (const fixture_work& w : {first, second})
            f.mirror.on_sequence(image_target(w), {c.first_answer, {200, image_for(image_target(w))}});
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args);

        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> lines = lines_of(r.out), expected = c.worker_lines;
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);
        for (const fixture_work& w : {first, second})
            EXPECT_EQ(f.mirror.count(image_target(w)), c.requests_per_image) << w.title;
        // The wait announced is taken: the mirror sees the retry no sooner.
        std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
        for (const test::recorded_request& request : f.mirror.requests())
            arrivals[request.target].push_back(request.arrived);
        for (const fixture_work& w : {first, second}) {
            const auto& times = arrivals[image_target(w)];
            if (times.size() == 2) {
                EXPECT_GE(times[1] - times[0], c.least_wait) << w.title;
            }
        }
        std::size_t notes = 0;
        for (const std::string& line : lines_of(r.err))
            notes += !c.retry_note.empty() && line.find(c.retry_note) != std::string::npos;
        EXPECT_EQ(notes, c.retry_note.empty() ? 0u : 2u) << r.err;
    }
}

// Ctrl-C while every image waits to be sent again: no request follows the
// signal, each waiting image ends at once as a failure, and the program ends
// with the transfers, not after the waits.
TEST(CliRetries, OneInterruptEndsEveryWaitingRetry)
{
    cli_fixture f;
    std::vector<fixture_work> works;
    for (int i = 0; i < 8; ++i) works.push_back({std::to_string(83000200 + i), "忙" + std::to_string(i)});
    search_page(f, test::listing_answer(search_information, works));
    for (const fixture_work& w : works) f.mirror.on(image_target(w), {503, "busy", {{"Retry-After", "30"}}});

    std::size_t requests_at_signal = 0;
    const cli_result r = f.run({"--retries", "3", "search", "cat", "1"}, [&](pid_t child) {
        // Every image answered and its retry announced: all of them wait.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        auto waiting = [&] {
            const std::string err = test::read_file(f.dir.path() / "stderr");
            std::size_t notes = 0;
            for (std::size_t at = 0; (at = err.find("again in 30 s", at)) != std::string::npos; ++at) ++notes;
            return notes == works.size();
        };
        while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        requests_at_signal = f.mirror.requests().size();
        ::kill(child, SIGINT);
    });

    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(requests_at_signal, 1 + works.size());
    EXPECT_EQ(f.mirror.requests().size(), requests_at_signal) << "sent after the signal";
    std::vector<std::string> lines = lines_of(r.out), expected;
    for (const fixture_work& w : works) expected.push_back("错误代码503下载图片" + w.title + "失败！");
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(test::list_dir(f.dir.path() / "pixivimg/cat"), std::vector<std::string>{});
}

TEST(CliRetries, ListingRetriedAfterBusyAnswer)
{
    cli_fixture f;
    f.mirror.on_sequence(f.target(search_address(f.mirror.config(), 1, "cat")), {{503, "busy"}, {200, search_listing}});
    const cli_result r = f.run({"--retries", "1", "search", "cat", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
    EXPECT_NE(r.err.find(": answered 503; again in 1 s (retry 1 of 1)"), std::string::npos) << r.err;
}

// The run ends with one line that sums it up, on a terminal after the status
// line has shown how it went, and through a pipe too (for a cron mail or a
// log), then as the last line of standard error; -q leaves it out.
TEST(Cli, SummaryLineOnATerminalAndThroughAPipe)
{
    const fixture_work third{"83000003", "秋"};
    struct summary_case {
        const char* name;
        std::vector<std::string> options;
        bool terminal;
        bool summed;
    };
    const std::vector<summary_case> cases = {
        {"summary", {}, true, true},
        {"quiet", {"-q"}, true, false},
        {"quiet, long", {"--quiet"}, true, false},
        {"through a pipe", {}, false, true},
        {"through a pipe, quiet", {"-q"}, false, false},
    };
    char saved_size[32];
    std::snprintf(saved_size, sizeof saved_size, "%.1f KiB",
                  static_cast<double>(image_for(image_target(first)).size()) / 1024);
    const std::string summary = summary_start + "1, already there 1, failed 1; " + saved_size + " in ";
    for (const summary_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        search_for("cat", test::listing_answer(search_information, {first, second, third}))(f);
        second_image_gone(f);
        write_file(f.dir.path() / "pixivimg/cat/秋.jpg", "mine");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args, {}, c.terminal);

        EXPECT_EQ(r.status, 1) << r.err;
        std::vector<std::string> lines = lines_of(r.out), expected = {"秋.jpg已存在，跳过。", saving_first, second_404};
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);
        const std::size_t at = r.err.find(summary);
        if (!c.summed) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(summary, at + 1), std::string::npos) << "once: " << r.err;
        // Seconds with one decimal, then the rate, and the line ends.
        const std::size_t end = r.err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << r.err;
        const std::string time = r.err.substr(at + summary.size(), end - at - summary.size());
        const std::size_t seconds_end = time.find(" s, ");
        ASSERT_NE(seconds_end, std::string::npos) << time;
        EXPECT_NE(time.find('.'), std::string::npos) << time;
        EXPECT_TRUE(time.ends_with("iB/s") || time.ends_with(" B/s")) << time;
        if (!c.terminal) {
            // Plain text alone: a line of its own, the last, with nothing a
            // terminal would act on.
            EXPECT_EQ(r.err, r.err.substr(at));
            EXPECT_EQ(end + 1, r.err.size());
            EXPECT_TRUE(no_raw_control(r.err)) << r.err;
        }
    }
}

// The archive: what it holds is not requested again, a growing search stops
// at what it holds, a run killed before it recorded leaves nothing the next
// one misses, and a file it did not make is refused and left as it was.

std::size_t image_requests(const cli_fixture& f)
{
    const std::vector<std::string> targets = f.mirror.targets();
    return static_cast<std::size_t>(
        std::ranges::count_if(targets, [](const std::string& t) { return t.rfind("/img-original/", 0) == 0; }));
}

std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::ranges::sort(lines);
    return lines;
}

std::string skipping(const fixture_work& w)
{
    return w.title + ".jpg已存在，跳过。";
}

// Works with titles of their own, `count` of them from `first_id` on.
std::vector<fixture_work> numbered_works(int first_id, int count)
{
    std::vector<fixture_work> works;
    for (int i = 0; i < count; ++i) works.push_back({std::to_string(first_id + i), "w" + std::to_string(first_id + i)});
    return works;
}

void search_page_holds(cli_fixture& f, const std::string& tag, long long page, const std::vector<fixture_work>& works)
{
    f.mirror.on(f.target(search_address(f.mirror.config(), page, tag)),
                {200, test::listing_answer(search_information, works)});
}

TEST(CliArchive, ARerunRequestsNoImageItHoldsAndGivesTheSkipLines)
{
    cli_fixture f;
    search_page(f, search_listing);
    const std::string archive = (f.dir.path() / "archive.db").string();
    const cli_result saved = f.run({"--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(sorted(lines_of(saved.out)), sorted({saving_first, saving_second}));
    EXPECT_EQ(image_requests(f), 2u);

    const cli_result again = f.run({"--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(again.status, 0) << again.err;
    const error_output err = split_summary(again.err);
    EXPECT_EQ(err.notes, "");
    EXPECT_TRUE(err.summary && err.summary->starts_with(summary_start + "0, already there 2, failed 0; 0 B in "))
        << again.err;
    EXPECT_EQ(sorted(lines_of(again.out)), sorted({skipping(first), skipping(second)}));
    EXPECT_EQ(image_requests(f), 2u);
    for (const fixture_work& w : {first, second})
        EXPECT_EQ(test::read_file(f.dir.path() / "pixivimg/cat" / (w.title + ".jpg")), image_for(image_target(w)));
}

TEST(CliArchive, StopAfterKnownRequestsNoFurtherListingPage)
{
    const std::vector<fixture_work> w = numbered_works(83000030, 6); // w[0] is new on the second run
    struct stop_case {
        int stop_after_known;
        long long pages_requested; // of 3, on the second run
    };
    for (const stop_case c : {stop_case{0, 3}, stop_case{1, 1}, stop_case{3, 2}, stop_case{4, 3}}) {
        SCOPED_TRACE(c.stop_after_known);
        cli_fixture f;
        const std::string archive = (f.dir.path() / "archive.db").string();
        search_page_holds(f, "cat", 1, {w[1], w[2]});
        search_page_holds(f, "cat", 2, {w[3], w[4]});
        ASSERT_EQ(f.run({"--archive", archive, "search", "cat", "2"}).status, 0);
        // The listing grows at its head: each work moves on by one.
        search_page_holds(f, "cat", 1, {w[0], w[1]});
        search_page_holds(f, "cat", 2, {w[2], w[3]});
        search_page_holds(f, "cat", 3, {w[4], w[5]});
        const cli_result r = f.run(
            {"--archive", archive, "--stop-after-known", std::to_string(c.stop_after_known), "search", "cat", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (long long page = 1; page <= 3; ++page)
            EXPECT_EQ(f.mirror.count(f.target(search_address(f.mirror.config(), page, "cat"))),
                      (page <= 2 ? 1u : 0u) + (page <= c.pages_requested ? 1u : 0u))
                << "page " << page;
        EXPECT_EQ(f.mirror.count(image_target(w[0])), 1u);
        EXPECT_EQ(f.mirror.count(image_target(w[5])), c.pages_requested == 3 ? 1u : 0u);
        EXPECT_EQ(r.err.find("no further page requested") != std::string::npos, c.pages_requested < 3) << r.err;
    }
}

TEST(CliArchive, AKillBetweenNamingAndRecordingLeavesAFileTheNextRunRecords)
{
    cli_fixture f;
    search_page(f, search_listing);
    const std::string archive = (f.dir.path() / "archive.db").string();
    const cli_result killed =
        f.run_program({CLI_UNDER_TEST, "--kill-when-recording", f.mirror.base_url(), "--cacert", f.mirror.ca_file(),
                       "-C", f.dir.path().string(), "--archive", archive, "search", "cat", "1"});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    std::vector<std::string> named;
    for (const std::string& name : test::list_dir(f.dir.path() / "pixivimg/cat"))
        if (name.front() != '.') named.push_back(name);
    // The image being recorded had its name; any image named is whole.
    ASSERT_FALSE(named.empty());
    std::vector<std::string> expected;
    for (const fixture_work& w : {first, second}) {
        const bool there = std::ranges::count(named, w.title + ".jpg") == 1;
        if (there) {
            EXPECT_EQ(test::read_file(f.dir.path() / "pixivimg/cat" / (w.title + ".jpg")), image_for(image_target(w)));
        }
        expected.push_back(there ? skipping(w) : "正在下载图片：" + w.title);
    }

    const cli_result next = f.run({"--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(sorted(lines_of(next.out)), sorted(expected));

    const std::size_t requests = image_requests(f);
    const cli_result third = f.run({"--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(sorted(lines_of(third.out)), sorted({skipping(first), skipping(second)}));
    EXPECT_EQ(image_requests(f), requests);
}

// The skip line of a held image names the file the archive recorded, not a
// name made by today's template, which may not be on disk.
TEST(CliArchive, SkipLineNamesTheFileTheArchiveRecorded)
{
    cli_fixture f;
    search_page(f, search_listing);
    const std::string archive = (f.dir.path() / "archive.db").string();
    ASSERT_EQ(f.run({"--archive", archive, "search", "cat", "1"}).status, 0);
    const cli_result renamed = f.run({"--archive", archive, "--file-name", "{id}", "search", "cat", "1"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(sorted(lines_of(renamed.out)), sorted({skipping(first), skipping(second)}));
    EXPECT_EQ(image_requests(f), 2u);
    EXPECT_EQ(sorted(test::list_dir(f.dir.path() / "pixivimg/cat")), sorted({"春.jpg", "夏.jpg"}));
}

// A record that fails leaves the image and its metadata as they are, says so
// once on standard error and fails the run; the next run finds the file
// there and records it, and the one after requests nothing.
TEST(CliArchive, AFailedRecordLeavesImageAndMetadataForTheNextRun)
{
    cli_fixture f;
    search_page(f, search_listing);
    const std::string archive = (f.dir.path() / "archive.db").string();
    image_archive{archive};
    sqlite_connection(archive, SQLITE_OPEN_READWRITE)
        .execute("CREATE TRIGGER refuse BEFORE INSERT ON images BEGIN SELECT RAISE(ABORT, 'no room'); END;");
    const fs::path folder = f.dir.path() / "pixivimg/cat";

    const cli_result refused = f.run({"-q", "--metadata", "--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(sorted(lines_of(refused.out)), sorted({saving_first, saving_second}));
    const std::vector<std::string> errors = lines_of(refused.err);
    EXPECT_EQ(errors.size(), 2u) << refused.err;
    for (const fixture_work& w : {first, second}) {
        EXPECT_EQ(std::ranges::count_if(errors,
                                        [&](const std::string& line) {
                                            return line.starts_with("image \"" + w.title + "\" at ") &&
                                                   line.find(": recording it in the archive: ") != std::string::npos &&
                                                   line.ends_with("no room");
                                        }),
                  1)
            << refused.err;
        EXPECT_EQ(test::read_file(folder / (w.title + ".jpg")), image_for(image_target(w)));
        EXPECT_TRUE(fs::exists(folder / (w.title + ".json")));
    }

    sqlite_connection(archive, SQLITE_OPEN_READWRITE).execute("DROP TRIGGER refuse;");
    const cli_result found = f.run({"-q", "--metadata", "--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(image_requests(f), 4u);
    const cli_result held = f.run({"-q", "--metadata", "--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(sorted(lines_of(held.out)), sorted({skipping(first), skipping(second)}));
    EXPECT_EQ(image_requests(f), 4u);
}

// Two programs, each with a mirror of its own, on one new archive at once:
// both make it, both write to it, neither is told it is locked.
TEST(CliArchive, TwoProgramsShareOneArchive)
{
    cli_fixture one, two;
    search_page_holds(one, "cat", 1, numbered_works(83001000, 30));
    search_page_holds(two, "dog", 1, numbered_works(83002000, 30));
    const std::string archive = (one.dir.path() / "shared.db").string();
    const std::vector<std::string> cat = {"--archive", archive, "search", "cat", "1"};
    const std::vector<std::string> dog = {"--archive", archive, "search", "dog", "1"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        cli_result second;
        const cli_result first = one.run(cat, [&](pid_t) { second = two.run(dog); });
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(split_summary(first.err).notes + split_summary(second.err).notes, "");
        // Once both have run, each holds all that both saved.
        EXPECT_EQ(image_requests(one), 30u);
        EXPECT_EQ(image_requests(two), 30u);
    }
}

// Two programs making one new archive at once, again and again: neither is
// refused, however their first steps fall.
TEST(CliArchive, TwoProgramsMakingOneNewArchiveAreNeitherRefused)
{
    cli_fixture one, two;
    search_page_holds(one, "cat", 1, {});
    search_page_holds(two, "cat", 1, {});
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::string> args = {
            "--archive", (one.dir.path() / ("new" + std::to_string(round) + ".db")).string(), "search", "cat", "1"};
        cli_result second;
        const cli_result first = one.run(args, [&](pid_t) { second = two.run(args); });
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(second.status, 0) << second.err;
    }
}

TEST(CliArchive, RefusedBeforeAnyRequestAndLeftAsItWas)
{
    struct refused_case {
        const char* name;
        std::function<void(const fs::path&)> make; // the archive's file, if any
        std::vector<std::string> options;
        const char* reason;
    };
    const std::vector<refused_case> cases = {
        {"text",
         [](const fs::path& a) { write_file(a, "83000001\n83000002\n"); },
         {"--archive"},
         "not a SQLite database"},
        {"another program's",
         [](const fs::path& a) {
             sqlite_connection(a.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                 .execute("CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');");
         },
         {"--archive"},
         "a SQLite database of another program"},
        {"stop without archive", {}, {"--stop-after-known", "2"}, "stop_after_known is 2: it needs archive"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        search_page(f, search_listing);
        const fs::path archive = f.dir.path() / "archive.db";
        if (c.make) c.make(archive);
        const std::string before = c.make ? test::read_file(archive) : "";
        std::vector<std::string> args = c.options;
        if (c.make) args.push_back(archive.string());
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(f.mirror.requests().empty());
        if (c.make) {
            EXPECT_EQ(test::read_file(archive), before);
        }
        EXPECT_EQ(fs::exists(archive), static_cast<bool>(c.make));
    }
}

// What the archive cannot trust: no FIFO or device is opened, so none
// hangs the program; no damaged or newer file is used; all are refused
// before any request, by a dry run too, and left as they were. An archive of the first layout
// is brought up to date and used.
TEST(CliArchive, UntrustedFilesAreRefusedAtOnceAndLeftAsTheyWere)
{
    // A whole archive of this program, holding no image of the listing.
    auto whole = [](const fs::path& a) {
        image_archive archive(a.string());
        for (int i = 0; i < 300; ++i) archive.record_saved({std::to_string(i), 0, "/p/" + std::to_string(i), 1});
    };
    auto with_fifo = [whole](const char* companion) {
        return [whole, companion](const fs::path& a) {
            whole(a);
            ASSERT_EQ(::mkfifo((a.string() + companion).c_str(), 0600), 0);
        };
    };
    auto cut = [whole](std::function<void(std::string&)> change) {
        return [whole, change](const fs::path& a) {
            whole(a);
            std::string bytes = test::read_file(a);
            change(bytes);
            write_file(a, bytes);
        };
    };
    auto layout = [](int version) {
        return [version](const fs::path& a) {
            sqlite_connection(a.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                .execute(("CREATE TABLE images (work_id TEXT NOT NULL, page INTEGER NOT NULL, file TEXT NOT NULL,"
                          " bytes INTEGER NOT NULL, recorded TEXT NOT NULL, PRIMARY KEY (work_id, page));"
                          "CREATE INDEX images_by_file ON images (file);"
                          "INSERT INTO images VALUES ('83000001', 0, '/p/春.jpg', 5, '2020-07-11T08:30:00Z');"
                          "PRAGMA application_id = " +
                          std::to_string(archive_application_id) +
                          "; PRAGMA user_version = " + std::to_string(version) + ";")
                             .c_str());
        };
    };
    struct untrusted_case {
        const char* name;
        std::function<void(const fs::path&)> make;
        int status;
        const char* reason; // on standard error; none when the archive serves
    };
    const std::vector<untrusted_case> cases = {
        {"a FIFO", [](const fs::path& a) { ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0); }, 2, "a FIFO, not a regular file"},
        {"a FIFO as its WAL", with_fifo("-wal"), 2, "-wal beside it is a FIFO"},
        {"a FIFO as its shared memory", with_fifo("-shm"), 2, "-shm beside it is a FIFO"},
        {"a FIFO as its journal", with_fifo("-journal"), 2, "-journal beside it is a FIFO"},
        {"a directory", [](const fs::path& a) { fs::create_directory(a); }, 2, "a folder, not a file"},
        {"a link to a device", [](const fs::path& a) { fs::create_symlink("/dev/zero", a); }, 2,
         "a device, not a regular file"},
        {"a page overwritten", cut([](std::string& b) { std::fill_n(b.end() - 4096, 4096, '\x5A'); }), 2, "damaged"},
        {"cut short", cut([](std::string& b) { b.resize(b.size() / 2 / 4096 * 4096); }), 2, "damaged"},
        {"newer", layout(3), 2, "made by a newer version of this program (layout 3)"},
        {"the first layout", layout(1), 0, nullptr},
    };
    for (const untrusted_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        search_page(f, search_listing);
        const fs::path archive = f.dir.path() / "archive.db";
        c.make(archive);
        struct stat before {};
        ASSERT_EQ(::lstat(archive.c_str(), &before), 0);
        const bool regular = S_ISREG(before.st_mode);
        const std::string bytes = regular ? test::read_file(archive) : "";
        const std::vector<std::string> names = test::list_dir(f.dir.path());

        const cli_result r = f.run({"--archive", archive.string(), "search", "cat", "1"});
        EXPECT_EQ(r.status, c.status) << r.err;
        struct stat after {};
        ASSERT_EQ(::lstat(archive.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        if (!c.reason) {
            // The image it held is not requested again.
            EXPECT_EQ(split_summary(r.err).notes, "");
            EXPECT_EQ(image_requests(f), 1u);
            sqlite_connection db(archive.string(), SQLITE_OPEN_READONLY);
            EXPECT_EQ(db.integer("PRAGMA user_version"), archive_schema_version);
            EXPECT_EQ(db.integer("SELECT count(*) FROM images"), 2);
            continue;
        }
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // A dry run, which only reads the archive, refuses it alike.
        const cli_result dry = f.run({"-s", "--archive", archive.string(), "search", "cat", "1"});
        EXPECT_EQ(dry.status, c.status) << dry.err;
        EXPECT_NE(dry.err.find(c.reason), std::string::npos) << dry.err;
        EXPECT_TRUE(f.mirror.requests().empty());
        if (regular) {
            EXPECT_EQ(test::read_file(archive), bytes);
        }
        EXPECT_EQ(test::list_dir(f.dir.path()), names);
    }
}

// Every image's metadata file parses back to the work of its answer, with
// the image's page, file and address; one already there is left as it is;
// an image found there, or held by the archive, gets its file too; a name
// cut for a long title leaves room for ".json".
TEST(CliMetadata, BesideEachImageWholeAndNeverOverwritten)
{
    const fixture_work spring{"83000041", "春"}, autumn{"83000042", "秋", "jpg", 2};
    const fixture_work long_title{"83000043", repeated("a", 300)};
    cli_fixture f;
    std::string answer = test::listing_answer(search_information, {spring, autumn, long_title});
    const std::string tags = R"("tags":[{"name":"風景","translatedName":"landscape"}],)";
    for (std::size_t at = 0; (at = answer.find(R"("imageUrls")", at)) != std::string::npos; at += tags.size() + 1)
        answer.insert(at, tags);
    search_page(f, answer);
    const fs::path folder = f.dir.path() / "pixivimg/cat";
    fs::create_directories(folder);
    write_file(folder / "秋_p1.json", "mine");
    const std::string long_name = repeated("a", 250);

    const auto expect_metadata = [&](const std::string& name, const fixture_work& w, int page,
                                     const std::string& image) {
        SCOPED_TRACE(name);
        const nlohmann::json m = nlohmann::json::parse(test::read_file(folder / (name + ".json")));
        EXPECT_EQ(m.at("id"), std::stoll(w.id));
        EXPECT_EQ(m.at("title"), w.title);
        EXPECT_EQ(m.at("tags").at(0).at("translatedName"), "landscape");
        EXPECT_EQ(m.at("imageUrls").size(), static_cast<std::size_t>(w.images));
        EXPECT_EQ(m.at("page"), page);
        EXPECT_EQ(m.at("file"), image);
        EXPECT_EQ(m.at("url"), f.mirror.base_url() + "/img-original/img/" + test::image_path(w, page));
        EXPECT_EQ(test::read_file(folder / image), image_for("/img-original/img/" + test::image_path(w, page)));
    };
    const auto expect_all = [&] {
        expect_metadata("春", spring, 0, "春.jpg");
        expect_metadata("秋", autumn, 0, "秋.jpg");
        expect_metadata(long_name, long_title, 0, long_name + ".jpg");
        EXPECT_EQ(test::read_file(folder / "秋_p1.json"), "mine");
        EXPECT_EQ(test::list_dir(folder).size(), 8u);
    };

    const cli_result saved = f.run({"--metadata", "--all-pages", "search", "cat", "1"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    expect_all();

    // Found there: the image is fetched and left, its metadata written again.
    fs::remove(folder / "春.json");
    const std::string archive = (f.dir.path() / "archive.db").string();
    const cli_result found = f.run({"--metadata", "--all-pages", "--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(found.status, 0) << found.err;
    expect_all();

    // Held by the archive: no image is requested, its metadata is written.
    fs::remove(folder / "春.json");
    const std::size_t requested = image_requests(f);
    const cli_result held = f.run({"--metadata", "--all-pages", "--archive", archive, "search", "cat", "1"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(image_requests(f), requested);
    EXPECT_EQ(split_summary(held.err).notes, "");
    expect_all();
}

// The habits of wget and its kind: -v tells each request's outcome, a
// mistyped word names the one meant, --no-config reads no settings file,
// rates take fractions and G, and typed values show visibly in messages.

std::string image_address(const cli_fixture& f, const fixture_work& w)
{
    return f.mirror.base_url() + image_target(w);
}

TEST(CliHabits, VerboseTellsEachRequestAndEachImageNotFetched)
{
    const fixture_work third{"83000003", "秋"}, fourth{"83000004", "冬"};
    cli_fixture f;
    const std::string answer = test::listing_answer(search_information, {first, second, third, fourth});
    search_for("cat", answer)(f);
    second_image_gone(f);
    test::scripted_answer reset(200);
    reset.reset_before_body = true;
    f.mirror.on(image_target(fourth), reset);
    write_file(f.dir.path() / "pixivimg/cat/秋.jpg", "mine");
    const std::string listing = search_address(f.mirror.config(), 1, "cat");
    const std::string listing_bytes = std::to_string(answer.size());
    const std::string archive = (f.dir.path() / "archive.db").string();

    struct verbose_case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> notes; // each the start of one line of standard error, in any order
    };
    const std::vector<verbose_case> cases = {
        {"first run",
         {"-v", "--archive", archive},
         {"GET " + listing + ": 200, " + listing_bytes + " bytes",
          "GET " + image_address(f, first) + ": 200, " + std::to_string(image_for(image_target(first)).size()) +
              " bytes, saved as pixivimg/cat/春.jpg",
          "GET " + image_address(f, second) + ": answered 404, nothing saved",
          "GET " + image_address(f, third) + ": 200; pixivimg/cat/秋.jpg is there already and was left as it is",
          "GET " + image_address(f, fourth) + ": failed: "}},
        {"held by the archive",
         {"--verbose", "--archive", archive},
         {"GET " + listing + ": 200, " + listing_bytes + " bytes",
          "not requested: " + image_address(f, first) + ": the archive holds work 83000001 page 0",
          "not requested: " + image_address(f, third) + ": the archive holds work 83000003 page 0",
          "GET " + image_address(f, second) + ": answered 404, nothing saved",
          "GET " + image_address(f, fourth) + ": failed: "}},
        {"without -v", {"--archive", archive}, {}},
    };
    for (const verbose_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        const error_output err = split_summary(r.err);
        EXPECT_TRUE(err.summary) << "last: " << r.err;
        std::vector<std::string> told;
        for (const std::string& line : lines_of(err.notes))
            if (line.starts_with("GET ") || line.starts_with("not requested: ")) told.push_back(line);
        ASSERT_EQ(told.size(), c.notes.size()) << r.err;
        // The reason follows, without the request said again.
        for (const std::string& line : told) EXPECT_EQ(line.find(": failed: GET "), std::string::npos) << line;
        for (const std::string& note : c.notes)
            EXPECT_EQ(std::ranges::count_if(told, [&](const std::string& line) { return line.starts_with(note); }), 1)
                << note << "\n"
                << r.err;
    }
}

TEST(CliHabits, VerboseTellsAListingThatFailed)
{
    cli_fixture f;
    test::scripted_answer reset(200);
    reset.reset_before_body = true;
    const std::string listing = search_address(f.mirror.config(), 1, "cat");
    f.mirror.on(f.target(listing), reset);
    const cli_result r = f.run({"-v", "search", "cat", "1"});
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string told = lines_of(r.err).front();
    EXPECT_EQ(told.rfind("GET " + listing + ": failed: ", 0), 0u) << r.err;
    EXPECT_EQ(told.find(": failed: GET "), std::string::npos) << told;
}

// A word CLI11 does not know, as typed where a sub-command or an option goes.
TEST(CliHabits, AMistypedWordNamesTheNearest)
{
    struct mistyped_case {
        std::vector<std::string> args;
        std::string said; // a line of standard error
    };
    const std::vector<mistyped_case> cases = {
        {{"serch", "cat", "1"}, "pixiv-downloader-cli: unknown sub-command \"serch\"; did you mean search?"},
        {{"Daily", "2020-07-11", "1"}, "pixiv-downloader-cli: unknown sub-command \"Daily\"; did you mean daily?"},
        {{"setings"}, "pixiv-downloader-cli: unknown sub-command \"setings\"; did you mean settings?"},
        {{"download", "cat", "1"},
         "pixiv-downloader-cli: unknown sub-command \"download\"; the sub-commands are search, artist, daily, "
         "settings and watch"},
        {{"--limit-rat", "1M", "search", "cat", "1"},
         "pixiv-downloader-cli: unknown option \"--limit-rat\"; did you mean --limit-rate?"},
        {{"search", "--verbos", "cat", "1"},
         "pixiv-downloader-cli: unknown option \"--verbos\"; did you mean --verbose?"},
        {{"--retires=2", "search", "cat", "1"},
         "pixiv-downloader-cli: unknown option \"--retires\"; did you mean --retries?"},
    };
    for (const mistyped_case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        cli_fixture f;
        const cli_result r = f.run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        EXPECT_EQ(std::ranges::count(lines, c.said), 1) << r.err;
        EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
        EXPECT_EQ(lines.back(), "Run with --help for more information.") << r.err;
        EXPECT_TRUE(f.mirror.requests().empty());
    }
}

// A settings file that would refuse the run, where the program looks for
// one: --no-config reads none, as the settings show.
TEST(CliHabits, NoConfigReadsNoSettingsFile)
{
    struct no_config_case {
        const char* name;
        std::vector<std::string> args; // after -C <workdir>
        int status;
        std::string out_start, err_start;
    };
    const std::vector<no_config_case> cases = {
        {"settings", {"--no-config", "settings"}, 0, "# settings file: none\n", ""},
        {"broken file found", {"settings"}, 2, "", ":1: api_base is"},
        {"both",
         {"--no-config", "--config", "/dev/null", "settings"},
         2,
         "",
         "pixiv-downloader-cli: --config and --no-config exclude each other\n"},
        {"a device named",
         {"--config", "/dev/null", "settings"},
         2,
         "",
         "/dev/null: is a device, not a regular file; --no-config reads no settings file\n"},
    };
    for (const no_config_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        const fs::path file = f.config_home / "pixiv-downloader/config.toml";
        write_file(file, "api_base = \"http://no.example\"\n");
        std::vector<std::string> all = {CLI_PROGRAM, "-C", f.dir.path().string()};
        all.insert(all.end(), c.args.begin(), c.args.end());
        const cli_result r = f.run_program(all);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
        const std::string err_start = c.err_start.starts_with(":") ? file.string() + c.err_start : c.err_start;
        EXPECT_EQ(r.err.rfind(err_start, 0), 0u) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            const std::string built = "api_base = \"" + std::string(api_base) + "\"  # build default";
            EXPECT_EQ(std::ranges::count(lines_of(r.out), built), 1) << r.out;
        }
    }

    // A run too: the broken file would refuse it.
    cli_fixture f;
    search_page(f, search_listing);
    write_file(f.config_home / "pixiv-downloader/config.toml", "retries = many\n");
    EXPECT_EQ(f.run({"search", "cat", "1"}).status, 2);
    const cli_result r = f.run({"--no-config", "search", "cat", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
}

TEST(CliHabits, LimitRateTakesFractionsAndGibibytes)
{
    struct rate_case {
        std::string given;
        int status;
        std::string said; // the line of `settings`, or the start of standard error
    };
    const std::vector<rate_case> cases = {
        {"1.5M", 0, "limit_rate = \"1.5M\"  # --limit-rate"},
        {"1536k", 0, "limit_rate = \"1.5M\"  # --limit-rate"},
        {"1572864", 0, "limit_rate = \"1.5M\"  # --limit-rate"},
        {"2G", 0, "limit_rate = \"2G\"  # --limit-rate"},
        {"500k", 0, "limit_rate = \"500k\"  # --limit-rate"},
        {"1.5X", 2, "--limit-rate: limit_rate is \"1.5X\": it must be a number of bytes a second"},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.given);
        cli_fixture f;
        const cli_result r = f.run_program({CLI_PROGRAM, "--limit-rate", c.given, "settings"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(std::ranges::count(lines_of(r.out), c.said), 1) << r.out;
        } else {
            EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
        }
    }
}

// A right-to-left override typed in a value would turn the rest of the
// message round on a terminal; every message shows it as "\u202E".
TEST(CliHabits, TypedValuesShowVisiblyInMessages)
{
    const std::string mark = "\u202E";
    struct typed_case {
        const char* name;
        std::vector<std::string> args;
        std::string said; // in standard error, with the mark shown
    };
    const std::vector<typed_case> cases = {
        {"settings file",
         {"--config", "/nonexistent/gpj" + mark + ".toml", "settings"},
         "gpj\\u202E.toml: cannot be read"},
        {"archive",
         {"--archive", "/nonexistent/no" + mark + "/a.db", "search", "cat", "1"},
         "no\\u202E/a.db\": there is no folder for it there"},
        {"folder", {"-C", "/nonexistent/no" + mark, "search", "cat", "1"}, "no\\u202E: No such file"},
        {"sub-command", {"se" + mark + "arch", "cat", "1"}, "unknown sub-command \"se\\u202Earch\""},
        {"argument too many", {"search", "cat", "1", "x" + mark}, "not expected: x\\u202E"},
        {"option's value", {"--retries", "3" + mark, "settings"}, "--retries: retries is \"3\\u202E\""},
    };
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        std::vector<std::string> all = {CLI_PROGRAM};
        all.insert(all.end(), c.args.begin(), c.args.end());
        const cli_result r = f.run_program(all);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(first_hidden(r.err), 0u) << r.err;
    }
}

// Filters: a page whose works carry ratings, AI flags and tags (full-width,
// translated), bookmarks, dates and types. A work left out is requested,
// named and logged nowhere, and the summary counts it.

// A fixture work's object of another type, with further fields.
std::string work_with(const fixture_work& w, const std::string& type, const std::string& fields)
{
    std::string json = test::work_json(w);
    const std::string illust = R"("type":"illust")";
    json.replace(json.find(illust), illust.size(), R"("type":")" + type + "\"");
    if (!fields.empty()) json.insert(json.size() - 1, "," + fields);
    return json;
}

const fixture_work fine{"83000101", "晴"}, rain{"83000102", "雨"}, snow{"83000103", "雪"}, fog{"83000104", "霧"},
    wind{"83000105", "風"};

std::string filtered_listing(std::string_view information)
{
    return R"({"message":")" + std::string(information) + R"(","data":[)" +
           work_with(fine, "illust",
                     R"("xRestrict":0,"aiType":1,"tags":[{"name":"風景","translatedName":"landscape"}],)"
                     R"("totalBookmarks":500,"createDate":"2024-02-10T10:00:00")") +
           "," +
           work_with(rain, "illust",
                     R"("xRestrict":1,"aiType":1,"tags":[{"name":"ＦＡＴＥ"}],"totalBookmarks":50,)"
                     R"("createDate":"2024-01-15T10:00:00")") +
           "," +
           work_with(snow, "manga",
                     R"("xRestrict":2,"aiType":2,"tags":[],"totalBookmarks":1000,"createDate":"2023-12-31T23:00:00")") +
           "," + work_with(fog, "manga", R"("sanityLevel":2,"tags":[{"name":"AIイラスト"}],"totalBookmarks":"many")") +
           "," + work_with(wind, "illust", "") + "]}";
}

TEST(CliFilters, WorksLeftOutAreNeverRequestedNamedOrLogged)
{
    struct filter_run {
        const char* name;
        std::vector<std::string> options;
        std::vector<fixture_work> kept;
        std::string settings = {}; // the settings file's text, if any
    };
    const std::vector<fixture_work> all = {fine, rain, snow, fog, wind};
    const std::vector<filter_run> runs = {
        {"no filter", {}, all},
        {"ratings", {"--ratings", "all-ages"}, {fine, fog, wind}},
        {"ratings from the file", {}, {fine, fog, wind}, "ratings = [\"all-ages\"]\n"},
        {"skip AI", {"--ai", "skip"}, {fine, rain, wind}},
        {"only AI", {"--ai", "only"}, {snow, fog, wind}},
        {"skip a full-width tag", {"--skip-tags", "fate"}, {fine, snow, fog, wind}},
        {"need a translated tag", {"--need-tags", "Landscape"}, {fine, wind}},
        {"bookmarks", {"--min-bookmarks", "100"}, {fine, snow, fog, wind}},
        {"date after", {"--date-after", "2024-01-01"}, {fine, rain, fog, wind}},
        {"date before", {"--date-before", "2024-01-31"}, {rain, snow, fog, wind}},
        {"manga", {"--types", "manga"}, {snow, fog}},
        {"several", {"--types", "illust", "--ratings", "all-ages,r-18", "--skip-tags", "風景"}, {rain, wind}},
    };
    for (const filter_run& c : runs) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        search_page(f, filtered_listing(search_information));
        std::vector<std::string> args;
        if (!c.settings.empty()) {
            write_file(f.dir.path() / "settings.toml", c.settings);
            args = {"--config", (f.dir.path() / "settings.toml").string()};
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args, {}, true);
        EXPECT_EQ(r.status, 0) << r.err;

        std::vector<std::string> lines, files, targets;
        for (const fixture_work& w : c.kept) {
            lines.push_back("正在下载图片：" + w.title);
            files.push_back(w.title + ".jpg");
            targets.push_back(image_target(w));
        }
        EXPECT_EQ(sorted(lines_of(r.out)), sorted(lines));
        EXPECT_EQ(sorted(test::list_dir(f.dir.path() / "pixivimg/cat")), sorted(files));
        std::vector<std::string> requested;
        for (const std::string& t : f.mirror.targets())
            if (t.starts_with("/img-original/")) requested.push_back(t);
        EXPECT_EQ(sorted(requested), sorted(targets));
        const std::size_t left_out = all.size() - c.kept.size();
        const std::string counts = "failed 0" + (left_out ? ", left out " + std::to_string(left_out) : "") + "; ";
        EXPECT_NE(r.err.find(counts), std::string::npos) << r.err;
    }
}

// An artist's works come newest first: the first before date_after ends the
// listing, as stop_after_known does.
TEST(CliFilters, AnArtistsListingEndsAtTheFirstWorkBeforeDateAfter)
{
    for (const bool bounded : {false, true}) {
        SCOPED_TRACE(bounded);
        cli_fixture f;
        const run_config c = f.mirror.config();
        std::string page_one = filtered_listing(artist_information);
        page_one.insert(page_one.size() - 1, R"(,"artist":{"id":7,"name":"Ann","account":"acc"})");
        f.mirror.on(f.target(artist_address(c, "7", 1)), {200, page_one});
        f.mirror.on(f.target(artist_address(c, "7", 2)),
                    {200, test::listing_answer(artist_information, {second}, "Ann")});
        f.mirror.on(f.target(artist_address(c, "7", 3)), {200, test::empty_answer(artist_information)});
        std::vector<std::string> args = {"artist", "7", "2"};
        if (bounded) args.insert(args.begin(), {"--date-after", "2024-01-01"});
        const cli_result r = f.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The probe asks for page 2 once either way; the page loop only without the bound.
        EXPECT_EQ(f.mirror.count(f.target(artist_address(c, "7", 2))), bounded ? 1u : 2u);
        EXPECT_EQ(f.mirror.count(image_target(second)), bounded ? 0u : 1u);
        EXPECT_EQ(f.mirror.count(image_target(snow)), bounded ? 0u : 1u);
        EXPECT_EQ(f.mirror.count(image_target(fine)), 1u);
    }
}

// image_size: each page's address at that size, from its work's imageUrls,
// on the mirror's image server as an original is; a work that names no such
// size gets its original. keep_extension takes the fetched address's.
TEST(CliSizes, ImageSizeFetchesTheAddressesOfThatSize)
{
    const fixture_work big{"83000201", "大", "png"}, small{"83000202", "小"};
    const std::string large = "/c/600x1200_90/img-master/img/2020/07/11/00/00/01/83000201_p0_master1200.jpg";
    const std::string medium = "/c/540x540_70/img-master/img/2020/07/11/00/00/01/83000201_p0_master1200.jpg";
    std::string big_work = test::work_json(big);
    const std::string png = R"(.png"})";
    big_work.replace(big_work.find(png), png.size(),
                     R"(.png","large":")" + std::string(origin_image_base) + large + R"(","medium":")" +
                         std::string(origin_image_base) + medium + R"("})");
    const std::string answer = R"({"message":")" + std::string(search_information) + R"(","data":[)" + big_work + "," +
                               test::work_json(small) + "]}";
    struct size_case {
        const char* name;
        std::vector<std::string> options;
        std::string big_target;
        std::string big_file;
    };
    const std::vector<size_case> cases = {
        {"original", {}, image_target(big), "大.jpg"},
        {"original, own extension", {"--keep-extension"}, image_target(big), "大.png"},
        {"large", {"--image-size", "large"}, large, "大.jpg"},
        {"medium, own extension", {"--image-size", "medium", "--keep-extension"}, medium, "大.jpg"},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f;
        search_page(f, answer);
        for (const std::string& target : {large, medium}) f.mirror.on(target, {200, image_for(target)});
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> targets = f.mirror.targets();
        EXPECT_EQ(sorted(std::vector<std::string>(targets.begin() + 1, targets.end())),
                  sorted({c.big_target, image_target(small)}));
        const fs::path folder = f.dir.path() / "pixivimg/cat";
        EXPECT_EQ(sorted(test::list_dir(folder)), sorted({c.big_file, "小.jpg"}));
        EXPECT_EQ(test::read_file(folder / c.big_file), image_for(c.big_target));
    }
}

// A dry run lists the file or the address of each image, filters and names
// applied, on standard output; it requests no image and makes nothing, not
// even the archive it is given.
TEST(CliDryRun, ListsFilesOrAddressesAndRequestsOrMakesNothing)
{
    struct dry_case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> lines;
    };
    const std::vector<dry_case> cases = {
        {"simulate", {"-s"}, {"pixivimg/cat/春.jpg", "pixivimg/cat/夏.jpg"}},
        {"simulate with names and filters",
         {"--simulate", "--file-name", "{id}_{title}", "--skip-tags", "x", "--archive", "new.db"},
         {"pixivimg/cat/83000001_春.jpg", "pixivimg/cat/83000002_夏.jpg"}},
        {"addresses", {"-g"}, {image_target(first), image_target(second)}},
        {"addresses, long", {"--get-urls", "--create-root"}, {image_target(first), image_target(second)}},
    };
    for (const dry_case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_fixture f(false);
        search_page(f, search_listing);
        std::vector<std::string> args = c.options;
        std::ranges::replace(args, std::string("new.db"), (f.dir.path() / "new.db").string());
        args.insert(args.end(), {"search", "cat", "1"});
        const cli_result r = f.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        for (std::string& line : lines)
            if (line.starts_with(f.mirror.base_url())) line.erase(0, f.mirror.base_url().size());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(f.mirror.targets().size(), 1u);
        EXPECT_TRUE(test::list_dir(f.dir.path()).empty());
    }
}

// With an archive, what it holds is listed as held: its recorded file, or
// the image's address, and nothing of the archive changes.
TEST(CliDryRun, ImagesTheArchiveHoldsListedAsHeld)
{
    cli_fixture f;
    const std::string archive = (f.dir.path() / "archive.db").string();
    search_page(f, test::listing_answer(search_information, {first}));
    ASSERT_EQ(f.run({"--archive", archive, "search", "cat", "1"}).status, 0);
    search_page(f, search_listing);
    const std::string before = test::read_file(archive);
    const std::string held = (fs::canonical(f.dir.path()) / "pixivimg/cat/春.jpg").string();

    const cli_result files = f.run({"--archive", archive, "--simulate", "search", "cat", "1"});
    EXPECT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(lines_of(files.out), (std::vector<std::string>{"# held by the archive: " + held, "pixivimg/cat/夏.jpg"}));
    const cli_result addresses = f.run({"--archive", archive, "-g", "search", "cat", "1"});
    EXPECT_EQ(addresses.status, 0) << addresses.err;
    EXPECT_EQ(lines_of(addresses.out),
              (std::vector<std::string>{"# held by the archive: " + f.mirror.base_url() + image_target(first),
                                        f.mirror.base_url() + image_target(second)}));
    EXPECT_EQ(image_requests(f), 1u);
    EXPECT_EQ(test::read_file(archive), before);
    EXPECT_EQ(sorted(test::list_dir(f.dir.path())), sorted({"archive.db", "pixivimg"}));
    EXPECT_EQ(test::list_dir(f.dir.path() / "pixivimg/cat"), std::vector<std::string>{"春.jpg"});
}

// The watch list: each entry run in turn against one archive, what it holds
// never requested again, each entry's state kept in it.

struct watch_fixture : cli_fixture {
    const std::string archive = (dir.path() / "archive.db").string();
    const fs::path list = dir.path() / "watch.txt";

    cli_result watch(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--archive", archive, "--stop-after-known", "2", "watch", list.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // The number of requests for each listing page the entries may ask for.
    std::map<std::string, std::size_t> listing_requests() const
    {
        std::map<std::string, std::size_t> counts;
        for (const std::string& t : mirror.targets())
            if (t.rfind("/img-original/", 0) != 0) ++counts[t];
        return counts;
    }
};

const std::vector<fixture_work> watched = numbered_works(83004000, 8);
const std::string watch_text = "# followed since spring\n"
                               "search cat 2\n"
                               "\n"
                               "  artist\t7 1   # Ann\n"
                               "daily 2020-07-11 1\n";

// Search pages 1 and 2 with two works each, the artist's page with one, the
// ranking with one.
void watched_listings(watch_fixture& f)
{
    search_page_holds(f, "cat", 1, {watched[0], watched[1]});
    search_page_holds(f, "cat", 2, {watched[2], watched[3]});
    artist_with("7", test::listing_answer(artist_information, {watched[4]}, "Ann"))(f);
    daily_for("2020-07-11", test::listing_answer(daily_information, {watched[5]}))(f);
}

std::map<std::string, std::size_t> minus(std::map<std::string, std::size_t> after,
                                         const std::map<std::string, std::size_t>& before)
{
    for (const auto& [target, n] : before) after[target] -= n;
    std::erase_if(after, [](const auto& kept) { return kept.second == 0; });
    return after;
}

TEST(CliWatch, RunsEveryEntryThenRequestsOnlyWhatIsNew)
{
    watch_fixture f;
    write_file(f.list, watch_text);
    watched_listings(f);
    const cli_result first_run = f.watch();
    EXPECT_EQ(first_run.status, 0) << first_run.err;
    EXPECT_EQ(image_requests(f), 6u);
    for (const char* line :
         {"watch: search cat 2: 4 new, 0 already there\n", "watch: artist 7 1: 1 new, 0 already there\n",
          "watch: daily 2020-07-11 1: 1 new, 0 already there\n",
          "watch: 3 of 3 entries run, 0 failed; 6 new images, 0 already there\n"})
        EXPECT_NE(first_run.err.find(line), std::string::npos) << line << first_run.err;
    for (int i : {0, 3})
        EXPECT_EQ(test::read_file(f.dir.path() / "pixivimg/cat" / (watched[i].title + ".jpg")),
                  image_for(image_target(watched[i])));
    const std::map<std::string, std::size_t> first_listings = f.listing_requests();

    // A new work heads the search: the others are as they were.
    search_page_holds(f, "cat", 1, {watched[6], watched[0], watched[1]});
    const cli_result second_run = f.watch();
    EXPECT_EQ(second_run.status, 0) << second_run.err;
    EXPECT_EQ(image_requests(f), 7u);
    EXPECT_EQ(f.mirror.count(image_target(watched[6])), 1u);
    EXPECT_NE(second_run.err.find("watch: search cat 2: 1 new, 2 already there\n"), std::string::npos)
        << second_run.err;
    EXPECT_NE(second_run.err.find("watch: 3 of 3 entries run, 0 failed; 1 new images, 4 already there\n"),
              std::string::npos)
        << second_run.err;
    // One listing page for each entry, and no page-count probe of the artist.
    EXPECT_EQ(first_listings.at(f.target(search_address(f.mirror.config(), 2, "cat"))), 1u);
    const std::map<std::string, std::size_t> one_page_each = {
        {f.target(search_address(f.mirror.config(), 1, "cat")), 1},
        {f.target(artist_address(f.mirror.config(), "7", 1)), 1},
        {f.target(daily_address(f.mirror.config(), 1, "2020-07-11")), 1}};
    EXPECT_EQ(minus(f.listing_requests(), first_listings), one_page_each);
}

// With no FILE, the list beside the settings file, and the archive the
// settings file names; a ranking's entry may name its mode.
TEST(CliWatch, FindsItsListBesideTheSettingsFile)
{
    watch_fixture f;
    watched_listings(f);
    const fs::path settings = f.config_home / "pixiv-downloader";
    fs::create_directories(settings);
    write_file(settings / "config.toml", "archive = \"pixiv.db\"\n");
    // A ranking of another mode, into a folder of its own.
    run_config weekly = f.mirror.config();
    weekly.listing.ranking_mode = "week";
    f.mirror.on(f.target(daily_address(weekly, 1, "2020-07-11")),
                {200, test::listing_answer(daily_information, {watched[7]})});
    write_file(settings / "watch.txt", "daily 2020-07-11 1\ndaily 2020-07-11 1 --mode week\n");
    const cli_result r = f.run({"watch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image_requests(f), 2u);
    EXPECT_TRUE(fs::exists(f.dir.path() / "pixivimg/2020-07-11_week" / (watched[7].title + ".jpg")));
    EXPECT_TRUE(fs::exists(f.dir.path() / "pixivimg/2020-07-11" / (watched[5].title + ".jpg")));
    const std::vector<std::string> listed = lines_of(f.run({"watch", "--list"}).out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].rfind("daily 2020-07-11 1: checked ", 0), 0u) << listed[0];
    EXPECT_EQ(listed[1].rfind("daily 2020-07-11 1 --mode week: checked ", 0), 0u) << listed[1];
    EXPECT_TRUE(fs::exists(settings / "pixiv.db"));
}

TEST(CliWatch, AFailingEntryLeavesTheOthersSavedAndItsFailureInTheList)
{
    watch_fixture f;
    write_file(f.list, watch_text);
    watched_listings(f);
    EXPECT_EQ(f.watch({"--list"}).out, "search cat 2: never checked\nartist 7 1: never checked\n"
                                       "daily 2020-07-11 1: never checked\n");
    f.mirror.on(f.target(search_address(f.mirror.config(), 1, "cat")), {503, "busy"});
    const cli_result failed =
        f.run({"-v", "--archive", f.archive, "--stop-after-known", "2", "watch", f.list.string()});
    EXPECT_EQ(failed.status, 1) << failed.err;
    // -v tells each entry's requests as it tells a single run's.
    EXPECT_NE(failed.err.find("GET " + search_address(f.mirror.config(), 1, "cat") + ": 503"), std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("watch: search cat 2: failed ("), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("watch: 3 of 3 entries run, 1 failed; 2 new images, 0 already there\n"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(image_requests(f), 2u);
    EXPECT_TRUE(fs::exists(f.dir.path() / "pixivimg/2020-07-11" / (watched[5].title + ".jpg")));

    const std::vector<std::string> listed = lines_of(f.watch({"--list"}).out);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[0].starts_with("search cat 2: failed ")) << listed[0];
    EXPECT_NE(listed[0].find(", 0 new (0 in all); last failure "), std::string::npos) << listed[0];
    EXPECT_NE(listed[0].find("503"), std::string::npos) << listed[0];
    EXPECT_TRUE(listed[1].starts_with("artist 7 1: checked ")) << listed[1];
    EXPECT_TRUE(listed[1].ends_with(", 1 new (1 in all)")) << listed[1];

    // Mended: it brings what it missed; its last failure stays in the list.
    watched_listings(f);
    const cli_result mended = f.watch();
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(image_requests(f), 6u);
    const std::vector<std::string> relisted = lines_of(f.watch({"--list"}).out);
    ASSERT_EQ(relisted.size(), 3u);
    EXPECT_TRUE(relisted[0].starts_with("search cat 2: checked ")) << relisted[0];
    EXPECT_NE(relisted[0].find(", 4 new (4 in all); last failure "), std::string::npos) << relisted[0];
    EXPECT_TRUE(relisted[1].ends_with(", 0 new (1 in all)")) << relisted[1];
}

// SIGTERM, as systemd stops the service, while page 1's images and page 2's
// listing are on their way: the image finishes, page 2's images never start,
// no further entry is run, and the entry is kept as stopped.
TEST(CliWatch, ASignalEndsTheRunWithTheEntryUnderWay)
{
    watch_fixture f;
    write_file(f.list, watch_text);
    watched_listings(f);
    const std::string page_two = f.target(search_address(f.mirror.config(), 2, "cat"));
    test::scripted_answer held_image(200, image_for(image_target(watched[0])));
    held_image.held_until = "stopped";
    f.mirror.on(image_target(watched[0]), held_image);
    test::scripted_answer held_page(200, test::listing_answer(search_information, {watched[2], watched[3]}));
    held_page.held_until = "stopped";
    f.mirror.on(page_two, held_page);
    const cli_result r = f.run({"--archive", f.archive, "watch", f.list.string()}, [&](pid_t child) {
        EXPECT_TRUE(f.mirror.wait_until([&] {
            return f.mirror.count(image_target(watched[0])) == 1 && f.mirror.count(image_target(watched[1])) == 1 &&
                   f.mirror.count(page_two) == 1;
        }));
        ::kill(child, SIGTERM);
        f.wait_for_note_on_stderr();
        f.mirror.release("stopped");
    });
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_NE(r.err.find("watch: search cat 2: failed (stopped by a signal before its end); 2 new"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("watch: 1 of 3 entries run, 1 failed; 2 new images"), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(f.dir.path() / "pixivimg/cat" / (watched[0].title + ".jpg")),
              image_for(image_target(watched[0])));
    EXPECT_EQ(image_requests(f), 2u);
    EXPECT_EQ(f.mirror.count(f.target(artist_address(f.mirror.config(), "7", 1))), 0u);
    EXPECT_EQ(f.mirror.count(f.target(daily_address(f.mirror.config(), 1, "2020-07-11"))), 0u);
    EXPECT_NE(f.watch({"--list"}).out.find("search cat 2: failed "), std::string::npos);
}

TEST(CliWatch, RefusedBeforeAnyRequest)
{
    struct refused_case {
        const char* name;
        std::string list; // the watch file
        bool archive;     // --archive given
        int status;
        std::string reason;     // on standard error
        bool hold_lock = false; // another run holds the list
        std::vector<std::string> options = {};
    };
    const std::vector<refused_case> cases = {
        {"unknown command", "search cat 1\nfollow 7 1\n", true, 2,
         ":2: \"follow\" is no command; an entry is one of search, artist, daily"},
        {"words missing", "search cat\n", true, 2, ":1: 1 words after search; the entry is search TAG PAGES"},
        {"words left over", "artist 7 1 2 # x\n", true, 2, ":1: 3 words after artist; the entry is artist ID PAGES"},
        {"no pages", "search cat 0\n", true, 2, ":1: PAGES is \"0\": a whole number from 1 is needed"},
        {"an ID of letters", "artist seven 1\n", true, 2, ":1: ID is \"seven\": an ID of 1 to 19 digits is needed"},
        {"no date", "\n\ndaily yesterday 1\n", true, 2,
         ":3: DATE is \"yesterday\": a date as 2020-07-11, or latest, is needed"},
        {"no archive", "search cat 1\n", false, 2, "watch: needs archive"},
        {"a dry run",
         "search cat 1\n",
         true,
         2,
         "watch records each entry's run, so it takes neither -s nor -g",
         false,
         {"-s"}},
        {"a FIFO for a list", "", true, 2, ": is a FIFO, not a regular file; it holds one entry a line"},
        {"another run", "search cat 1\n", true, 3, "watch: another watch run holds ", true},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        watch_fixture f;
        search_page(f, search_listing);
        if (c.list.empty()) {
            ASSERT_EQ(::mkfifo(f.list.c_str(), 0600), 0);
        } else {
            write_file(f.list, c.list);
        }
        std::vector<std::string> args = c.options;
        if (c.archive) args.insert(args.end(), {"--archive", f.archive});
        args.insert(args.end(), {"watch", f.list.string()});
        std::optional<int> lock;
        if (c.hold_lock) {
            lock = ::open((f.list.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(*lock, LOCK_EX), 0);
        }
        const cli_result r = f.run(args);
        if (lock) ::close(*lock);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string where = c.hold_lock || !c.archive || !c.options.empty() ? "" : f.list.string();
        EXPECT_NE(r.err.find(where + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(f.mirror.requests().empty());
    }
}

} // namespace
} // namespace pixiv
