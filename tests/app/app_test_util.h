#pragma once
// Small helpers shared by the window tests.

#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

#include <functional>
#include <stdexcept>
#include <string_view>

#include "app/main_window.h"

namespace pixiv::test {

// The log's lines as the user sees them, split at line feeds.
inline QStringList log_lines(const main_window& window)
{
    return window.text()->toPlainText().split(QLatin1Char('\n'));
}

// The lines after the two opening lines.
inline QStringList appended_lines(const main_window& window)
{
    return log_lines(window).mid(2);
}

// Runs the event loop until `done` holds; the limit only keeps a broken build
// from hanging the run, it is not what the tests check.
inline bool serve_events_until(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 20000);
}

// The row of the command named `name`, to replace what it runs.
inline listing_command& command_named(listing_commands& commands, std::string_view name)
{
    for (listing_command& command : commands)
        if (command.name == name) return command;
    throw std::invalid_argument("no command " + std::string(name));
}

// Lets every posted call that is already due run.
inline void serve_pending_events()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace pixiv::test
