#include "startcampaign.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/formats.h"
#include "runcontrol.h"
#include "sendcampaign.h"
#include "sendsms.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

void execOrThrow(QSqlQuery &q)
{
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
}

void setRunning(TDataModuleMain &dm, int idMailings, bool running)
{
    QSqlQuery q(dm.Connection());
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
    row.logDate = qFormatLogDate();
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
    row.id = q.lastInsertId().toLongLong();
    control.LogAdded(row);
}

} // namespace

void qClearFailedSchedule(TDataModuleMain &dm, int idMailings)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("UPDATE MAILINGS SET Start = 0, Pause = 1, ScheduleStart = '' "
                             "WHERE ID_MAILINGS = ? AND Finished = 0"));
    q.addBindValue(idMailings);
    execOrThrow(q);
}

bool qStartCampaign(TDataModuleMain &dm, TRunControl &control, int idMailings, TStartKind kind)
{
    bool sms = false;
    QString name;
    try {
        QSqlQuery q(dm.Connection());
        q.prepare(QStringLiteral("SELECT SendVia, CampaignName FROM MAILINGS WHERE ID_MAILINGS = ?"));
        q.addBindValue(idMailings);
        if (!q.exec() || !q.next())
            throw EPellimoreError(QStringLiteral("La campaña %1 no existe.").arg(idMailings));
        sms = q.value(0).toString() == QLatin1String("SMS");
        name = q.value(1).toString();
        q.finish();
        setRunning(dm, idMailings, true);
        if (sms)
            TQSendSMS::Create(dm, idMailings, control);
        else
            TQSendCampaign::Create(dm, idMailings, control);
        return true;
    } catch (const EPellimoreError &e) {
        QString shown = e.message();
        try {
            if (kind == TStartKind::Scheduler) {
                shown = QStringLiteral("La campaña programada \"%1\" no se ha podido iniciar y queda detenida: %2")
                            .arg(name, e.message());
                qWarning("Campaign %d could not start: %s", idMailings, qUtf8Printable(e.message()));
                qClearFailedSchedule(dm, idMailings);
                logFailure(dm, control, idMailings, sms, e.message());
            } else {
                setRunning(dm, idMailings, false);
            }
        } catch (const EPellimoreError &again) {
            shown += QLatin1Char('\n') + again.message();
        }
        dm.ShowMessage(TMsgKind::Error, shown);
        return false;
    }
}
