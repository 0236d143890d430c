#pragma once

#include "errors.h"

#include <QSqlDatabase>

class QSqlError;
class QSqlQuery;

// A statement, a commit or a rollback that the database refused. The message is
// the text the driver and the engine gave (for instance "database is locked").
class EDatabaseError : public EPellimoreError
{
public:
    using EPellimoreError::EPellimoreError;
};

// Throws EDatabaseError with the error's text.
[[noreturn]] void qRaiseSqlError(const QSqlError &error);
// Runs a prepared query, or the statement sql on the query's connection.
// Throws EDatabaseError with the driver's text when it fails.
void qExecQuery(QSqlQuery &query);
void qExecQuery(QSqlQuery &query, const QString &sql);

// Scope of one transaction: begun by the constructor, rolled back by the
// destructor unless Commit() succeeded. Constructor and Commit() throw
// EDatabaseError; after a failed commit the destructor still rolls back, so the
// connection is never left inside a transaction.
//
//     TTransaction transaction(db);
//     qExecQuery(insert);
//     qExecQuery(update);
//     transaction.Commit();
class TTransaction
{
public:
    explicit TTransaction(const QSqlDatabase &db);
    ~TTransaction();
    void Commit();

    TTransaction(const TTransaction &) = delete;
    TTransaction &operator=(const TTransaction &) = delete;

private:
    QSqlDatabase m_db;
    bool m_open = false;
};
