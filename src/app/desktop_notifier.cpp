#include "app/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>
#include <QTimer>

#include <utility>

namespace pixiv {

// A connection of its own rather than QDBusConnection::sessionBus(), made
// when the first window is: the session bus is looked up then, not when
// something else of the process first asked for it.
QDBusConnection program_bus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("pixiv-downloader notices"));
}

desktop_notifier::desktop_notifier(QObject* parent) : QObject(parent), bus_(program_bus()) {}

void desktop_notifier::notify(const QString& summary, const QString& body, std::function<void()> unsent)
{
    if (!bus_.isConnected()) {
        if (unsent) QTimer::singleShot(0, this, std::move(unsent));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The desktop takes the program's name and icon from its entry.
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    call << QStringLiteral("pixiv downloader") << 0u << QStringLiteral("pixiv-downloader") << summary << body
         << QStringList() << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [unsent = std::move(unsent)](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                if (answered->isError() && unsent) unsent();
            });
}

} // namespace pixiv
