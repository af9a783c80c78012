// The three buttons end to end: typed fields, the real commands, the real
// HTTPS client against the loopback mirror, files on disk, lines in the log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/main_window.h"
#include "app/program.h"
#include "app_test_util.h"
#include "commands/artist_probe.h"
#include "mirror/listing/listing_request.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

namespace fs = std::filesystem;
using test::fixture_work;

enum class button { search, artist, daily };

// One user action: what to type into the four fields and which button to click. The defaults make
// a bare {tag, page} a search.
struct press {
    press(std::string tag_, std::string page_, std::string id_ = {}, std::string date_ = {},
          button which_ = button::search)
        : tag(std::move(tag_)), page(std::move(page_)), id(std::move(id_)), date(std::move(date_)), which(which_)
    {}
    std::string tag, page, id, date;
    button which;
};

void type_into(QLineEdit* field, const std::string& text)
{
    // Several presses can share one window, so the text of the press before has to go first.
    field->clear();
    const QString typed = QString::fromStdString(text);
    // The limit is 0x80, so only pure ASCII goes through key events; "é" is already inserted.
    // Empty text counts as ASCII, sends no key and leaves the field cleared.
    bool latin1 = true;
    for (QChar c : typed) latin1 = latin1 && c.unicode() < 0x80;
    // Key events carry ASCII well; other scripts arrive as if pasted or composed.
    if (latin1)
        QTest::keyClicks(field, typed);
    else
        field->insert(typed);
}

QPushButton* button_of(const main_window& w, button which)
{
    switch (which) {
    case button::search: return w.button("pixiv_search");
    case button::artist: return w.button("pixiv_artist");
    case button::daily: return w.button("pixiv_daily");
    }
    // Reached only by a value outside the enum, as each enumerator returns above.
    return nullptr;
}

// The image a path serves: distinct bytes per image, binary included.
std::string image_for(const std::string& target)
{
    // The explicit length of 9 keeps the NUL at the end, which a plain C string would lose. The
    // path makes each image's bytes its own, so a file saved under the wrong title fails the
    // comparison.
    return std::string("\x89PNG\r\n\x1a\n\0", 9) + target + std::string(20000, static_cast<char>(target.size()));
}

// Each test gets its own working folder, mirror and worker set. A test scripts listing answers on
// the mirror, plays presses through run(), then checks three things against each other: the
// requests the mirror saw, the files on disk and the log lines.
class EndToEnd : public ::testing::Test {
protected:
    EndToEnd()
    {
        // Answers what a test has not scripted: image paths get their image, so tests need to
        // script only listings, and any other path gets a 404.
        mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (r.target.rfind("/img-original/img/", 0) == 0) return {200, image_for(r.target)};
            return {404, "not found"};
        });
    }

    // Leaves the path and query by dropping the mirror's base address, so the address must begin
    // with it. Building the targets with the program's own address functions keeps the tests in
    // step with how it encodes tags and dates.
    std::string target(const std::string& address) const { return address.substr(mirror.base_url().size()); }
    std::string search_target(long long page, const std::string& tag) const
    {
        return target(search_address(mirror.config(), page, tag));
    }
    std::string artist_target(const std::string& id, long long page) const
    {
        return target(artist_address(mirror.config(), id, page));
    }
    std::string daily_target(long long page, const std::string& date) const
    {
        return target(daily_address(mirror.config(), page, date));
    }
    static std::string image_target(const fixture_work& w) { return "/img-original/img/" + test::image_path(w); }

    // Runs the program's window; each press types the fields, clicks, and
    // waits for that run's workers before the next press. Gives the lines
    // appended to the log, the window closed at the end.
    QStringList run(const std::vector<press>& presses)
    {
        QStringList lines;
        run_program(*static_cast<QApplication*>(QCoreApplication::instance()), mirror.config(), workers,
                    program_commands(), [&](main_window& w) {
                        // The zero timer fires once run_program's event loop turns, so the presses
                        // happen in a running program. The captured locals outlive it, because
                        // run_program returns only after the window has closed.
                        QTimer::singleShot(0, &w, [&] {
                            for (const press& p : presses) {
                                type_into(w.tag_field(), p.tag);
                                type_into(w.page_field(), p.page);
                                type_into(w.id_field(), p.id);
                                type_into(w.date_field(), p.date);
                                QTest::mouseClick(button_of(w, p.which), Qt::LeftButton);
                                // The order matters: waiting first means that every worker has
                                // posted its log lines before the pending events are served. The
                                // other way round, a slow worker's line could miss this press or
                                // the final reading.
                                workers.wait_all();
                                test::serve_pending_events();
                            }
                            // Read before the close, since the window is gone once run_program
                            // returns.
                            lines = test::appended_lines(w);
                            w.close();
                        });
                    });
        return lines;
    }

    // Listing targets only, in the order they were requested.
    std::vector<std::string> listing_targets() const
    {
        std::vector<std::string> found;
        // Images are fetched by several workers at once, so their requests have no fixed order;
        // without them the list can be compared exactly.
        for (const std::string& t : mirror.targets())
            if (t.rfind("/img-original/", 0) != 0) found.push_back(t);
        return found;
    }

    // Members are destroyed in reverse order: the workers go first, then the mirror they fetch
    // from, then the folder they write into.
    test::scoped_workdir workdir;
    test::test_mirror mirror;
    worker_threads workers;
};

QStringList qlines(std::initializer_list<const char*> lines)
{
    QStringList out;
    for (const char* l : lines) out << QString::fromUtf8(l);
    return out;
}

// The second work's image is a png, yet the tests expect "夏.jpg", since the default naming gives
// every file ".jpg".
const std::vector<fixture_work> page_one = {{"83000001", "春"}, {"83000002", "夏", "png"}};
const std::vector<fixture_work> page_two = {{"83000003", "秋", "jpg", 3}};

// Asks for three pages of which the last is empty, so one run covers both the downloads and the
// line for a page out of range.
TEST_F(EndToEnd, SearchDownloadsEveryPageIntoTheTagFolder)
{
    const std::string tag = "女子5000users入り";
    mirror.on(search_target(1, tag), {200, test::listing_answer(search_information, page_one)});
    mirror.on(search_target(2, tag), {200, test::listing_answer(search_information, page_two)});
    mirror.on(search_target(3, tag), {200, test::empty_answer(search_information)});

    const QStringList lines = run({{tag, "3"}});

    EXPECT_EQ(listing_targets(),
              (std::vector<std::string>{search_target(1, tag), search_target(2, tag), search_target(3, tag)}));
    const std::string folder = "pixivimg/" + tag;
    EXPECT_EQ(test::list_dir(folder), (std::vector<std::string>{"夏.jpg", "春.jpg", "秋.jpg"}));
    EXPECT_EQ(test::read_file(folder + "/春.jpg"), image_for(image_target(page_one[0])));
    EXPECT_EQ(test::read_file(folder + "/夏.jpg"), image_for(image_target(page_one[1])));
    EXPECT_EQ(test::read_file(folder + "/秋.jpg"), image_for(image_target(page_two[0])));

    // The command's own line stands before every worker's.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QString::fromUtf8("所选页数超出实际范围！"));
    // Workers finish in any order, so their lines are sorted. QString sorts by code unit, which
    // puts 夏 (U+590F) before 春 (U+6625) and 秋 (U+79CB); the expected list follows that.
    QStringList workers_lines = lines.mid(1);
    workers_lines.sort();
    EXPECT_EQ(workers_lines, qlines({"正在下载图片：夏", "正在下载图片：春", "正在下载图片：秋"}));
}

// Each row is one press in a window of its own, with the exact lines it must log, in order.
TEST_F(EndToEnd, FailedChecksLogInOrderAndSendNothing)
{
    struct row {
        press input;
        QStringList expected;
    };
    const QStringList page = qlines({"Page输入有误！"});
    const QString tag = QString::fromUtf8("Tag输入有误！");
    const QString date = QString::fromUtf8("Date输入有误！格式为:2020-07-11,且时间早于今日3天。");
    // An empty Page with an empty Tag logs both, the page's line first. "0" and "-3" pass as
    // numbers and ask for no page, so with a good tag they log nothing. The date needs ASCII
    // digits, two-digit months and hyphens: "2020-7-11" and full-width digits are refused.
    const std::vector<row> rows = {
        {{"", ""}, page + QStringList{tag}},
        {{"", "0"}, {tag}},
        {{"cat", "abc"}, page},
        {{"cat", "0"}, {}},
        {{"cat", "-3"}, {}},
        {{"", "abc", "", "", button::daily}, page + QStringList{date}},
        {{"", "0", "", "", button::daily}, {date}},
        {{"", "2", "", "2020/07/11", button::daily}, {date}},
        {{"", "2", "", "2020-7-11", button::daily}, {date}},
        {{"", "2", "", "２０２０-０７-１１", button::daily}, {date}},
        {{"", "0", "", "2020-07-11", button::daily}, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(run({r.input}), r.expected) << r.input.tag << "|" << r.input.page << "|" << r.input.date;
    }
    // Checked once after the loop: the mirror keeps its record across all rows, so a single
    // request from any of them would show.
    EXPECT_TRUE(mirror.targets().empty());
    EXPECT_TRUE(test::list_dir("pixivimg").empty());
}

// An empty page does not end a search: pages 3 to 5 are all requested and each logs its own line,
// in contrast to an answer without the marker, which stops the run.
TEST_F(EndToEnd, SearchEmptyPagesAreStillRequested)
{
    mirror.on(search_target(1, "cat"), {200, test::listing_answer(search_information, page_one)});
    mirror.on(search_target(2, "cat"), {200, test::listing_answer(search_information, page_two)});
    for (int p = 3; p <= 5; ++p) mirror.on(search_target(p, "cat"), {200, test::empty_answer(search_information)});

    const QStringList lines = run({{"cat", "5"}});
    EXPECT_EQ(listing_targets().size(), 5u);
    EXPECT_EQ(lines.mid(0, 3), qlines({"所选页数超出实际范围！", "所选页数超出实际范围！", "所选页数超出实际范围！"}));
    // Three lines for the empty pages and three for the images of pages 1 and 2.
    EXPECT_EQ(lines.size(), 6);
    EXPECT_EQ(test::list_dir("pixivimg/cat").size(), 3u);
}

// Page 3 is scripted with works on purpose: it must never be requested, because the 502 page
// before it ends the run without a log line. What page 1 brought stays on disk.
TEST_F(EndToEnd, AnswerWithoutMarkerEndsTheRunQuietly)
{
    mirror.on(search_target(1, "cat"), {200, test::listing_answer(search_information, page_one)});
    mirror.on(search_target(2, "cat"), {502, "<html>Bad Gateway</html>"});
    mirror.on(search_target(3, "cat"), {200, test::listing_answer(search_information, page_two)});

    const QStringList lines = run({{"cat", "3"}});
    EXPECT_EQ(listing_targets(), (std::vector<std::string>{search_target(1, "cat"), search_target(2, "cat")}));
    EXPECT_EQ(test::list_dir("pixivimg/cat"), (std::vector<std::string>{"夏.jpg", "春.jpg"}));
    QStringList sorted = lines;
    sorted.sort();
    EXPECT_EQ(sorted, qlines({"正在下载图片：夏", "正在下载图片：春"}));
}

TEST_F(EndToEnd, MissingDownloadRootEndsTheRunQuietly)
{
    // std::filesystem::remove takes only an empty folder and throws on a full one, so this must
    // come before any run.
    fs::remove("pixivimg");
    mirror.on(search_target(1, "cat"), {200, test::listing_answer(search_information, page_one)});
    EXPECT_TRUE(run({{"cat", "2"}}).isEmpty());
    // Two pages were asked for but only the first is requested: the run ends once its folder
    // cannot be made.
    EXPECT_EQ(listing_targets(), std::vector<std::string>{search_target(1, "cat")});
    // The root itself must not be created again either.
    EXPECT_TRUE(test::list_dir(".").empty());
}

// Both presses share one window and one folder, so the second finds the files of the first.
TEST_F(EndToEnd, SameSearchTwiceSkipsWhatIsThere)
{
    mirror.on(search_target(1, "cat"), {200, test::listing_answer(search_information, page_one)});
    const QStringList lines = run({{"cat", "1"}, {"cat", "1"}});
    ASSERT_EQ(lines.size(), 4);
    // The first press logs two download lines; what follows belongs to the second.
    QStringList second = lines.mid(2);
    second.sort();
    EXPECT_EQ(second, qlines({"夏.jpg已存在，跳过。", "春.jpg已存在，跳过。"}));
    // Two requests for the same image: a file already there saves the writing and changes the log
    // line, but not the request.
    EXPECT_EQ(mirror.count(image_target(page_one[0])), 2u);
}

// The probe walks the pages from 1 until an empty one, here page 4, and the download then starts
// again at page 1 for as many pages as the Page field says.
TEST_F(EndToEnd, ArtistProbesThenDownloadsIntoNameAndId)
{
    const std::string id = "4242";
    // Holds every character the title rule touches: "/" and "\" become "_" and "?" goes, giving
    // "A_B_CD", to which the ID is added for "A_B_CD4242".
    const std::string name = R"(A/B\C?D)";
    for (int p = 1; p <= 3; ++p)
        mirror.on(artist_target(id, p),
                  {200, test::listing_answer(artist_information,
                                             {{std::to_string(83000100 + p), "作品" + std::to_string(p)}}, name)});
    mirror.on(artist_target(id, 4), {200, test::empty_answer(artist_information)});

    const QStringList lines = run({{"", "2", id, "", button::artist}});

    EXPECT_EQ(listing_targets(),
              (std::vector<std::string>{artist_target(id, 1), artist_target(id, 2), artist_target(id, 3),
                                        artist_target(id, 4), artist_target(id, 1), artist_target(id, 2)}));
    // Three probe lines, the result and two downloads. The probe finds three pages, but Page is 2,
    // so the third work is neither requested again nor saved.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines.mid(0, 4), qlines({"检测页数中...", "检测页数中...", "检测页数中...", "检测成功，共有3页！"}));
    EXPECT_EQ(test::list_dir("pixivimg"), std::vector<std::string>{"A_B_CD4242"});
    EXPECT_EQ(test::list_dir("pixivimg/A_B_CD4242"), (std::vector<std::string>{"作品1.jpg", "作品2.jpg"}));
}

// A probe that finds no page still lets the download ask for page 1, hence the same target twice.
// Unlike in a search, the empty answer adds no line about the range, and no folder is made.
TEST_F(EndToEnd, ArtistWithoutWorks)
{
    mirror.on(artist_target("7", 1), {200, test::empty_answer(artist_information)});
    EXPECT_EQ(run({{"", "1", "7", "", button::artist}}), qlines({"检测成功，共有0页！"}));
    EXPECT_EQ(listing_targets(), (std::vector<std::string>{artist_target("7", 1), artist_target("7", 1)}));
    EXPECT_TRUE(test::list_dir("pixivimg").empty());
}

// The ID is not checked before sending: "abc" goes out, gets the fallback's 404, and that answer
// makes the ID line. The Page check comes after the probe, so its line is second and no further
// listing is requested.
TEST_F(EndToEnd, ArtistProbeFailureAndPageFailureBothLog)
{
    EXPECT_EQ(run({{"", "", "abc", "", button::artist}}), qlines({"ID输入有误！", "Page输入有误！"}));
    EXPECT_EQ(listing_targets(), std::vector<std::string>{artist_target("abc", 1)});
}

TEST_F(EndToEnd, ArtistFolderNeverLeavesTheRoot)
{
    // The name comes from the answer: "." and ".." with an empty ID would
    // name the root itself or the folder above it.
    for (const std::string name : {".", ".."}) {
        // The title rule keeps dots, and an empty ID adds nothing after them, so the folder text
        // would be exactly "." or "..".
        mirror.on(artist_target("", 1), {200, test::listing_answer(artist_information, page_one, name)});
        mirror.on(artist_target("", 2), {200, test::empty_answer(artist_information)});
        EXPECT_EQ(run({{"", "1", "", "", button::artist}}), qlines({"检测页数中...", "检测成功，共有1页！"})) << name;
    }
    // Three listing requests for each name: the probe's pages 1 and 2, then page 1 again for the
    // download. Any image request would raise the count.
    EXPECT_EQ(mirror.targets().size(), 6u) << "no image was requested";
    EXPECT_TRUE(test::list_dir("pixivimg").empty());
    // The working folder is where ".." would have put the files, so it must still hold the root
    // alone.
    EXPECT_EQ(test::list_dir("."), std::vector<std::string>{"pixivimg"});
}

// Every page answers as one that exists, so only the probe's own limit can end it.
TEST_F(EndToEnd, ArtistProbeStopsAtItsBound)
{
    mirror.fallback([](const test::recorded_request&) -> test::scripted_answer {
        // The listing has no works but carries an artist's name, and the probe counts such a page
        // as found, unlike the empty answer of the other tests.
        return {200, test::listing_answer(artist_information, {}, "n")};
    });
    // Page "0" downloads nothing, so every request and line seen belongs to the probe.
    const QStringList lines = run({{"", "0", "9", "", button::artist}});
    // One line for each probed page and a last one that says the limit was reached. An assertion,
    // as last() needs a list that is not empty.
    ASSERT_EQ(static_cast<long long>(lines.size()), probe_page_limit + 1);
    EXPECT_EQ(static_cast<long long>(lines.count(QString::fromUtf8("检测页数中..."))), probe_page_limit);
    EXPECT_EQ(lines.last(), QString::fromUtf8("检测页数已达上限1000页，停止检测。"));
    EXPECT_EQ(mirror.targets().size(), static_cast<size_t>(probe_page_limit));
}

// The second text has a valid date between a space and extra words. It passes the check and then
// goes whole, spaces included, into the request and the folder's name, so the two runs fill
// separate folders and neither skips a file.
TEST_F(EndToEnd, DailyUsesTheWholeDateText)
{
    for (const std::string date : {"2020-07-11", " 2020-07-11 extra"}) {
        mirror.on(daily_target(1, date), {200, test::listing_answer(daily_information, page_one)});
        mirror.on(daily_target(2, date), {200, test::listing_answer(daily_information, page_two)});
        const QStringList lines = run({{"", "2", "", date, button::daily}});
        EXPECT_EQ(lines.size(), 3) << date;
        EXPECT_EQ(test::list_dir("pixivimg/" + date), (std::vector<std::string>{"夏.jpg", "春.jpg", "秋.jpg"}));
    }
    EXPECT_EQ(listing_targets(),
              (std::vector<std::string>{daily_target(1, "2020-07-11"), daily_target(2, "2020-07-11"),
                                        daily_target(1, " 2020-07-11 extra"), daily_target(2, " 2020-07-11 extra")}));
}

TEST_F(EndToEnd, ClosingTheWindowWaitsForRunningWorkers)
{
    mirror.on(search_target(1, "cat"), {200, test::listing_answer(search_information, page_one)});
    // Replaces the fixture's fallback by one that holds each image back for 1.5 seconds, so that
    // the workers are still busy when the window is closed.
    mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
        return {200, image_for(r.target), {}, std::chrono::milliseconds(1500)};
    });
    std::atomic<bool> closed_with_workers_running{false};
    QStringList lines;
    // Calls run_program directly, since run() waits for the workers before it closes the window
    // and would hide what is tested.
    run_program(*static_cast<QApplication*>(QCoreApplication::instance()), mirror.config(), workers, program_commands(),
                [&](main_window& w) {
                    QTimer::singleShot(0, &w, [&] {
                        type_into(w.tag_field(), "cat");
                        type_into(w.page_field(), "1");
                        QTest::mouseClick(w.button("pixiv_search"), Qt::LeftButton);
                        // Taken between the click and the close; without it the test could pass
                        // with workers that had already ended.
                        closed_with_workers_running = workers.running() > 0;
                        lines = test::appended_lines(w);
                        w.close();
                    });
                });
    // run_program has returned: the window is gone and every worker has ended.
    EXPECT_TRUE(closed_with_workers_running);
    EXPECT_EQ(workers.running(), 0u);
    // The lines were read before the event loop turned again, so nothing the workers report had
    // reached the log.
    EXPECT_TRUE(lines.isEmpty());
    // Whole files prove that the close waited for the downloads and did not cut them off.
    EXPECT_EQ(test::read_file("pixivimg/cat/春.jpg"), image_for(image_target(page_one[0])));
    EXPECT_EQ(test::read_file("pixivimg/cat/夏.jpg"), image_for(image_target(page_one[1])));
}

// A worker waiting to send its image's request again does not hold the
// program for the wait: closing the window ends it at once, unsent.
TEST_F(EndToEnd, ClosingTheWindowEndsWaitingRetries)
{
    mirror.on(search_target(1, "cat"), {200, test::listing_answer(search_information, page_one)});
    // Retry-After asks for a pause of 30 seconds, long enough for both workers to be still waiting
    // when the window closes.
    mirror.fallback([](const test::recorded_request&) -> test::scripted_answer {
        return {503, "busy", {{"Retry-After", "30"}}};
    });
    // A copy, because this run needs retries switched on.
    run_config config = mirror.config();
    config.retries = 3;
    run_program(*static_cast<QApplication*>(QCoreApplication::instance()), config, workers, program_commands(),
                [&](main_window& w) {
                    QTimer::singleShot(0, &w, [&] {
                        type_into(w.tag_field(), "cat");
                        type_into(w.page_field(), "1");
                        QTest::mouseClick(w.button("pixiv_search"), Qt::LeftButton);
                        // Both images must have been requested once before the close, or a worker
                        // might not have reached its wait yet. Waiting for the workers to end here
                        // would sit through the very pauses the test is about.
                        EXPECT_TRUE(test::serve_events_until([&] {
                            return mirror.count(image_target(page_one[0])) > 0 &&
                                   mirror.count(image_target(page_one[1])) > 0;
                        }));
                        w.close();
                    });
                });
    EXPECT_EQ(workers.running(), 0u);
    // A count of 1 shows that the retry was dropped, neither sent early at the close nor after the
    // pause.
    for (const fixture_work& w : page_one) EXPECT_EQ(mirror.count(image_target(w)), 1u) << w.title;
    EXPECT_TRUE(test::list_dir("pixivimg/cat").empty());
}

} // namespace
} // namespace pixiv
