// The image worker against the loopback mirror, with the real file system.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config/endpoints.h"
#include "mirror/net/http_client.h"
#include "mirror/image_body.h"
#include "mirror/image_download.h"
#include "store/files/image_file.h"
#include "mirror/image_progress.h"
#include "support/encodings.h"
#include "support/flush_seam.h"
#include "support/image_jobs.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;

// Bytes that text handling would mangle: NULs, CR LF, high bytes.
std::string image_bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    return bytes.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
}

// Bytes written to any file past `bytes` fail (EFBIG), as on a full disk;
// the old limit comes back at the end of the scope.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
    ~file_size_limit() { setrlimit(RLIMIT_FSIZE, &old_); }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit old_{};
};

// What one download came to: its log lines, or the kind of failure it threw.
std::string outcome_of(const std::function<void()>& run, log_handover& log)
{
    try {
        run();
    } catch (const http_error&) {
        return "http_error";
    } catch (const std::system_error&) {
        return "system_error";
    }
    std::string lines;
    for (const std::string& line : log.take_all()) lines += line + "\n";
    return lines;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

// The process's peak resident memory so far.
long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Runs the kill tests' child program with `args`, in the working directory,
// its mirror's files in `tmp`, to its end; gives its pid and wait status.
std::pair<pid_t, int> run_child(std::vector<std::string> args, const fs::path& tmp)
{
    args.insert(args.begin(), IMAGE_FILE_CHILD);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string tmpdir = "TMPDIR=" + tmp.string();
    std::vector<char*> envp = {tmpdir.data()};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t child = -1;
    if (const int rc = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start the child");
    int status = 0;
    if (::waitpid(child, &status, 0) != child) throw std::system_error(errno, std::generic_category(), "waitpid");
    return {child, status};
}

class ImageWorker : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory("pixivimg/q"); }

    pool_entry entry(const std::string& name, const std::string& target = "/img-original/img/p.jpg")
    {
        return test::jpg_job(name, "83000001", mirror.base_url() + target);
    }

    void run(const pool_entry& e) { download(e, "q", mirror.config(), log); }

    test::scoped_workdir workdir;
    test::test_mirror mirror;
    log_handover log;
};

TEST_F(ImageWorker, SendsTheEightHeadersInOrder)
{
    mirror.on("/img-original/img/p.jpg", {200, "x"});
    run(entry("n"));
    const auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 1u);
    // curl sends Host right after the request line (over HTTP/2 it becomes
    // :authority, which must lead); the other seven keep the order they are set in.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1"},
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/70.0.3538.102 Safari/537.36 Edge/18.18362"},
        {"Referer", mirror.base_url() + "/illusts/83000001?VNK=" + std::string(referer_token)},
        {"Accept", "image/png, image/svg+xml, image/*; q=0.8, */*; q=0.5"},
        {"Cache-Control", "max-age=0"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Connection", "Keep-Alive"},
        {"Accept-Language", "zh-CN"},
    };
    EXPECT_EQ(requests[0].headers, expected);
    EXPECT_EQ(requests[0].target, "/img-original/img/p.jpg");
}

TEST_F(ImageWorker, StoresTheBodyDecodedByteForByte)
{
    const std::string bytes = image_bytes(300000);
    struct row {
        const char* name;
        test::scripted_answer answer;
    };
    const std::vector<row> rows = {
        {"plain", {200, bytes}},
        {"gzip", {200, test::gzip_encode(bytes), {{"Content-Encoding", "gzip"}}}},
        {"br", {200, test::brotli_encode(bytes), {{"Content-Encoding", "br"}}}},
        // Half, a pause, the rest: pieces that arrive apart still join up.
        {"paused", {200, bytes, {}, {}, false, std::chrono::milliseconds(300)}},
    };
    for (const row& r : rows) {
        mirror.on(std::string("/") + r.name, r.answer);
        run(entry(r.name, std::string("/") + r.name));
        EXPECT_EQ(test::read_file(std::string("pixivimg/q/") + r.name + ".jpg"), bytes) << r.name;
    }
    EXPECT_EQ(log.take_all(), (std::vector<std::string>{"正在下载图片：plain", "正在下载图片：gzip", "正在下载图片：br",
                                                        "正在下载图片：paused"}));
}

TEST_F(ImageWorker, OtherStatusGivesTheErrorLineAndNoFile)
{
    mirror.on("/img-original/img/p.jpg", {404, "missing"});
    run(entry("星"));
    EXPECT_EQ(log.take_all(), std::vector<std::string>{"错误代码404下载图片星失败！"});
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
}

TEST_F(ImageWorker, ExistingFileIsFetchedAnywayAndLeftUntouched)
{
    mirror.on("/img-original/img/p.jpg", {200, "new bytes"});
    std::ofstream("pixivimg/q/n.jpg") << "old";
    run(entry("n"));
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(test::read_file("pixivimg/q/n.jpg"), "old");
    EXPECT_EQ(log.take_all(), std::vector<std::string>{"n.jpg已存在，跳过。"});
}

TEST_F(ImageWorker, BrokenTransfersLeaveNoFile)
{
    const std::string bytes = image_bytes(64 * 1024);
    mirror.on("/cut", {200, bytes, {}, {}, /*drop_mid_body=*/true});
    mirror.on("/stall", {200, bytes, {}, {}, false, std::chrono::seconds(30)});
    // A length no memory could hold, then far fewer bytes and the end.
    mirror.on("/boast", {200, bytes, {{"Content-Length", "9000000000000000"}, {"Connection", "close"}}});
    EXPECT_THROW(run(entry("cut", "/cut")), http_error);
    EXPECT_THROW(run(entry("stall", "/stall")), http_error);
    EXPECT_THROW(run(entry("boast", "/boast")), http_error);
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
    EXPECT_TRUE(log.take_all().empty());
}

// The progress of a run: every body answered 200 counts as it arrives, with
// the length its answer announced; once a download has ended, whichever way,
// nothing of it is owed or under way any more.
TEST_F(ImageWorker, ProgressCountsEachBodyAndOwesNothingOnceItEnded)
{
    const std::string bytes = image_bytes(64 * 1024);
    const std::string zipped = test::gzip_encode(bytes);
    struct row {
        const char* name;
        test::scripted_answer answer;
        bool fails;
        // When it does not fail: bytes arrived, answers sized, bytes announced.
        long long arrived = 0, sized = 0, announced = 0;
    };
    const auto size = [](const std::string& text) { return static_cast<long long>(text.size()); };
    const std::vector<row> rows = {
        {"plain", {200, bytes}, false, size(bytes), 1, size(bytes)},
        // Announced: the coded length; arrived: the bytes decoded.
        {"gzip", {200, zipped, {{"Content-Encoding", "gzip"}}}, false, size(bytes), 1, size(zipped)},
        {"refused", {404, "missing"}, false, 0, 0, 0},
        {"cut", {200, bytes, {}, {}, /*drop_mid_body=*/true}, true},
        {"boast", {200, bytes, {{"Content-Length", "9000000000000000"}, {"Connection", "close"}}}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        mirror.on(std::string("/") + r.name, r.answer);
        image_progress progress;
        const auto fetch = [&] {
            download(entry(r.name, std::string("/") + r.name), "q", mirror.config(), log, &progress);
        };
        if (r.fails) {
            EXPECT_THROW(fetch(), http_error);
            EXPECT_LE(progress.arrived, size(bytes));
        } else {
            fetch();
            EXPECT_EQ(progress.arrived, r.arrived);
            EXPECT_EQ(progress.sized, r.sized);
            EXPECT_EQ(progress.announced, r.announced);
        }
        EXPECT_EQ(progress.owed, 0);
        EXPECT_EQ(progress.sized_under_way, 0);
    }
}

// With retries, a body cut at half is asked for again from the byte it
// reached, into the same file; whatever the mirror answers for the rest, the
// file that gets the name is the image the mirror holds, byte for byte.
TEST_F(ImageWorker, ACutBodyIsResumedOrStartedOverIntoTheSameFile)
{
    using test::rest_of_body;
    const std::string bytes = image_bytes(64 * 1024);
    const std::string half = "bytes=" + std::to_string(bytes.size() / 2) + "-";
    struct row {
        const char* what;
        rest_of_body rest;
        int retries;
        std::vector<std::string> ranges; // asked for by each request after the first
        bool saved;
    };
    const std::vector<row> rows = {
        {"the rest continues the file", rest_of_body::part, 1, {half}, true},
        {"Range not understood: the whole image again", rest_of_body::whole, 1, {half}, true},
        {"another ETag: started over", rest_of_body::changed_tag, 2, {half, ""}, true},
        {"another size: started over", rest_of_body::changed_size, 2, {half, ""}, true},
        {"416: started over", rest_of_body::unsatisfiable, 2, {half, ""}, true},
        {"without retries the image fails", rest_of_body::part, 0, {}, false},
        {"no retry left to start over: the image fails", rest_of_body::changed_tag, 1, {half}, false},
    };
    // Each row waits out its retries' backoff: side by side, as workers run.
    std::vector<std::future<bool>> ends;
    std::vector<log_handover> logs(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string target = "/cut/" + std::to_string(i);
        mirror.on_request(target, test::cut_once(bytes, rows[i].rest));
        run_config config = mirror.config();
        config.retries = rows[i].retries;
        ends.push_back(
            std::async(std::launch::async, [e = entry("n" + std::to_string(i), target), config, &log = logs[i]] {
                try {
                    return download(e, "q", config, log).end == download_end::saved;
                } catch (const http_error&) {
                    return false;
                }
            }));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ends[i].get(), r.saved);
        std::vector<std::string> ranges, validators;
        for (const test::recorded_request& request : mirror.requests())
            if (request.target == "/cut/" + std::to_string(i)) {
                ranges.push_back(request.header("Range"));
                validators.push_back(request.header("If-Range"));
            }
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front(), "");
        EXPECT_EQ(std::vector(ranges.begin() + 1, ranges.end()), r.ranges);
        for (std::size_t n = 0; n < ranges.size(); ++n)
            EXPECT_EQ(validators[n], ranges[n].empty() ? "" : "\"v1\"") << n;
        const std::string file = "pixivimg/q/n" + std::to_string(i) + ".jpg";
        if (r.saved)
            EXPECT_EQ(test::read_file(file), test::changed_image(bytes, r.rest));
        else
            EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_EQ(test::list_dir("pixivimg/q").size(), 5u) << "nothing but the images saved";
}

TEST_F(ImageWorker, NamesTheFileSystemRefusesEndTheWorkerQuietly)
{
    mirror.on("/img-original/img/p.jpg", {200, "x"});
    EXPECT_THROW(run(entry(std::string("a\0b", 3))), std::system_error);
    EXPECT_THROW(run(entry(std::string(300, 'n'))), std::system_error);
    EXPECT_THROW(download(entry("n"), "missing-folder", mirror.config(), log), std::system_error);
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
    EXPECT_TRUE(test::list_dir("pixivimg") == std::vector<std::string>{"q"});
    EXPECT_TRUE(log.take_all().empty());
}

TEST_F(ImageWorker, WriteFailingPartWayLeavesNoName)
{
    mirror.on("/img-original/img/p.jpg", {200, image_bytes(100000)});
    {
        // A file size limit makes the write fail after the file was created.
        const file_size_limit limit(4096);
        EXPECT_THROW(run(entry("n")), std::system_error);
    }
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
    EXPECT_TRUE(log.take_all().empty());
}

TEST_F(ImageWorker, SameNameInManyWorkersGivesOneFile)
{
    const std::string bytes = image_bytes(50000);
    mirror.on("/img-original/img/p.jpg", {200, bytes});
    std::vector<std::thread> workers;
    for (int i = 0; i < 32; ++i) workers.emplace_back([&] { run(entry("same")); });
    for (auto& w : workers) w.join();

    EXPECT_EQ(test::list_dir("pixivimg/q"), std::vector<std::string>{"same.jpg"});
    EXPECT_EQ(test::read_file("pixivimg/q/same.jpg"), bytes);
    const auto lines = log.take_all();
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "正在下载图片：same"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "same.jpg已存在，跳过。"), 31);
}

TEST_F(ImageWorker, AnswersOverTheirBoundsFailAndLeaveNoFile)
{
    // 4 MiB of zeros that gzip packs into a few kilobytes.
    const std::string bomb = test::gzip_encode(std::string(4 << 20, '\0'));
    run_config bounded = mirror.config();
    bounded.limits.max_image_bytes = 1 << 20;
    bounded.limits.image_time_limit = std::chrono::seconds(2);
    struct row {
        const char* name;
        test::scripted_answer answer;
    };
    test::scripted_answer endless(200, image_bytes(64 * 1024));
    endless.endless = true;
    test::scripted_answer dripping(200, "x");
    dripping.endless = true;
    dripping.drip = std::chrono::milliseconds(100);
    const std::vector<row> rows = {
        {"endless", endless},
        {"bomb", {200, bomb, {{"Content-Encoding", "gzip"}}}},
        {"announced", {200, image_bytes(2 << 20)}},
        {"dripping", dripping},
    };
    for (const row& r : rows) {
        mirror.on(std::string("/") + r.name, r.answer);
        EXPECT_THROW(download(entry(r.name, std::string("/") + r.name), "q", bounded, log), http_error) << r.name;
    }
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
    EXPECT_TRUE(log.take_all().empty());

    // The engine runs on: a normal image right after.
    mirror.on("/img-original/img/p.jpg", {200, "fine"});
    download(entry("n"), "q", bounded, log);
    EXPECT_EQ(test::read_file("pixivimg/q/n.jpg"), "fine");
}

// A folder that takes no new bytes (a full disk) still hears of the images
// it holds: a name already there is looked at before anything is written.
TEST_F(ImageWorker, ExistingNamesNeedNoWriteAndOtherStatusesWriteNothing)
{
    mirror.on("/img-original/img/p.jpg", {200, image_bytes(100000)});
    mirror.on("/missing", {404, image_bytes(100000)});
    std::ofstream("pixivimg/q/there.jpg") << "old";
    struct row {
        const char* name;
        const char* target;
        std::string outcome;
    };
    const std::vector<row> rows = {
        {"there", "/img-original/img/p.jpg", "there.jpg已存在，跳过。\n"},
        {"gone", "/missing", "错误代码404下载图片gone失败！\n"},
        // The limit bites: any image that were written would fail so.
        {"new", "/img-original/img/p.jpg", "system_error"},
    };
    const file_size_limit full(0);
    for (const row& r : rows) EXPECT_EQ(outcome_of([&] { run(entry(r.name, r.target)); }, log), r.outcome) << r.name;
    EXPECT_EQ(mirror.requests().size(), rows.size());
    EXPECT_EQ(test::list_dir("pixivimg/q"), std::vector<std::string>{"there.jpg"});
    EXPECT_EQ(test::read_file("pixivimg/q/there.jpg"), "old");
}

// A read-only folder (a bind mount, in a mount namespace of a child process
// of its own; as another user than root, the folder's permissions): every
// image that is there gives its skip line, nothing is counted as failed. The
// child starts its own mirror: no thread may be forked.
TEST(ReadOnlyFolder, ImagesThereGiveTheSkipLines)
{
    test::scoped_workdir workdir;
    fs::create_directories("pixivimg/q");
    fs::create_directory("tmp");
    for (const char* name : {"a", "b"}) std::ofstream(std::string("pixivimg/q/") + name + ".jpg") << name;
    constexpr int cannot_refuse_writes = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool refused = false;
        if (geteuid() == 0) {
            refused = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("pixivimg/q", "pixivimg/q", nullptr, MS_BIND, nullptr) == 0 &&
                      mount(nullptr, "pixivimg/q", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        } else {
            refused = chmod("pixivimg/q", 0555) == 0;
        }
        if (!refused) _exit(cannot_refuse_writes);
        setenv("TMPDIR", (workdir.path() / "tmp").c_str(), 1);
        std::string outcomes;
        {
            test::test_mirror mirror;
            mirror.on("/p.jpg", {200, image_bytes(100000)});
            mirror.on("/missing", {404, "missing"});
            log_handover log;
            for (const auto& name_target : std::vector<std::pair<std::string, std::string>>{
                     {"a", "/p.jpg"}, {"b", "/p.jpg"}, {"gone", "/missing"}, {"new", "/p.jpg"}})
                outcomes += outcome_of(
                    [&] {
                        download(test::jpg_job(name_target.first, "1", mirror.base_url() + name_target.second), "q",
                                 mirror.config(), log);
                    },
                    log);
        }
        std::ofstream("outcomes") << outcomes;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod("pixivimg/q", 0755);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == cannot_refuse_writes) GTEST_SKIP() << "no way to make a folder refuse writes here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_file("outcomes"),
              "a.jpg已存在，跳过。\nb.jpg已存在，跳过。\n错误代码404下载图片gone失败！\nsystem_error");
    EXPECT_EQ(test::list_dir("pixivimg/q"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

// Several hundred megabytes of zeros, served fast: the process's peak
// resident memory grows by less than 32 MiB, however large the image.
TEST_F(ImageWorker, ABodyLargerThanAnyBufferKeepsMemorySmall)
{
    constexpr std::size_t piece = 1 << 20;
    constexpr std::size_t pieces = 320;
    test::scripted_answer huge(200, std::string(piece, '\0'));
    huge.repeat = pieces;
    mirror.on("/huge", huge);
    run_config roomy = mirror.config();
    roomy.limits.max_image_bytes = pieces * piece;
    const long before = peak_resident_kib();
    download(entry("huge", "/huge"), "q", roomy, log);
    const long after = peak_resident_kib();
    EXPECT_EQ(fs::file_size("pixivimg/q/huge.jpg"), pieces * piece);
    // A sanitizer's allocator keeps freed memory back (ASan's quarantine
    // alone holds 256 MiB), so there the figure measures the sanitizer.
    if (!sanitized_build) {
        EXPECT_LT(after - before, 32 * 1024) << "peak resident KiB before " << before << ", after " << after;
    }
}

// A worker killed while the body arrives, in a fresh process of its own,
// half of the image written: no name is left.
TEST(ImageFile, KilledWhileTheBodyArrivesLeavesNoName)
{
    test::scoped_workdir workdir;
    fs::create_directory("pixivimg/q");
    fs::create_directory("tmp");
    const auto [child, status] = run_child({"arriving", "q"}, workdir.path() / "tmp");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
}

// Pieces of every size, as a transfer hands them over, make the file byte
// for byte; nothing has the name before the end.
TEST(ImageBody, PiecesJoinIntoTheFile)
{
    test::scoped_workdir workdir;
    fs::create_directory("pixivimg/q");
    const std::string bytes = image_bytes(1 << 20);
    image_body body("pixivimg/q", "n.jpg");
    body.begin({200});
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 7 % 40009 + 1)
        body.take(std::string_view(bytes).substr(at, step));
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
    EXPECT_TRUE(body.publish());
    EXPECT_EQ(body.written(), bytes.size());
    EXPECT_EQ(test::read_file("pixivimg/q/n.jpg"), bytes);
}

// While a body arrives, what its answer announced and has not yet brought is
// owed; the next answer (a retry) or the end takes back what is still owed;
// a body longer than announced owes nothing; an answer of no image counts
// for nothing; every answer reaches the body given for it, as it came.
TEST(CountedBody, OwesWhatItsAnswerAnnouncedUntilItArrives)
{
    struct recording_body final : body_consumer {
        std::string seen;
        void begin(const answer_start& start) override
        {
            seen += "[" + std::to_string(start.status) + " " + std::to_string(start.announced) + "]";
        }
        void take(std::string_view piece) override { seen += piece; }
    };
    image_progress progress;
    recording_body first, second, third;
    {
        counted_body body(&progress);
        body.pass_to(first);
        body.begin({200, 100});
        body.take(std::string(40, 'x'));
        EXPECT_EQ(progress.arrived, 40);
        EXPECT_EQ(progress.owed, 60);
        EXPECT_EQ(progress.sized_under_way, 1);
        body.pass_to(second);
        body.begin({200, 10});
        EXPECT_EQ(progress.owed, 10);
        EXPECT_EQ(progress.sized_under_way, 1);
        body.take(std::string(25, 'y'));
        EXPECT_EQ(progress.owed, 0);
        EXPECT_EQ(progress.arrived, 65);
        body.pass_to(third);
        body.begin({503, 1000});
        body.take("busy");
        EXPECT_EQ(progress.owed, 0);
        EXPECT_EQ(progress.sized_under_way, 0);
        EXPECT_EQ(progress.arrived, 65);
        body.begin({200, -1});
        body.take("abc");
        EXPECT_EQ(progress.sized_under_way, 0);
        EXPECT_EQ(progress.arrived, 68);
        body.begin({206, 500});
        body.take("de");
        EXPECT_EQ(progress.owed, 498);
        EXPECT_EQ(progress.sized_under_way, 1);
    }
    EXPECT_EQ(progress.owed, 0);
    EXPECT_EQ(progress.sized_under_way, 0);
    EXPECT_EQ(progress.sized, 3);
    EXPECT_EQ(progress.announced, 610);
    EXPECT_EQ(first.seen, "[200 100]" + std::string(40, 'x'));
    EXPECT_EQ(second.seen, "[200 10]" + std::string(25, 'y'));
    EXPECT_EQ(third.seen, "[503 1000]busy[200 -1]abc[206 500]de");
}

// What the next request asks for after a cut, by what the first answer told;
// and a rest that does not fit is refused, the next request asking for all.
TEST(ImageBody, AsksForTheRestOnlyOfWhatItCanContinue)
{
    test::scoped_workdir workdir;
    fs::create_directory("pixivimg/q");
    const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
    struct row {
        const char* what;
        answer_start first;
        std::vector<std::string> lines; // for the next request
    };
    const std::vector<row> rows = {
        {"ETag", {200, 8, {}, "\"v1\"", date}, {"Range: bytes=4-", "If-Range: \"v1\""}},
        {"a date only", {200, 8, {}, {}, date}, {"Range: bytes=4-", "If-Range: " + date}},
        {"a weak ETag cannot be named", {200, 8, {}, "W/\"v1\""}, {"Range: bytes=4-"}},
        {"an encoded body starts over", {200, 8, {}, "\"v1\"", {}, "gzip"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        image_body body("pixivimg/q", "n.jpg");
        EXPECT_EQ(body.resume_lines(), std::vector<std::string>{});
        body.begin(r.first);
        body.take("half");
        EXPECT_EQ(body.resume_lines(), r.lines);
    }
    image_body body("pixivimg/q", "n.jpg");
    body.begin({200, 8, {}, "\"v1\""});
    body.take("half");
    ASSERT_FALSE(body.resume_lines().empty());
    try {
        body.begin({206, 4, "bytes 2-7/8", "\"v1\""});
        ADD_FAILURE() << "a rest from another byte was taken";
    } catch (const http_error& e) {
        EXPECT_EQ(e.code(), CURLE_RANGE_ERROR);
    }
    EXPECT_EQ(body.resume_lines(), std::vector<std::string>{}) << "the next request asks for the whole image";
    body.begin({200, 8, {}, "\"v1\""});
    body.take("the body");
    EXPECT_TRUE(body.publish());
    EXPECT_EQ(test::read_file("pixivimg/q/n.jpg"), "the body");
}

// A worker killed between writing its image and naming it, in a fresh process
// of its own: no name is left, and a later download of the same name is not
// taken for finished.
TEST(ImageFile, KilledBeforePublishingLeavesNoName)
{
    test::scoped_workdir workdir;
    fs::create_directory("pixivimg/q");
    const std::string bytes = image_bytes(200000);
    fs::create_directory("tmp");
    for (const char* how : {"unnamed", "hidden_part"}) {
        SCOPED_TRACE(how);
        const auto [child, status] =
            run_child({"unpublished", "q", how, std::to_string(bytes.size())}, workdir.path() / "tmp");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        for (const std::string& left : test::list_dir("pixivimg/q"))
            EXPECT_EQ(left.rfind(".part-" + std::to_string(child) + "-", 0), 0u) << left;
    }

    test::test_mirror mirror;
    mirror.on("/p.jpg", {200, bytes});
    log_handover log;
    download(test::jpg_job("n", "1", mirror.base_url() + "/p.jpg"), "q", mirror.config(), log);
    EXPECT_EQ(test::read_file("pixivimg/q/n.jpg"), bytes);
    EXPECT_EQ(log.take_all(), std::vector<std::string>{"正在下载图片：n"});
}

// The body is flushed to the disk whole while it has no name yet, each way it
// is staged: a power cut can never leave the name on a file short of its body.
TEST(ImageFile, FlushedWholeBeforeItIsNamed)
{
    const std::string bytes = image_bytes(300000);
    for (const staging how : {staging::unnamed, staging::hidden_part}) {
        SCOPED_TRACE(how == staging::unnamed ? "unnamed" : "hidden part");
        test::scoped_workdir workdir;
        const test::replaced_flush watched;
        unpublished_file image("pixivimg", "n.jpg", how);
        image.write_all(bytes);
        ASSERT_TRUE(image.publish());
        const auto calls = watched.calls_so_far();
        ASSERT_EQ(calls.size(), 1u) << "no flush before the name";
        EXPECT_EQ(calls[0].size, static_cast<off_t>(bytes.size()));
        EXPECT_EQ(calls[0].links, image.how() == staging::unnamed ? 0u : 1u) << "named before the flush";
    }
}

// A flush that fails (the disk gave up) is a failed image: no name is given,
// no hidden part stays, and the reason says what failed.
TEST(ImageFile, AFailedFlushLeavesNoName)
{
    for (const staging how : {staging::unnamed, staging::hidden_part}) {
        SCOPED_TRACE(how == staging::unnamed ? "unnamed" : "hidden part");
        test::scoped_workdir workdir;
        const test::replaced_flush failing(EIO);
        {
            unpublished_file image("pixivimg", "n.jpg", how);
            image.write_all(image_bytes(1000));
            try {
                image.publish();
                ADD_FAILURE() << "published";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), EIO);
                EXPECT_NE(std::string(e.what()).find("cannot flush pixivimg/n.jpg"), std::string::npos) << e.what();
            }
        }
        EXPECT_TRUE(test::list_dir("pixivimg").empty());
    }
}

// Where there are no unnamed files: of two with one name exactly one is
// published, and no hidden part stays.
TEST(ImageFile, HiddenPartsPublishExclusively)
{
    test::scoped_workdir workdir;
    {
        unpublished_file first("pixivimg", "n.jpg", staging::hidden_part);
        unpublished_file second("pixivimg", "n.jpg", staging::hidden_part);
        first.write_all("one");
        second.write_all("two");
        EXPECT_TRUE(second.publish());
        EXPECT_FALSE(first.publish());
    }
    EXPECT_EQ(test::read_file("pixivimg/n.jpg"), "two");
    EXPECT_EQ(test::list_dir("pixivimg"), std::vector<std::string>{"n.jpg"});
}

// A hidden part's name does not grow with the title's: the longest names
// the file system takes are staged and published both ways, and nothing
// else stays beside them.
TEST(ImageFile, LongestNamesAreStagedBothWays)
{
    const struct {
        const char* what;
        std::string file_name;
    } rows[] = {
        {"ASCII", std::string(251, 'a') + ".jpg"},
        {"three-byte characters", "x" + test::repeated("漢", 83) + "y.jpg"},
    };
    for (const auto& row : rows) {
        for (const staging how : {staging::unnamed, staging::hidden_part}) {
            SCOPED_TRACE(std::string(row.what) + (how == staging::unnamed ? ", unnamed" : ", hidden part"));
            ASSERT_EQ(row.file_name.size(), 255u);
            test::scoped_workdir workdir;
            {
                unpublished_file image("pixivimg", row.file_name, how);
                EXPECT_EQ(image.how(), how);
                image.write_all("body");
                EXPECT_TRUE(image.publish());
            }
            EXPECT_EQ(test::list_dir("pixivimg"), std::vector<std::string>{row.file_name});
            EXPECT_EQ(test::read_file("pixivimg/" + row.file_name), "body");
        }
    }
}

} // namespace
} // namespace pixiv
