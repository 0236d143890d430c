#pragma once

#include "support/serverprocess.h"

#include <QString>
#include <QTemporaryDir>

// A real MariaDB server for a test: a fresh data folder in a temporary directory,
// mariadbd listening on a free port of 127.0.0.1 (and on a socket in that folder),
// stopped and removed when the object goes away.
//
// After start(): the database `contactos` exists, with the user `pellimore`
// (password `secreto` + the text of userPassword()) allowed everything on it from
// 127.0.0.1; root connects without a password through the socket.
class TMariaDbServer
{
public:
    TMariaDbServer() = default;
    ~TMariaDbServer();
    TMariaDbServer(const TMariaDbServer &) = delete;
    TMariaDbServer &operator=(const TMariaDbServer &) = delete;

    // Installs the data folder and starts the server. False with errorString() on failure.
    bool start();
    void stop();

    quint16 port() const { return m_port; }
    // The server's process, to stop and continue it (SIGSTOP, SIGCONT).
    qint64 pid() const { return m_server.pid(); }
    QString socketPath() const;
    QString database() const { return QStringLiteral("contactos"); }
    QString user() const { return QStringLiteral("pellimore"); }
    QString userPassword() const { return QStringLiteral("s3cr;e=t\"o"); }
    QString errorString() const { return m_error; }

    // Runs SQL statements as root on `contactos` through a connection of its own.
    // False with errorString() when one fails.
    bool exec(const QStringList &statements);

private:
    QTemporaryDir m_dir;
    TServerProcess m_server;
    quint16 m_port = 0;
    QString m_error;
};
