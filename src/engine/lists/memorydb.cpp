/*
 * Builds in-memory SQLite databases and fills tables in them. openMemoryDatabase registers a
 * ":memory:" connection under a unique name that the returned guard owns. TTableWriter then
 * creates one table on that connection, starts a transaction and inserts rows through one prepared
 * statement. Rows become permanent only when commit() runs; otherwise the destructor rolls them
 * back.
 */
#include "memorydb.h"

#include "core/errors.h"

#include <QSet>
#include <QSqlError>

using namespace engine::RecipientSourcesInternal;

std::unique_ptr<TConnectionGuard> engine::openMemoryDatabase(const QString &connectionPrefix)
{
    auto guard = std::make_unique<TConnectionGuard>(uniqueConnectionName(connectionPrefix));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), guard->name());
    // Each SQLite ":memory:" connection has its own private database, so the tables copied here
    // are reachable only through this guard's connection name.
    db.setDatabaseName(QStringLiteral(":memory:"));
    if (!db.open())
        throw EPellimoreError(QStringLiteral("No se puede crear la base de datos en memoria: %1")
                                  .arg(sqlErrorText(db.lastError())));
    return guard;
}

bool engine::statementMentions(const QString &sqlText, const QString &tableName)
{
    // A plain substring test: "Clientes" also counts as mentioned in "SELECT * FROM
    // ClientesViejos". An empty name never matches.
    return !tableName.isEmpty() && sqlText.contains(tableName, Qt::CaseInsensitive);
}

QString engine::sqliteIdentifier(const QString &name)
{
    QString n = name;
    // Embedded double quotes are doubled, e.g. a"b becomes "a""b".
    n.replace(QLatin1String("\""), QLatin1String("\"\""));
    return u'"' + n + u'"';
}

TTableWriter::TTableWriter(const QSqlDatabase &db, const QString &table, const QStringList &columns,
                           const QStringList &types)
    : m_db(db), m_table(table)
{
    QSet<QString> seen;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        // Empty names are numbered by position from 1, e.g. an empty third column becomes F3.
        QString name = columns.at(i).isEmpty() ? QStringLiteral("F%1").arg(i + 1) : columns.at(i);
        // If "nombre" was already seen, "Nombre" tries Nombre1, Nombre2 and so on,
        // case-insensitively, and takes the first free one.
        if (seen.contains(name.toLower())) {
            int k = 1;
            while (seen.contains((name + QString::number(k)).toLower()))
                ++k;
            name += QString::number(k);
        }
        seen.insert(name.toLower());
        m_columns << name;
    }
    QStringList defs;
    for (qsizetype i = 0; i < m_columns.size(); ++i) {
        QString def = engine::sqliteIdentifier(m_columns.at(i));
        // A type past the end of types, or an empty one, leaves the column without a declared
        // type.
        if (i < types.size() && !types.at(i).isEmpty())
            def += u' ' + types.at(i);
        defs << def;
    }
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(engine::sqliteIdentifier(table), defs.join(QLatin1String(", ")))))
        throw EPellimoreError(QStringLiteral("No se puede copiar la tabla \"%1\": %2")
                                  .arg(table, sqlErrorText(q.lastError())));
    if (!m_db.transaction())
        throw EPellimoreError(sqlErrorText(m_db.lastError()));
    // m_open is set only once the transaction has started, so the destructor rolls back only a
    // transaction that exists.
    m_open = true;
    QStringList marks;
    for (qsizetype i = 0; i < m_columns.size(); ++i)
        marks << QStringLiteral("?");
    m_insert = std::make_unique<QSqlQuery>(m_db);
    if (!m_insert->prepare(QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(engine::sqliteIdentifier(table), marks.join(u','))))
        throw EPellimoreError(QStringLiteral("No se puede copiar la tabla \"%1\": %2")
                                  .arg(table, sqlErrorText(m_insert->lastError())));
}

TTableWriter::~TTableWriter()
{
    // The prepared statement is released before the rollback so it no longer holds the connection.
    m_insert.reset();
    if (m_open)
        m_db.rollback();
}

void TTableWriter::add(const QVariantList &values)
{
    for (qsizetype i = 0; i < m_columns.size(); ++i)
        m_insert->bindValue(int(i), i < values.size() ? values.at(i) : QVariant());
    if (!m_insert->exec())
        throw EPellimoreError(QStringLiteral("No se puede copiar la tabla \"%1\": %2")
                                  .arg(m_table, sqlErrorText(m_insert->lastError())));
}

void TTableWriter::commit()
{
    m_insert.reset();
    // If the commit fails, m_open stays true, so the destructor still rolls the transaction back.
    if (m_open && !m_db.commit())
        throw EPellimoreError(sqlErrorText(m_db.lastError()));
    m_open = false;
}
