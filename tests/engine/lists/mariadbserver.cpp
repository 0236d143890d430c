#include "mariadbserver.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <unistd.h>

namespace {

// Searches PATH first, then /usr/sbin and /usr/bin; returns an empty path when neither search
// finds the program.
QString program(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    return path;
}

// mariadbd refuses to run as root unless told which user to be.
QStringList userOption()
{
    if (::geteuid() == 0)
        return {QStringLiteral("--user=root")};
    return {};
}

// Makes a single-quoted SQL literal. Backslashes are doubled before quotes are escaped, so the
// added backslashes are not doubled again: a'b becomes 'a\'b'.
QString quoted(const QString &text)
{
    QString t = text;
    t.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    t.replace(QLatin1String("'"), QLatin1String("\\'"));
    return u'\'' + t + u'\'';
}

} // namespace

TMariaDbServer::~TMariaDbServer()
{
    stop();
}

QString TMariaDbServer::socketPath() const
{
    return m_dir.filePath(QStringLiteral("mysqld.sock"));
}

bool TMariaDbServer::start()
{
    // QTemporaryDir can fail to create its folder, and the data, socket and pid file all live
    // inside it.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString installer = program(QStringLiteral("mariadb-install-db"));
    const QString server = program(QStringLiteral("mariadbd"));
    if (installer.isEmpty() || server.isEmpty()) {
        m_error = QStringLiteral("mariadb-install-db or mariadbd not found");
        return false;
    }
    const QString data = m_dir.filePath(QStringLiteral("data"));
    // Small InnoDB sizes and no binary log keep the throwaway server's disk and memory use low;
    // both the installer and the server get them.
    const QStringList small = {QStringLiteral("--innodb-buffer-pool-size=16M"),
                               QStringLiteral("--innodb-log-file-size=4M"),
                               QStringLiteral("--skip-log-bin")};
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    // --no-defaults ignores any option files on the machine, and the normal root authentication
    // method leaves root without a password, which the setup login below relies on.
    install.start(installer, QStringList{QStringLiteral("--no-defaults"), QStringLiteral("--datadir=") + data,
                                         QStringLiteral("--auth-root-authentication-method=normal"),
                                         QStringLiteral("--skip-test-db"), QStringLiteral("--skip-name-resolve")}
                                 + userOption() + small);
    // Two minutes for the install; a timeout, a crash or a non-zero exit all fail, with the tool's
    // merged output in the error.
    if (!install.waitForFinished(120000) || install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0) {
        m_error = QStringLiteral("mariadb-install-db failed: ") + QString::fromLocal8Bit(install.readAll());
        return false;
    }
    // The same port goes to mariadbd's --port and to m_server.start, which gets a 60-second limit.
    m_port = TServerProcess::freePort();
    const QStringList args = QStringList{QStringLiteral("--no-defaults"), QStringLiteral("--datadir=") + data,
                                         QStringLiteral("--socket=") + socketPath(),
                                         QStringLiteral("--port=%1").arg(m_port),
                                         QStringLiteral("--bind-address=127.0.0.1"),
                                         QStringLiteral("--skip-name-resolve"),
                                         QStringLiteral("--pid-file=") + m_dir.filePath(QStringLiteral("mysqld.pid"))}
                             + userOption() + small;
    if (!m_server.start(server, args, m_port, 60000)) {
        m_error = m_server.errorString();
        return false;
    }
    // The test database and a user that logs in with a password over TCP.
    const QString pass = quoted(userPassword());
    {
        // Root logs in through the socket under the connection name mariadb_setup; db is scoped so
        // it is gone before the name is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("mariadb_setup"));
        db.setConnectOptions(QStringLiteral("UNIX_SOCKET=") + socketPath());
        db.setUserName(QStringLiteral("root"));
        bool ok = db.open();
        if (!ok)
            m_error = QStringLiteral("root login failed: ") + db.lastError().text();
        for (const QString &sql : {QStringLiteral("CREATE DATABASE contactos CHARACTER SET utf8mb4"),
                                   QStringLiteral("CREATE USER 'pellimore'@'127.0.0.1' IDENTIFIED BY ") + pass,
                                   QStringLiteral("GRANT ALL ON contactos.* TO 'pellimore'@'127.0.0.1'")}) {
            if (!ok)
                break;
            QSqlQuery q(db);
            if (!q.exec(sql)) {
                m_error = sql + QStringLiteral(": ") + q.lastError().text();
                ok = false;
            }
        }
        db.close();
        if (!ok) {
            // On this early return the scope has not ended, so the handle is cleared by hand
            // before removeDatabase.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("mariadb_setup"));
            return false;
        }
    }
    // Reached after the scope has destroyed db, so no handle still refers to the connection.
    QSqlDatabase::removeDatabase(QStringLiteral("mariadb_setup"));
    return true;
}

bool TMariaDbServer::exec(const QStringList &statements)
{
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("mariadb_exec"));
        db.setConnectOptions(QStringLiteral("UNIX_SOCKET=") + socketPath());
        db.setUserName(QStringLiteral("root"));
        // Defaults to contactos, so statements can name its tables without a schema.
        db.setDatabaseName(database());
        if (!db.open()) {
            m_error = db.lastError().text();
            ok = false;
        }
        for (const QString &sql : statements) {
            if (!ok)
                break;
            QSqlQuery q(db);
            if (!q.exec(sql)) {
                // Only the first 200 characters of the statement go into the error, keeping long
                // inserts readable.
                m_error = sql.left(200) + QStringLiteral(": ") + q.lastError().text();
                ok = false;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("mariadb_exec"));
    return ok;
}

// Also called by the destructor, so a server is stopped even when a test returns early.
void TMariaDbServer::stop()
{
    m_server.stop();
}
