#pragma once

#include "privatebus.h"

#include <QDBusConnection>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The real KDE Connect daemon for a test, fully private: a session bus of its own
// (no service is started on demand), a network namespace of its own with only
// the loopback interface up (its discovery broadcasts reach nobody, and only the
// test's phone reaches its port 1716), and a home folder of its own, so that the
// user's KDE Connect settings and paired devices are never touched. The bus and
// the daemon are stopped by their own process ids.
//
// A private network namespace needs root: where it cannot be made, start()
// fails and says so.
class TKdeConnectSession
{
public:
    TKdeConnectSession();
    ~TKdeConnectSession();
    TKdeConnectSession(const TKdeConnectSession &) = delete;
    TKdeConnectSession &operator=(const TKdeConnectSession &) = delete;

    // Starts the bus and then the daemon; waits until the daemon answers on the bus.
    bool startBus();
    bool startDaemon();
    bool start() { return startBus() && startDaemon(); }
    void stopDaemon();
    void stop();

    // A connection of this process to the private bus.
    QDBusConnection bus() const;
    QString errorString() const { return m_error; }
    qint64 daemonPid() const { return m_daemon.processId(); }
    QString folder() const { return m_dir.path(); }
    static QString daemonProgram();

private:
    bool serviceOnBus();

    QTemporaryDir m_dir;
    TPrivateBus m_bus;
    QProcess m_daemon;
    QString m_address;
    QString m_connectionName;
    QString m_error;
};

// The test's phone (tests/support/phonesim.py), in the daemon's network
// namespace, speaking KDE Connect's protocol to it over 127.0.0.1.
class TPhoneSimulator
{
public:
    struct Options
    {
        QString deviceId = QStringLiteral("phonesim_0123456789abcdef");
        QString name = QStringLiteral("Teléfono de prueba");
        QStringList failing;  // numbers whose texts fail
        int dropAfter = 0;    // leaves after this many texts
        int silent = 0;       // never reports the n-th text
        bool autoAccept = false;
    };

    explicit TPhoneSimulator(const TKdeConnectSession &daemon);
    ~TPhoneSimulator();

    // Starts the phone, which connects at once; waits for its "connected" event.
    bool start(const Options &options);
    bool start() { return start(Options()); }
    void command(const QString &line);
    // Waits for the next event of this kind not yet taken; empty after timeoutMs.
    QJsonObject waitFor(const QString &event, int timeoutMs = 20000);
    // Every event of this kind seen so far.
    QList<QJsonObject> events(const QString &event);
    QString errorString() const { return m_error; }
    // The verification key the phone shows.
    QString key() const { return m_key; }

private:
    void read();

    const TKdeConnectSession &m_daemon;
    QProcess m_process;
    QList<QJsonObject> m_events;
    QSet<int> m_taken;  // indexes into m_events
    QByteArray m_buffer;
    QString m_key;
    QString m_error;
};
