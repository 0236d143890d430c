// GLib first: its headers use names that Qt defines as macros.
#include <gio/gio.h>

#include "keyringsession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

TKeyringSession::TKeyringSession()
{
    // The temporary folder holds the bus's files and the keyring's home, data and runtime folders;
    // it goes away with this object.
    m_dir.setAutoRemove(true);
    detachTestChild(m_keyring);
}

TKeyringSession::~TKeyringSession()
{
    // Stops the keyring first, then the bus.
    stop();
}

QString TKeyringSession::keyringFolder() const
{
    // startKeyring gives the daemon the data folder as XDG_DATA_HOME, and the daemon keeps its
    // keyrings in the keyrings folder under it.
    return m_dir.filePath(QStringLiteral("data/keyrings"));
}

bool TKeyringSession::startBus()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!m_bus.start(m_dir.path())) {
        m_error = m_bus.errorString();
        return false;
    }
    m_address = m_bus.address();
    // Set in this process's own environment, so every later session-bus connection here, Qt's or
    // GLib's, goes to the private bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLocal8Bit());
    qunsetenv("PELLIMORE_SECRET_STORE");
    return true;
}

bool TKeyringSession::serviceOnBus(const QString &name)
{
    bool found = false;
    // Each call opens a named connection inside the inner scope and drops it after, so the polling
    // in startKeyring never leaves connections behind; the scope ends the QDBusConnection object
    // before disconnectFromBus.
    const QString connectionName = QStringLiteral("keyringsession-check");
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, connectionName);
        if (bus.isConnected()) {
            const QDBusReply<bool> reply = bus.interface()->isServiceRegistered(name);
            found = reply.isValid() && reply.value();
        }
    }
    QDBusConnection::disconnectFromBus(connectionName);
    return found;
}

bool TKeyringSession::startKeyring()
{
    if (m_address.isEmpty() && !startBus())
        return false;
    for (const char *folder : {"home", "data", "run"})
        QDir(m_dir.path()).mkpath(QString::fromLatin1(folder));
    // The base directory specification wants XDG_RUNTIME_DIR readable only by its owner, hence
    // mode 0700.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    // With no display variables the daemon sees no graphical session.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_keyring.setProcessEnvironment(env);
    m_keyring.setProcessChannelMode(QProcess::MergedChannels);
    m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                    {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets"),
                     QStringLiteral("--control-directory=") + m_dir.filePath(QStringLiteral("run/keyring"))});
    if (!m_keyring.waitForStarted(10000)) {
        m_error = QStringLiteral("gnome-keyring-daemon did not start: ") + m_keyring.errorString();
        return false;
    }
    // The login keyring's password, on standard input as --unlock reads it.
    m_keyring.write("pellimore-test-keyring");
    // Closing standard input marks where the password ends.
    m_keyring.closeWriteChannel();
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        // Checked before the bus, so a daemon that dies is reported with its output at once rather
        // than after the whole 20 s.
        if (m_keyring.state() != QProcess::Running) {
            m_error = QStringLiteral("gnome-keyring-daemon ended: ") + QString::fromLocal8Bit(m_keyring.readAll());
            return false;
        }
        if (serviceOnBus(QStringLiteral("org.freedesktop.secrets")))
            return true;
        // Serves as a pause of up to 50 ms that ends early when the daemon writes something.
        m_keyring.waitForReadyRead(50);
    }
    m_error = QStringLiteral("gnome-keyring-daemon did not appear on the bus: ") + QString::fromLocal8Bit(m_keyring.readAll());
    // A daemon that runs but never registers is stopped, so a failed start leaves no process
    // behind.
    terminateTestChild(m_keyring);
    return false;
}

void TKeyringSession::stopKeyring()
{
    terminateTestChild(m_keyring);
}

void TKeyringSession::stop()
{
    terminateTestChild(m_keyring);
    if (m_bus.isRunning()) {
        // The password library's connection to the session bus ends the whole
        // process (SIGTERM) when the bus goes away, unless told otherwise.
        if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }
    m_bus.stop();
}
