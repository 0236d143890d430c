/*
 * Keeps a numbered list of SQL upgrade scripts and applies the ones a database still lacks.
 * qUpgradeSchema reads the stored DBVersion from SETTINGS and runs each script from that index to
 * the end inside one transaction. It then writes the script count as the new DBVersion and
 * commits. A failing statement, other than a duplicate column, rolls the whole run back.
 */
#include "upgrade.h"

#include "core/errors.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

const QStringList &qUpgradeScripts()
{
    // Index 0 is empty, so a database at version 0 runs no statements for it but is still raised
    // past it. With these five entries the current version is 5.
    static const QStringList scripts = {
        QString(),
        QStringLiteral("ALTER TABLE [MAILLISTS]\n"
                       " ADD COLUMN [MobileField] Varchar(50);"),
        QStringLiteral("ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [DelayMobile] INTEGER;"),
        QStringLiteral("ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [PauseTimeMobile] INTEGER;\n"
                       "\n"
                       "ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [PauseMessagesMobile] INTEGER;"),
        QStringLiteral("UPDATE SETTINGS\n"
                       "SET \n"
                       "DelayMobile = 3,\n"
                       "PauseMessagesMobile = 30,\n"
                       "PauseTimeMobile = 30"),
    };
    return scripts;
}

int qCurrentSchemaVersion()
{
    return int(qUpgradeScripts().size());
}

namespace {

// Rolls back before throwing, so no script of a failed run stays applied and DBVersion keeps its
// old value.
[[noreturn]] void fail(QSqlDatabase &db, const QString &what, const QSqlError &error)
{
    db.rollback();
    throw EPellimoreError(QStringLiteral("No se ha podido actualizar la base de datos (%1): %2")
                              .arg(what, error.text()));
}

// SELECT * rather than naming DBVersion lets a SETTINGS table without that column read as version
// 0 instead of failing; an empty table also gives 0.
int storedVersion(QSqlDatabase &db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT * FROM SETTINGS")))
        throw EPellimoreError(QStringLiteral("No se pueden leer los ajustes de la base de datos: %1")
                                  .arg(q.lastError().text()));
    if (!q.record().contains(QStringLiteral("DBVersion")) || !q.next())
        return 0;
    return q.value(QStringLiteral("DBVersion")).toInt();  // NULL counts as 0
}

} // namespace

QList<int> qUpgradeSchema(QSqlDatabase db)
{
    const int from = storedVersion(db);
    const int count = qCurrentSchemaVersion();
    QList<int> ran;

    if (!db.transaction())
        throw EPellimoreError(QStringLiteral("No se ha podido actualizar la base de datos: %1")
                                  .arg(db.lastError().text()));
    // Example: stored version 2 runs scripts 2, 3 and 4, returns {2, 3, 4} and stores 5. Each
    // script is split at semicolons and blank pieces are skipped, so script 3 runs as two ALTER
    // statements.
    for (int k = qMax(from, 0); k < count; ++k) {
        ran << k;
        const QStringList statements = qUpgradeScripts().at(k).split(u';');
        for (const QString &statement : statements) {
            if (statement.trimmed().isEmpty())
                continue;
            QSqlQuery q(db);
            if (q.exec(statement))
                continue;
            // The column is already there: the script has run before.
            if (q.lastError().databaseText().contains(QLatin1String("duplicate column name"),
                                                      Qt::CaseInsensitive))
                continue;
            fail(db, QStringLiteral("versión %1").arg(k + 1), q.lastError());
        }
    }
    // The version is written even when no script ran.
    QSqlQuery q(db);
    const bool prepared = q.prepare(QStringLiteral("UPDATE SETTINGS SET DBVersion = ?"));
    q.addBindValue(count);
    if (!prepared || !q.exec())
        fail(db, QStringLiteral("versión %1").arg(count), q.lastError());
    if (!db.commit())
        fail(db, QStringLiteral("versión %1").arg(count), db.lastError());
    return ran;
}
