#pragma once

#include <QSqlDatabase>
#include <QString>

class TDataModuleMain;

// Database maintenance below the windows: backup, restore and compaction of the
// application's DB.sqlite. Every operation throws EPellimoreError with a Spanish
// message when it fails.

namespace store {
// The path a backup is written to: the chosen path, with ".sqlite" appended when
// its file name has no extension.
QString backupFileName(const QString &chosen);

// True when both paths name the same file (also when written differently or
// reached through a link).
bool sameFile(const QString &a, const QString &b);

// The heavy steps open connections of their own and may run on any thread; the
// steps that take a TDataModuleMain run on the user-interface thread.

// Copies the database file `databaseFile` to `destination` through SQLite's
// online backup, on a connection of its own, in one read transaction: the copy
// is a consistent snapshot that holds every change committed before it began,
// including those still in the write-ahead file, while other connections keep
// working. The copy is written beside the destination first and renamed over it
// when complete, so a failure never damages an existing file there. The file is
// readable and writable by its owner only.
void backupDatabase(const QString &databaseFile, const QString &destination);

// Restore, step 1 (any thread, the current database stays in use): copies
// `backupFile` beside `databaseFile`, checks the copy without running anything
// of it (checkBackupFile: the application's own tables and indexes only, one
// SETTINGS row of a known version, sizes within bounds) and upgrades it to the
// current schema. Returns the prepared copy, a self-contained file with no -wal
// beside it. Throws (and leaves nothing behind) when the file does not qualify.
QString prepareRestore(const QString &databaseFile, const QString &backupFile);

// Restore, step 2: closes the connection, moves the current DB.sqlite with its
// -wal and -shm files aside, so nothing of the old database is ever replayed
// onto the copy, puts the prepared copy in its place, reconnects, upgrades and
// reopens every dataset. The old database is deleted only when that succeeded;
// on any failure it is put back and reopened, and the error is thrown.
void installRestoredDatabase(TDataModuleMain &dm, const QString &preparedCopy);

// Both restore steps.
void restoreDatabase(TDataModuleMain &dm, const QString &backupFile);

// Rebuilds the database file without free pages (VACUUM) and refreshes the
// planner's statistics (ANALYZE). Every other connection to the file must be
// closed. Any thread.
void compactDatabaseFile(const QString &databaseFile);

// Closes the connection, compacts the file and reopens every dataset; the
// datasets are reopened also when compaction fails, then the error is thrown.
void compactDatabase(TDataModuleMain &dm);

// The message after a backup or a restore. Where the passwords live in the desktop's
// password store it says that they are not part of the copy.
QString backupDoneText(const TDataModuleMain &dm);
QString restoreDoneText(const TDataModuleMain &dm);
} // namespace store
