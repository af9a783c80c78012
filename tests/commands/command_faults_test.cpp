// The commands against what a hostile mirror or odd typing brings: answers
// without end or past their cap, requests that drip, folder names that are no
// single folder level, image paths unfit for an address, titles with line
// breaks. The real commands, HTTPS client, files and log hand-over, no window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "commands/commands.h"
#include "mirror/listing/listing_request.h"
#include "support/encodings.h"
#include "support/flush_seam.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;
using test::fixture_work;

enum class button { search, artist, daily };

class CommandFaults : public ::testing::Test {
protected:
    CommandFaults()
    {
        mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
            if (r.target.rfind("/img-original/img/", 0) == 0) return {200, "image " + r.target};
            return {404, "not found"};
        });
    }
    ~CommandFaults() override { workers.wait_all(); }

    // Presses one button with the fields as given, waits for its workers and
    // gives every line of the run: the command's own, then its workers'.
    std::vector<std::string> press(button which, const std::string& field, const std::string& page)
    {
        tag = id = date = field;
        pages = page;
        const command_context ctx{
            {[&] { return tag; }, [&] { return pages; }, [&] { return id; }, [&] { return date; }},
            {[&](const std::string& line) { lines.push_back(line); }, handover},
            config,
            workers,
            outcome};
        lines.clear();
        // As a front end runs it: the table's row, in the buttons' order.
        run_command(program_commands().at(static_cast<std::size_t>(which)), ctx);
        workers.wait_all();
        for (std::string& line : handover->take_all()) lines.push_back(std::move(line));
        return lines;
    }

    std::string target(const std::string& address) const { return address.substr(mirror.base_url().size()); }
    std::string search_target(const std::string& keyword, long long page = 1) const
    {
        return target(search_address(config, page, keyword));
    }

    test::scoped_workdir workdir;
    test::test_mirror mirror;
    run_config config = mirror.config();
    command_outcome outcome;
    worker_threads workers;
    std::shared_ptr<log_handover> handover = std::make_shared<log_handover>();
    std::string tag, pages, id, date;
    std::vector<std::string> lines;
};

// Each bad answer fails its one request; the next search, on the same
// thread, goes through as if nothing had happened.
TEST_F(CommandFaults, BadAnswersFailTheirRequestAndTheNextSearchSucceeds)
{
    config.limits.max_listing_bytes = 1 << 20;
    config.limits.max_image_bytes = 1 << 20;
    config.limits.listing_time_limit = std::chrono::seconds(2);
    config.limits.image_time_limit = std::chrono::seconds(2);

    test::scripted_answer endless(200, std::string(64 << 10, 'x'));
    endless.endless = true;
    test::scripted_answer dripping(200, "x");
    dripping.endless = true;
    dripping.drip = std::chrono::milliseconds(100);
    const std::string bomb = test::gzip_encode(std::string(8 << 20, ' '));
    const test::scripted_answer gzip_bomb(200, bomb, {{"Content-Encoding", "gzip"}});
    const std::string too_long = test::listing_answer(search_information, {{"1", std::string(1200 << 10, 't')}});

    struct row {
        const char* what;
        std::optional<test::scripted_answer> listing; // none: a listing of one work
        std::optional<test::scripted_answer> image;   // none: a whole image
        const char* stderr_holds;                     // nothing when the listing is fine
    };
    const std::vector<row> rows = {
        {"endless image body", {}, endless, nullptr},
        {"gzip bomb image", {}, gzip_bomb, nullptr},
        {"listing over the cap", test::scripted_answer(200, too_long), {}, "over the cap of 1 MiB"},
        {"endless listing", endless, {}, "over the cap"},
        {"gzip bomb listing", gzip_bomb, {}, "over the cap"},
        {"dripping listing", dripping, {}, "timed out"},
    };
    const fixture_work work{"83000001", "星"};
    const std::string image_target = "/img-original/img/" + test::image_path(work);
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string keyword = "k" + std::to_string(++n);
        mirror.on(search_target(keyword),
                  r.listing.value_or(test::scripted_answer(200, test::listing_answer(search_information, {work}))));
        mirror.on(image_target, r.image.value_or(test::scripted_answer(200, "whole image")));
        ::testing::internal::CaptureStderr();
        const std::vector<std::string> got = press(button::search, keyword, "2");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.empty()) << got.front();
        if (r.stderr_holds) {
            EXPECT_NE(reported.find(r.stderr_holds), std::string::npos) << reported;
            EXPECT_EQ(mirror.count(search_target(keyword, 2)), 0u) << "the command ends at the failure";
        } else {
            EXPECT_EQ(mirror.count(search_target(keyword, 2)), 1u);
        }
        EXPECT_FALSE(fs::exists("pixivimg/" + keyword + "/星.jpg"));

        mirror.on(search_target("fine" + keyword), {200, test::listing_answer(search_information, {work})});
        mirror.on(image_target, {200, "whole image"});
        EXPECT_EQ(press(button::search, "fine" + keyword, "1"), std::vector<std::string>{"正在下载图片：星"});
        EXPECT_EQ(test::read_file("pixivimg/fine" + keyword + "/星.jpg"), "whole image");
    }
}

// The caps as built, through the defaults: 64 MiB of image and 16 MiB of
// listing pass whole; one byte more, its length not announced so that only the
// program's own count can see it, is refused with the cap's reason, and so is
// a body without end, long before any time limit.
TEST_F(CommandFaults, BuiltInCapsHoldAtTheirValues)
{
    // Short beside the limits as built, long beside any of these transfers:
    // a cap that does not hold shows as a time-out, not as a hung test.
    config.limits.listing_time_limit = std::chrono::seconds(30);
    config.limits.image_time_limit = std::chrono::seconds(30);
    constexpr std::size_t mib = 1 << 20;
    const fixture_work work{"83000001", "星"};
    const std::string listing = test::listing_answer(search_information, {work});
    // The listing padded with white space to `size` bytes.
    const auto listing_of = [&](std::size_t size) { return listing + std::string(size - listing.size(), ' '); };
    const auto unannounced = [](std::string body) {
        test::scripted_answer answer(200, std::move(body));
        answer.unannounced = true;
        return answer;
    };
    const auto endless = [&] {
        test::scripted_answer answer(200, std::string(mib, 'x'));
        answer.endless = true;
        return answer;
    };
    test::scripted_answer image_at_cap(200, std::string(mib, '\xff'));
    image_at_cap.repeat = 64;
    // 64 MiB and one byte, five pieces of a fifth.
    static_assert((64 * mib + 1) % 5 == 0);
    test::scripted_answer image_over_cap = unannounced(std::string((64 * mib + 1) / 5, 'x'));
    image_over_cap.repeat = 5;

    struct row {
        const char* what;
        std::optional<test::scripted_answer> listing; // none: the listing of one work
        std::optional<test::scripted_answer> image;   // none: a small image
        std::size_t image_size;                       // 0: no image saved
        const char* stderr_holds;                     // nothing: no failure
    };
    const std::vector<row> rows = {
        {"image at the cap", {}, image_at_cap, 64 * mib, nullptr},
        {"image a byte over", {}, image_over_cap, 0, "over the cap of 64 MiB"},
        {"endless image", {}, endless(), 0, "over the cap of 64 MiB"},
        {"listing at the cap", test::scripted_answer(200, listing_of(16 * mib)), {}, 5, nullptr},
        {"listing a byte over", unannounced(listing_of(16 * mib + 1)), {}, 0, "over the cap of 16 MiB"},
        {"endless listing", endless(), {}, 0, "over the cap of 16 MiB"},
    };
    const std::string image_target = "/img-original/img/" + test::image_path(work);
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string keyword = "k" + std::to_string(++n);
        mirror.on(search_target(keyword), r.listing.value_or(test::scripted_answer(200, listing)));
        mirror.on(image_target, r.image.value_or(test::scripted_answer(200, "image")));
        ::testing::internal::CaptureStderr();
        const std::vector<std::string> got = press(button::search, keyword, "1");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        const std::string file = "pixivimg/" + keyword + "/星.jpg";
        if (r.stderr_holds) {
            EXPECT_NE(reported.find(r.stderr_holds), std::string::npos) << reported;
            EXPECT_TRUE(got.empty()) << got.front();
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(reported, "");
            EXPECT_EQ(got, std::vector<std::string>{"正在下载图片：星"});
            EXPECT_EQ(fs::file_size(file), r.image_size);
        }
    }
}

// A flush that fails before an image is named is that image's failure: a
// reason on standard error, no line in the log, no file.
TEST_F(CommandFaults, AFailedFlushIsReportedAndNamesNothing)
{
    const fixture_work work{"83000001", "星"};
    mirror.on(search_target("k"), {200, test::listing_answer(search_information, {work})});
    const test::replaced_flush failing(EIO);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(press(button::search, "k", "1").empty());
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("cannot flush pixivimg/k/星.jpg: Input/output error"), std::string::npos) << reported;
    EXPECT_EQ(failing.calls_so_far().size(), 1u);
    EXPECT_TRUE(test::list_dir("pixivimg/k").empty());
}

// A query's "/" becomes "_" in its folder's name, so the name is one folder
// level under pixivimg; one that is still none (empty, ".", "..") ends the
// command at its first listing, with nothing created anywhere.
TEST_F(CommandFaults, FolderNamesAreOneLevelOrEndTheCommand)
{
    const fixture_work work{"83000001", "星"};
    struct row {
        button which;
        std::string field; // tag, date or artist ID
        std::string artist = {};
        std::string folder = {}; // where the image goes; none: refused
    };
    const std::vector<row> rows = {
        {button::search, ".."},
        {button::search, "."},
        {button::artist, "", "."},
        {button::artist, "", ".."},
        {button::artist, "", ""},
        {button::search, "../x", "", ".._x"},
        {button::search, "a/b", "", "a_b"},
        {button::daily, "../2020-07-11", "", ".._2020-07-11"},
        {button::daily, "2020-07-11/..", "", "2020-07-11_.."},
        {button::artist, "/x", "a", "a_x"},
        {button::artist, "/..", "..", ".._.."},
    };
    fs::create_directory("pixivimg/a");
    for (const row& r : rows) {
        SCOPED_TRACE(r.field + " / " + r.artist);
        std::string first, second;
        if (r.which == button::search) {
            first = search_target(r.field, 1), second = search_target(r.field, 2);
            mirror.on(first, {200, test::listing_answer(search_information, {work})});
        } else if (r.which == button::daily) {
            first = target(daily_address(config, 1, r.field)), second = target(daily_address(config, 2, r.field));
            mirror.on(first, {200, test::listing_answer(daily_information, {work})});
        } else {
            first = target(artist_address(config, r.field, 1)), second = target(artist_address(config, r.field, 2));
            // The artist object by hand: the fixture leaves out an empty name.
            std::string page = test::listing_answer(artist_information, {work});
            page.insert(page.size() - 1, R"(,"artist":{"id":7,"name":")" + r.artist + R"(","account":"acc"})");
            mirror.on(first, {200, page});
            mirror.on(second, {200, test::empty_answer(artist_information)});
        }
        const bool refused = r.folder.empty();
        const std::size_t requests_before = mirror.requests().size();
        ::testing::internal::CaptureStderr();
        const std::vector<std::string> got = press(r.which, r.field, refused ? "2" : "1");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        if (r.which == button::artist) lines = {"检测页数中...", "检测成功，共有1页！"};
        if (!refused) lines.push_back("正在下载图片：星");
        EXPECT_EQ(got, lines);
        // Probe pages 1 and 2, then page 1 of the loop; an image where saved.
        EXPECT_EQ(mirror.requests().size() - requests_before, (r.which == button::artist ? 3u : 1u) + !refused);
        EXPECT_EQ(test::list_dir("."), std::vector<std::string>{"pixivimg"});
        EXPECT_TRUE(test::list_dir("pixivimg/a").empty());
        if (refused) {
            EXPECT_NE(reported.find("not one folder level"), std::string::npos) << reported;
            EXPECT_EQ(test::list_dir("pixivimg"), std::vector<std::string>{"a"});
        } else {
            EXPECT_EQ(reported, "");
            std::vector<std::string> folders = {"a", r.folder};
            std::sort(folders.begin(), folders.end());
            EXPECT_EQ(test::list_dir("pixivimg"), folders);
            EXPECT_EQ(test::list_dir("pixivimg/" + r.folder), std::vector<std::string>{"星.jpg"});
            fs::remove_all("pixivimg/" + r.folder);
        }
    }
}

// The folder is judged where it would be made: an empty page never gets
// there, so it is logged and the loop goes on.
TEST_F(CommandFaults, EmptyPageWithArtistNameDotIsLoggedAndTheLoopGoesOn)
{
    const std::string empty_named = test::empty_answer(artist_information) + R"(,"artist":{"name":".","account":"a"})";
    mirror.on(target(artist_address(config, "", 1)), {200, empty_named});
    mirror.on(target(artist_address(config, "", 2)), {200, empty_named});
    EXPECT_EQ(press(button::artist, "", "2"),
              (std::vector<std::string>{"检测成功，共有0页！", "所选页数超出实际范围！", "所选页数超出实际范围！"}));
    EXPECT_EQ(mirror.count(target(artist_address(config, "", 2))), 1u);
    EXPECT_TRUE(test::list_dir("pixivimg").empty());
}

// A .gif original runs on to the next work's "g\"", through a title with
// spaces: that address is requested all the same, and the server's 404 is
// what the log tells.
TEST_F(CommandFaults, ImagePathSwallowingASpacedTitleIsRequested)
{
    mirror.fallback({}); // 404 for every image
    const fixture_work gif{"83000001", "动图", "gif"}, next{"83000002", "a spaced title"};
    mirror.on(search_target("g"), {200, test::listing_answer(search_information, {gif, next})});
    EXPECT_EQ(press(button::search, "g", "1"), std::vector<std::string>{"错误代码404下载图片动图失败！"});
    std::vector<std::string> images;
    for (const std::string& t : mirror.targets())
        if (t.rfind("/img-original/img/", 0) == 0) images.push_back(t);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].rfind("/img-original/img/" + test::image_path(gif) + "%22%7D]%7D,", 0), 0u) << images[0];
    EXPECT_NE(images[0].find("%22a%20spaced%20title%22"), std::string::npos) << images[0];
}

// An image lost to a failed transfer or to its file gets one line on standard
// error, and that line says which image it was: its name and its address.
TEST_F(CommandFaults, EveryLostImageIsNamedOnStandardError)
{
    test::scripted_answer dropped(200, std::string(4096, 'x'));
    dropped.drop_mid_body = true;
    test::scripted_answer reset(200);
    reset.reset_before_body = true;
    const test::scripted_answer stalled(200, std::string(4096, 'x'), {}, {}, false, std::chrono::seconds(10));
    const test::scripted_answer whole(200, "whole image");
    struct row {
        const char* what;
        fixture_work work;
        test::scripted_answer image;
        const char* shown_name; // in the line
        const char* reason;     // after the address
        bool read_only_folder = false;
    };
    const std::vector<row> rows = {
        {"dropped mid-body", {"83000001", "落"}, dropped, "落", ": GET "},
        {"reset before the body", {"83000002", "断"}, reset, "断", ": GET "},
        {"stalled", {"83000003", "停"}, stalled, "停", ": GET "},
        {"NUL in the title", {"83000004", std::string("n\0l", 3)}, whole, "n␀l", ": file name holds a NUL character"},
        {"read-only folder", {"83000005", "锁"}, whole, "锁", ": ", true},
    };
    config.limits.stall_time = std::chrono::seconds(1);
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Whoever may write anywhere is not stopped by a folder's mode.
        if (r.read_only_folder && ::geteuid() == 0) continue;
        const std::string keyword = "lost" + std::to_string(++n);
        mirror.on(search_target(keyword), {200, test::listing_answer(search_information, {r.work})});
        const std::string image_target = "/img-original/img/" + test::image_path(r.work);
        mirror.on(image_target, r.image);
        if (r.read_only_folder) {
            fs::create_directory("pixivimg/" + keyword);
            fs::permissions("pixivimg/" + keyword, fs::perms::owner_read | fs::perms::owner_exec);
        }
        ::testing::internal::CaptureStderr();
        const std::vector<std::string> got = press(button::search, keyword, "1");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.empty()) << got.front();
        const std::string named =
            std::string("worker: image \"") + r.shown_name + "\" at " + mirror.base_url() + image_target + r.reason;
        EXPECT_EQ(reported.rfind(named, 0), 0u) << reported;
        EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    }
}

// Line breaks in a title would split its log line; the file keeps the title.
TEST_F(CommandFaults, TitleWithLineBreaksGivesOneLine)
{
    const fixture_work work{"83000001", "上\u2029下\u2028左\r右"};
    mirror.on(search_target("t"), {200, test::listing_answer(search_information, {work})});
    EXPECT_EQ(press(button::search, "t", "1"), std::vector<std::string>{"正在下载图片：上¶下␤左␍右"});
    EXPECT_TRUE(fs::exists("pixivimg/t/" + work.title + ".jpg"));
}

// What a front end shows of a run beside the log: the image bodies counted as
// they arrive, nothing owed once the workers are done, and one verbose note,
// one line each, for the listing and every image, also of a title with a
// line break.
TEST_F(CommandFaults, ARunCountsItsBodiesAndNotesEachRequestOnOneLine)
{
    const fixture_work saved{"83000001", "上\u2029下"}, gone{"83000002", "夏"};
    mirror.on(search_target("t"), {200, test::listing_answer(search_information, {saved, gone})});
    mirror.on("/img-original/img/" + test::image_path(gone), {404, "gone"});
    std::mutex mutex;
    std::vector<std::string> notes;
    outcome.note = [&](const std::string& note) {
        std::lock_guard lock(mutex);
        notes.push_back(note);
    };
    press(button::search, "t", "1");

    const auto image_size = static_cast<long long>(("image /img-original/img/" + test::image_path(saved)).size());
    EXPECT_EQ(outcome.progress.arrived, image_size);
    EXPECT_EQ(outcome.progress.sized, 1);
    EXPECT_EQ(outcome.progress.announced, image_size);
    EXPECT_EQ(outcome.progress.owed, 0);
    EXPECT_EQ(outcome.progress.sized_under_way, 0);
    const std::string images = mirror.base_url() + "/img-original/img/";
    const std::string listing_size = std::to_string(test::listing_answer(search_information, {saved, gone}).size());
    std::vector<std::string> expected = {
        "GET " + images + test::image_path(saved) + ": 200, " + std::to_string(image_size) +
            " bytes, saved as pixivimg/t/上¶下.jpg",
        "GET " + images + test::image_path(gone) + ": answered 404, nothing saved",
        "GET " + search_address(config, 1, "t") + ": 200, " + listing_size + " bytes",
    };
    std::ranges::sort(notes);
    std::ranges::sort(expected);
    EXPECT_EQ(notes, expected);
}

// Both ways into the log, the GUI thread's append and the workers' hand-over,
// make a message one line.
// A verbose front end hears of each work the filters left out and of each
// kept for want of a field, through the outcome's note; the log hears of
// neither, and the counts say how many.
TEST_F(CommandFaults, FilteredWorksAreNotedAndCountedButNotLogged)
{
    std::vector<std::string> notes;
    outcome.note = [&](const std::string& note) {
        if (note.starts_with("left out: ") || note.starts_with("kept: ")) notes.push_back(note);
    };
    config.filters.ratings = {"all-ages"};
    std::string answer =
        test::listing_answer(search_information, {{"83000301", "晴"}, {"83000302", "雨\\n"}, {"83000303", "風"}});
    for (const auto& [id, rating] : {std::pair{"83000301", "0"}, std::pair{"83000302", "1"}}) {
        const std::string work = std::string(R"({"id":)") + id + ",";
        answer.replace(answer.find(work), work.size(), work + R"("xRestrict":)" + rating + ",");
    }
    mirror.on(search_target("cat"), {200, answer});
    const std::vector<std::string> logged = press(button::search, "cat", "1");
    std::vector<std::string> sorted_lines = logged;
    std::ranges::sort(sorted_lines);
    EXPECT_EQ(sorted_lines, (std::vector<std::string>{"正在下载图片：晴", "正在下载图片：風"}));
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "left out: work 83000302 \"雨\\n\": rated r-18, not in ratings",
                         "kept: work 83000303 \"風\": ratings: no xRestrict of 0, 1 or 2 and no sanityLevel"}));
    EXPECT_EQ(outcome.left_out, 1);
    EXPECT_EQ(outcome.kept_unjudged, 1);
    EXPECT_EQ(mirror.count(target(config.image_base + "/img-original/img/" + test::image_path({"83000302", "雨"}))),
              0u);
}

TEST(OneLine, BothWaysIntoTheLogGiveOneLine)
{
    std::vector<std::string> appended;
    const log_port log{[&](const std::string& line) { appended.push_back(line); }, std::make_shared<log_handover>()};
    log.append("a\r\nb\u2028c\u2029d");
    log.hand_over("a\r\nb\u2028c\u2029d");
    EXPECT_EQ(appended, std::vector<std::string>{"a␍␊b␤c¶d"});
    EXPECT_EQ(log.handover->take_all(), std::vector<std::string>{"a␍␊b␤c¶d"});
}

// Controls from an answer would drive a terminal (ESC ] 0 ; ... BEL sets its
// title, ESC [ 2 J clears it) or break the window's line: each is shown as a
// sign or as text, the rest passes as it is, and what comes out passes again
// unchanged.
TEST(OneLine, EveryControlIsShownVisibly)
{
    const struct {
        std::string message, line;
    } rows[] = {
        {"正在下载图片：春 a b", "正在下载图片：春 a b"},
        {"\x1b]0;owned\x07", "␛]0;owned␇"},
        {"\x1b[2Jx", "␛[2Jx"},
        {std::string("a\0b\tc\x1f", 6), "a␀b␉c␟"},
        {"del\x7f", "del␡"},
        {"c1 \u0080\u0085\u009b\u009f", "c1 \\u0080\\u0085\\u009B\\u009F"},
        {"\uFDD0frame\uFDD1", "\\uFDD0frame\\uFDD1"},
        // Bidirectional controls: this line would read "txt.exe" reversed.
        {"a\u202Eexe.txt\u202C b", "a\\u202Eexe.txt\\u202C b"},
        {"\u202A\u202B\u202D\u2066\u2067\u2068\u2069", "\\u202A\\u202B\\u202D\\u2066\\u2067\\u2068\\u2069"},
        {"\u200E\u200F\u061C", "\\u200E\\u200F\\u061C"},
        {"in\u200Bvisible\u2060\uFEFF", "in\\u200Bvisible\\u2060\\uFEFF"},
        {"\uFFF9ruby\uFFFAnote\uFFFB", "\\uFFF9ruby\\uFFFAnote\\uFFFB"},
        {"tags \U000E0001\U000E0067\U000E007F", "tags \\U000E0001\\U000E0067\\U000E007F"},
        {"nonchars \uFDD2\uFDEF\uFFFE\uFFFF\U0001FFFE\U0010FFFF",
         "nonchars \\uFDD2\\uFDEF\\uFFFE\\uFFFF\\U0001FFFE\\U0010FFFF"},
        // Joiners and selectors build emoji and scripts, and stay.
        {"kept \u00A0\u00A1\uFDCF\uFDF0\U0001F600\u200C\u200D\uFE0F\uFFFC\U000E0100",
         "kept \u00A0\u00A1\uFDCF\uFDF0\U0001F600\u200C\u200D\uFE0F\uFFFC\U000E0100"},
        {"no utf-8 \xff\x9b[2J", "no utf-8 \\xFF\\x9B[2J"},
        {"cut \xe6\x98", "cut \\xE6\\x98"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"a\r\nb\u2028c\u2029d", "a␍␊b␤c¶d"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(one_line(row.message), row.line);
        EXPECT_EQ(one_line(row.line), row.line);
    }
}

} // namespace
} // namespace pixiv
