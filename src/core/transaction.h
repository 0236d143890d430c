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

namespace core {
// Throws EDatabaseError with the error's text.
[[noreturn]] void raiseSqlError(const QSqlError &error);
// Runs a prepared query, or the statement sql on the query's connection.
// Throws EDatabaseError with the driver's text when it fails.
void execQuery(QSqlQuery &query);
void execQuery(QSqlQuery &query, const QString &sql);
} // namespace core

// Scope of one transaction: begun by the constructor, rolled back by the
// destructor unless Commit() succeeded. Constructor and Commit() throw
// EDatabaseError; after a failed commit the destructor still rolls back, so the
// connection is never left inside a transaction.
//
//     TTransaction transaction(db);
//     execQuery(insert);
//     execQuery(update);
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
