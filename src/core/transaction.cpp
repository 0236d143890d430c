/*
 * Turns refused Qt SQL calls into EDatabaseError.
 */
#include "transaction.h"

#include <QSqlError>
#include <QSqlQuery>

void core::raiseSqlError(const QSqlError &error)
{
    throw EDatabaseError(error.text());
}

void core::execQuery(QSqlQuery &query)
{
    if (!query.exec())
        raiseSqlError(query.lastError());
}

void core::execQuery(QSqlQuery &query, const QString &sql)
{
    if (!query.exec(sql))
        raiseSqlError(query.lastError());
}

TTransaction::TTransaction(const QSqlDatabase &db) : m_db(db)
{
    if (!m_db.transaction())
        core::raiseSqlError(m_db.lastError());
    m_open = true;
}

TTransaction::~TTransaction()
{
    if (m_open)
        m_db.rollback();
}

void TTransaction::Commit()
{
    if (!m_db.commit())
        core::raiseSqlError(m_db.lastError());
    // A refused commit throws before this line, so m_open stays true and the destructor rolls
    // back.
    m_open = false;
}
