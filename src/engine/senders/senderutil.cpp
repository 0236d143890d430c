/*
 * Reads single rows by key on the data module's connection, turning a failed query or an absent
 * row into EPellimoreError.
 */
#include "senderutil.h"

#include "core/datamodule.h"
#include "core/errors.h"

#include <QSqlError>
#include <QSqlQuery>

QSqlRecord engine::readRow(TDataModuleMain &dm, const QString &table, const QString &keyColumn,
                           const QVariant &key, const QString &missingText)
{
    QSqlQuery q(dm.Connection());
    // Table and column go into the text and only the key is bound; only the first matching row is
    // returned.
    q.prepare(QStringLiteral("SELECT * FROM %1 WHERE %2 = ?").arg(table, keyColumn));
    q.addBindValue(key);
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
    if (!q.next())
        throw EPellimoreError(missingText);
    return q.record();
}

QSqlRecord engine::readCampaignRecord(TDataModuleMain &dm, int idMailings)
{
    return readRow(dm, QStringLiteral("MAILINGS"), QStringLiteral("ID_MAILINGS"), idMailings,
                   QStringLiteral("La campaña %1 no existe.").arg(idMailings));
}
