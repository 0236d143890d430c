#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Contact lists kept inside the application's database: one table per list.

// "CUSTOM_" + the first 20 characters of the list name, blanks turned into "_" and the
// letters a to z into upper case (other letters keep theirs: "año 2020" gives
// CUSTOM_AñO_2020).
QString qInternalListTableName(const QString &listName);

// An identifier between backquotes, with any backquote inside doubled.
QString qBackquoted(const QString &identifier);

// "CREATE TABLE `table` (`Id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT , `c` TEXT ... ); "
// with one text column per non-empty name, in order; every name quoted, so any
// character the user types is part of the name and never of the statement.
QString qInternalListCreateSQL(const QString &table, const QStringList &columns);

// The list's query: "SELECT * FROM " + the table name, as it is when it is a plain
// identifier (letters, digits, "_", any non-ASCII letter), between backquotes otherwise.
QString qInternalListQuery(const QString &table);

// Whether db has a table or view of that name, compared without regard to letter case.
bool qDatabaseHasTable(const QSqlDatabase &db, const QString &name);

// Creates the table of a new internal list. Throws EPellimoreError with
// "El nombre ya existe." when the name is taken, or the database's reason when the
// statement fails (nothing is created then).
void qCreateInternalListTable(const QSqlDatabase &db, const QString &table, const QStringList &columns);
