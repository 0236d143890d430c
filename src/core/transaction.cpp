#include "transaction.h"

#include <QSqlError>
#include <QSqlQuery>

void qRaiseSqlError(const QSqlError &error)
{
    throw EDatabaseError(error.text());
}

void qExecQuery(QSqlQuery &query)
{
    if (!query.exec())
        qRaiseSqlError(query.lastError());
}

void qExecQuery(QSqlQuery &query, const QString &sql)
{
    if (!query.exec(sql))
        qRaiseSqlError(query.lastError());
}

TTransaction::TTransaction(const QSqlDatabase &db) : m_db(db)
{
    if (!m_db.transaction())
        qRaiseSqlError(m_db.lastError());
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
        qRaiseSqlError(m_db.lastError());
    m_open = false;
}
