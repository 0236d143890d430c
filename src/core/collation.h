#pragma once

#include <QSqlDatabase>
#include <QString>

namespace core {
// "qCollation": linguistic comparison that ignores letter case and accents
// (the ICU root collator at primary strength).
int collationCompare(const QString &a, const QString &b);

// Registers "qCollation" on an open SQLite connection made through QSQLITE.
// Returns false when the connection is not a QSQLITE one.
bool registerCollation(const QSqlDatabase &db);
} // namespace core
