#include "sendsms.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/threading.h"
#include "engine/pairing/pairingservice.h"
#include "mail/mergefields.h"

TQSendSMS *TQSendSMS::Create(TDataModuleMain &dm, int nId, TRunControl &control)
{
    auto *worker = new TQSendSMS(dm, nId, control);
    worker->Launch();
    return worker;
}

TQSendSMS::TQSendSMS(TDataModuleMain &dm, int nId, TRunControl &control)
    : TQCampaignWorker(dm, control, nId, QStringLiteral("SMSServer"), QStringLiteral("Candidato sin móvil"))
{
    nDelay = dm.Setting(QStringLiteral("DelayMobile")).toInt() * 1000;
    nPause = dm.Setting(QStringLiteral("PauseMessagesMobile")).toInt();
    nPauseTime = dm.Setting(QStringLiteral("PauseTimeMobile")).toInt();
    sTemplateBodyText = Campaign().value(QStringLiteral("Message")).toString();
    PrepareList(QStringLiteral("MobileField"));
}

QString TQSendSMS::SmsResource(const QString &mobile, const QString &text)
{
    return QStringLiteral("\"Phone=%1\",\"Text=%2\"").arg(mobile, text);
}

TQCampaignWorker::Step TQSendSMS::ProcessRecipient(TRecipientSource &ds, int addressColumn)
{
    const QString mobile = ds.value(addressColumn);
    if (mobile.isEmpty()) {
        SkipRecipient(ds.recNo());
        return Step::Next;
    }
    sComposedSMS = ComposeSMS(sTemplateBodyText, TMergeRecord(ds.fields(), ds.values()));
    TPairingService *pairing = nullptr;
    qRunOnMainThread([&] {
        pairing = control().Pairing();
        if (pairing && !pairing->hasRemoteProfile())
            pairing = nullptr;
    });
    if (!pairing) {
        // Nothing can be handed over: the run stops and resumes at this recipient.
        LogMessage(TPairingService::noPhoneText(), QStringLiteral("SMSSendError"), true);
        return Step::Interrupt;
    }
    try {
        pairing->deliverToFirst(QStringLiteral("SMS"), SmsResource(mobile, sComposedSMS));
    } catch (const EPellimoreError &e) {
        RecipientDone(ds.recNo(), Outcome::Failed,
                      {{QStringLiteral("SMSSend"), mobile, true}, {QStringLiteral("SMSSendError"), e.message(), true}});
        WriteErrorFile(e.message());
        return Step::Next;
    }
    // Recorded before the pause: a run that dies during it resumes after this
    // text instead of sending it again.
    RecipientDone(ds.recNo(), Outcome::Sent, {{QStringLiteral("SMSSend"), mobile, false}});
    QThread::msleep(ulong(qMax(nDelay, 0)));
    return Step::Next;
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

void TQSendSMS::OnInterrupted()
{
    qRunOnMainThread([this] { sendFinish(); });
}

void TQSendSMS::OnThreadDone()
{
    sendFinish();
}
