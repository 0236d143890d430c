#include "startcampaign.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "sendcampaign.h"
#include "sendsms.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {
void setRunning(TDataModuleMain &dm, int idMailings, bool running)
{
    QSqlQuery q(dm.Connection());
    q.prepare(running ? QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?")
                      : QStringLiteral("UPDATE MAILINGS SET Start = 0 WHERE ID_MAILINGS = ?"));
    q.addBindValue(idMailings);
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
}
} // namespace

bool qStartCampaign(TDataModuleMain &dm, TRunControl &control, int idMailings)
{
    try {
        QSqlQuery q(dm.Connection());
        q.prepare(QStringLiteral("SELECT SendVia FROM MAILINGS WHERE ID_MAILINGS = ?"));
        q.addBindValue(idMailings);
        if (!q.exec() || !q.next())
            throw EPellimoreError(QStringLiteral("La campaña %1 no existe.").arg(idMailings));
        const bool sms = q.value(0).toString() == QLatin1String("SMS");
        q.finish();
        setRunning(dm, idMailings, true);
        if (sms)
            TQSendSMS::Create(dm, idMailings, control);
        else
            TQSendCampaign::Create(dm, idMailings, control);
        return true;
    } catch (const EPellimoreError &e) {
        try {
            setRunning(dm, idMailings, false);
        } catch (const EPellimoreError &) {
        }
        dm.ShowMessage(TMsgKind::Error, e.message());
        return false;
    }
}
