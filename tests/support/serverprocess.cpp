/*
 * Starts a server as a child process, tries its loopback port until a connection succeeds, and
 * stops it with SIGTERM and then a hard kill. start calls stop first, so one object can run
 * several servers one after another. The child's stdout and stderr go into one channel, which
 * output() and stop() gather into m_output, so every error text can include what the server
 * printed.
 */
#include "serverprocess.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>

quint16 TServerProcess::freePort()
{
    // Listening on port 0 lets the system pick an unused port. The probe closes when it goes out
    // of scope, so nothing is bound on return. A result of 0 means listening failed.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool TServerProcess::waitForPort(quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(500)) {
            socket.abort();
            return true;
        }
        // Pauses between refused attempts so the loop does not spin.
        QThread::msleep(50);
    }
    return false;
}

bool TServerProcess::start(const QString &program, const QStringList &arguments, quint16 readyPort,
                           int timeoutMs, const QProcessEnvironment &environment,
                           const QString &workingDirectory)
{
    stop();
    m_output.clear();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        m_process.setWorkingDirectory(workingDirectory);
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("%1 did not start: %2").arg(program, m_process.errorString());
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process.state() == QProcess::NotRunning) {
            m_error = QStringLiteral("%1 exited early: %2").arg(program, output());
            return false;
        }
        // Each round waits up to 200 ms for the port and then up to 50 ms for output. This keeps
        // the child's output drained and lets an early exit show in state().
        if (waitForPort(readyPort, 200))
            return true;
        m_process.waitForReadyRead(50);
    }
    m_error = QStringLiteral("%1 did not listen on port %2: %3").arg(program).arg(readyPort).arg(output());
    stop();
    return false;
}

void TServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    // SIGTERM goes to the child's own pid and it gets 5 s to exit. After that QProcess::kill sends
    // SIGKILL.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
    // Keeps what was printed up to the exit, so output() still returns it after stop.
    m_output += m_process.readAll();
}

QString TServerProcess::output()
{
    m_output += m_process.readAll();
    return QString::fromLocal8Bit(m_output);
}
