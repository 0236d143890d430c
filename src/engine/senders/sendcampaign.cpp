#include "sendcampaign.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "rules.h"
#include "senderutil.h"

#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

TQSendCampaign *TQSendCampaign::Create(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control)
{
    auto *worker = new TQSendCampaign(dm, campaign, control);
    worker->Launch();
    return worker;
}

TQSendCampaign *TQSendCampaign::Create(TDataModuleMain &dm, int nId, TRunControl &control)
{
    return Create(dm, engine::readCampaignRecord(dm, nId), control);
}

TQSendCampaign::TQSendCampaign(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control)
    : TQCampaignWorker(dm, control, campaign, QStringLiteral("SMTPServer"),
                       QStringLiteral("Candidato sin cuenta de correo."))
{
    const QSqlRecord account = engine::readRow(dm, QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"),
                                               Campaign().value(QStringLiteral("ID_ACCOUNTS")),
                                               QStringLiteral("Debe asignar una cuenta de envío para esta campaña."));
    m_account = TMailAccount::fromRecord(account, dm.Passwords());
    m_login = TOAuthLogin::forAccount(account, dm.secrets());
    m_pauseMessages = account.value(QStringLiteral("PauseMessages")).toInt();
    m_pauseTime = account.value(QStringLiteral("PauseTime")).toDouble();

    // Addresses that unsubscribed or bounced, read once for the whole run; an
    // address is blocked whatever the letter case it was written in. (The
    // monitor's note of a subscription confirmation it sent blocks nobody.)
    QSqlQuery blocked(dm.Connection());
    if (!blocked.exec(QStringLiteral("SELECT LogText AS FLocate FROM MAILINGS_LOG "
                                     "WHERE ID_MAILINGS = 0 AND LogType IN ('UnSubscribe', 'BouncedFailed')")))
        throw EPellimoreError(blocked.lastError().text());
    while (blocked.next())
        m_blocked.insert(blocked.value(0).toString().toCaseFolded());

    m_identity = std::make_unique<TMailIdentity>(mail::mailIdentitySecret(dm.Connection()));

    // Connected on the worker's thread (OpenConnection): a server that is down or
    // never answers must not hold the user-interface thread.
    smtp = std::make_unique<TSmtpSession>(m_account, StopFlag());
    m_message = std::make_unique<TCampaignMessage>(TCampaignMail::fromRecord(Campaign()), m_account,
                                                   dm.SettingText(QStringLiteral("CC")),
                                                   dm.SettingText(QStringLiteral("BCC")));
    m_message->setUnsubscribe(m_account.Email, dm.SettingText(QStringLiteral("UnSubscribeText")));
    m_emailField = PrepareList(QStringLiteral("EmailField"));
}

TQSendCampaign::~TQSendCampaign() = default;

void TQSendCampaign::OpenConnection()
{
    m_login.connect(*smtp);
}

QString TQSendCampaign::buildMessage(const QString &address, QByteArray &raw)
{
    // A message that cannot be built for this recipient is this recipient's
    // failure; the run goes on with the next one.
    try {
        raw = m_message->generate();
        // Returned mail and complaints name the message they answer by this
        // identification: the monitor records nothing that does not carry one.
        const QString sender = m_message->sender();
        raw = TMailIdentity::stamp(raw, m_identity->make(m_idMailings, address),
                                   sender.mid(sender.lastIndexOf(u'@') + 1));
    } catch (const EPellimoreError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

TQCampaignWorker::Step TQSendCampaign::lostFor(const QString &error)
{
    // Still no connection: the recipients in flight were not acknowledged, so
    // they are neither counted nor passed; the next run starts with the first.
    m_inFlight.clear();
    smtp->disconnect();
    LogMessage(error, QStringLiteral("MailSendError"), true);
    WriteErrorFile(error);
    // The provider refused the sign-in: the user is told at the end of the run,
    // on the user-interface thread, to sign in again.
    if (m_login.needsSignIn())
        ReportFailure(error, QStringLiteral("La campaña \"%1\" se ha interrumpido: %2")
                                 .arg(Campaign().value(QStringLiteral("CampaignName")).toString(), error));
    return Step::Interrupt;
}

TQCampaignWorker::Step TQSendCampaign::deliver(QList<TSendReport> reports)
{
    for (;;) {
        QString lost;
        bool isLost = false;
        for (const TSendReport &report : reports) {
            if (m_inFlight.isEmpty() || m_inFlight.first().mail.tag != report.tag)
                continue;  // not ours (cannot happen: the session reports in order)
            const TSendResult &result = report.result;
            if (result.status == TSendStatus::Sent || result.status == TSendStatus::Failed) {
                const InFlight row = m_inFlight.takeFirst();
                m_reconnected = false;
                // The contact's own address decides: a refused copy (the
                // settings' Bcc) is said, but the contact did get the message.
                const bool ownRefused = std::any_of(result.refused.cbegin(), result.refused.cend(), [&](const QString &r) {
                    return r.trimmed().compare(row.address.trimmed(), Qt::CaseInsensitive) == 0;
                });
                if (result.status == TSendStatus::Sent) {
                    RecipientDone(row.recNo, Outcome::Sent, {{QStringLiteral("MailSend"), row.address, false}});
                } else if (!result.refused.isEmpty() && !ownRefused) {
                    const QString copy = QStringLiteral("Copia no entregada a %1: %2")
                                             .arg(result.refused.join(QStringLiteral(", ")), result.error);
                    RecipientDone(row.recNo, Outcome::Sent,
                                  {{QStringLiteral("MailSend"), row.address, false},
                                   {QStringLiteral("MailSendError"), copy, true}});
                    WriteErrorFile(copy);
                } else {
                    RecipientDone(row.recNo, Outcome::Failed,
                                  {{QStringLiteral("MailSend"), row.address, true},
                                   {QStringLiteral("MailSendError"), result.error, true}});
                    WriteErrorFile(result.error);
                }
                continue;
            }
            if (result.status == TSendStatus::Cancelled) {
                // A stop while the server was being waited for: what was not
                // acknowledged counts as nothing; the next run starts with it.
                m_inFlight.clear();
                smtp->disconnect();
                return Step::Interrupt;
            }
            isLost = true;
            lost = result.error;
            break;
        }
        if (!isLost)
            return Step::Next;
        // The connection broke: one new connection, and every message not
        // acknowledged goes again, in order.
        smtp->disconnect();
        if (StopFlag()->load()) {
            m_inFlight.clear();
            return Step::Interrupt;
        }
        if (m_reconnected)
            return lostFor(lost);
        m_reconnected = true;
        try {
            m_login.connect(*smtp);
        } catch (const EPellimoreError &e) {
            return lostFor(e.message());
        }
        const QList<InFlight> again = m_inFlight;
        reports.clear();
        for (const InFlight &row : again)
            reports += smtp->post(row.mail);
    }
}

TQCampaignWorker::Step TQSendCampaign::settle()
{
    while (!m_inFlight.isEmpty()) {
        const QList<TSendReport> reports = smtp->finish();
        if (reports.isEmpty()) {  // nothing in progress: cannot happen
            m_inFlight.clear();
            return Step::Interrupt;
        }
        if (deliver(reports) == Step::Interrupt)
            return Step::Interrupt;
    }
    return Step::Next;
}

TQCampaignWorker::Settle TQSendCampaign::SettleRecipients(bool stopping)
{
    if (m_inFlight.isEmpty())
        return Settle::Nothing;
    if (stopping) {
        // The message whose envelope went out is given up: its content never
        // ends, so the server discards it, and the next run starts with it.
        smtp->discard();
        m_inFlight.clear();
        return Settle::Interrupted;
    }
    return settle() == Step::Interrupt ? Settle::Interrupted : Settle::Recorded;
}

TQCampaignWorker::Step TQSendCampaign::ProcessRecipient(TRecipientSource &ds, int addressColumn)
{
    const QString address = ds.value(addressColumn);
    const bool empty = address.isEmpty() || (engine::looksLikeEmail(address) && m_blocked.contains(address.toCaseFolded()));
    if (empty || !engine::looksLikeEmail(address)) {
        // Rows are recorded in order: the message in flight first.
        if (settle() == Step::Interrupt)
            return Step::Interrupt;
        if (empty)
            SkipRecipient(ds.recNo());
        else
            RecipientDone(ds.recNo(), Outcome::Failed, {{QStringLiteral("MailSend"), address, true}});
        return Step::Next;
    }
    TOutgoingMail mail;
    QString problem;
    try {
        m_message->ComposeForRecipient(TMergeRecord(ds.fields(), ds.values()), m_emailField);
        problem = buildMessage(address, mail.raw);
    } catch (const EPellimoreError &e) {
        problem = e.message();
    }
    if (!problem.isEmpty()) {
        if (settle() == Step::Interrupt)
            return Step::Interrupt;
        RecipientDone(ds.recNo(), Outcome::Failed,
                      {{QStringLiteral("MailSend"), address, true}, {QStringLiteral("MailSendError"), problem, true}});
        WriteErrorFile(problem);
        return Step::Next;
    }
    if (m_login.renewDue()) {
        // The access token is about to expire: what is in flight is settled and a
        // new connection logs in with a fresh one before this message.
        if (settle() == Step::Interrupt)
            return Step::Interrupt;
        smtp->disconnect();
        try {
            m_login.connect(*smtp);
        } catch (const EPellimoreError &e) {
            return lostFor(e.message());
        }
    }
    mail.tag = ++m_nextTag;
    mail.from = m_message->sender();
    mail.recipients = m_message->recipients();
    m_inFlight.append({ds.recNo(), address, mail});
    return deliver(smtp->post(mail));
}

void TQSendCampaign::CloseRun()
{
    m_inFlight.clear();
    smtp->disconnect();
}
