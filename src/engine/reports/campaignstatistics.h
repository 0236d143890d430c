#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// The statements behind the statistics and subscriptions windows, and the counts
// of the statistics chart. Everything here runs on the connection it is given.
namespace engine::CampaignStatistics {

// The lists of one campaign's log, newest first.
enum class TLogList {
    Sent,    // "MailSend" rows with Error 0: the addresses a message went to
    Failed,  // "MailSend" rows with Error 1, each with the reason in the column Motivo
    All      // every row of the campaign, with its kind in words in the column Tipo
};

// The statement of a list; its one parameter is :ID_MAILINGS.
QString listStatement(TLogList list);
// The list's statement prepared and run for a campaign, positioned before its first
// row. Rows are read as they are asked for; a forward-only query keeps none of the
// rows already read (for export). Throws EPellimoreError when it fails.
QSqlQuery openList(const QSqlDatabase &db, TLogList list, int idMailings, bool forwardOnly = false);

// Global address rows (ID_MAILINGS 0) kept in the subscriptions window.
enum class TAddressKind { Subscribe, UnSubscribe, BouncedFailed };
QString addressLogType(TAddressKind kind);      // "Subscribe", "UnSubscribe", "BouncedFailed"
QString addressStatement(TAddressKind kind);    // the tab's statement, newest first

// One sector of the chart: the label of an Error group ("Enviados" for 0,
// "Fallidos" for 1, empty for any other value) and its number of "MailSend" rows.
struct TSendGroup
{
    QString label;
    qint64 total = 0;
    bool operator==(const TSendGroup &o) const { return label == o.label && total == o.total; }
};

// The campaign's "MailSend" rows grouped by Error, highest Error first (so
// "Fallidos" comes before "Enviados"). One grouped statement over the log's
// (ID_MAILINGS, LogType) index. Throws EPellimoreError when it fails.
QList<TSendGroup> sendGroups(const QSqlDatabase &db, int idMailings);

// Colour of the chart's sector at index (0 first): the first is #f05858; each
// next one turns the hue by 50 degrees and raises the saturation by 30 (of 255,
// at most 255). Hue 0-359, saturation and value 0-255.
struct THsv
{
    int hue = 0, saturation = 0, value = 0;
};
THsv sectorColor(int index);
// The colour index of a sector, the same whatever other sectors there are:
// "Fallidos" 0 (the red one), "Enviados" 1, any other 2.
int sectorIndex(const TSendGroup &group);

// A log row's kind (LogType) in words ("MailSend": "Envío de correo"); an
// unknown kind is returned as it is. logTypeExpression gives the same as an SQL
// expression over the named column.
QString logTypeText(const QString &logType);
QString logTypeExpression(const QString &column);

// Campaigns a report can be asked for: key and name, key 0 left out, ordered
// by name (case and accents ignored).
struct TCampaignName
{
    int id = 0;
    QString name;
};
QList<TCampaignName> campaigns(const QSqlDatabase &db);

}  // namespace CampaignStatistics
