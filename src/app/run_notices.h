#pragma once
// What the window tells of a command's run beyond its log lines: a failure
// that ended the run where no log line says so, and once the run's last
// download has ended while the user is in another window, how the downloads
// went. Both as desktop notifications; without a notification service the
// failure comes in a message box and the end of the downloads goes untold.

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

#include "app/desktop_notifier.h"
#include "commands/commands.h"

class QWidget;

namespace pixiv {

class gui_wake;

class run_notices final : public QObject {
public:
    // `window` is the one whose being active keeps the end of downloads untold,
    // and the parent of the message boxes.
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

    void tell_failure(const QString& label, const std::string& failure);
    void tell_ended_downloads();

    QWidget& window_;
    desktop_notifier notifier_;
    std::shared_ptr<gui_wake> wake_;
    std::vector<run> downloading_; // runs that returned before their downloads ended
};

} // namespace pixiv
