#pragma once
// The output log's text rules: what it opens with and how a message joins it.
// Kept apart from the window so that the rules read in one place.

#include <QString>

class QPlainTextEdit;

namespace pixiv {

// Two lines, with no line feed before the first or after the second, so that
// the first message becomes the third line.
QString log_opening_text();

// Adds one line feed and `message` at the very end of `log`, after whatever the
// user typed there, and leaves the view where it was: new lines are reached
// only by scrolling.
void append_to_log(QPlainTextEdit& log, const QString& message);

} // namespace pixiv
