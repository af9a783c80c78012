#pragma once
// A D-Bus session bus of the test's own, and a stand-in for the desktop's
// notification service on it that keeps what it is sent.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <sys/types.h>

#include <vector>

namespace pixiv::test {

// A dbus-daemon that starts no services of its own, named in
// DBUS_SESSION_BUS_ADDRESS while it runs. Made before the program's first
// connection to the session bus, since that looks the bus up once.
class private_session_bus {
public:
    private_session_bus();
    ~private_session_bus();
    private_session_bus(const private_session_bus&) = delete;
    private_session_bus& operator=(const private_session_bus&) = delete;

private:
    pid_t daemon_ = -1;
};

struct notification {
    QString summary;
    QString body;
};

// Serves org.freedesktop.Notifications on the session bus, over a
// connection of its own, and answers each call as the service would.
class notification_service final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    notification_service();
    ~notification_service() override;

    std::vector<notification> received;

public slots:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
};

// Keeps every launcher entry update (the dock's progress) sent on the
// session bus, over a connection of its own.
struct launcher_update {
    QString uri;
    QVariantMap properties;
};

class launcher_entry_listener final : public QObject {
    Q_OBJECT

public:
    launcher_entry_listener();
    ~launcher_entry_listener() override;

    std::vector<launcher_update> received;

public slots:
    void Update(const QString& uri, const QVariantMap& properties);
};

} // namespace pixiv::test
