/*
 * Builds and runs the SQL behind one campaign's log lists, the global address lists, the sent and
 * failed counts and the campaign list, and turns log kinds and chart sectors into words and
 * colours. kLogTypeWords is the one table that both logTypeText, in C++, and logTypeExpression, in
 * SQL, read, so a kind gets the same words on screen and in a query. openList, sendGroups and
 * campaigns each prepare or run a statement on the given connection and throw EPellimoreError with
 * the driver's error text when that fails.
 */
#include "campaignstatistics.h"

#include "core/errors.h"

#include <QSqlError>
#include <QVariant>

namespace engine::CampaignStatistics {

namespace {
struct TLogTypeWord
{
    const char *code;
    const char *text;
};
// A code missing from this table comes back unchanged from both logTypeText and logTypeExpression.
const TLogTypeWord kLogTypeWords[] = {
    {"MailSend", "Envío de correo"},
    {"MailSendError", "Error de envío"},
    {"SMTPServer", "Servidor de correo"},
    {"SMSSend", "Envío de SMS"},
    {"SMSSendError", "Error de SMS"},
    {"SMSServer", "Teléfono móvil"},
    {"Skip", "Contacto omitido"},
    {"Subscribe", "Alta"},
    {"UnSubscribe", "Baja"},
    {"BouncedFailed", "Correo devuelto"},
};
} // namespace

QString logTypeText(const QString &logType)
{
    for (const TLogTypeWord &w : kLogTypeWords)
        if (logType == QLatin1String(w.code))
            return QString::fromUtf8(w.text);
    return logType;
}

QString logTypeExpression(const QString &column)
{
    // Codes and words are pasted in as SQL literals and the column name as it is; with "LogType"
    // this gives "CASE LogType WHEN 'MailSend' THEN 'Envío de correo' … ELSE LogType END".
    QString sql = QStringLiteral("CASE ") + column;
    for (const TLogTypeWord &w : kLogTypeWords)
        sql += QStringLiteral(" WHEN '%1' THEN '%2'").arg(QLatin1String(w.code), QString::fromUtf8(w.text));
    return sql + QStringLiteral(" ELSE ") + column + QStringLiteral(" END");
}

// Chosen by label rather than by position in the result, so a campaign with only sent rows still
// gets index 1 and its colour.
int sectorIndex(const TSendGroup &group)
{
    if (group.label == QLatin1String("Fallidos"))
        return 0;
    if (group.label == QLatin1String("Enviados"))
        return 1;
    return 2;
}

QString listStatement(TLogList list)
{
    switch (list) {
    case TLogList::Sent:
        return QStringLiteral("SELECT * FROM MAILINGS_LOG\n"
                                      "WHERE ID_MAILINGS = :ID_MAILINGS\n"
                                      "AND LogType = 'MailSend' AND Error = 0\n"
                                      "ORDER BY LogDate DESC, ID_MAILINGS_LOG DESC");
    case TLogList::Failed:
        // The reason of a failure is the text of the "MailSendError" row the sender
        // writes right after the failed "MailSend" row of the same campaign. A failure
        // with no such row (an address that was never tried) has no reason.
        return QStringLiteral(
            "SELECT l.*,\n"
            " (SELECT CASE WHEN n.LogType = 'MailSendError' THEN n.LogText END\n"
            "  FROM MAILINGS_LOG n\n"
            "  WHERE n.ID_MAILINGS_LOG > l.ID_MAILINGS_LOG AND +n.ID_MAILINGS = l.ID_MAILINGS\n"
            "  ORDER BY n.ID_MAILINGS_LOG LIMIT 1) AS Motivo\n"
            "FROM MAILINGS_LOG l\n"
            "WHERE l.ID_MAILINGS = :ID_MAILINGS\n"
            "AND l.LogType = 'MailSend' AND l.Error = 1\n"
            "ORDER BY l.LogDate DESC, l.ID_MAILINGS_LOG DESC");
    // All leaves the switch so that the statement after it is returned.
    case TLogList::All:
        break;
    }
    // Rows written in the same second keep the order they were written in (the
    // key grows with every row); Tipo is the row's kind in words.
    return QStringLiteral("SELECT *, ") + logTypeExpression(QStringLiteral("LogType"))
           + QStringLiteral(" AS Tipo FROM MAILINGS_LOG\n"
                            "WHERE ID_MAILINGS = :ID_MAILINGS\n"
                            "ORDER BY LogDate DESC, ID_MAILINGS_LOG DESC");
}

QSqlQuery openList(const QSqlDatabase &db, TLogList list, int idMailings, bool forwardOnly)
{
    QSqlQuery query(db);
    // Set before exec, which is when the query is run in that mode.
    query.setForwardOnly(forwardOnly);
    if (!query.prepare(listStatement(list)))
        throw EPellimoreError(query.lastError().text());
    query.bindValue(QStringLiteral(":ID_MAILINGS"), idMailings);
    if (!query.exec())
        throw EPellimoreError(query.lastError().text());
    return query;
}

QString addressLogType(TAddressKind kind)
{
    switch (kind) {
    case TAddressKind::Subscribe:
        return QStringLiteral("Subscribe");
    case TAddressKind::UnSubscribe:
        return QStringLiteral("UnSubscribe");
    case TAddressKind::BouncedFailed:
        // Leaves the switch, so the return below also answers a value outside the enum.
        break;
    }
    return QStringLiteral("BouncedFailed");
}

QString addressStatement(TAddressKind kind)
{
    switch (kind) {
    case TAddressKind::Subscribe:
        return QStringLiteral("SELECT * FROM MAILINGS_LOG \nWHERE LogType = 'Subscribe'\nORDER BY LogDate DESC, ID_MAILINGS_LOG DESC");
    case TAddressKind::UnSubscribe:
        return QStringLiteral("SELECT * FROM MAILINGS_LOG \nWHERE LogType = 'UnSubscribe'\nORDER BY LogDate DESC, ID_MAILINGS_LOG DESC");
    case TAddressKind::BouncedFailed:
        break;
    }
    return QStringLiteral("SELECT * FROM MAILINGS_LOG \nWHERE  LogType = 'BouncedFailed'\nORDER BY LogDate DESC, ID_MAILINGS_LOG DESC");
}

QList<TSendGroup> sendGroups(const QSqlDatabase &db, int idMailings)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // An Error other than 0 or 1 gets a NULL label, read as an empty string; with 3 sent and 1
    // failed rows the result is Fallidos 1, then Enviados 3.
    if (!query.prepare(QStringLiteral(
            "SELECT CASE Error WHEN 0 THEN 'Enviados' WHEN 1 THEN 'Fallidos' END AS Error,\n"
            "Count(*) AS Total\n"
            "FROM MAILINGS_LOG\n"
            "WHERE ID_MAILINGS = :ID_MAILINGS AND LogType = 'MailSend'\n"
            "group by MAILINGS_LOG.Error\n"
            "order by MAILINGS_LOG.Error desc")))
        throw EPellimoreError(query.lastError().text());
    query.bindValue(QStringLiteral(":ID_MAILINGS"), idMailings);
    if (!query.exec())
        throw EPellimoreError(query.lastError().text());
    QList<TSendGroup> groups;
    while (query.next())
        groups << TSendGroup{query.value(0).toString(), query.value(1).toLongLong()};
    return groups;
}

THsv sectorColor(int index)
{
    // #f05858 in hue, saturation and value.
    const THsv first{0, 161, 240};
    THsv c = first;
    // Index 1 gives hue 50 and saturation 191, index 2 hue 100 and 221, index 4 hue 200 and 255,
    // since 161 + 120 is capped; index 8 wraps to hue 40. The value stays 240.
    c.hue = (first.hue + 50 * index) % 360;
    c.saturation = qMin(255, first.saturation + 30 * index);
    return c;
}

QList<TCampaignName> campaigns(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The ordering needs a collation named qCollation to be known to this connection.
    if (!query.exec(QStringLiteral("SELECT ID_MAILINGS, CampaignName FROM MAILINGS "
                                   "WHERE ID_MAILINGS <> 0 "
                                   "ORDER BY CampaignName COLLATE qCollation, ID_MAILINGS")))
        throw EPellimoreError(query.lastError().text());
    QList<TCampaignName> campaigns;
    while (query.next())
        campaigns << TCampaignName{query.value(0).toInt(), query.value(1).toString()};
    return campaigns;
}

}  // namespace CampaignStatistics
