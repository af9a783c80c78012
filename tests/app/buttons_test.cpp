// The buttons and the fields: only a button starts a command, a command reads
// the fields exactly as typed, and a failing command leaves the window working.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app_test_util.h"

namespace pixiv {
namespace {

using test::appended_lines;

// Types any text, also characters that QTest::keyClicks cannot send.
void type_into(QWidget* widget, const QString& text)
{
    // Qt::Key_unknown leaves the event's text as the only carrier of the character. A QChar is one
    // UTF-16 unit, so a character beyond U+FFFF would arrive as two events.
    for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Swaps what each row of the program's table runs for a recorder that counts the run and reads the
// fields at that moment. The recorders keep `this`, so declare the object before the window and do
// not move it once commands() has been called.
struct counting_window {
    // Indexed by the row's place in program_commands(), so the table may have no more than three
    // rows here.
    std::array<int, 3> runs{};
    std::array<std::string, 4> seen;
    // The window is built from the table, so this can be set only after its construction, and it
    // must be set before the first click, since a recorder goes through it.
    main_window* shown = nullptr;

    listing_commands commands()
    {
        listing_commands table = program_commands();
        for (std::size_t which = 0; which < table.size(); ++which) {
            // `which` is captured by value: a reference would dangle once the loop has ended.
            table[which].run = [this, which](const command_context&) {
                ++runs[which];
                const field_reader fields = shown->fields();
                seen = {fields.input_1(), fields.input_2(), fields.input_3(), fields.input_4()};
            };
        }
        return table;
    }
};

// The order must stay that of input_1() to input_4(), because the tests compare `seen[i]` with
// what was typed into the i-th field here.
std::array<QLineEdit*, 4> fields_of(const main_window& window)
{
    return {window.tag_field(), window.page_field(), window.id_field(), window.date_field()};
}

TEST(buttons, enter_in_a_field_starts_no_command)
{
    counting_window counter;
    worker_threads workers;
    main_window window(workers, counter.commands());
    counter.shown = &window;
    window.show();

    for (QLineEdit* field : fields_of(window)) {
        SCOPED_TRACE(field->y());
        field->setFocus();
        type_into(field, QStringLiteral("5"));
        // Qt has separate key codes for the main Return and the keypad's Enter, so both are tried.
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
        // A command started through a posted call would otherwise run after the counts are checked
        // and go unnoticed.
        test::serve_pending_events();
        EXPECT_EQ(field->text(), QStringLiteral("5"));
    }
    EXPECT_EQ(counter.runs, (std::array<int, 3>{0, 0, 0}));
    EXPECT_TRUE(appended_lines(window).isEmpty());
}

struct button_case {
    const char* name;
    int command;
};

TEST(buttons, each_button_runs_its_command_once_which_reads_the_fields_as_typed)
{
    // Outer and double spaces, a leading zero and Japanese text show any trimming or number
    // parsing on the way: " 03 " would come back as "03" or "3".
    const std::array<QString, 4> typed = {QStringLiteral("  女子 5000users入り "), QStringLiteral(" 03 "),
                                          QStringLiteral(" 12345"), QStringLiteral("2020-07-11 日榜  ")};
    const std::vector<button_case> table = {
        {"pixiv_search", 0},
        {"pixiv_artist", 1},
        {"pixiv_daily", 2},
    };

    // A new counter and window for each button start the counts at zero, so the exact comparison
    // also proves that neither of the other two commands ran.
    for (const button_case& pressed : table) {
        SCOPED_TRACE(pressed.name);
        counting_window counter;
        worker_threads workers;
        main_window window(workers, counter.commands());
        counter.shown = &window;
        window.show();
        const auto fields = fields_of(window);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            fields[i]->setFocus();
            type_into(fields[i], typed[i]);
            // Stops here if the typing itself failed, so that a later mismatch can only come from
            // the command's reading.
            ASSERT_EQ(fields[i]->text(), typed[i]);
        }

        QTest::mouseClick(window.button(pressed.name), Qt::LeftButton);

        // One run at the pressed row and zero elsewhere: for "pixiv_artist" that is {0, 1, 0}.
        std::array<int, 3> expected_runs{};
        expected_runs[static_cast<std::size_t>(pressed.command)] = 1;
        EXPECT_EQ(counter.runs, expected_runs);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(counter.seen[i], typed[i].toStdString()) << "field " << i + 1;
            EXPECT_EQ(fields[i]->text(), typed[i]) << "kept after the command";
        }
    }
}

TEST(buttons, a_row_added_to_the_table_is_a_button_below_the_others_that_runs_it)
{
    listing_commands commands = program_commands();
    int runs = 0;
    commands.push_back(
        {"pixiv_bookmarks", "pixiv收藏【ID+Page】", [&](const command_context&) { ++runs; }, "bookmarks", "", {}});
    worker_threads workers;
    main_window window(workers, commands);
    window.show();

    QPushButton* added = window.button("pixiv_bookmarks");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->text(), QStringLiteral("pixiv收藏【ID+Page】"));
    EXPECT_EQ(added->x(), window.button("pixiv_daily")->x());
    // Buttons stand 50 pixels apart, so the fourth row's comes right below the third's, in the
    // same column.
    EXPECT_EQ(added->y(), window.button("pixiv_daily")->y() + 50);
    QTest::mouseClick(added, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
}

struct failure_case {
    const char* name;
    std::function<void()> fail;
};

// The failing command runs twice with another one between, so the test covers both the report and
// the state the window is left in.
TEST(buttons, a_failing_command_writes_one_line_to_stderr_and_the_window_carries_on)
{
    const std::vector<failure_case> table = {
        {"standard exception", [] { throw std::runtime_error("no connection"); }},
        {"anything else", [] { throw 42; }},
    };

    for (const failure_case& failure : table) {
        SCOPED_TRACE(failure.name);
        // The commands capture this variable by reference and the window takes them when built, so
        // it is filled in afterwards, before any click.
        main_window* shown = nullptr;
        int failing_runs = 0;
        listing_commands commands = program_commands();
        test::command_named(commands, "pixiv_search").run = [&](const command_context&) {
            ++failing_runs;
            shown->append("before the failure");
            failure.fail();
            shown->append("never reached");
        };
        test::command_named(commands, "pixiv_daily").run = [&](const command_context&) {
            shown->append("another command");
        };
        worker_threads workers;
        main_window window(workers, commands);
        shown = &window;
        window.show();

        // Captures only around the click, so that output from building or showing the window does
        // not count as the report.
        testing::internal::CaptureStderr();
        QTest::mouseClick(window.button("pixiv_search"), Qt::LeftButton);
        const std::string reported = testing::internal::GetCapturedStderr();
        // One line feed, standing at the very end, means exactly one whole line.
        EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
        EXPECT_EQ(reported.back(), '\n');

        EXPECT_TRUE(window.isVisible());
        QTest::mouseClick(window.button("pixiv_daily"), Qt::LeftButton);
        // This capture only keeps the second report out of the test's own output; its text is
        // dropped.
        testing::internal::CaptureStderr();
        QTest::mouseClick(window.button("pixiv_search"), Qt::LeftButton);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(failing_runs, 2);
        // The first line of each failing run stays in the log, and "never reached" is missing
        // because the exception leaves the command before that append.
        EXPECT_EQ(appended_lines(window), QStringList({"before the failure", "another command", "before the failure"}));
    }
}

} // namespace
} // namespace pixiv
