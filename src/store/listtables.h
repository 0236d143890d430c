#pragma once

#include <QString>
#include <QStringList>

// The tables of the contact lists kept inside the application's database, one
// table per list: their names and their definition. They are part of the
// database's schema: a backup's CUSTOM_ tables are checked against this
// definition before it is restored (backupcheck.cpp).

namespace store {
// "CUSTOM_" + the first 20 characters of the list name, blanks turned into "_" and the
// letters a to z into upper case (other letters keep theirs: "año 2020" gives
// CUSTOM_AñO_2020).
QString internalListTableName(const QString &listName);

// An identifier between backquotes, with any backquote inside doubled.
QString backquoted(const QString &identifier);

// "CREATE TABLE `table` (`Id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT , `c` TEXT ... ); "
// with one text column per non-empty name, in order; every name quoted, so any
// character the user types is part of the name and never of the statement.
QString internalListCreateSQL(const QString &table, const QStringList &columns);
} // namespace store
