/*
 * Starts a campaign's sender from the user-interface thread and undoes the start when no worker
 * can run. The row is read once into TCampaignRow, marked running, then handed to the SMS or
 * e-mail worker that SendVia selects. Any EPellimoreError along the way goes to startFailed, which
 * resets the row according to who asked and shows the error once. A scheduler's failure is also
 * written to the campaign's log.
 */
#include "startcampaign.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/formats.h"
#include "runcontrol.h"
#include "sendcampaign.h"
#include "sendsms.h"
#include "senderutil.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

// Turns a failed statement into EPellimoreError carrying the driver's text, so the callers' single
// catch also handles database errors.
void execOrThrow(QSqlQuery &q)
{
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
}

void setRunning(TDataModuleMain &dm, int idMailings, bool running)
{
    QSqlQuery q(dm.Connection());
    // Starting also clears Pause; stopping sets only Start, leaving Pause and the schedule as they
    // were.
    q.prepare(running ? QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?")
                      : QStringLiteral("UPDATE MAILINGS SET Start = 0 WHERE ID_MAILINGS = ?"));
    q.addBindValue(idMailings);
    execOrThrow(q);
}

// The failure as a row of the campaign's log (unless logging is off), which the
// live log shows too.
void logFailure(TDataModuleMain &dm, TRunControl &control, int idMailings, bool sms, const QString &text)
{
    if (dm.Setting(QStringLiteral("DisableLog")).toInt() != 0)
        return;
    TLogRow row;
    row.idMailings = idMailings;
    row.logDate = core::formatLogDate();
    row.logType = sms ? QStringLiteral("SMSServer") : QStringLiteral("SMTPServer");
    row.error = true;
    row.logText = text;
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral(
        "INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) VALUES (?, ?, ?, 1, ?)"));
    q.addBindValue(row.idMailings);
    q.addBindValue(row.logDate);
    q.addBindValue(row.logType);
    q.addBindValue(row.logText);
    execOrThrow(q);
    // The row handed to the live log carries the key this insert produced, so it matches the
    // stored row.
    row.id = q.lastInsertId().toLongLong();
    control.LogAdded(row);
}

} // namespace

void engine::clearFailedSchedule(TDataModuleMain &dm, int idMailings)
{
    QSqlQuery q(dm.Connection());
    // Finished = 0 keeps a campaign that ended meanwhile from being reopened; the emptied
    // ScheduleStart keeps the scheduler from retrying.
    q.prepare(QStringLiteral("UPDATE MAILINGS SET Start = 0, Pause = 1, ScheduleStart = '' "
                             "WHERE ID_MAILINGS = ? AND Finished = 0"));
    q.addBindValue(idMailings);
    execOrThrow(q);
}

TCampaignRow TCampaignRow::fromRecord(const QSqlRecord &record)
{
    TCampaignRow row;
    row.record = record;
    row.id = record.value(QStringLiteral("ID_MAILINGS")).toInt();
    row.name = record.value(QStringLiteral("CampaignName")).toString();
    // Only the exact text SMS selects the SMS sender; any other value, empty included, means
    // e-mail.
    row.sms = record.value(QStringLiteral("SendVia")).toString() == QLatin1String("SMS");
    return row;
}

bool TCampaignRow::finished() const
{
    return record.value(QStringLiteral("Finished")).toInt() != 0;
}

bool TCampaignRow::started() const
{
    return record.value(QStringLiteral("Start")).toInt() != 0;
}

TCampaignRow engine::readCampaign(TDataModuleMain &dm, int idMailings, const QString &missingText)
{
    return TCampaignRow::fromRecord(
        readRow(dm, QStringLiteral("MAILINGS"), QStringLiteral("ID_MAILINGS"), idMailings, missingText));
}

namespace {

// A start that failed: shown once; a scheduler's start also leaves the campaign
// Idle and logs why, a user's gives the row back its Start 0.
bool startFailed(TDataModuleMain &dm, TRunControl &control, const TCampaignRow &campaign, TStartKind kind,
                 const QString &error)
{
    QString shown = error;
    try {
        // The schedule is emptied before the log row is written, so it is already cleared if
        // logging throws. Either error is appended to the shown text, and the message is still
        // shown.
        if (kind == TStartKind::Scheduler) {
            shown = QStringLiteral("La campaña programada \"%1\" no se ha podido iniciar y queda detenida: %2")
                        .arg(campaign.name, error);
            qWarning("Campaign %d could not start: %s", campaign.id, qUtf8Printable(error));
            engine::clearFailedSchedule(dm, campaign.id);
            logFailure(dm, control, campaign.id, campaign.sms, error);
        } else {
            setRunning(dm, campaign.id, false);
        }
    } catch (const EPellimoreError &again) {
        shown += QLatin1Char('\n') + again.message();
    }
    dm.ShowMessage(TMsgKind::Error, shown);
    // Always false, so callers can return its result directly.
    return false;
}

} // namespace

bool engine::startCampaign(TDataModuleMain &dm, TRunControl &control, const TCampaignRow &campaign, TStartKind kind)
{
    try {
        // The row is marked running before the worker is created, so a throwing Create reaches
        // startFailed, which sets Start back to 0.
        setRunning(dm, campaign.id, true);
        if (campaign.sms)
            TQSendSMS::Create(dm, campaign.record, control);
        else
            TQSendCampaign::Create(dm, campaign.record, control);
        return true;
    } catch (const EPellimoreError &e) {
        return startFailed(dm, control, campaign, kind, e.message());
    }
}

bool engine::startCampaign(TDataModuleMain &dm, TRunControl &control, int idMailings, TStartKind kind)
{
    TCampaignRow campaign;
    try {
        // When the row cannot be read only the key is known: the name stays empty and sms stays
        // false, so a scheduler's failure is logged as SMTPServer.
        campaign = readCampaign(dm, idMailings, QStringLiteral("La campaña %1 no existe.").arg(idMailings));
    } catch (const EPellimoreError &e) {
        campaign.id = idMailings;
        return startFailed(dm, control, campaign, kind, e.message());
    }
    return startCampaign(dm, control, campaign, kind);
}
