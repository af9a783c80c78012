#include <CLI/CLI.hpp>
#include <QApplication>
#include <QIcon>
#include <QLocale>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/display_guard.h"
#include "app/program.h"
#include "app/translation.h"
#include "log/failure_report.h"

namespace {

bool set(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Qt aborts with a message about reinstalling when it finds no display; say
// what is missing instead. Qt's own -platform option counts as a display.
bool display_named(const std::vector<std::string>& qt_arguments)
{
    const bool platform_option =
        std::ranges::any_of(qt_arguments, [](const std::string& a) { return a == "-platform" || a == "--platform"; });
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM") || platform_option;
}

} // namespace

int main(int argc, char** argv)
{
    // --help and --version answer before the QApplication exists, so they work
    // without a display. Every other argument is Qt's (-platform, -style, ...).
    CLI::App options{"pixiv_downloader"};
    options.set_help_flag();
    bool help = false;
    options.add_flag("-h,--help", help);
    options.set_version_flag("--version", "pixiv_downloader " PIXIV_VERSION);
    std::string config_file;
    options.add_option("--config", config_file);
    options.allow_extras();
    try {
        options.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return options.exit(e);
    }
    if (help) {
        std::cout << "usage: pixiv_downloader [--help] [--version] [--config FILE] [Qt options]: opens "
                     "the download window; images go to ./pixivimg/, which must exist (the "
                     "pixiv-downloader launcher starts it in your pictures folder); the settings "
                     "come from FILE or ~/.config/pixiv-downloader/config.toml (see "
                     "pixiv-downloader-cli(1))\n";
        return 0;
    }
    if (!display_named(options.remaining())) {
        std::cerr << "no display: set DISPLAY or run under a desktop session\n";
        return 1;
    }

    int status = 1;
    pixiv::run_or_report("pixiv_downloader", [&] {
        // Before the workers, which use it to their end.
        std::unique_ptr<pixiv::image_archive> archive;
        pixiv::worker_threads workers;
        std::optional<pixiv::display_guard> guard(std::in_place, options.remaining());
        QApplication app(argc, argv);
        guard.reset();
        pixiv::use_language(QLocale::system());
        // Lets the desktop match the window to its menu entry and icon.
        QGuiApplication::setDesktopFileName(QStringLiteral(PIXIV_APP_ID));
        // The installed icon, for window systems that take it from the
        // window itself (_NET_WM_ICON); none when run from the build tree.
        QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("pixiv-downloader")));
        // The settings are read once a message box can tell why they are refused.
        const std::optional<pixiv::run_config> mirror = pixiv::window_settings(config_file, pixiv::program_mirror());
        if (!mirror || !pixiv::window_archive(*mirror, archive)) return;
        status = pixiv::run_program(app, *mirror, workers, pixiv::program_commands(), {}, archive.get());
    });
    return status;
}
