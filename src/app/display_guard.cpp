#include "app/display_guard.h"

#include <cstdio>
#include <cstdlib>

namespace pixiv {
namespace {

// A message handler is a plain function, so what it needs lives here; only
// one guard is ever alive, around the QApplication's construction.
QtMessageHandler forward_to = nullptr;
std::string guarded_display;

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        // Nothing has started yet that needs an orderly end.
        std::fprintf(stderr,
                     "pixiv_downloader: cannot use the display (%s): is its X server or Wayland "
                     "compositor running, and Qt's plugin for it installed (qt6-wayland for "
                     "Wayland)?\n",
                     guarded_display.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (forward_to) forward_to(type, context, message);
}

// The display a QApplication would try, as "DISPLAY=:0, QT_QPA_PLATFORM=xcb";
// only what is set is named.
std::string display_tried(const std::vector<std::string>& qt_arguments)
{
    std::string tried;
    auto add = [&tried](const std::string& part) { tried += (tried.empty() ? "" : ", ") + part; };
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(variable);
        if (value && *value) add(std::string(variable) + "=" + value);
    }
    for (std::size_t i = 0; i + 1 < qt_arguments.size(); ++i) {
        if (qt_arguments[i] == "-platform" || qt_arguments[i] == "--platform") add("-platform " + qt_arguments[i + 1]);
    }
    return tried.empty() ? "none named" : tried;
}

} // namespace

display_guard::display_guard(const std::vector<std::string>& qt_arguments)
{
    guarded_display = display_tried(qt_arguments);
    previous_ = qInstallMessageHandler(handle);
    forward_to = previous_;
}

display_guard::~display_guard()
{
    qInstallMessageHandler(previous_);
    forward_to = nullptr;
}

} // namespace pixiv
