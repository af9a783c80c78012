// What the window tells beyond its log lines, over a session bus of the
// test's own to a notification service of the test's own: the end of every
// run's downloads and a failure that no log line shows, whichever window is
// active, in the user's language; and the progress on the dock's entry.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/translation.h"
#include "app_test_util.h"
#include "mirror/listing/listing_request.h"
#include "session_bus.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

using test::fixture_work;

// The title doubles as the file name: 秋 counts as already there because fresh_folder() writes
// 秋.jpg. The fixture scripts a refusal for 夏 and leaves 春 to the fallback, which serves it.
const fixture_work saved_work{"83000001", "春"};
const fixture_work failed_work{"83000002", "夏"};
const fixture_work existing_work{"83000003", "秋"};
const QString search_label = QString::fromUtf8("pixiv搜索【Tag+Page】");
const QLocale chinese(QLocale::Chinese, QLocale::China);

// The result serves as one key in several places: the path a script is registered under, the value
// of held_until and the argument of release(). The prefix must stay the one the fixture's fallback
// looks for, or unscripted images would be answered 404.
std::string image_target(const fixture_work& w)
{
    return "/img-original/img/" + test::image_path(w);
}

// Where nothing listens.
const std::string dead_server = "https://127.0.0.1:1";

// Members are built in the order declared and destroyed in reverse, so the bus outlasts everything
// else here. A window made inside a test is a local of that test and is gone before the workers it
// refers to.
class Notices : public ::testing::Test {
protected:
    Notices()
    {
        // Page 1 of "cat": one image saved, one refused, one already there;
        // any other listing is answered 404, which ends its command.
        mirror.on(target(search_address(mirror.config(), 1, "cat")),
                  {200, test::listing_answer(search_information, {saved_work, failed_work, existing_work})});
        // Needs its own script, because the fallback below would answer this image with 200 like
        // any other.
        mirror.on(image_target(failed_work), {404, "gone"});
        // Tells images from the rest by the start of the path. An unscripted listing, such as the
        // search for "dog" that several tests use as a sure failure, falls through to the 404.
        mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
            if (r.target.rfind("/img-original/img/", 0) == 0) return {200, "image of " + r.target};
            return {404, "not found"};
        });
        fresh_folder();
        use_language(chinese);
    }
    // The language holds for the whole process, so it is put back to the C locale for whichever
    // test runs next.
    ~Notices() override { use_language(QLocale::c()); }

    // pixivimg/cat with only 秋.jpg in it.
    static void fresh_folder()
    {
        // Emptied first, because an image saved by an earlier run would otherwise count as already
        // there instead of saved.
        std::filesystem::remove_all("pixivimg/cat");
        std::filesystem::create_directories("pixivimg/cat");
        std::ofstream("pixivimg/cat/秋.jpg") << "mine";
    }

    std::string target(const std::string& address) const { return address.substr(mirror.base_url().size()); }

    // The window on the loopback mirror, or with `config` changed.
    std::unique_ptr<main_window> window(const std::function<void(run_config&)>& change = {})
    {
        // A copy, so a change made for one window reaches neither the mirror nor the next window.
        // It is made before the window is constructed from that copy.
        run_config config = mirror.config();
        if (change) change(config);
        auto w = std::make_unique<main_window>(workers, program_commands(), config);
        w->show();
        return w;
    }
    std::unique_ptr<main_window> window_without_listings()
    {
        // Only the listing address is replaced; image_base still points at the mirror. The command
        // therefore fails before it has any image to ask for.
        return window([](run_config& c) { c.api_base = dead_server; });
    }

    // Presses the button of `command` with `text` in the field it reads
    // first and 1 in Page.
    void click(main_window& w, const char* command, const char* text)
    {
        // Both fields get the text, so one helper serves commands that read the tag as well as
        // those that read the ID.
        w.tag_field()->setText(QString::fromUtf8(text));
        w.id_field()->setText(QString::fromUtf8(text));
        w.page_field()->setText(QStringLiteral("1"));
        w.button(command)->click();
    }
    // The same, and lets the downloads end.
    void press(main_window& w, const char* command, const char* text)
    {
        click(w, command, text);
        // The wait comes before the events are served: a download still running could post further
        // calls after the queue had been emptied, and a test would then miss what they log or
        // send.
        workers.wait_all();
        // The posted calls of the ended downloads run, and what they send
        // goes out before anything sent later.
        test::serve_pending_events();
    }

    // Another window of the desktop takes the focus, or this one.
    void activate(QWidget& window)
    {
        // Activation is only a request to the window system, and the answer comes through the
        // event loop, so the helper waits for it. It returns void because ASSERT_TRUE can only be
        // used in such a function.
        window.show();
        window.activateWindow();
        ASSERT_TRUE(test::serve_events_until([&] { return window.isActiveWindow(); }));
    }

    test::private_session_bus bus; // before the window's first connection
    test::scoped_workdir workdir;
    test::test_mirror mirror;
    worker_threads workers;
    QWidget other;
};

// Each notification is told apart by its summary; sent in order, they arrive
// in order, so one that comes last shows that nothing came in between.
TEST_F(Notices, FailureNoLogLineShowsIsNotifiedOnceNamingIt)
{
    // Made before the window, so it is there when the first notice is sent and, being destroyed
    // later, still there when the window goes.
    test::notification_service service;
    const auto w = window_without_listings();
    press(*w, "pixiv_search", "cat");
    // The artist's probe: its log line blames the ID, the notice tells why.
    press(*w, "pixiv_artist", "7");
    ASSERT_TRUE(test::serve_events_until([&] { return service.received.size() >= 2; }));

    // The wait above accepts two or more, so a surplus notice ends it at once and is reported here
    // rather than as a timeout.
    ASSERT_EQ(service.received.size(), 2u);
    EXPECT_EQ(service.received[0].summary, search_label + QString::fromUtf8("未能完成"));
    EXPECT_EQ(service.received[1].summary, QString::fromUtf8("pixiv画师【ID+Page】未能完成"));
    for (const test::notification& n : service.received) {
        EXPECT_TRUE(n.body.startsWith(QString::fromUtf8("因错误中止："))) << n.body.toStdString();
        EXPECT_TRUE(n.body.contains(QStringLiteral("127.0.0.1:1"))) << n.body.toStdString();
    }
    // The log lines stay as they were: none for the search, the probe's one.
    EXPECT_EQ(test::appended_lines(*w), QStringList{QString::fromUtf8("ID输入有误！")});
}

// How a search of "cat" goes wrong, if it does.
enum class trouble {
    dead_listing,
    // The listing still succeeds, so this ends as downloads with failures, not as a command that
    // could not finish. The work whose file is already on disk is expected among the failures too:
    // two works listed, 0 saved, 0 already there, 2 failed.
    dead_image_server,
    refused_image,
    busy_image_server,
    dropped_body,
    // The listing is answered with 200 but holds no works. That is an ordinary end with three
    // zeros, and its notice has no folder line.
    nothing_found,
    none
};

// One notification as the user should see it. The lines must match in number and order; the star
// is for parts that vary between runs, such as a port or a path.
struct expected_notice {
    QString summary;
    // The body's lines; one that ends in "*" is the start of its line.
    QStringList lines;
};

// Each trouble has one row per language under the same name, so the test adds the locale to its
// trace to tell them apart.
struct told_case {
    const char* name;
    trouble what;
    QLocale locale;
    std::vector<expected_notice> notices;
};

// Resolved against the current directory at the moment of the call, so it must be called from
// within a running test and not from a constant set up at program start.
QString folder_of_cat()
{
    return QString::fromStdString(std::filesystem::absolute("pixivimg/cat").string());
}

// The line about other failures belongs only to rows with more than one failure: the dead image
// server, with two, has it, while the rows with a single failure end at the detail line.
std::vector<told_case> told_cases()
{
    const QString ended_en = search_label + QStringLiteral(": downloads ended");
    const QString ended_zh = search_label + QString::fromUtf8("：下载完毕");
    const QString folder = folder_of_cat();
    // Stops right after the opening quote, because either of the two failing images may come
    // first. Rows with a single failing image name it in full. In Chinese only the label is
    // translated; the detail itself stays as it is.
    const QString image_detail = QStringLiteral("Detail: image \"*");
    const QString image_detail_zh = QString::fromUtf8("详情：image \"*");
    return {
        {"dead listing",
         trouble::dead_listing,
         QLocale::c(),
         {{search_label + QStringLiteral(" could not finish"),
           {QStringLiteral("Stopped: the mirror could not be reached: check api_base or proxy in config.toml."),
            QStringLiteral("Detail: GET https://127.0.0.1:1/*")}}}},
        {"dead listing",
         trouble::dead_listing,
         chinese,
         {{search_label + QString::fromUtf8("未能完成"),
           {QString::fromUtf8("因错误中止：无法连接镜像站：请检查 config.toml 中的 api_base 或 proxy。"),
            QString::fromUtf8("详情：GET https://127.0.0.1:1/*")}}}},
        {"dead image server",
         trouble::dead_image_server,
         QLocale::c(),
         {{ended_en,
           {QStringLiteral("Saved 0, already there 0, failed 2."), QStringLiteral("Folder: ") + folder,
            QStringLiteral("First failure: the image server could not be reached: check image_base or proxy in "
                           "config.toml."),
            image_detail, QStringLiteral("The other failures are in the output log and in *")}}}},
        {"dead image server",
         trouble::dead_image_server,
         chinese,
         {{ended_zh,
           {QString::fromUtf8("已保存 0 张，已存在 0 张，失败 2 张。"), QString::fromUtf8("文件夹：") + folder,
            QString::fromUtf8("首个失败：无法连接图片服务器：请检查 config.toml 中的 image_base 或 proxy。"),
            image_detail_zh, QString::fromUtf8("其余失败的原因见输出日志和*")}}}},
        {"refused image",
         trouble::refused_image,
         QLocale::c(),
         {{ended_en,
           {QStringLiteral("Saved 1, already there 1, failed 1."), QStringLiteral("Folder: ") + folder,
            QStringLiteral("First failure: the image server answered 404: the image may be gone, or image_base in "
                           "config.toml is wrong."),
            QString::fromUtf8("Detail: image \"夏\" at https://127.0.0.1:*")}}}},
        {"refused image",
         trouble::refused_image,
         chinese,
         {{ended_zh,
           {QString::fromUtf8("已保存 1 张，已存在 1 张，失败 1 张。"), QString::fromUtf8("文件夹：") + folder,
            QString::fromUtf8("首个失败：图片服务器回应 404：图片可能已不存在，或 config.toml 中的 image_base 有误。"),
            QString::fromUtf8("详情：image \"夏\" at *")}}}},
        {"busy image server",
         trouble::busy_image_server,
         QLocale::c(),
         {{ended_en,
           {QStringLiteral("Saved 1, already there 1, failed 1."), QStringLiteral("Folder: ") + folder,
            QStringLiteral("First failure: the image server answered 503, a failure of its own: try again later."),
            QString::fromUtf8("Detail: image \"夏\" at https://127.0.0.1:*")}}}},
        {"busy image server",
         trouble::busy_image_server,
         chinese,
         {{ended_zh,
           {QString::fromUtf8("已保存 1 张，已存在 1 张，失败 1 张。"), QString::fromUtf8("文件夹：") + folder,
            QString::fromUtf8("首个失败：图片服务器回应 503，是其自身的故障：请稍后重试。"),
            QString::fromUtf8("详情：image \"夏\" at *")}}}},
        {"dropped body",
         trouble::dropped_body,
         QLocale::c(),
         {{ended_en,
           {QStringLiteral("Saved 1, already there 1, failed 1."), QStringLiteral("Folder: ") + folder,
            QStringLiteral("First failure: the connection to the image server broke off: run the command again; "
                           "images already saved are skipped."),
            QString::fromUtf8("Detail: image \"夏\" at *")}}}},
        {"dropped body",
         trouble::dropped_body,
         chinese,
         {{ended_zh,
           {QString::fromUtf8("已保存 1 张，已存在 1 张，失败 1 张。"), QString::fromUtf8("文件夹：") + folder,
            QString::fromUtf8("首个失败：与图片服务器的连接中断：请再运行一次该命令，已保存的图片会跳过。"),
            QString::fromUtf8("详情：image \"夏\" at *")}}}},
        {"page beyond the last",
         trouble::nothing_found,
         QLocale::c(),
         {{ended_en, {QStringLiteral("Saved 0, already there 0, failed 0.")}}}},
        {"page beyond the last",
         trouble::nothing_found,
         chinese,
         {{ended_zh, {QString::fromUtf8("已保存 0 张，已存在 0 张，失败 0 张。")}}}},
        {"clean run",
         trouble::none,
         QLocale::c(),
         {{ended_en, {QStringLiteral("Saved 2, already there 1, failed 0."), QStringLiteral("Folder: ") + folder}}}},
        {"clean run",
         trouble::none,
         chinese,
         {{ended_zh,
           {QString::fromUtf8("已保存 2 张，已存在 1 张，失败 0 张。"), QString::fromUtf8("文件夹：") + folder}}}},
    };
}

void expect_lines(const QString& body, const QStringList& expected)
{
    const QStringList lines = body.split(QLatin1Char('\n'));
    // Must be fatal, since the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), expected.size()) << body.toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (expected[i].endsWith(QLatin1Char('*')))
            EXPECT_TRUE(lines[i].startsWith(expected[i].chopped(1))) << lines[i].toStdString();
        else
            EXPECT_EQ(lines[i], expected[i]);
    }
}

// Runs each row twice, once with another window active and once with the program's own, each time
// with a new window, service and folder, so that no count carries over.
TEST_F(Notices, EveryEndAndFailureIsNotifiedWhicheverWindowIsActiveInTheUsersLanguage)
{
    for (const told_case& c : told_cases()) {
        for (const bool other_active : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + ", " + c.locale.name().toStdString() +
                         (other_active ? ", another window active" : ", the window active"));
            // Without this the second pass of the clean run would find its two new images on disk
            // and report 0 saved and 3 already there, instead of 2 and 1.
            fresh_folder();
            use_language(c.locale);
            // The IDs differ because scripts registered on the mirror stay for the later passes.
            // The titles of the dropped and the busy work match that of the refused one, so the
            // same detail line fits all three troubles.
            const fixture_work dropped_work{"83000004", "夏"};
            const fixture_work refreshed_work{"83000005", "冬"};
            const fixture_work busy_work{"83000008", "夏"};
            std::vector<fixture_work> works{saved_work, existing_work};
            switch (c.what) {
            case trouble::refused_image: works.push_back(failed_work); break;
            case trouble::busy_image_server:
                works.push_back(busy_work);
                mirror.on(image_target(busy_work), {503, "busy"});
                break;
            case trouble::dropped_body:
                works.push_back(dropped_work);
                // The answer starts as a success with 4096 bytes of body, so the failure shows
                // only while the image is being read, unlike the 404 and 503 answers.
                mirror.on(image_target(dropped_work), {200, std::string(4096, 'x'), {}, {}, true});
                break;
            case trouble::none: works.push_back(refreshed_work); break;
            // Nothing is added for these: the failure lies in the address or in the empty listing.
            // The dead image server is left with the two works every pass starts with.
            case trouble::dead_listing:
            case trouble::dead_image_server:
            case trouble::nothing_found: break;
            }
            // Takes the place of the three-work answer set by the fixture, and is set anew on each
            // pass because the works differ.
            mirror.on(target(search_address(mirror.config(), 1, "cat")),
                      {200, c.what == trouble::nothing_found ? test::empty_answer(search_information)
                                                             : test::listing_answer(search_information, works)});
            test::notification_service service;
            const auto w = window([&](run_config& config) {
                if (c.what == trouble::dead_listing) config.api_base = dead_server;
                if (c.what == trouble::dead_image_server) config.image_base = dead_server;
            });
            activate(other_active ? other : static_cast<QWidget&>(*w));
            press(*w, "pixiv_search", "cat");
            // A failing search last: its notice shows that none came after those expected.
            press(*w, "pixiv_search", "dog");
            // Waits for one more than the row expects, the extra being the notice of the "dog"
            // search. With one notice expected, two must arrive, and exactly two may have.
            ASSERT_TRUE(test::serve_events_until([&] { return service.received.size() > c.notices.size(); }));

            ASSERT_EQ(service.received.size(), c.notices.size() + 1);
            for (std::size_t i = 0; i < c.notices.size(); ++i) {
                EXPECT_EQ(service.received[i].summary, c.notices[i].summary);
                expect_lines(service.received[i].body, c.notices[i].lines);
            }
            EXPECT_TRUE(service.received.back().summary.startsWith(search_label));
            other.hide();
        }
    }
}

// No service is created here, so notices have nowhere to go on the test's bus. The "cat" run does
// have a failed image, but the log has a line for it, so only the "dog" failure needs a box.
TEST_F(Notices, WithoutANotificationServiceTheFailureComesInOneMessageBox)
{
    const auto w = window();
    activate(other);
    // Its end of downloads goes untold, and takes no box.
    press(*w, "pixiv_search", "cat");
    press(*w, "pixiv_search", "dog");
    ASSERT_TRUE(test::serve_events_until([&] { return !w->findChildren<QMessageBox*>().isEmpty(); }));

    const QList<QMessageBox*> boxes = w->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0]->isVisible());
    // A modal box would block the window until it was dismissed; the search further down has to
    // run with the box still open.
    EXPECT_EQ(boxes[0]->windowModality(), Qt::NonModal);
    EXPECT_TRUE(boxes[0]->text().startsWith(search_label + QString::fromUtf8("未能完成\n因错误中止：")))
        << boxes[0]->text().toStdString();
    // The window goes on: the next search runs and logs its three images.
    const qsizetype lines = test::appended_lines(*w).size();
    // 春 was saved by the first run and is now already there, 夏 is refused again and 秋 is still
    // there, so three more lines are due whatever each one says.
    press(*w, "pixiv_search", "cat");
    EXPECT_TRUE(test::serve_events_until([&] { return test::appended_lines(*w).size() == lines + 3; }));
}

TEST_F(Notices, WithoutANotificationServiceFailedImagesTheLogDoesNotShowComeInAMessageBox)
{
    // All three listed works fail, 秋 included although its file exists, hence 0, 0 and 3. Unlike a
    // refused image, an unreachable server leaves no line in the log, so here the end of the
    // downloads does take a box.
    const auto w = window([](run_config& config) { config.image_base = dead_server; });
    press(*w, "pixiv_search", "cat");
    ASSERT_TRUE(test::serve_events_until([&] { return !w->findChildren<QMessageBox*>().isEmpty(); }));

    const QList<QMessageBox*> boxes = w->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0]->text().startsWith(search_label +
                                            QString::fromUtf8("：下载完毕\n已保存 0 张，已存在 0 张，失败 3 张。")))
        << boxes[0]->text().toStdString();
    // No line of the log tells of them.
    EXPECT_TRUE(test::appended_lines(*w).isEmpty()) << test::appended_lines(*w).join('\n').toStdString();
}

// The "C" locale and languages without a translation fall back to the English source text. Chinese
// is decided by language alone, so zh_TW gets the same text as zh_CN.
TEST(NoticeLanguage, ChineseForEveryChineseLocaleEnglishOtherwise)
{
    const struct {
        const char* locale;
        bool chinese;
    } rows[] = {{"zh_CN", true}, {"zh_TW", true},  {"zh_SG", true}, {"en_US", false},
                {"C", false},    {"ja_JP", false}, {"fr_FR", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.locale);
        // This call also switches the language that the next check reads, so the two must stay in
        // this order.
        EXPECT_EQ(use_language(QLocale(QString::fromLatin1(r.locale))), r.chinese);
        EXPECT_EQ(QCoreApplication::translate("run_notices", "%1 could not finish"),
                  r.chinese ? QString::fromUtf8("%1未能完成") : QStringLiteral("%1 could not finish"));
    }
    // There is no fixture here to put the language back, so the test does it itself.
    use_language(QLocale::c());
}

// The dock's entry: the share of the images ended, and how many are left,
// while they download; then nothing.
TEST_F(Notices, DockEntryShowsTheRisingProgressThenIsCleared)
{
    // Neither this title nor the other two listed is in the fresh folder, so all three images have
    // to be downloaded and the total is 3.
    const fixture_work second{"83000006", "冬"};
    const fixture_work third{"83000007", "雪"};
    mirror.on(target(search_address(mirror.config(), 1, "snow")),
              {200, test::listing_answer(search_information, {saved_work, second, third})});
    // Each image is held until the test lets it go, in the order the mirror
    // received them: which one the program asks for first is its own choice.
    std::vector<std::string> held_images;
    for (const fixture_work& work : {saved_work, second, third}) {
        test::scripted_answer held(200, "image");
        held.held_until = image_target(work);
        mirror.on(image_target(work), held);
        held_images.push_back(image_target(work));
    }
    test::launcher_entry_listener dock;
    // The name is application-wide, so it is kept and put back at the end. It is set before the
    // window exists, and the URI expected in each update is built from it.
    const QString entry = QGuiApplication::desktopFileName();
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.pixiv_downloader"));
    // A held image sends nothing, and may wait behind another: the test
    // mirror's short stall limit would fail it.
    const auto w = window([](run_config& config) { config.limits.stall_time = std::chrono::seconds(60); });

    // Looks through all updates so far rather than the last one only, and counts only those with
    // the progress visible, since the clearing update might carry a count as well.
    const auto shown_left = [&](long long left) {
        return std::ranges::any_of(dock.received, [&](const test::launcher_update& u) {
            return u.properties.value(QStringLiteral("progress-visible")).toBool() &&
                   u.properties.value(QStringLiteral("count")).toLongLong() == left;
        });
    };
    // Gives the first recorded request whose image is still held, or nothing if none has been
    // asked for yet. The mirror keeps released requests in its record, so they are passed over by
    // their absence from held_images.
    const auto next_asked = [&]() -> std::optional<std::string> {
        for (const test::recorded_request& request : mirror.requests())
            if (std::ranges::find(held_images, request.target) != held_images.end()) return request.target;
        return std::nullopt;
    };
    // Uses click(), not press(): press() would wait for downloads that cannot end before the loop
    // below releases them.
    click(*w, "pixiv_search", "snow");
    // Here left is the number of images remaining once the next one is released: 2, then 1, then
    // 0.
    for (long long left = 2; left >= 0; --left) {
        std::optional<std::string> asked;
        ASSERT_TRUE(test::serve_events_until([&] { return (asked = next_asked()).has_value(); }));
        // Taken off the list before the next round, or next_asked() would return the same image
        // again.
        std::erase(held_images, *asked);
        mirror.release(*asked);
        // Waiting for the new count before releasing another image makes sure each step is seen.
        // At 0 there is no count to wait for; the clearing update is awaited after the loop
        // instead.
        if (left > 0) {
            ASSERT_TRUE(test::serve_events_until([&] { return shown_left(left); }));
        }
    }
    ASSERT_TRUE(test::serve_events_until([&] {
        return !dock.received.empty() &&
               !dock.received.back().properties.value(QStringLiteral("progress-visible")).toBool();
    }));
    // The rest of the work is let finish and its events served before the list is checked, so an
    // update sent after the clearing one would show up as a failure below.
    workers.wait_all();
    test::serve_pending_events();
    QGuiApplication::setDesktopFileName(entry);

    double progress = 0;
    for (std::size_t i = 0; i < dock.received.size(); ++i) {
        const test::launcher_update& u = dock.received[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(u.uri, QStringLiteral("application://org.example.pixiv_downloader.desktop"));
        const double now = u.properties.value(QStringLiteral("progress")).toDouble();
        // Equal values are allowed, so a repeated update is fine, but a fall is not. An update
        // without the property would read as 0 and fail once the progress had risen.
        EXPECT_GE(now, progress);
        progress = now;
        const bool last = i + 1 == dock.received.size();
        // Holds for every update: all but the last must be visible and the last hidden, so the
        // entry is cleared exactly once and at the very end.
        EXPECT_EQ(u.properties.value(QStringLiteral("progress-visible")).toBool(), !last);
        EXPECT_EQ(u.properties.value(QStringLiteral("count-visible")).toBool(), !last);
        if (!last) {
            // The share ended out of three images: a count of 2 goes with 1/3 and a count of 1
            // with 2/3. The last update is left out, as its count is hidden.
            EXPECT_DOUBLE_EQ(now, (3.0 - u.properties.value(QStringLiteral("count")).toDouble()) / 3.0);
        }
    }
    // After the loop this is the value of the last update, so the one that clears the entry must
    // still report the full share.
    EXPECT_DOUBLE_EQ(progress, 1.0);
}

} // namespace
} // namespace pixiv
