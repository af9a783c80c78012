#include "app/program.h"

#include <QApplication>

#include <memory>

#include "app/main_window.h"

namespace pixiv {

int run_program(QApplication& app, const mirror_config& mirror, worker_threads& workers,
                const listing_commands& commands, const std::function<void(main_window&)>& shown)
{
    auto window = std::make_unique<main_window>(workers, commands, mirror);

    app.setQuitOnLastWindowClosed(true);
    window->show();
    if (shown) shown(*window);
    const int status = app.exec();

    window->close_log();
    window.reset();
    workers.wait_all();
    return status;
}

} // namespace pixiv
