#pragma once

#include <QSqlDatabase>
#include <QString>

class TDataModuleMain;

// Database maintenance below the windows: backup, restore and compaction of the
// application's DB.sqlite. Every operation throws EPellimoreError with a Spanish
// message when it fails.

// The path a backup is written to: the chosen path, with ".sqlite" appended when
// its file name has no extension.
QString qBackupFileName(const QString &chosen);

// True when both paths name the same file (also when written differently or
// reached through a link).
bool qSameFile(const QString &a, const QString &b);

// Copies the database open on `source` to `destination` through SQLite's online
// backup, in one read transaction: the copy is a consistent snapshot that holds
// every change committed before it began, including those still in the
// write-ahead file. The copy is written beside the destination first and renamed
// over it when complete, so a failure never damages an existing file there. The
// file is readable and writable by its owner only.
void qBackupDatabase(const QSqlDatabase &source, const QString &destination);

// Replaces the data module's database with the copy in `backupFile`:
//  1. the chosen file is copied beside DB.sqlite, checked (it must open as SQLite,
//     pass SQLite's quick check and have the SETTINGS table) and upgraded to the current schema while the current database stays open;
//  2. the connection is closed, the current DB.sqlite with its -wal and -shm files
//     is moved aside, and the prepared copy takes its place with no -wal/-shm
//     beside it, so nothing of the old database is ever replayed onto it;
//  3. the connection is reopened, upgraded and every dataset reopened.
// The old database is deleted only when step 3 succeeded; on any failure it is
// put back and reopened, and the error is thrown.
void qRestoreDatabase(TDataModuleMain &dm, const QString &backupFile);

// Closes the connection, rebuilds the file without free pages (VACUUM), refreshes
// the planner's statistics (ANALYZE) and reopens every dataset. The datasets are
// reopened also when compaction fails; then the compaction error is thrown.
void qCompactDatabase(TDataModuleMain &dm);
