#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

// Child processes of a test: each in a session of its own (a signal either sends
// to its process group never reaches the test), ending with the test even when
// it crashes.
void detachTestChild(QProcess &process);
// Stops a child by its own process id: SIGTERM, then SIGKILL.
void terminateTestChild(QProcess &process);

// A private D-Bus session bus: a configuration of its own without service
// folders (a name is owned only by a program the test started itself), listening
// on a socket file (not an abstract socket, which would belong to one network
// namespace), stopped by its own process id.
class TPrivateBus
{
public:
    TPrivateBus();
    ~TPrivateBus();
    TPrivateBus(const TPrivateBus &) = delete;
    TPrivateBus &operator=(const TPrivateBus &) = delete;

    // Writes the configuration and the socket into folder and starts the bus.
    bool start(const QString &folder);
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    QString address() const { return m_address; }
    QString errorString() const { return m_error; }

private:
    QProcess m_process;
    QString m_address;
    QString m_error;
};

// While it lives, this process finds no session bus: DBUS_SESSION_BUS_ADDRESS is
// removed and XDG_RUNTIME_DIR (where a bus is looked for next) names a folder that
// does not exist. Both are put back when it goes, the address first.
class TNoSessionBus
{
public:
    TNoSessionBus();
    ~TNoSessionBus();
    TNoSessionBus(const TNoSessionBus &) = delete;
    TNoSessionBus &operator=(const TNoSessionBus &) = delete;

private:
    QByteArray m_address;
    QByteArray m_runtime;
};
