#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs a real server for a test: started on loopback, waited for until its port
// accepts connections, stopped (SIGTERM, then SIGKILL) when the object goes away.
class TServerProcess
{
public:
    TServerProcess() = default;
    ~TServerProcess() { stop(); }
    TServerProcess(const TServerProcess &) = delete;
    TServerProcess &operator=(const TServerProcess &) = delete;

    // A TCP port on 127.0.0.1 that nothing listens on right now.
    static quint16 freePort();
    // True once 127.0.0.1:port accepts a connection, false after timeoutMs.
    static bool waitForPort(quint16 port, int timeoutMs = 20000);

    // Starts program and waits for readyPort. On failure returns false and
    // errorString() tells why (with what the program printed).
    bool start(const QString &program, const QStringList &arguments, quint16 readyPort,
               int timeoutMs = 20000,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               const QString &workingDirectory = {});
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    QString errorString() const { return m_error; }
    QString output();  // everything printed so far (stdout and stderr merged)
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QString m_error;
    QByteArray m_output;
};
