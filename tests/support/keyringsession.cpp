// GLib first: its headers use names that Qt defines as macros.
#include <gio/gio.h>

#include "keyringsession.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

TKeyringSession::TKeyringSession()
{
    m_dir.setAutoRemove(true);
    // Each in a session of its own: a signal either sends to its process group never
    // reaches the test. Both end with the test even when it crashes.
    for (QProcess *p : {&m_bus, &m_keyring})
        p->setChildProcessModifier([] {
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        });
}

TKeyringSession::~TKeyringSession()
{
    stop();
}

QString TKeyringSession::keyringFolder() const
{
    return m_dir.filePath(QStringLiteral("data/keyrings"));
}

bool TKeyringSession::startBus()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A session bus without service directories: a name is owned only by a program
    // the test started itself.
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path=%1</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n")
                   .arg(m_dir.filePath(QStringLiteral("bus")))
                   .toUtf8());
    file.close();
    m_bus.setProcessChannelMode(QProcess::SeparateChannels);
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(10000)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_bus.errorString();
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!m_bus.canReadLine() && !deadline.hasExpired() && m_bus.state() == QProcess::Running)
        m_bus.waitForReadyRead(100);
    if (!m_bus.canReadLine()) {
        m_error = QStringLiteral("dbus-daemon gave no address: ") + QString::fromLocal8Bit(m_bus.readAllStandardError());
        terminate(m_bus);
        return false;
    }
    m_address = QString::fromLocal8Bit(m_bus.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLocal8Bit());
    qunsetenv("PELLIMORE_SECRET_STORE");
    return true;
}

bool TKeyringSession::serviceOnBus(const QString &name)
{
    bool found = false;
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
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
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
    m_keyring.closeWriteChannel();
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (m_keyring.state() != QProcess::Running) {
            m_error = QStringLiteral("gnome-keyring-daemon ended: ") + QString::fromLocal8Bit(m_keyring.readAll());
            return false;
        }
        if (serviceOnBus(QStringLiteral("org.freedesktop.secrets")))
            return true;
        m_keyring.waitForReadyRead(50);
    }
    m_error = QStringLiteral("gnome-keyring-daemon did not appear on the bus: ") + QString::fromLocal8Bit(m_keyring.readAll());
    terminate(m_keyring);
    return false;
}

void TKeyringSession::terminate(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

void TKeyringSession::stopKeyring()
{
    terminate(m_keyring);
}

void TKeyringSession::stop()
{
    terminate(m_keyring);
    if (m_bus.state() != QProcess::NotRunning) {
        // The password library's connection to the session bus ends the whole
        // process (SIGTERM) when the bus goes away, unless told otherwise.
        if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }
    terminate(m_bus);
}
