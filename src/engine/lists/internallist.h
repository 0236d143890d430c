#pragma once

#include "store/listtables.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Contact lists kept inside the application's database: one table per list (its
// name and definition: store/listtables.h).

namespace engine {
// The list's query: "SELECT * FROM " + the table name, as it is when it is a plain
// identifier (letters, digits, "_", any non-ASCII letter), between backquotes otherwise.
QString internalListQuery(const QString &table);

// Whether db has a table or view of that name, compared without regard to letter case.
bool databaseHasTable(const QSqlDatabase &db, const QString &name);

// Creates the table of a new internal list. Throws EPellimoreError with
// "El nombre ya existe." when the name is taken, or the database's reason when the
// statement fails (nothing is created then).
void createInternalListTable(const QSqlDatabase &db, const QString &table, const QStringList &columns);
} // namespace engine
