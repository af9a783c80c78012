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

    // The buttons need the context and the context needs the window: bind the
    // buttons to a context that is filled in once the window stands.
    command_context context;
    auto bind = [&context](const std::function<void(const command_context&)>& command) {
        return [&context, command] {
            if (command) command(context);
        };
    };
    auto window = std::make_unique<main_window>(
        button_commands{bind(commands.search), bind(commands.artist), bind(commands.daily)});
    context.fields = window->fields();
    context.log = window->log();
    context.mirror = mirror;
    context.workers = &workers;

    app.setQuitOnLastWindowClosed(true);
    window->show();
    if (shown) shown(*window);
    const int status = app.exec();

    window->close_log();
    window.reset();
    return status;
}

} // namespace pixiv
