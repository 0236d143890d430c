/*
 * Builds the query of an internal contact list, checks whether a table name is taken without
 * regard to letter case, and creates a list's table after that check, using the statement from
 * store::internalListCreateSQL.
 */
#include "internallist.h"

#include "core/errors.h"

#include <QSqlError>
#include <QSqlQuery>

QString engine::internalListQuery(const QString &table)
{
    // An empty name, or one starting with a digit, is never plain, so "1lista" or "Mis contactos"
    // go through store::backquoted while "Clientes_Vip" stays as it is.
    bool plain = !table.isEmpty() && !table.at(0).isDigit();
    for (QChar c : table)
        plain = plain && (c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')
                          || (c.unicode() >= 0x80 && c.isLetterOrNumber()));
    return QStringLiteral("SELECT * FROM ") + (plain ? table : store::backquoted(table));
}

bool engine::databaseHasTable(const QSqlDatabase &db, const QString &name)
{
    const QStringList tables = db.tables(QSql::AllTables);
    for (const QString &t : tables)
        if (t.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void engine::createInternalListTable(const QSqlDatabase &db, const QString &table, const QStringList &columns)
{
    if (databaseHasTable(db, table))
        throw EPellimoreError(QStringLiteral("El nombre ya existe."));
    QSqlQuery q(db);
    // When the driver gives no database text, Qt's general error text is shown instead.
    if (!q.exec(store::internalListCreateSQL(table, columns)))
        throw EPellimoreError(QStringLiteral("No se ha podido crear la lista de contactos: %1")
                                  .arg(q.lastError().databaseText().isEmpty() ? q.lastError().text()
                                                                              : q.lastError().databaseText()));
}
