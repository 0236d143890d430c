#pragma once

#include "listpagemodel.h"
#include "recipientsource.h"

#include <QSqlRecord>
#include <QStringList>

// What the contact-list window needs to connect to a list's source and to show its
// rows: the definition as the user entered it (not yet saved).
struct TListSourceSettings
{
    QString dbType, dbName, server, port, user, password;
    QString connectionString, tableName, sqlText;

    static TListSourceSettings fromRecord(const QSqlRecord &row);
};

namespace engine {
// Whether changes made in the list view reach the source: lists in the application's
// database, SQLite files, MySQL and SQL Server. CSV, Excel, Access and address-book
// views are read-only.
bool listKindWritable(const QString &dbType);
} // namespace engine

// The connect step: the tables of the source (or the sheets of a workbook) and the
// connection string to store (Access/Excel: the provider string; servers and SQLite
// files: our string without the password). Opens and closes its own connection, so it
// can run on any thread. Throws EPellimoreError.
struct TListConnection
{
    QStringList tables;
    QString connectionString;
};
namespace engine {
TListConnection connectListSource(const TListSourceSettings &s, const TListContext &ctx);

// A view backend for the list (see TListPageModel): its rows by its type, editable
// where the changes reach the source and the statement reads one table with a key.
std::unique_ptr<TPageBackend> listPageBackend(const TListSourceSettings &s, const TListContext &ctx);
} // namespace engine
