#pragma once

#include "campaignworker.h"
#include "mail/campaignmessage.h"
#include "mail/mailaccount.h"
#include "mail/mailidentity.h"
#include "mail/mailsession.h"

#include <QSet>
#include <memory>

// Sends an e-mail campaign: one personalised message per contact of its list,
// through the campaign's account, resuming after the row where the last run
// stopped and pausing after the account's PauseMessages messages.
class TQSendCampaign : public TQCampaignWorker
{
    Q_OBJECT
public:
    // Prepares the run on the calling (user-interface) thread: reads the rows,
    // builds the message and opens the list. Throws EPellimoreError when any of
    // it fails; then no thread runs. The SMTP server is connected to on the
    // worker's thread, at the start of the run.
    static TQSendCampaign *Create(TDataModuleMain &dm, int nId, TRunControl &control);

    TQSendCampaign(TDataModuleMain &dm, int nId, TRunControl &control);
    ~TQSendCampaign() override;

protected:
    Step ProcessRecipient(TRecipientSource &ds, int addressColumn) override;
    int PauseAfter() const override { return m_pauseMessages; }
    qint64 PauseMsecs() const override { return qint64(m_pauseTime * 60000); }
    void OpenConnection() override;
    void CloseRun() override;

private:
    // Sends the composed message, identified as this campaign's message to
    // address; after a lost connection reconnects once and sends again. Returns the
    // result of the last attempt.
    TSendResult sendCurrent(const QString &address);

    TMailAccount m_account;
    int m_pauseMessages = 0;
    double m_pauseTime = 0;
    QString m_emailField;
    QSet<QString> m_blocked;  // unsubscribed and bounced addresses, case-folded
    std::unique_ptr<TSmtpSession> smtp;
    std::unique_ptr<TCampaignMessage> m_message;
    std::unique_ptr<TMailIdentity> m_identity;  // seals the identification of each message
};
