#include "sendcampaign.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "rules.h"
#include "senderutil.h"

#include <QSqlError>
#include <QSqlQuery>

TQSendCampaign *TQSendCampaign::Create(TDataModuleMain &dm, int nId, TRunControl &control)
{
    auto *worker = new TQSendCampaign(dm, nId, control);
    worker->Launch();
    return worker;
}

TQSendCampaign::TQSendCampaign(TDataModuleMain &dm, int nId, TRunControl &control)
    : TQCampaignWorker(dm, control, nId, QStringLiteral("SMTPServer"),
                       QStringLiteral("Candidato sin cuenta de correo."))
{
    const QSqlRecord account = qReadRow(dm, QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"),
                                        Campaign().value(QStringLiteral("ID_ACCOUNTS")),
                                        QStringLiteral("Debe asignar una cuenta de envío para esta campaña."));
    m_account = TMailAccount::fromRecord(account);
    m_pauseMessages = account.value(QStringLiteral("PauseMessages")).toInt();
    m_pauseTime = account.value(QStringLiteral("PauseTime")).toDouble();

    // Addresses that unsubscribed or bounced, read once for the whole run; an
    // address is blocked whatever the letter case it was written in.
    QSqlQuery blocked(dm.Connection());
    if (!blocked.exec(QStringLiteral("SELECT LogText AS FLocate FROM MAILINGS_LOG "
                                     "WHERE ID_MAILINGS = 0 AND LogType <> 'Subscribe'")))
        throw EPellimoreError(blocked.lastError().text());
    while (blocked.next())
        m_blocked.insert(blocked.value(0).toString().toCaseFolded());

    m_identity = std::make_unique<TMailIdentity>(qMailIdentitySecret(dm.Connection()));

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
    smtp->connect();
}

TSendResult TQSendCampaign::sendCurrent(const QString &address)
{
    // A message that cannot be built for this recipient is this recipient's
    // failure; the run goes on with the next one.
    QByteArray raw;
    try {
        raw = m_message->generate();
        // Returned mail and complaints name the message they answer by this
        // identification: the monitor records nothing that does not carry one.
        const QString sender = m_message->sender();
        raw = TMailIdentity::stamp(raw, m_identity->make(m_idMailings, address),
                                   sender.mid(sender.lastIndexOf(u'@') + 1));
    } catch (const EPellimoreError &e) {
        return {TSendStatus::Failed, e.message()};
    } catch (const std::exception &e) {
        return {TSendStatus::Failed, QString::fromUtf8(e.what())};
    }
    TSendResult result = smtp->send(m_message->sender(), m_message->recipients(), raw);
    if (result.status != TSendStatus::ConnectionLost)
        return result;
    if (StopFlag()->load())
        return {TSendStatus::Cancelled, QStringLiteral("Operación cancelada.")};
    // The server dropped the connection: one new connection, one more try.
    smtp->disconnect();
    try {
        smtp->connect();
    } catch (const EPellimoreError &e) {
        return {TSendStatus::ConnectionLost, e.message()};
    }
    return smtp->send(m_message->sender(), m_message->recipients(), raw);
}

TQCampaignWorker::Step TQSendCampaign::ProcessRecipient(TRecipientSource &ds, int addressColumn)
{
    const QString address = ds.value(addressColumn);
    if (address.isEmpty() || (LooksLikeEmail(address) && m_blocked.contains(address.toCaseFolded()))) {
        SkipRecipient(ds.recNo());
        return Step::Next;
    }
    if (!LooksLikeEmail(address)) {
        RecipientDone(ds.recNo(), Outcome::Failed, {{QStringLiteral("MailSend"), address, true}});
        return Step::Next;
    }
    TSendResult result;
    try {
        m_message->ComposeForRecipient(TMergeRecord(ds.fields(), ds.values()), m_emailField);
        result = sendCurrent(address);
    } catch (const EPellimoreError &e) {
        result = {TSendStatus::Failed, e.message()};
    }
    switch (result.status) {
    case TSendStatus::Sent:
        RecipientDone(ds.recNo(), Outcome::Sent, {{QStringLiteral("MailSend"), address, false}});
        return Step::Next;
    case TSendStatus::Failed:
        RecipientDone(ds.recNo(), Outcome::Failed,
                      {{QStringLiteral("MailSend"), address, true},
                       {QStringLiteral("MailSendError"), result.error, true}});
        WriteErrorFile(result.error);
        return Step::Next;
    case TSendStatus::Cancelled:
        // A stop while the server was being waited for: this recipient was not
        // sent and counts as nothing; the next run starts with it.
        return Step::Interrupt;
    default:
        // Still no connection: this recipient was not tried, so it is neither
        // counted nor passed; the next run starts with it.
        LogMessage(result.error, QStringLiteral("MailSendError"), true);
        WriteErrorFile(result.error);
        return Step::Interrupt;
    }
}

void TQSendCampaign::CloseRun()
{
    smtp->disconnect();
}
