#pragma once
// Progress on the program's entry in the dock or task bar: the launcher
// entry signal of the session bus, which KDE Plasma, Ubuntu's dock, Dash to
// Dock and Plank read. A desktop without any of them drops the signal.

#include <QDBusConnection>
#include <QString>

namespace pixiv {

class dock_progress {
public:
    dock_progress();

    // `done` of 0..1, with `left` images still to come.
    void show(double done, long long left);
    // Takes progress and count off the entry, if they are on it.
    void clear();

private:
    void update(double done, long long left, bool visible);

    QDBusConnection bus_;
    bool shown_ = false;
};

// The entry's address, from the desktop file the program names.
QString launcher_entry_uri();

} // namespace pixiv
