/*
 * Supplies "qCollation", a comparison that ignores case and accents, both to C++ callers and to
 * SQLite connections. Both routes share newCollator and compareUtf8: collationCompare keeps one
 * collator per thread, while registerCollation hands each connection a collator of its own, which
 * SQLite frees through destroyCollator when the collation is replaced or the connection closes.
 */
#include "collation.h"

#include <QSqlDriver>
#include <QVariant>
#include <sqlite3.h>
#include <unicode/ucol.h>

namespace {

UCollator *newCollator()
{
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale name selects ICU's root rules.
    UCollator *collator = ucol_open("", &status);
    if (U_FAILURE(status))
        return nullptr;
    // Root rules at primary strength: base letters only, so "Á" == "a" and "ñ" == "n".
    ucol_setStrength(collator, UCOL_PRIMARY);
    return collator;
}

int compareUtf8(void *arg, int lenA, const void *a, int lenB, const void *b)
{
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = ucol_strcollUTF8(static_cast<UCollator *>(arg),
                                                static_cast<const char *>(a), lenA,
                                                static_cast<const char *>(b), lenB, &status);
    // Maps ICU's result to the negative, zero or positive value a SQLite comparator returns.
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

void destroyCollator(void *arg)
{
    ucol_close(static_cast<UCollator *>(arg));
}

} // namespace

int core::collationCompare(const QString &a, const QString &b)
{
    // Made on the first call in each thread and kept for that thread.
    thread_local UCollator *collator = newCollator();
    const QByteArray ua = a.toUtf8(), ub = b.toUtf8();
    return compareUtf8(collator, int(ua.size()), ua.constData(), int(ub.size()), ub.constData());
}

bool core::registerCollation(const QSqlDatabase &db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The driver handle is a QVariant holding a sqlite3 pointer; its type name tells a QSQLITE
    // connection from any other.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3 *raw = *static_cast<sqlite3 *const *>(handle.constData());
    if (!raw)
        return false;
    // Each connection owns its collator: ICU collators are not shared across threads here.
    UCollator *collator = newCollator();
    if (!collator)
        return false;
    return sqlite3_create_collation_v2(raw, "qCollation", SQLITE_UTF8, collator, compareUtf8,
                                       destroyCollator) == SQLITE_OK;
}
