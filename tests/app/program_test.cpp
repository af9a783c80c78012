// The program's run: the buttons reach the commands with the window's fields
// and log, and closing the window lets the program end only after the last
// worker, with the window already gone and nothing appended after the close.

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/main_window.h"
#include "app/program.h"
#include "app_test_util.h"

namespace pixiv {
namespace {

using namespace std::chrono_literals;

// Needs a QApplication made before the test runs: the cast is not checked, and a missing instance
// would be dereferenced.
QApplication& application()
{
    return *static_cast<QApplication*>(QCoreApplication::instance());
}

// Loopback addresses with a different port for each base, so the three stay distinguishable and
// point at no outside host.
run_config some_mirror()
{
    run_config mirror;
    mirror.api_base = "https://127.0.0.1:1";
    mirror.image_base = "https://127.0.0.1:2";
    mirror.web_base = "https://127.0.0.1:3";
    mirror.ca_file = "ca.pem";
    return mirror;
}

// The window closes itself once its log shows `line`; a fallback close keeps
// a broken build from hanging, and the assertions then fail.
void close_when_log_shows(main_window& window, const QString& line)
{
    // The signal comes from within a change to the document, so the close is put off to the event
    // loop by a zero timer. Having the window as context ends the connection and the timers with
    // it.
    QObject::connect(window.text()->document(), &QTextDocument::contentsChanged, &window, [&window, line] {
        if (test::appended_lines(window).contains(line)) QTimer::singleShot(0, &window, &QWidget::close);
    });
    QTimer::singleShot(20000, &window, &QWidget::close);
}

TEST(program, buttons_run_the_commands_with_the_windows_fields_log_mirror_and_workers)
{
    worker_threads workers;
    const run_config mirror = some_mirror();
    std::string seen_tag, seen_page, seen_ca;
    worker_threads* seen_workers = nullptr;
    int runs = 0;
    // Starts from the program's own commands and replaces just what they run, so the buttons and
    // their names stay the real ones.
    listing_commands commands = program_commands();
    test::command_named(commands, "pixiv_search").run = [&](const command_context& ctx) {
        ++runs;
        seen_tag = ctx.fields.input_1();
        seen_page = ctx.fields.input_2();
        seen_ca = ctx.mirror.ca_file;
        seen_workers = &ctx.workers;
        ctx.log.append("appended by the command");
    };
    // A click that reaches the wrong command fails the test by itself.
    test::command_named(commands, "pixiv_artist").run = [](const command_context&) { ADD_FAILURE() << "artist ran"; };
    test::command_named(commands, "pixiv_daily").run = [](const command_context&) { ADD_FAILURE() << "daily ran"; };

    const int status = run_program(application(), mirror, workers, commands, [](main_window& window) {
        close_when_log_shows(window, QStringLiteral("appended by the command"));
        // Fires once the event loop runs, after this set-up has returned.
        QTimer::singleShot(0, &window, [&window] {
            // The spaces are part of the check: the command must get the field's text untrimmed.
            QTest::keyClicks(window.tag_field(), " cat ");
            QTest::keyClicks(window.page_field(), "2");
            QTest::mouseClick(window.button("pixiv_search"), Qt::LeftButton);
        });
    });

    EXPECT_EQ(status, 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen_tag, " cat ");
    EXPECT_EQ(seen_page, "2");
    EXPECT_EQ(seen_ca, mirror.ca_file);
    // Compares addresses: the command must get this very object, not another set of workers.
    EXPECT_EQ(seen_workers, &workers);
}

TEST(program, closing_the_window_while_a_worker_runs_ends_after_the_worker_with_the_window_gone)
{
    worker_threads workers;
    // Hands out order numbers: the first event to tick gets 1, the next 2, and a mark still at 0
    // never happened. Atomic, since the worker and the window's thread both use it.
    std::atomic<int> clock{0};
    std::atomic<int> window_gone_at{0};
    std::atomic<int> worker_done_at{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> appended_after_close{false};
    std::atomic<bool> late_hand_over_returned{false};
    std::promise<void> window_gone;
    std::shared_future<void> gone = window_gone.get_future().share();
    // Kept by the test beyond the window's life, so its final state can be examined after the run.
    std::shared_ptr<log_handover> handover;
    QStringList log_at_close;

    listing_commands commands = program_commands();
    test::command_named(commands, "pixiv_search").run = [&](const command_context& ctx) {
        handover = ctx.log.handover;
        ctx.log.append("command line");
        // The worker holds its own pointer to the handover, since it goes on after this call and
        // after the window. The test's locals are captured by reference, which holds only if
        // run_program returns after the worker.
        ctx.workers.start([&, log = ctx.log.handover] {
            log->hand_over("worker line");
            // Holds on until the window is gone (a program that waited for
            // its workers first would stall here until the limit), and then
            // until the program waits for its workers: one that did not wait
            // at all has returned before this worker ends.
            gone.wait_for(10s);
            workers.waiting().wait(0);
            log->hand_over("after the window closed");
            // Reached only if the hand-over to a closed window returned, neither blocking nor
            // throwing.
            late_hand_over_returned = true;
            worker_done_at = ++clock;
        });
    };

    const int status = run_program(application(), some_mirror(), workers, commands, [&](main_window& window) {
        // QObject's destructor emits destroyed, when the main_window part is already gone. The
        // tick comes before the promise is fulfilled, so a worker released by it gets the later
        // number.
        QObject::connect(&window, &QObject::destroyed, [&] {
            window_gone_at = ++clock;
            window_gone.set_value();
        });
        QObject::connect(window.text()->document(), &QTextDocument::contentsChanged, window.text(), [&] {
            if (closed) appended_after_close = true;
        });
        // Sees the close event before the window does and returns false, so the window still
        // handles it.
        struct close_watch : QObject {
            std::function<void()> on_close;
            bool eventFilter(QObject*, QEvent* event) override
            {
                if (event->type() == QEvent::Close) on_close();
                return false;
            }
        };
        auto* watch = new close_watch;
        watch->setParent(&window);
        watch->on_close = [&] {
            closed = true;
            // Copied now, because the window no longer exists when the test compares it.
            log_at_close = test::appended_lines(window);
        };
        window.installEventFilter(watch);

        // Closing on the worker's line makes sure the worker is running by then.
        close_when_log_shows(window, QStringLiteral("worker line"));
        QTimer::singleShot(0, &window, [&window] { QTest::mouseClick(window.button("pixiv_search"), Qt::LeftButton); });
    });

    EXPECT_EQ(status, 0);
    EXPECT_EQ(log_at_close, QStringList({"command line", "worker line"}));
    EXPECT_NE(worker_done_at, 0) << "the program returned before its worker ended";
    EXPECT_NE(window_gone_at, 0);
    // The expected order is 1 for the window and 2 for the worker.
    EXPECT_LT(window_gone_at, worker_done_at) << "the window stays until the worker ends";
    EXPECT_TRUE(late_hand_over_returned);
    EXPECT_FALSE(appended_after_close);
    ASSERT_TRUE(handover);
    EXPECT_TRUE(handover->closed());
    // The line handed over after the close must not be left waiting in the queue either.
    EXPECT_TRUE(handover->take_all().empty());
    EXPECT_EQ(workers.running(), 0u);
}

} // namespace
} // namespace pixiv
