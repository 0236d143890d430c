/*
 * Runs a private dbus-daemon session bus whose configuration is written into a given folder, reads
 * its address from the daemon's standard output, and stops it on stop() or destruction. The
 * constructor applies detachTestChild before any start, and terminateTestChild escalates from
 * SIGTERM to SIGKILL. TNoSessionBus, for its lifetime, removes the session bus address from the
 * environment and swaps the runtime directory, restoring both on destruction.
 */
#include "privatebus.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void detachTestChild(QProcess &process)
{
    // The modifier runs in the child before exec: setsid gives it its own session, and
    // PR_SET_PDEATHSIG has the kernel send it SIGTERM when the parent dies, so a crashed test
    // leaves no daemon running.
    process.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
}

void terminateTestChild(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // A child that ignores SIGTERM for 5 s gets SIGKILL, then up to another 5 s to finish.
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(pid_t(pid), SIGTERM);
    if (!process.waitForFinished(5000)) {
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        process.waitForFinished(5000);
    }
}

TPrivateBus::TPrivateBus()
{
    // Set before start() so the modifier applies to the daemon process.
    detachTestChild(m_process);
}

TPrivateBus::~TPrivateBus()
{
    stop();
}

bool TPrivateBus::start(const QString &folder)
{
    const QDir dir(folder);
    const QString config = dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write ") + config;
        return false;
    }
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
                   .arg(dir.filePath(QStringLiteral("bus")))
                   .toUtf8());
    file.close();
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // --print-address=1 writes the bus address to stdout, which is read below; --nofork keeps the
    // daemon itself as the QProcess child, so killing its pid stops the bus.
    m_process.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_process.errorString();
        return false;
    }
    QDeadlineTimer deadline(10000);
    // Waits up to 10 s for one whole line, in 100 ms steps, and stops early if the daemon exits.
    while (!m_process.canReadLine() && !deadline.hasExpired() && m_process.state() == QProcess::Running)
        m_process.waitForReadyRead(100);
    if (!m_process.canReadLine()) {
        m_error = QStringLiteral("dbus-daemon gave no address: ") + QString::fromLocal8Bit(m_process.readAllStandardError());
        terminateTestChild(m_process);
        return false;
    }
    // The address points at the unix socket "bus" inside folder; trimming drops the newline.
    m_address = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    return true;
}

void TPrivateBus::stop()
{
    terminateTestChild(m_process);
}

// Both values are saved so the destructor can put them back.
TNoSessionBus::TNoSessionBus()
    : m_address(qgetenv("DBUS_SESSION_BUS_ADDRESS")), m_runtime(qgetenv("XDG_RUNTIME_DIR"))
{
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QDir::tempPath().toLocal8Bit() + "/pellimore-no-runtime-dir");
}

TNoSessionBus::~TNoSessionBus()
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    // A runtime variable that was empty at construction is unset again rather than set to an empty
    // value.
    if (m_runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", m_runtime);
}
