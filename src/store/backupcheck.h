#pragma once

#include <QString>
#include <QtGlobal>

namespace store {
// Whether a file may be restored as the application's database. A backup may
// come from anyone, and a database file can carry SQL of its own (triggers and
// views run when the application writes or reads its tables), so the file is
// examined without running anything of it: opened read-only and immutable, with
// triggers, views and untrusted schema functions switched off and an authorizer
// that lets only reads through, its schema listed before anything else.
//
// It is accepted only when
// - it is no larger than kMaxBackupBytes;
// - every table and index in it is the application's own, with the definition
//   it has at one of the schema versions (schema.sql and the upgrade scripts),
//   or a contact list kept in the database ("CUSTOM_..." with the columns the
//   application creates), or SQLite's own statistics and key counters; no
//   trigger, no view, nothing else;
// - it passes SQLite's quick check;
// - SETTINGS has exactly one row, each value of the type its column declares,
//   and a DBVersion this application knows;
// - no value anywhere is larger than kMaxBackupValueBytes.
//
// Throws EPellimoreError with the reason in Spanish; shownName names the file
// in it (the file's own path when empty).
void checkBackupFile(const QString &file, const QString &shownName = {});
} // namespace store

constexpr qint64 kMaxBackupBytes = qint64(1) << 30;          // 1 GB
constexpr qint64 kMaxBackupValueBytes = qint64(64) << 20;    // 64 MB
