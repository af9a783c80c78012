/*
 * Runs the window's life from start to orderly end, and reads the settings and opens the archive
 * it needs. Both preparations report a refusal on standard error and in a message box, so a
 * QApplication must exist first; the caller then gives up before any window is made.
 */
#include "app/program.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include <iostream>

#include <memory>

#include "app/main_window.h"
#include "settings/settings.h"

namespace pixiv {

int run_program(QApplication& app, const run_config& mirror, worker_threads& workers, const listing_commands& commands,
                const std::function<void(main_window&)>& shown, image_archive* archive)
{
    auto window = std::make_unique<main_window>(workers, commands, mirror, archive);

    app.setQuitOnLastWindowClosed(true);
    window->show();
    if (shown) shown(*window);
    const int status = app.exec();

    // The event loop can also end through exit(), with no closeEvent to close the log.
    window->close_log();
    window.reset();
    // Waiting comes last, so the window is already gone while downloads under way finish; its
    // destructor has asked them to stop.
    workers.wait_all();
    return status;
}

std::optional<run_config> window_settings(const std::string& config_file, const run_config& defaults)
{
    try {
        return load_settings(defaults, settings_file_to_read(config_file, process_environment), {}).mirror;
    } catch (const settings_refused& e) {
        // Flushed before the box, which blocks until dismissed.
        std::cerr << "pixiv_downloader: settings refused:\n" << e.what() << '\n' << std::flush;
        QMessageBox::critical(nullptr, QStringLiteral("pixiv downloader"),
                              QCoreApplication::translate("program", "The settings were refused:") + QLatin1Char('\n') +
                                  QString::fromStdString(e.what()));
        return std::nullopt;
    }
}

bool window_archive(const run_config& mirror, std::unique_ptr<image_archive>& archive)
{
    try {
        // A refusal throws before the assignment, leaving `archive` as it was.
        archive = archive_named(mirror.archive.file);
        return true;
    } catch (const archive_refused& e) {
        std::cerr << "pixiv_downloader: " << e.what() << '\n' << std::flush;
        QMessageBox::critical(nullptr, QStringLiteral("pixiv downloader"),
                              QCoreApplication::translate("program", "The archive was refused:") + QLatin1Char('\n') +
                                  QString::fromStdString(e.what()));
        return false;
    }
}

} // namespace pixiv
