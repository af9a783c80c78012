#pragma once
// Ties a free-standing scroll bar to a log's vertical view, both ways, for as
// long as the two live. The log's own bars stay hidden: this bar stands in for
// the vertical one, and lines wrap, so there is nothing to scroll sideways.

class QPlainTextEdit;
class QScrollBar;

namespace pixiv {

void link_scroll_bar(QPlainTextEdit& log, QScrollBar& bar);

} // namespace pixiv
