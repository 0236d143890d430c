/*
 * Derives each list's table name and builds its CREATE TABLE text. backupcheck.cpp regenerates
 * this text in memory and compares it with a backup's CUSTOM_ tables, so any change here changes
 * which backups are accepted.
 */
#include "listtables.h"

QString store::internalListTableName(const QString &listName)
{
    QString name = listName.left(20);
    for (QChar &c : name) {
        if (c == u' ')
            c = u'_';
        else if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 'a' + 'A');
    }
    return QStringLiteral("CUSTOM_") + name;
}

QString store::backquoted(const QString &identifier)
{
    QString inner = identifier;
    inner.replace(u'`', QStringLiteral("``"));
    return u'`' + inner + u'`';
}

QString store::internalListCreateSQL(const QString &table, const QStringList &columns)
{
    QString sql = QStringLiteral("CREATE TABLE ") + backquoted(table) + QStringLiteral(" (")
                  + backquoted(QStringLiteral("Id")) + QStringLiteral(" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT ");
    // Empty names are skipped, so {"", "Email"} yields the same statement as {"Email"}.
    for (const QString &column : columns)
        if (!column.isEmpty())
            sql += QStringLiteral(", ") + backquoted(column) + QStringLiteral(" TEXT ");
    return sql + QStringLiteral(" ); ");
}
