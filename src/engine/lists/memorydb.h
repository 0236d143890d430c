#pragma once

#include "sqlsource.h"

#include <QSqlQuery>
#include <QStringList>
#include <QVariantList>
#include <memory>

namespace engine {
// An in-memory SQLite database on a connection of its own, where the tables of an
// Access file or the sheets of a workbook are copied so that a list's SQLText can run
// on them (SQLite accepts [name] quoting).
std::unique_ptr<TConnectionGuard> openMemoryDatabase(const QString &connectionPrefix);

// Whether a table is worth copying for sqlText: its name occurs in the statement
// (compared without regard to case).
bool statementMentions(const QString &sqlText, const QString &tableName);
} // namespace engine

// Creates a table and appends rows to it inside one transaction.
class TTableWriter
{
public:
    // columns: names, made unique without regard to case ("Nombre", "Nombre1"...);
    // empty names become "F<n>". types: declared type of each column (may be empty:
    // no affinity, values keep their own type).
    TTableWriter(const QSqlDatabase &db, const QString &table, const QStringList &columns,
                 const QStringList &types = {});
    ~TTableWriter();  // rolls back unless commit() ran
    TTableWriter(const TTableWriter &) = delete;
    TTableWriter &operator=(const TTableWriter &) = delete;

    void add(const QVariantList &values);
    void commit();
    const QStringList &columns() const { return m_columns; }

private:
    QSqlDatabase m_db;
    QString m_table;
    QStringList m_columns;
    std::unique_ptr<QSqlQuery> m_insert;
    bool m_open = false;
};

namespace engine {
// Quotes an SQLite identifier with double quotes.
QString sqliteIdentifier(const QString &name);
} // namespace engine
