/*
 * Runs a private D-Bus bus with kdeconnectd started in its own network namespace, and drives a
 * Python phone simulator that joins that namespace. TKdeConnectSession starts the bus, connects to
 * it under a unique connection name, and launches the daemon through unshare with an isolated home
 * and XDG folders. It waits until the daemon's service appears on the bus. TPhoneSimulator runs
 * the script through nsenter on the daemon's process id and reads its stdout as JSON lines into a
 * list of events. Tests then wait for those events by name. The session must be started before the
 * simulator, and stop undoes the steps in reverse order.
 */
#include "kdeconnectsession.h"

#include <QCoreApplication>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <QUuid>
#include <csignal>
#include <unistd.h>

TKdeConnectSession::TKdeConnectSession()
    : m_connectionName(QStringLiteral("kdeconnect-session-") + QUuid::createUuid().toString(QUuid::Id128))
{
    m_dir.setAutoRemove(true);
    detachTestChild(m_daemon);
}

TKdeConnectSession::~TKdeConnectSession()
{
    stop();
}

// The first executable path in the list wins; an empty result tells startDaemon the daemon is
// missing.
QString TKdeConnectSession::daemonProgram()
{
    const QStringList candidates{QStringLiteral("/usr/lib/x86_64-linux-gnu/libexec/kdeconnectd"),
                                 QStringLiteral("/usr/lib/aarch64-linux-gnu/libexec/kdeconnectd"),
                                 QStringLiteral("/usr/libexec/kdeconnectd"), QStringLiteral("/usr/lib/kdeconnectd")};
    for (const QString &path : candidates)
        if (QFileInfo(path).isExecutable())
            return path;
    return {};
}

bool TKdeConnectSession::startBus()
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
    // The connection is registered under m_connectionName, and bus() looks it up by that name on
    // every call.
    QDBusConnection::connectToBus(m_address, m_connectionName);
    return bus().isConnected();
}

QDBusConnection TKdeConnectSession::bus() const
{
    return QDBusConnection(m_connectionName);
}

bool TKdeConnectSession::serviceOnBus()
{
    const QDBusReply<bool> reply = bus().interface()->isServiceRegistered(QStringLiteral("org.kde.kdeconnect"));
    return reply.isValid() && reply.value();
}

bool TKdeConnectSession::startDaemon()
{
    const QString program = daemonProgram();
    if (program.isEmpty()) {
        m_error = QStringLiteral("kdeconnectd is not installed (Debian package kdeconnect)");
        return false;
    }
    // The daemon gets its own home and XDG folders inside the temporary folder, so nothing of the
    // real user's configuration is read or written.
    for (const char *folder : {"home/.config", "home/.local/share", "home/.cache", "run"})
        QDir(m_dir.path()).mkpath(QString::fromLatin1(folder));
    // The runtime folder is made owner-only.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The environment starts empty rather than from the test's, so the daemon sees only the
    // private bus address set below.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("home/.config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("home/.local/share")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("home/.cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    // unshare replaces itself with the shell, which replaces itself with the
    // daemon: the process id is the daemon's.
    m_daemon.start(QStringLiteral("unshare"),
                   {QStringLiteral("--net"), QStringLiteral("--"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                    QStringLiteral("ip link set lo up && exec \"$0\""), program});
    if (!m_daemon.waitForStarted(10000)) {
        m_error = QStringLiteral("unshare did not start: ") + m_daemon.errorString();
        return false;
    }
    QDeadlineTimer deadline(30000);
    // Every 50 ms the loop checks whether the daemon ended, then whether its service is on the
    // bus; output read meanwhile is kept for the error text.
    while (!deadline.hasExpired()) {
        if (m_daemon.state() != QProcess::Running) {
            m_error = QStringLiteral("kdeconnectd in a private network namespace (unshare --net, needs root) ended: ")
                      + QString::fromLocal8Bit(m_daemon.readAll());
            return false;
        }
        if (serviceOnBus())
            return true;
        m_daemon.waitForReadyRead(50);
    }
    m_error = QStringLiteral("kdeconnectd did not appear on the bus: ") + QString::fromLocal8Bit(m_daemon.readAll());
    return false;
}

void TKdeConnectSession::stopDaemon()
{
    terminateTestChild(m_daemon);
    // Until the bus has seen the daemon go.
    QDeadlineTimer deadline(5000);
    // Polls for up to 5 s; a connection already lost ends the wait at once.
    while (bus().isConnected() && serviceOnBus() && !deadline.hasExpired())
        QThread::msleep(20);
}

void TKdeConnectSession::stop()
{
    stopDaemon();
    // The daemon goes first while the bus still exists, then this side's connection, and the bus
    // last.
    QDBusConnection::disconnectFromBus(m_connectionName);
    m_bus.stop();
}

TPhoneSimulator::TPhoneSimulator(const TKdeConnectSession &daemon) : m_daemon(daemon)
{
    detachTestChild(m_process);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Each chunk of standard output is parsed as soon as it arrives; standard error goes to the
    // test's own.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
}

TPhoneSimulator::~TPhoneSimulator()
{
    if (m_process.state() != QProcess::NotRunning) {
        // The script is asked to quit; if it has not finished within 3 s it is killed.
        command(QStringLiteral("quit"));
        if (!m_process.waitForFinished(3000)) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(3000);
        }
    }
}

bool TPhoneSimulator::start(const Options &options)
{
    const QString folder = m_daemon.folder() + QStringLiteral("/phone-") + options.deviceId;
    QDir().mkpath(folder);
    // nsenter joins the daemon's network namespace through /proc, so the phone reaches the daemon
    // over the private loopback; this needs daemonPid to be the daemon's own, as the exec chain in
    // startDaemon ensures.
    QStringList args{QStringLiteral("--net=/proc/%1/ns/net").arg(m_daemon.daemonPid()), QStringLiteral("--"),
                     QStringLiteral("/usr/bin/python3"),
                     QStringLiteral(PELLIMORE_SOURCE_DIR "/tests/support/phonesim.py"),
                     QStringLiteral("--folder"), folder, QStringLiteral("--device-id"), options.deviceId,
                     QStringLiteral("--name"), options.name};
    for (const QString &number : options.failing)
        args << QStringLiteral("--fail") << number;
    if (options.dropAfter > 0)
        args << QStringLiteral("--drop-after") << QString::number(options.dropAfter);
    if (options.silent > 0)
        args << QStringLiteral("--silent") << QString::number(options.silent);
    if (options.autoAccept)
        args << QStringLiteral("--auto-accept");
    m_process.start(QStringLiteral("nsenter"), args);
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("nsenter did not start: ") + m_process.errorString();
        return false;
    }
    // Starting succeeds only once the script reports "connected" within waitFor's timeout.
    const QJsonObject connected = waitFor(QStringLiteral("connected"));
    if (connected.isEmpty()) {
        m_error = QStringLiteral("the phone did not connect");
        return false;
    }
    return true;
}

void TPhoneSimulator::command(const QString &line)
{
    m_process.write(line.toUtf8() + '\n');
    m_process.waitForBytesWritten(1000);
}

void TPhoneSimulator::read()
{
    // Output may end mid-line, so the rest stays in the buffer until its newline arrives.
    m_buffer += m_process.readAllStandardOutput();
    int end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        // A line that is not a JSON object yields an empty object, which is dropped below.
        const QJsonObject event = QJsonDocument::fromJson(m_buffer.left(end)).object();
        m_buffer.remove(0, end + 1);
        // The key of the latest "connected" event is kept.
        if (event.value(QStringLiteral("event")) == QLatin1String("connected"))
            m_key = event.value(QStringLiteral("key")).toString();
        if (!event.isEmpty())
            m_events << event;
    }
}

QJsonObject TPhoneSimulator::waitFor(const QString &event, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (int i = 0; i < m_events.size(); ++i)
            if (m_events.at(i).value(QStringLiteral("event")) == event && !m_taken.contains(i)) {
                m_taken.insert(i);
                return m_events.at(i);
            }
        // A finished process ends the wait early, since no further events can come.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return {};
        // Events of the application's side (D-Bus signals) go on meanwhile.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        m_process.waitForReadyRead(20);
    }
}

QList<QJsonObject> TPhoneSimulator::events(const QString &event)
{
    // Pending output is delivered first so read() has appended it; unlike waitFor, this marks
    // nothing as taken.
    QCoreApplication::processEvents();
    QList<QJsonObject> found;
    for (const QJsonObject &e : std::as_const(m_events))
        if (e.value(QStringLiteral("event")) == event)
            found << e;
    return found;
}
