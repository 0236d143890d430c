#pragma once

#include "engine/lists/recipientsource.h"
#include "mail/campaignmessage.h"
#include "mail/mailaccount.h"
#include "mail/mailsession.h"
#include "worker.h"

#include <QSet>
#include <QSqlRecord>
#include <memory>

// Sends an e-mail campaign: one personalised message per contact of its list,
// through the campaign's account, resuming after the row where the last run
// stopped and pausing after the account's PauseMessages messages.
class TQSendCampaign : public TQWorker
{
    Q_OBJECT
public:
    // Prepares the run on the calling (user-interface) thread: reads the rows,
    // connects to the SMTP server, builds the message and opens the list. Throws
    // EPellimoreError when any of it fails; then no thread runs.
    static TQSendCampaign *Create(int nId, TRunControl &control);

    TQSendCampaign(int nId, TRunControl &control);
    ~TQSendCampaign() override;

protected:
    void Execute() override;

private:
    // Sends the composed message; after a lost connection reconnects once and
    // sends again. Returns the result of the last attempt.
    TSendResult sendCurrent();

    const QString sStartConnection;
    const QString sConnected;
    const QString sSkip;
    const QString sClosing;
    const QString sFinally;

    TMailAccount m_account;
    int m_pauseMessages = 0;
    double m_pauseTime = 0;
    QSqlRecord m_list;
    QString m_emailField;
    TListContext m_listContext;
    QSet<QString> m_blocked;  // FLocate: exact texts of unsubscribed and bounced addresses
    std::unique_ptr<TSmtpSession> smtp;
    std::unique_ptr<TCampaignMessage> m_message;
};
