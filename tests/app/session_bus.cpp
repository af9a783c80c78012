/*
 * Runs a private dbus-daemon for the tests and records what is sent over it. The bus constructor
 * starts the daemon, reads its address from a pipe and puts it in the environment, where Qt finds
 * it when a session bus connection is opened. The bus must therefore be made before the service
 * and the listener. Those two each open a connection under a fixed name, store incoming calls or
 * signals in their received lists, and find the connection again by that name when destroyed.
 */
#include "session_bus.h"

#include <QDBusConnection>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

extern char** environ;

namespace pixiv::test {
namespace {

// Reads byte by byte up to the line break, which is dropped. End of file or an error also ends it,
// so a writer that closes without printing gives an empty string.
std::string first_line(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

const QString service_connection = QStringLiteral("test notification service");
const QString listener_connection = QStringLiteral("test launcher entry listener");
const QString launcher_interface = QStringLiteral("com.canonical.Unity.LauncherEntry");

} // namespace

private_session_bus::private_session_bus()
{
    int address[2];
    // Close-on-exec keeps both pipe ends out of the daemon; the copy made on its standard output
    // does not inherit the flag.
    if (::pipe2(address, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, address[1], STDOUT_FILENO);
    std::string config_option = std::string("--config-file=") + PIXIV_SESSION_BUS_CONF;
    // Writable arrays, because argv takes char* and not const char*.
    char program[] = "dbus-daemon", nofork[] = "--nofork", print[] = "--print-address=1";
    char* argv[] = {program, config_option.data(), nofork, print, nullptr};
    const int rc = ::posix_spawnp(&daemon_, program, &actions, nullptr, argv, environ);
    // The write end is closed next in this process too: while it stayed open, first_line would see
    // no end of file from a daemon that died silently.
    posix_spawn_file_actions_destroy(&actions);
    ::close(address[1]);
    // posix_spawnp returns its error number instead of setting errno, so rc goes into the
    // exception.
    if (rc != 0) {
        ::close(address[0]);
        throw std::system_error(rc, std::generic_category(), "cannot start dbus-daemon");
    }
    // The daemon prints its address once it listens.
    const std::string bus = first_line(address[0]);
    ::close(address[0]);
    if (bus.empty()) throw std::runtime_error("dbus-daemon gave no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

// Waits after the signal, so the daemon has ended and been reaped on return.
private_session_bus::~private_session_bus()
{
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
}

notification_service::notification_service()
{
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, service_connection);
    // ExportAllSlots makes Notify callable from the bus, under the interface named in the class
    // info.
    if (!bus.registerService(QStringLiteral("org.freedesktop.Notifications")) ||
        !bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots))
        throw std::runtime_error("cannot serve notifications on the test's bus");
}

notification_service::~notification_service()
{
    // Looks up the connection opened in the constructor by its name; no new one is made.
    QDBusConnection bus(service_connection);
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

// Answers with the count so far as the id: 1 for the first notification, 2 for the second.
uint notification_service::Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                                  const QStringList&, const QVariantMap&, int)
{
    received.push_back({summary, body});
    return static_cast<uint>(received.size());
}

launcher_entry_listener::launcher_entry_listener()
{
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, listener_connection);
    // Empty service and path match any sender and any object, so only interface and signal name
    // select.
    if (!bus.connect(QString(), QString(), launcher_interface, QStringLiteral("Update"), this,
                     SLOT(Update(QString, QVariantMap))))
        throw std::runtime_error("cannot listen for launcher entry updates on the test's bus");
}

launcher_entry_listener::~launcher_entry_listener()
{
    // Must repeat the arguments given to connect, or the subscription is not found.
    QDBusConnection(listener_connection)
        .disconnect(QString(), QString(), launcher_interface, QStringLiteral("Update"), this,
                    SLOT(Update(QString, QVariantMap)));
}

void launcher_entry_listener::Update(const QString& uri, const QVariantMap& properties)
{
    received.push_back({uri, properties});
}

} // namespace pixiv::test
