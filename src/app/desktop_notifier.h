#pragma once
// Notifications through the desktop's notification service, the freedesktop
// one on the session bus, which mail and download programs use too.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace pixiv {

// The program's own connection to the session bus, made on first use.
QDBusConnection program_bus();

class desktop_notifier final : public QObject {
public:
    explicit desktop_notifier(QObject* parent = nullptr);

    // Sends one notification. `unsent` runs later on this thread when no
    // service took it: no session bus, or none that serves notifications.
    void notify(const QString& summary, const QString& body, std::function<void()> unsent = {});

private:
    QDBusConnection bus_;
};

} // namespace pixiv
