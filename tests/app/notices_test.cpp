// What the window tells beyond its log lines, over a session bus of the
// test's own to a notification service of the test's own: a failure that
// no log line shows, and how the downloads went once they have ended while
// the user is in another window.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/main_window.h"
#include "app_test_util.h"
#include "mirror/listing/listing_request.h"
#include "session_bus.h"
#include "support/listing_fixtures.h"
#include "support/test_mirror.h"
#include "support/workdir.h"

namespace pixiv {
namespace {

using test::fixture_work;

const fixture_work saved_work{"83000001", "春"};
const fixture_work failed_work{"83000002", "夏"};
const fixture_work existing_work{"83000003", "秋"};
const QString search_label = QString::fromUtf8("pixiv搜索【Tag+Page】");

std::string image_target(const fixture_work& w) { return "/img-original/img/" + test::image_path(w); }

class Notices : public ::testing::Test {
protected:
    Notices()
    {
        // Page 1 of "cat": one image saved, one refused, one already there;
        // any other listing is answered 404, which ends its command.
        mirror.on(target(search_address(mirror.config(), 1, "cat")),
                  {200, test::listing_answer(search_information, {saved_work, failed_work, existing_work})});
        mirror.on(image_target(failed_work), {404, "gone"});
        mirror.fallback([](const test::recorded_request& r) -> test::scripted_answer {
            if (r.target.rfind("/img-original/img/", 0) == 0) return {200, "image of " + r.target};
            return {404, "not found"};
        });
        std::filesystem::create_directories("pixivimg/cat");
        std::ofstream("pixivimg/cat/秋.jpg") << "mine";
    }

    std::string target(const std::string& address) const { return address.substr(mirror.base_url().size()); }

    // The window on the loopback mirror, or with the listing API where
    // nothing answers.
    std::unique_ptr<main_window> window(bool reachable = true)
    {
        mirror_config config = mirror.config();
        if (!reachable) config.api_base = "https://127.0.0.1:1";
        auto w = std::make_unique<main_window>(workers, program_commands(), config);
        w->show();
        return w;
    }

    // Presses the button of `command` with `text` in the field it reads
    // first and 1 in Page, and lets the downloads end.
    void press(main_window& w, const char* command, const char* text)
    {
        w.tag_field()->setText(QString::fromUtf8(text));
        w.id_field()->setText(QString::fromUtf8(text));
        w.page_field()->setText(QStringLiteral("1"));
        w.button(command)->click();
        workers.wait_all();
        // The posted calls of the ended downloads run, and what they send
        // goes out before anything sent later.
        test::serve_pending_events();
    }

    // Another window of the desktop takes the focus.
    void activate_another_window()
    {
        other.show();
        other.activateWindow();
        ASSERT_TRUE(test::serve_events_until([this] { return other.isActiveWindow(); }));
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
    test::notification_service service;
    const auto w = window(false);
    press(*w, "pixiv_search", "cat");
    // The artist's probe: its log line blames the ID, the notice tells why.
    press(*w, "pixiv_artist", "7");
    ASSERT_TRUE(test::serve_events_until([&] { return service.received.size() >= 2; }));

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

TEST_F(Notices, EndedDownloadsAreNotifiedWithTheirCountsOnlyWhileAnotherWindowIsActive)
{
    for (const bool other_active : {true, false}) {
        SCOPED_TRACE(other_active ? "another window active" : "the window active");
        test::notification_service service;
        const auto w = window();
        if (other_active) activate_another_window();
        else {
            w->activateWindow();
            ASSERT_TRUE(test::serve_events_until([&] { return w->isActiveWindow(); }));
        }
        press(*w, "pixiv_search", "cat");
        press(*w, "pixiv_search", "dog"); // fails: its notice comes last
        const std::size_t expected = other_active ? 2 : 1;
        ASSERT_TRUE(test::serve_events_until([&] { return service.received.size() >= expected; }));

        ASSERT_EQ(service.received.size(), expected);
        EXPECT_EQ(service.received.back().summary, search_label + QString::fromUtf8("未能完成"));
        if (other_active) {
            EXPECT_EQ(service.received[0].summary, search_label + QString::fromUtf8("：下载完毕"));
            const QString body = service.received[0].body;
            EXPECT_TRUE(body.startsWith(QString::fromUtf8("已保存 1 张，已存在 1 张，失败 1 张。失败的原因见输出日志和")))
                << body.toStdString();
        }
        other.hide();
    }
}

TEST_F(Notices, WithoutANotificationServiceTheFailureComesInOneMessageBox)
{
    const auto w = window();
    activate_another_window();
    // Its end of downloads goes untold, and takes no box.
    press(*w, "pixiv_search", "cat");
    press(*w, "pixiv_search", "dog");
    ASSERT_TRUE(test::serve_events_until([&] { return !w->findChildren<QMessageBox*>().isEmpty(); }));

    const QList<QMessageBox*> boxes = w->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0]->isVisible());
    EXPECT_EQ(boxes[0]->windowModality(), Qt::NonModal);
    EXPECT_TRUE(boxes[0]->text().startsWith(search_label + QString::fromUtf8("未能完成\n因错误中止：")))
        << boxes[0]->text().toStdString();
    // The window goes on: the next search runs and logs its three images.
    const qsizetype lines = test::appended_lines(*w).size();
    press(*w, "pixiv_search", "cat");
    EXPECT_TRUE(test::serve_events_until([&] { return test::appended_lines(*w).size() == lines + 3; }));
}

} // namespace
} // namespace pixiv
