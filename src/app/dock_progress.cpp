#include "app/dock_progress.h"

#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>

#include "app/desktop_notifier.h"

namespace pixiv {

QString launcher_entry_uri()
{
    // The desktop matches the entry by its desktop file's name; run from the
    // build tree the program names none, and the launcher's name stands in.
    const QString entry = QGuiApplication::desktopFileName();
    return QStringLiteral("application://") + (entry.isEmpty() ? QStringLiteral("pixiv-downloader") : entry) +
           QStringLiteral(".desktop");
}

dock_progress::dock_progress() : bus_(program_bus()) {}

void dock_progress::show(double done, long long left)
{
    update(done, left, true);
}

void dock_progress::clear()
{
    if (shown_) update(1.0, 0, false);
}

void dock_progress::update(double done, long long left, bool visible)
{
    shown_ = visible;
    if (!bus_.isConnected()) return;
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/pixiv_downloader"),
                                   QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    const QVariantMap properties{
        {QStringLiteral("progress"), done},
        {QStringLiteral("progress-visible"), visible},
        {QStringLiteral("count"), static_cast<qint64>(left)},
        {QStringLiteral("count-visible"), visible},
    };
    signal << launcher_entry_uri() << properties;
    bus_.send(signal);
}

} // namespace pixiv
