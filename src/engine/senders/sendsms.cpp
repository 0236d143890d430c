#include "sendsms.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/threading.h"
#include "engine/pairing/pairingservice.h"
#include "mail/mergefields.h"
#include "senderutil.h"

TQSendSMS *TQSendSMS::Create(int nId, TRunControl &control)
{
    auto *worker = new TQSendSMS(nId, control);
    worker->Launch();
    return worker;
}

TQSendSMS::TQSendSMS(int nId, TRunControl &control)
    : TQWorker(control, nId),
      sStartConnection(DataModuleMain()->qLocalize(QStringLiteral("Estableciendo conexión.."))),
      sConnected(DataModuleMain()->qLocalize(QStringLiteral("Conexión establecida."))),
      sSkip(DataModuleMain()->qLocalize(QStringLiteral("Candidato sin móvil"))),
      sClosing(DataModuleMain()->qLocalize(QStringLiteral("Cerrando conexiones.."))),
      sFinally(DataModuleMain()->qLocalize(QStringLiteral("Tarea finalizada.")))
{
    TDataModuleMain &dm = *DataModuleMain();
    nDelay = dm.Setting(QStringLiteral("DelayMobile")).toInt() * 1000;
    nPause = dm.Setting(QStringLiteral("PauseMessagesMobile")).toInt();
    nPauseTime = dm.Setting(QStringLiteral("PauseTimeMobile")).toInt();

    const QSqlRecord campaign = qReadRow(dm, QStringLiteral("MAILINGS"), QStringLiteral("ID_MAILINGS"), nId,
                                         QStringLiteral("La campaña %1 no existe.").arg(nId));
    m_list = qReadRow(dm, QStringLiteral("MAILLISTS"), QStringLiteral("ID_MAILLISTS"),
                      campaign.value(QStringLiteral("ID_MAILLISTS")),
                      QStringLiteral("Debe asignar una lista de contactos para enviarle la campaña."));
    sTemplateBodyText = campaign.value(QStringLiteral("Message")).toString();

    m_listContext = TListContext::fromDataModule(dm, QStringLiteral("sms"));
    m_listContext.requiredField = m_list.value(QStringLiteral("MobileField")).toString();
    // Open once here, so that a list that cannot be read stops the run before it starts.
    OpenRecipients(m_list, m_listContext);
    m_listContext.ui = nullptr;  // the worker thread shows nothing
}

QString TQSendSMS::SmsResource(const QString &mobile, const QString &text)
{
    return QStringLiteral("\"Phone=%1\",\"Text=%2\"").arg(mobile, text);
}

void TQSendSMS::Execute()
{
    int count = 0;
    bool exhausted = false;
    LogMessage(sStartConnection, QStringLiteral("SMSServer"), false);
    LogMessage(sConnected, QStringLiteral("SMSServer"), false);
    try {
        const QSqlRecord campaign = ReadCampaign();
        auto ds = qOpenRecipientsAt(m_list, m_listContext, campaign.value(QStringLiteral("RecNo")).toInt());
        const int mobileColumn = ds->requireField(m_list.value(QStringLiteral("MobileField")).toString());
        while (!ds->eof() && !IsStop()) {
            const QString mobile = ds->value(mobileColumn);
            if (mobile.isEmpty()) {
                RecipientDone(ds->recNo(), Outcome::Skipped, {{QStringLiteral("Skip"), sSkip, false}});
            } else {
                sComposedSMS = ComposeSMS(sTemplateBodyText, TMergeRecord(ds->fields(), ds->values()));
                // Without a paired phone nothing can be handed over: the run stops
                // here and resumes at this recipient.
                bool paired = false;
                qRunOnMainThread([&] {
                    TPairingService *pairing = control().Pairing();
                    paired = pairing && pairing->hasRemoteProfile();
                });
                if (!paired) {
                    LogMessage(TPairingService::noPhoneText(), QStringLiteral("SMSSendError"), true);
                    break;
                }
                try {
                    TPairingService *pairing = nullptr;
                    qRunOnMainThread([&] { pairing = control().Pairing(); });
                    if (!pairing)
                        throw EPellimoreError(TPairingService::noPhoneText());
                    pairing->deliverToFirst(QStringLiteral("SMS"), SmsResource(mobile, sComposedSMS));
                    QThread::msleep(ulong(qMax(nDelay, 0)));
                    RecipientDone(ds->recNo(), Outcome::Sent, {{QStringLiteral("SMSSend"), mobile, false}});
                } catch (const EPellimoreError &e) {
                    RecipientDone(ds->recNo(), Outcome::Failed,
                                  {{QStringLiteral("SMSSend"), mobile, true},
                                   {QStringLiteral("SMSSendError"), e.message(), true}});
                    WriteErrorFile(e.message());
                }
            }
            if (IsStop())
                break;
            ++count;
            ds->next();
            if (nPause > 0 && count >= nPause) {
                if (!ds->eof())
                    ScheduleResume(QDateTime::currentDateTime().addSecs(qint64(nPauseTime) * 60));
                break;
            }
        }
        exhausted = ds->eof();
    } catch (const EPellimoreError &e) {
        // Ends as interrupted; the run can be resumed where it stopped.
        qWarning("SMS campaign %d interrupted: %s", m_idMailings, e.what());
    }
    try {
        CampaignEnded(exhausted);
        if (!exhausted)
            qRunOnMainThread([this] { sendFinish(); });
        LogMessage(sClosing, QStringLiteral("SMSServer"), false);
        LogMessage(sFinally, QStringLiteral("SMSServer"), false);
    } catch (const EPellimoreError &e) {
        qWarning("SMS campaign %d: %s", m_idMailings, e.what());
    }
    ThreadDone();
}

void TQSendSMS::sendFinish()
{
    TPairingService *pairing = control().Pairing();
    if (!pairing || !pairing->hasRemoteProfile())
        return;
    try {
        pairing->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    } catch (const EPellimoreError &) {
        // The phone went away: there is nobody to tell.
    }
}

void TQSendSMS::OnThreadDone()
{
    sendFinish();
}
