/*
 * Runs the statement of a TQuery. It prepares the statement, binds each named placeholder from
 * params or else from master, and executes it. It then fetches every row into the model, so
 * rowCount() is complete once Open() returns.
 */
#include "query.h"

#include "errors.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

TQuery::TQuery(const QSqlDatabase &db, QObject *parent) : QSqlQueryModel(parent), m_db(db) {}

void TQuery::Open()
{
    QSqlQuery q(m_db);
    q.setForwardOnly(false);
    if (!q.prepare(sSQL))
        throw EPellimoreError(q.lastError().text());
    static const QRegularExpression placeholder(QStringLiteral(":([A-Za-z_][A-Za-z0-9_]*)"));
    // params wins when both params and master hold the name. A placeholder found in neither stays
    // unbound.
    for (auto it = placeholder.globalMatch(sSQL); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (params.contains(name))
            q.bindValue(u':' + name, params.value(name));
        else if (master.contains(name))
            q.bindValue(u':' + name, master.value(name));
    }
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
    setQuery(std::move(q));
    while (canFetchMore())
        fetchMore();
    if (lastError().isValid())
        throw EPellimoreError(lastError().text());
    m_active = true;
}

void TQuery::Close()
{
    clear();
    m_active = false;
}
