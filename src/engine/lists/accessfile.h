#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Access databases (.mdb, .accdb) a contact list can name, read through mdbtools'
// library by the helper program pellimore-mdbread (src/mdbread), which runs
// beside the executable. Each call throws EPellimoreError saying which file
// failed and why.

namespace engine {
// The user tables of an Access file, in catalog order.
QStringList accessTableNames(const QString &fileName);
// Copies into db (an SQLite connection) every user table whose name occurs in sqlText
// (all of them when sqlText is empty), with declared types INTEGER, NUMERIC or TEXT.
void copyAccessTables(const QString &fileName, const QSqlDatabase &db, const QString &sqlText);
} // namespace engine
namespace engine::AccessReader {
// How long the reader may write nothing before the file counts as damaged (30 s).
void setSilenceTimeout(int ms);
// How long reading one file may take in all (10 minutes).
void setTotalTimeout(int ms);
}
