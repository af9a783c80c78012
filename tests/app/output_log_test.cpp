// The output log: its opening text, the append rule, the user's own edits,
// a view that appending never moves, and the scroll bar that stands for it.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/main_window.h"
#include "app_test_util.h"

namespace pixiv {
namespace {

using test::appended_lines;
using test::log_lines;
using test::serve_pending_events;

// Spelled out here instead of read from the window, so a change to the opening text fails the
// tests that compare against it.
const QString first_line = QStringLiteral("#Tag为搜索关键词，ID为画师ID");
const QString second_line = QStringLiteral("#Tag可加入热度，如女子5000users入り");

// Takes the block under the viewport's top left corner, counted from 0. A wrapped line is still
// one block, so this equals the scroll bar's value only while no line above wraps.
int top_visible_block(const QPlainTextEdit& log)
{
    return log.cursorForPosition(QPoint(0, 0)).blockNumber();
}

// Serves the pending events after the last append, so callers read settled scroll bars. Numbering
// restarts at 0 on each call: fill 100 and then fill 200 leave 2 + 100 + 200 = 302 lines.
void fill(main_window& window, int lines)
{
    for (int i = 0; i < lines; ++i) window.append("line " + std::to_string(i));
    serve_pending_events();
}

TEST(output_log, opens_with_exactly_two_lines_and_empty_fields)
{
    // Declared before the window that is built on it, so it is destroyed after the window.
    worker_threads workers;
    main_window window(workers);

    EXPECT_EQ(window.text()->toPlainText(), first_line + QLatin1Char('\n') + second_line);
    // A line break after the second line would show here as a third, empty block.
    EXPECT_EQ(window.text()->document()->blockCount(), 2);
    for (QLineEdit* field : {window.tag_field(), window.page_field(), window.id_field(), window.date_field()})
        EXPECT_TRUE(field->text().isEmpty());
}

TEST(output_log, first_message_becomes_the_third_line_and_each_later_one_the_next)
{
    worker_threads workers;
    main_window window(workers);

    window.append("正在下载图片：a");
    EXPECT_EQ(log_lines(window), QStringList({first_line, second_line, QStringLiteral("正在下载图片：a")}));

    // An empty message still takes a line of its own, and spaces around a message are kept.
    window.append("");
    window.append("  spaced  ");
    EXPECT_EQ(appended_lines(window),
              QStringList({QStringLiteral("正在下载图片：a"), QString(), QStringLiteral("  spaced  ")}));
}

// One row: the keys pressed in a fresh log, and the whole text they must leave before any message
// comes.
struct user_edit {
    const char* name;
    std::function<void(QPlainTextEdit&)> keys;
    QString expected_before_message;
};

TEST(output_log, what_the_user_types_stays_and_the_next_message_goes_after_the_end)
{
    const QString opening = first_line + QLatin1Char('\n') + second_line;
    const std::vector<user_edit> table = {
        {"typed at the end of the last line",
         [](QPlainTextEdit& log) {
             QTest::keyClick(&log, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClicks(&log, " my note");
         },
         opening + QStringLiteral(" my note")},
        {"a line of its own at the end",
         [](QPlainTextEdit& log) {
             QTest::keyClick(&log, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClick(&log, Qt::Key_Return);
             QTest::keyClicks(&log, "my note");
         },
         opening + QStringLiteral("\nmy note")},
        {"an empty line at the end",
         [](QPlainTextEdit& log) {
             // The text now ends in an empty line. The message does not fill it but starts
             // another, so one blank line stays between the opening text and the message.
             QTest::keyClick(&log, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClick(&log, Qt::Key_Return);
         },
         opening + QStringLiteral("\n")},
        {"deleted from the end",
         [](QPlainTextEdit& log) {
             // Three Backspaces take り, 入 and s, which leaves "5000user".
             QTest::keyClick(&log, Qt::Key_End, Qt::ControlModifier);
             for (int i = 0; i < 3; ++i) QTest::keyClick(&log, Qt::Key_Backspace);
         },
         first_line + QStringLiteral("\n#Tag可加入热度，如女子5000user")},
        {"typed at the start",
         [](QPlainTextEdit& log) {
             // Leaves the cursor just behind the typed x, so a message inserted at the cursor
             // would land inside the first line.
             QTest::keyClick(&log, Qt::Key_Home, Qt::ControlModifier);
             QTest::keyClicks(&log, "x");
         },
         QStringLiteral("x") + opening},
    };

    for (const user_edit& edit : table) {
        SCOPED_TRACE(edit.name);
        worker_threads workers;
        main_window window(workers);
        window.show();
        window.text()->setFocus();
        edit.keys(*window.text());
        // Checked before any append, so a failure here points at the key presses and not at the
        // append rule.
        ASSERT_EQ(window.text()->toPlainText(), edit.expected_before_message);

        window.append("下一条");
        window.append("再一条");
        EXPECT_EQ(window.text()->toPlainText(), edit.expected_before_message + QStringLiteral("\n下一条\n再一条"));
    }
}

struct starting_view {
    const char* name;
    // Sets the view up on a full log; the cursor is where the user left it.
    std::function<void(main_window&)> set_up;
};

TEST(output_log, appending_never_moves_the_view)
{
    const std::vector<starting_view> table = {
        {"at the top, cursor at the start", [](main_window&) {}},
        {"in the middle, cursor at the end",
         [](main_window& window) {
             // Ctrl+End moves the cursor and the view to the end. Setting the bar then takes only
             // the view back to the middle, so cursor and view are apart.
             QTest::keyClick(window.text(), Qt::Key_End, Qt::ControlModifier);
             window.scrollbar()->setValue(window.scrollbar()->maximum() / 2);
         }},
        {"at the bottom, cursor at the end",
         [](main_window& window) { QTest::keyClick(window.text(), Qt::Key_End, Qt::ControlModifier); }},
        {"at the bottom by the scroll bar, cursor at the start",
         [](main_window& window) { window.scrollbar()->setValue(window.scrollbar()->maximum()); }},
    };

    for (const starting_view& view : table) {
        SCOPED_TRACE(view.name);
        worker_threads workers;
        main_window window(workers);
        window.show();
        window.text()->setFocus();
        fill(window, 100);
        view.set_up(window);
        // Lets the set-up take full effect before the position is noted as the one to keep.
        serve_pending_events();
        const int value = window.text()->verticalScrollBar()->value();
        // New lines go in at the end and leave earlier block numbers alone, so the same number
        // afterwards means the same line on top.
        const int top = top_visible_block(*window.text());

        fill(window, 200);

        EXPECT_EQ(window.text()->verticalScrollBar()->value(), value);
        EXPECT_EQ(window.scrollbar()->value(), value);
        EXPECT_EQ(top_visible_block(*window.text()), top);
        // Matters most for the two rows that start at the bottom: their value was the maximum, and
        // after 200 more lines it must lie below the new one.
        EXPECT_LT(window.text()->verticalScrollBar()->value(), window.text()->verticalScrollBar()->maximum())
            << "the new lines lie below the view";
    }
}

// The log's own bar, though hidden, holds the true range and position; the window's bar must match
// it in all four values.
void expect_bar_follows_log(const main_window& window)
{
    const QScrollBar* own = window.text()->verticalScrollBar();
    const QScrollBar* bar = window.scrollbar();
    EXPECT_EQ(bar->minimum(), own->minimum());
    EXPECT_EQ(bar->maximum(), own->maximum());
    EXPECT_EQ(bar->pageStep(), own->pageStep());
    EXPECT_EQ(bar->value(), own->value());
}

TEST(output_log, scroll_bar_and_log_view_move_together_both_ways)
{
    worker_threads workers;
    main_window window(workers);
    window.show();
    window.text()->setFocus();
    serve_pending_events();
    EXPECT_EQ(window.scrollbar()->maximum(), 0) << "two lines fit";
    expect_bar_follows_log(window);

    fill(window, 120);
    ASSERT_GT(window.scrollbar()->maximum(), 0);
    // With a page of one line, Page Down could not be told from a single step.
    ASSERT_GT(window.scrollbar()->pageStep(), 1);
    expect_bar_follows_log(window);

    // The bar moves the log's view...
    window.scrollbar()->setValue(40);
    EXPECT_EQ(window.text()->verticalScrollBar()->value(), 40);
    EXPECT_EQ(top_visible_block(*window.text()), 40);
    QTest::keyClick(window.scrollbar(), Qt::Key_PageDown);
    // How far a page goes depends on the window's height, so only the direction is checked.
    EXPECT_GT(top_visible_block(*window.text()), 40);
    expect_bar_follows_log(window);

    // ...and the log's own means move the bar.
    QTest::keyClick(window.text(), Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(window.scrollbar()->value(), window.scrollbar()->maximum());
    QTest::keyClick(window.text(), Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(window.scrollbar()->value(), 0);
    expect_bar_follows_log(window);

    // Deleting lines shrinks the range the bar offers.
    window.text()->selectAll();
    // Deleting everything leaves one empty block, which fits the view, so the range falls back to
    // 0.
    QTest::keyClick(window.text(), Qt::Key_Delete);
    serve_pending_events();
    EXPECT_EQ(window.scrollbar()->maximum(), 0);
    expect_bar_follows_log(window);
}

TEST(output_log, stays_editable_with_its_own_bars_hidden_and_long_lines_wrapped)
{
    worker_threads workers;
    main_window window(workers);
    window.show();
    // A run of 300 letters offers no space to break at, so it fits the width only if wrapping may
    // split a word.
    window.append(std::string(300, 'w'));
    window.append("a long sentence of many words " + std::string(40, 'x') + " and more words");
    serve_pending_events();

    EXPECT_FALSE(window.text()->isReadOnly());
    // Tells something only because the window was shown: in a window not shown, isVisible() is
    // false for its children anyway.
    EXPECT_FALSE(window.text()->verticalScrollBar()->isVisible());
    EXPECT_FALSE(window.text()->horizontalScrollBar()->isVisible());
    EXPECT_EQ(window.text()->horizontalScrollBar()->maximum(), 0) << "nothing to scroll sideways";
    // lineCount() counts rows as laid out and blockCount() the paragraphs, here 2 + 2 = 4. More
    // rows than that means some line wraps.
    EXPECT_GT(window.text()->document()->lineCount(), window.text()->document()->blockCount()) << "long lines wrap";
}

// What a title or an artist's name brings into a message shows as the very
// line the command-line program prints: one block of the document each, with
// no control left in it, by either way into the log.
TEST(output_log, controls_from_answers_show_as_the_line_the_command_line_prints)
{
    const struct {
        std::string message;
        const char* line;
    } rows[] = {
        {"正在下载图片：\x1b]0;owned\x07 \x1b[2J", "正在下载图片：␛]0;owned␇ ␛[2J"},
        {"正在下载图片：c1\u009b31m\uFDD0x\uFDD1", "正在下载图片：c1\\u009B31m\\uFDD0x\\uFDD1"},
        {"a\r\nb\u2028c\u2029d\te\x7f", "a␍␊b␤c¶d␉e␡"},
        // The window lays out bidirectional text as a terminal does: this
        // would read "正在下载图片：atxt.exe".
        {"正在下载图片：a\u202Eexe.txt\u2066\u200B\U000E0041\uFFFE",
         "正在下载图片：a\\u202Eexe.txt\\u2066\\u200B\\U000E0041\\uFFFE"},
    };
    worker_threads workers;
    main_window window(workers);
    const log_port log = window.log();
    QStringList expected;
    for (const auto& row : rows) {
        log.append(row.message);
        expected << QString::fromUtf8(row.line);
    }
    // Handed-over lines come once the event loop runs, after the appended ones.
    for (const auto& row : rows) log.hand_over(row.message);
    // The same four lines are due twice, first appended and then handed over: eight in all.
    expected += expected;
    // Waits for at least that many, so a surplus line ends the wait and fails the exact comparison
    // below.
    ASSERT_TRUE(test::serve_events_until([&] { return appended_lines(window).size() >= expected.size(); }));
    EXPECT_EQ(appended_lines(window), expected);
    EXPECT_EQ(window.text()->document()->blockCount(), 2 + expected.size());
}

} // namespace
} // namespace pixiv
