#include "sendcampaign.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "rules.h"
#include "senderutil.h"

#include <QSqlError>
#include <QSqlQuery>

TQSendCampaign *TQSendCampaign::Create(int nId, TRunControl &control)
{
    auto *worker = new TQSendCampaign(nId, control);
    worker->Launch();
    return worker;
}

TQSendCampaign::TQSendCampaign(int nId, TRunControl &control)
    : TQWorker(control, nId),
      sStartConnection(DataModuleMain()->qLocalize(QStringLiteral("Estableciendo conexión.."))),
      sConnected(DataModuleMain()->qLocalize(QStringLiteral("Conexión establecida."))),
      sSkip(DataModuleMain()->qLocalize(QStringLiteral("Candidato sin cuenta de correo."))),
      sClosing(DataModuleMain()->qLocalize(QStringLiteral("Cerrando conexiones.."))),
      sFinally(DataModuleMain()->qLocalize(QStringLiteral("Tarea finalizada.")))
{
    TDataModuleMain &dm = *DataModuleMain();
    const QSqlRecord campaign = qReadRow(dm, QStringLiteral("MAILINGS"), QStringLiteral("ID_MAILINGS"), nId,
                                         QStringLiteral("La campaña %1 no existe.").arg(nId));
    const QSqlRecord account = qReadRow(dm, QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"),
                                        campaign.value(QStringLiteral("ID_ACCOUNTS")),
                                        QStringLiteral("Debe asignar una cuenta de envío para esta campaña."));
    m_list = qReadRow(dm, QStringLiteral("MAILLISTS"), QStringLiteral("ID_MAILLISTS"),
                      campaign.value(QStringLiteral("ID_MAILLISTS")),
                      QStringLiteral("Debe asignar una lista de contactos para enviarle la campaña."));
    m_account = TMailAccount::fromRecord(account);
    m_pauseMessages = account.value(QStringLiteral("PauseMessages")).toInt();
    m_pauseTime = account.value(QStringLiteral("PauseTime")).toDouble();
    m_emailField = m_list.value(QStringLiteral("EmailField")).toString();

    // Addresses that unsubscribed or bounced, read once for the whole run.
    QSqlQuery blocked(dm.Connection());
    if (!blocked.exec(QStringLiteral("SELECT LogText AS FLocate FROM MAILINGS_LOG "
                                     "WHERE ID_MAILINGS = 0 AND LogType <> 'Subscribe'")))
        throw EPellimoreError(blocked.lastError().text());
    while (blocked.next())
        m_blocked.insert(blocked.value(0).toString());

    smtp = std::make_unique<TSmtpSession>(m_account);
    smtp->connect();
    m_message = std::make_unique<TCampaignMessage>(TCampaignMail::fromRecord(campaign), m_account,
                                                   dm.SettingText(QStringLiteral("CC")),
                                                   dm.SettingText(QStringLiteral("BCC")));

    m_listContext = TListContext::fromDataModule(dm, QStringLiteral("campaign"));
    m_listContext.requiredField = m_emailField;
    // Opened once here so that a list that cannot be read stops the start; the
    // worker opens it again on its own thread.
    OpenRecipients(m_list, m_listContext);
    m_listContext.ui = nullptr;
}

TQSendCampaign::~TQSendCampaign() = default;

TSendResult TQSendCampaign::sendCurrent()
{
    QByteArray raw;
    try {
        raw = m_message->generate();
    } catch (const EPellimoreError &e) {
        return {TSendStatus::Failed, e.message()};
    }
    TSendResult result = smtp->send(m_message->sender(), m_message->recipients(), raw);
    if (result.status != TSendStatus::ConnectionLost)
        return result;
    // The server dropped the connection: one new connection, one more try.
    smtp->disconnect();
    try {
        smtp->connect();
    } catch (const EPellimoreError &e) {
        return {TSendStatus::ConnectionLost, e.message()};
    }
    return smtp->send(m_message->sender(), m_message->recipients(), raw);
}

void TQSendCampaign::Execute()
{
    int count = 0;
    bool exhausted = false;
    LogMessage(sStartConnection, QStringLiteral("SMTPServer"), false);
    LogMessage(sConnected, QStringLiteral("SMTPServer"), false);
    try {
        const QSqlRecord campaign = ReadCampaign();
        auto ds = qOpenRecipientsAt(m_list, m_listContext, campaign.value(QStringLiteral("RecNo")).toInt());
        const int emailColumn = ds->requireField(m_emailField);
        while (!ds->eof() && !IsStop()) {
            const QString address = ds->value(emailColumn);
            if (address.isEmpty() || (LooksLikeEmail(address) && m_blocked.contains(address))) {
                RecipientDone(ds->recNo(), Outcome::Skipped, {{QStringLiteral("Skip"), sSkip, false}});
            } else if (LooksLikeEmail(address)) {
                m_message->ComposeForRecipient(TMergeRecord(ds->fields(), ds->values()), m_emailField);
                const TSendResult result = sendCurrent();
                if (result.status == TSendStatus::Sent) {
                    RecipientDone(ds->recNo(), Outcome::Sent, {{QStringLiteral("MailSend"), address, false}});
                } else if (result.status == TSendStatus::Failed) {
                    RecipientDone(ds->recNo(), Outcome::Failed,
                                  {{QStringLiteral("MailSend"), address, true},
                                   {QStringLiteral("MailSendError"), result.error, true}});
                    WriteErrorFile(result.error);
                } else {
                    // Still no connection: this recipient was not tried, so it is
                    // neither counted nor passed; the next run starts with it.
                    LogMessage(result.error, QStringLiteral("MailSendError"), true);
                    WriteErrorFile(result.error);
                    break;
                }
            } else {
                RecipientDone(ds->recNo(), Outcome::Failed, {{QStringLiteral("MailSend"), address, true}});
            }
            if (IsStop())
                break;
            ++count;
            ds->next();
            if (m_pauseMessages > 0 && count >= m_pauseMessages) {
                if (!ds->eof())
                    ScheduleResume(QDateTime::currentDateTime().addMSecs(qint64(m_pauseTime * 60000)));
                break;
            }
        }
        exhausted = ds->eof();
    } catch (const EPellimoreError &e) {
        // Ends as interrupted, resumable where it stopped.
        qWarning("Campaign %d interrupted: %s", m_idMailings, e.what());
    }
    try {
        CampaignEnded(exhausted);
        LogMessage(sClosing, QStringLiteral("SMTPServer"), false);
    } catch (const EPellimoreError &e) {
        qWarning("Campaign %d: %s", m_idMailings, e.what());
    }
    smtp->disconnect();
    try {
        LogMessage(sFinally, QStringLiteral("SMTPServer"), false);
    } catch (const EPellimoreError &e) {
        qWarning("Campaign %d: %s", m_idMailings, e.what());
    }
    ThreadDone();
}
