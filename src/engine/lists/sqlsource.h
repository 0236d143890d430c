#pragma once

#include "recipientsource.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <memory>

// Owns a QtSql connection by name: closes and removes it when destroyed.
class TConnectionGuard
{
public:
    explicit TConnectionGuard(QString name) : m_name(std::move(name)) {}
    ~TConnectionGuard();
    TConnectionGuard(const TConnectionGuard &) = delete;
    TConnectionGuard &operator=(const TConnectionGuard &) = delete;

    const QString &name() const { return m_name; }
    QSqlDatabase database() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

// The rows of a statement run forward-only on a connection the source owns.
class TSqlRecipientSource : public TRecipientSource
{
public:
    // Runs sqlText on the guarded connection. Throws EPellimoreError (the guard, and
    // with it the connection, is released on failure too).
    TSqlRecipientSource(std::unique_ptr<TConnectionGuard> connection, const QString &sqlText);
    ~TSqlRecipientSource() override;

protected:
    bool readRow(QStringList &values) override;
    bool skipRow() override;

private:
    std::unique_ptr<TConnectionGuard> m_connection;
    std::unique_ptr<QSqlQuery> m_query;
};

namespace engine {
// A list in the application's own database: SQLText runs on a read-only connection of
// the source's own (with the application's collation), so a list's statement can never
// change the database. The rows are fetched in batches, each by a statement of its own
// that ends before the rows are used: no read transaction stays open while the campaign
// writes its progress, so the write-ahead log can be checkpointed during the run. A
// plain "SELECT * FROM table" is read in rowid order (the order of the table's scan),
// any other statement by position (LIMIT/OFFSET on the statement); a statement that
// cannot be read that way is read as it stands.
std::unique_ptr<TRecipientSource> openApplicationList(const QString &databaseFile, const QString &sqlText,
                                                      const QString &connectionPrefix);
} // namespace engine
namespace engine::SqliteBatches {
// Rows fetched by one statement (1000). For tests.
void setBatchRows(int rows);
}

namespace engine {
// MySQL/MariaDB: QtSql's driver keeps the whole result of a statement in memory, so the
// rows are read through a server-side read-only cursor of a prepared statement on the
// same connection, a batch at a time. Falls back to TSqlRecipientSource for a statement
// the server cannot prepare.
std::unique_ptr<TRecipientSource> openMySqlCursor(std::unique_ptr<TConnectionGuard> connection,
                                                  const QString &sqlText);

// Opens a connection to a server or SQLite-file list from our connection string and
// the password, and runs sqlText on it.
std::unique_ptr<TRecipientSource> openServerList(const QString &connectionString,
                                                 const QString &password, const QString &sqlText,
                                                 const QString &connectionPrefix);
} // namespace engine
namespace engine::ServerLists {
// How long a MySQL or SQL Server list may take to answer one read or write (and an
// ODBC statement to run) before the read fails: 120 seconds.
void setTimeout(int seconds);
int timeout();
}
