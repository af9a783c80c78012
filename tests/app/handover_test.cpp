// Messages handed over from other threads: their order, their place after a
// running command's own lines, and silence once the log is closed.

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app_test_util.h"

namespace pixiv {
namespace {

using test::appended_lines;
using test::serve_events_until;
using test::serve_pending_events;

QStringList as_lines(const std::vector<std::string>& messages)
{
    QStringList lines;
    for (const std::string& message : messages) lines << QString::fromStdString(message);
    return lines;
}

TEST(handover, messages_from_several_threads_arrive_one_per_line_in_hand_over_order)
{
    worker_threads workers;
    main_window window(workers);
    window.show();
    const std::shared_ptr<log_handover> handover = window.log().handover;

    constexpr int thread_count = 6;
    constexpr int per_thread = 150;
    // The test's lock only fixes which hand-over came first, so that the
    // expected order is known; the GUI thread drains while the threads run.
    std::mutex order_mutex;
    std::vector<std::string> handed_over;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::lock_guard lock(order_mutex);
                std::string message = "正在下载图片：线程" + std::to_string(t) + " 第" + std::to_string(i) + "张";
                handover->hand_over(message);
                handed_over.push_back(std::move(message));
            }
        });
    }
    const bool all_arrived =
        serve_events_until([&] { return appended_lines(window).size() >= thread_count * per_thread; });
    for (std::thread& thread : threads) thread.join();
    serve_pending_events();

    ASSERT_TRUE(all_arrived);
    EXPECT_EQ(appended_lines(window), as_lines(handed_over));
}

TEST(handover, message_handed_over_during_a_command_lands_after_all_its_lines)
{
    main_window* shown = nullptr;
    std::shared_ptr<log_handover> handover;
    auto hand_over_from_worker = [&](const std::string& message) {
        std::thread([&] { handover->hand_over(message); }).join();
    };
    listing_commands commands = program_commands();
    test::command_named(commands, "pixiv_search").run = [&](const command_context&) {
        hand_over_from_worker("worker 1");
        shown->append("command 1");
        hand_over_from_worker("worker 2");
        shown->append("command 2");
        shown->append("command 3");
        hand_over_from_worker("worker 3");
        shown->append("command 4");
    };
    worker_threads workers;
    main_window window(workers, commands);
    shown = &window;
    handover = window.log().handover;
    window.show();

    QTest::mouseClick(window.button("pixiv_search"), Qt::LeftButton);
    EXPECT_EQ(appended_lines(window), QStringList({"command 1", "command 2", "command 3", "command 4"}))
        << "nothing handed over is drained while the command runs";

    serve_pending_events();
    EXPECT_EQ(appended_lines(window),
              QStringList({"command 1", "command 2", "command 3", "command 4", "worker 1", "worker 2", "worker 3"}));
}

struct log_ending {
    const char* name;
    std::function<void(main_window&)> end;
};

TEST(handover, once_the_log_is_closed_hand_overs_return_at_once_and_append_nothing)
{
    const std::vector<log_ending> table = {
        {"closed as after the event loop", [](main_window& window) { window.close_log(); }},
        {"window closed", [](main_window& window) { window.close(); }},
    };

    for (const log_ending& ending : table) {
        SCOPED_TRACE(ending.name);
        worker_threads workers;
        main_window window(workers);
        window.show();
        const std::shared_ptr<log_handover> handover = window.log().handover;
        std::thread([&] { handover->hand_over("pending when the log closes"); }).join();

        ending.end(window);
        // Joined while the GUI thread serves nothing: the hand-over cannot be
        // waiting for it.
        std::thread([&] { handover->hand_over("from a worker after the close"); }).join();
        handover->hand_over("from the GUI thread after the close");
        serve_pending_events();

        EXPECT_TRUE(appended_lines(window).isEmpty()) << appended_lines(window).join('|').toStdString();
        EXPECT_TRUE(handover->closed());
        EXPECT_TRUE(handover->take_all().empty());
    }
}

TEST(handover, a_worker_may_go_on_handing_over_while_the_window_is_destroyed)
{
    std::shared_ptr<log_handover> handover;
    std::atomic<bool> started{false};
    std::thread worker;
    {
        worker_threads workers;
        main_window window(workers);
        window.show();
        handover = window.log().handover;
        worker = std::thread([handover, &started] {
            while (!handover->closed()) {
                handover->hand_over("tick");
                started = true;
                // Paces the lines, not an order: the window gets a steady
                // stream rather than a flood it would spend the test on.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            // Refused from here on, and never blocks.
            for (int i = 0; i < 1000; ++i) handover->hand_over("after the window");
        });
        // Destroyed as soon as the first message has come through, while the
        // worker keeps handing over.
        ASSERT_TRUE(serve_events_until([&] { return !appended_lines(window).isEmpty(); }));
        EXPECT_TRUE(started);
    }
    worker.join();
    serve_pending_events();
    EXPECT_TRUE(handover->take_all().empty());
}

} // namespace
} // namespace pixiv
