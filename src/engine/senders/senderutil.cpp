#include "senderutil.h"

#include "core/datamodule.h"
#include "core/errors.h"

#include <QSqlError>
#include <QSqlQuery>

QSqlRecord qReadRow(TDataModuleMain &dm, const QString &table, const QString &keyColumn,
                    const QVariant &key, const QString &missingText)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("SELECT * FROM %1 WHERE %2 = ?").arg(table, keyColumn));
    q.addBindValue(key);
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
    if (!q.next())
        throw EPellimoreError(missingText);
    return q.record();
}

std::unique_ptr<TRecipientSource> qOpenRecipientsAt(const QSqlRecord &list, const TListContext &ctx,
                                                    int recNo)
{
    std::unique_ptr<TRecipientSource> source = OpenRecipients(list, ctx);
    const int target = recNo + 1;
    if (target <= 1)
        return source;
    source->skipTo(target);
    // A list of exactly one row is always sent from that row.
    if (source->eof() && source->recNo() == 2) {
        source.reset();
        source = OpenRecipients(list, ctx);
    }
    return source;
}
