#pragma once
// Qt ends the process with abort() and a hint about reinstalling when its
// platform plugin cannot reach a display (a dead DISPLAY, a Wayland socket
// without Qt's Wayland plugin). While a display_guard lives, that fatal
// message becomes one line on standard error naming the display tried, and
// the process exits with status 1 instead.

#include <string>
#include <vector>

#include <QtGlobal>

namespace pixiv {

class display_guard {
public:
    // `qt_arguments` are the arguments left for Qt, where -platform may be.
    explicit display_guard(const std::vector<std::string>& qt_arguments);
    ~display_guard();
    display_guard(const display_guard&) = delete;
    display_guard& operator=(const display_guard&) = delete;

private:
    QtMessageHandler previous_;
};

} // namespace pixiv
