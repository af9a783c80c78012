#include "app/program.h"

#include <QApplication>

#include <memory>

#include "app/main_window.h"

namespace pixiv {
namespace {

// Also on the way out of an exception: a detached worker still uses
// `workers`, so nothing may leave before the last one has ended.
struct wait_for_workers {
    worker_threads& workers;
    ~wait_for_workers() { workers.wait_all(); }
};

} // namespace

int run_program(QApplication& app, const mirror_config& mirror, worker_threads& workers,
                const listing_commands& commands, const std::function<void(main_window&)>& shown)
{
    const wait_for_workers waiter{workers};

    auto window = std::make_unique<main_window>(commands, mirror, &workers);

    app.setQuitOnLastWindowClosed(true);
    window->show();
    if (shown) shown(*window);
    const int status = app.exec();

    window->close_log();
    window.reset();
    return status;
}

} // namespace pixiv
