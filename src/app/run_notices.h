#pragma once
// What the window tells of a command's run beyond its log lines, whether or
// not it is the active window: a failure that ended the run where no log
// line says so, and once the run's last download has ended, how the
// downloads went, where they are, and why the first failed one failed. Both
// as desktop notifications in the user's language; without a notification
// service, those that tell what the log does not show come in a message
// box. While images download, the dock entry shows the progress.

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

#include "app/desktop_notifier.h"
#include "app/dock_progress.h"
#include "commands/commands.h"

class QWidget;

namespace pixiv {

class gui_wake;

class run_notices final : public QObject {
public:
    // `window` is the parent of the message boxes.
    explicit run_notices(QWidget& window);
    // Workers that end later post nothing.
    ~run_notices() override;

    // GUI thread: an outcome for one run of a command. It lives as long as
    // the process, since the run's workers may outlive the window.
    command_outcome& begin();
    // GUI thread, once run_command has returned with that outcome.
    void returned(const listing_command& command, command_outcome& outcome);

private:
    struct run {
        QString label; // of the command's button
        command_outcome* outcome;
    };

    // `box`: without a notification service it comes in a message box.
    void tell(const QString& summary, const QString& body, bool box);
    void tell_failure(const QString& label, const command_outcome& outcome);
    // An image has ended: tells the runs whose downloads all have, and the
    // dock how far the others are.
    void images_ended();

    QWidget& window_;
    desktop_notifier notifier_;
    dock_progress dock_;
    std::shared_ptr<gui_wake> wake_;
    std::vector<run> downloading_; // runs that returned before their downloads ended
};

} // namespace pixiv
