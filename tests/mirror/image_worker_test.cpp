// The image worker against the loopback mirror, with the real file system.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mirror/endpoints.h"
#include "mirror/net/http_client.h"
#include "mirror/files/image_download.h"
#include "mirror/files/image_file.h"
#include "support/encodings.h"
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

class ImageWorker : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory("pixivimg/q"); }

    pool_entry entry(const std::string& name, const std::string& target = "/img-original/img/p.jpg")
    {
        return {name, "83000001", mirror.base_url() + target};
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
    };
    for (const row& r : rows) {
        mirror.on(std::string("/") + r.name, r.answer);
        run(entry(r.name, std::string("/") + r.name));
        EXPECT_EQ(test::read_file(std::string("pixivimg/q/") + r.name + ".jpg"), bytes) << r.name;
    }
    EXPECT_EQ(log.take_all(),
              (std::vector<std::string>{"正在下载图片：plain", "正在下载图片：gzip", "正在下载图片：br"}));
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
    // A file size limit makes the write fail after the file was created.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(run(entry("n")), std::system_error);
    setrlimit(RLIMIT_FSIZE, &old);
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
    mirror_config bounded = mirror.config();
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
        EXPECT_THROW(download(entry(r.name, std::string("/") + r.name), "q", bounded, log), http_error)
            << r.name;
    }
    EXPECT_TRUE(test::list_dir("pixivimg/q").empty());
    EXPECT_TRUE(log.take_all().empty());

    // The engine runs on: a normal image right after.
    mirror.on("/img-original/img/p.jpg", {200, "fine"});
    download(entry("n"), "q", bounded, log);
    EXPECT_EQ(test::read_file("pixivimg/q/n.jpg"), "fine");
}

// A worker killed between writing its image and naming it, in a process of
// its own: no name is left, and a later download of the same name is not
// taken for finished.
TEST(ImageFile, KilledBeforePublishingLeavesNoName)
{
    test::scoped_workdir workdir;
    fs::create_directory("pixivimg/q");
    const std::string bytes = image_bytes(200000);
    for (const staging how : {staging::unnamed, staging::hidden_part}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            unpublished_file image("pixivimg/q", "n.jpg", how);
            image.write_all(bytes);
            raise(SIGKILL);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        for (const std::string& left : test::list_dir("pixivimg/q"))
            EXPECT_EQ(left.rfind(".n.jpg.part-", 0), 0u) << left;
    }

    test::test_mirror mirror;
    mirror.on("/p.jpg", {200, bytes});
    log_handover log;
    download({"n", "1", mirror.base_url() + "/p.jpg"}, "q", mirror.config(), log);
    EXPECT_EQ(test::read_file("pixivimg/q/n.jpg"), bytes);
    EXPECT_EQ(log.take_all(), std::vector<std::string>{"正在下载图片：n"});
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

} // namespace
} // namespace pixiv
