#include "sendsms.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/threading.h"
#include "mail/compose/mergefields.h"
#include "senderutil.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <atomic>

namespace {
// A phone usually reports a text sent within seconds; a minute and a half
// leaves room for a slow network without leaving a dead link unnoticed for long.
std::atomic<int> g_reportTimeout{90000};
} // namespace

void TQSendSMS::SetReportTimeout(int msecs)
{
    g_reportTimeout = msecs;
}

int TQSendSMS::ReportTimeout()
{
    return g_reportTimeout;
}

TQSendSMS *TQSendSMS::Create(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control)
{
    auto *worker = new TQSendSMS(dm, campaign, control);
    worker->Launch();
    return worker;
}

TQSendSMS *TQSendSMS::Create(TDataModuleMain &dm, int nId, TRunControl &control)
{
    return Create(dm, engine::readCampaignRecord(dm, nId), control);
}

TQSendSMS::TQSendSMS(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control)
    : TQCampaignWorker(dm, control, campaign, QStringLiteral("SMSServer"), QStringLiteral("Candidato sin móvil"))
{
    nDelay = dm.Setting(QStringLiteral("DelayMobile")).toInt() * 1000;
    nPause = dm.Setting(QStringLiteral("PauseMessagesMobile")).toInt();
    nPauseTime = dm.Setting(QStringLiteral("PauseTimeMobile")).toInt();
    sTemplateBodyText = Campaign().value(QStringLiteral("Message")).toString();
    PrepareList(QStringLiteral("MobileField"));
}

bool TQSendSMS::Sleep(qint64 msecs)
{
    QDeadlineTimer deadline(msecs);
    while (!deadline.hasExpired()) {
        if (*StopFlag())
            return false;
        QThread::msleep(ulong(std::min<qint64>(deadline.remainingTime(), 100)));
    }
    return true;
}

TQCampaignWorker::Step TQSendSMS::ProcessRecipient(TRecipientSource &ds, int addressColumn)
{
    const QString mobile = ds.value(addressColumn);
    if (mobile.isEmpty()) {
        SkipRecipient(ds.recNo());
        return Step::Next;
    }
    sComposedSMS = mail::composeSMS(sTemplateBodyText, TMergeRecord(ds.fields(), ds.values()));

    // Never faster than the phone lets an application send without asking.
    const qint64 wait = m_pace.waitBefore(QDateTime::currentMSecsSinceEpoch());
    if (wait > 0 && !Sleep(wait))
        return Step::Interrupt;

    TSmsTicket ticket;
    QString error = TPhoneLink::noPhoneText();
    bool handed = false;
    TPhoneLink *link = nullptr;
    QString chosen;
    core::runOnMainThread([&] {
        link = control().PhoneLink();
        chosen = control().PhoneId();
    });
    // The text is handed over on the link's own thread: when the pairing service
    // is slow to answer, this worker waits, not the window.
    if (link)
        core::runOnThreadOf(link, [&] {
            const QString device = link->readyDevice(chosen);
            if (device.isEmpty())
                return;
            try {
                ticket = link->sendSms(device, mobile, sComposedSMS);
                handed = true;
            } catch (const EPellimoreError &e) {
                error = e.message();
            }
        });
    if (!handed) {
        // Nothing left: the run stops and resumes at this recipient.
        LogMessage(error, QStringLiteral("SMSSendError"), true);
        WriteErrorFile(error);
        return Step::Interrupt;
    }
    m_pace.sent(QDateTime::currentMSecsSinceEpoch());
    TSmsTicket::State state = ticket.wait(g_reportTimeout, StopFlag());
    if (state == TSmsTicket::Pending)
        // A stop request: the phone's answer to the text just handed over is
        // still worth a moment, so that it is not sent again on the next start.
        state = ticket.wait(1500);
    switch (state) {
    case TSmsTicket::Sent:
        RecipientDone(ds.recNo(), Outcome::Sent, {{QStringLiteral("SMSSend"), mobile, false}});
        break;
    case TSmsTicket::Failed:
        RecipientDone(ds.recNo(), Outcome::Failed,
                      {{QStringLiteral("SMSSend"), mobile, true}, {QStringLiteral("SMSSendError"), ticket.errorText(), true}});
        WriteErrorFile(ticket.errorText());
        break;
    case TSmsTicket::Pending:
    case TSmsTicket::Lost:
        // Whether the text went out is not known: the run ends before this
        // recipient, at the last text the phone confirmed.
        LogMessage(ticket.errorText(), QStringLiteral("SMSSendError"), true);
        WriteErrorFile(ticket.errorText());
        return Step::Interrupt;
    }
    if (nDelay > 0)
        Sleep(nDelay);
    return Step::Next;
}
