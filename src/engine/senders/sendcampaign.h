#pragma once

#include "mail/oauth/oauthlogin.h"
#include "campaignworker.h"
#include "mail/compose/campaignmessage.h"
#include "mail/mailaccount.h"
#include "mail/mailidentity.h"
#include "mail/wire/smtpsession.h"
#include "sendlimits.h"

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
    static TQSendCampaign *Create(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control);
    // The same for the campaign of that key, whose row is read here.
    static TQSendCampaign *Create(TDataModuleMain &dm, int nId, TRunControl &control);

    // campaign: the campaign's MAILINGS row.
    TQSendCampaign(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control);
    ~TQSendCampaign() override;

protected:
    Step ProcessRecipient(TRecipientSource &ds, int addressColumn) override;
    int PauseAfter() const override { return m_pauseMessages; }
    qint64 PauseMsecs() const override { return qint64(m_pauseTime * 60000); }
    void OpenConnection() override;
    Settle SettleRecipients(bool stopping) override;
    void CloseRun() override;
    Step RetryDeferred() override;
    QDateTime NextRetry() override;

private:
    // A recipient whose message was handed to the session and whose outcome is
    // not known yet: with a server that pipelines, its row is recorded once the
    // reply to its final dot has been read, which happens while the next
    // message's envelope is answered. Rows are recorded strictly in order, so
    // RecNo never passes a message that was not acknowledged: a crash loses
    // nobody and sends at most that one message twice.
    struct InFlight
    {
        int recNo = 0;
        QString address;
        TOutgoingMail mail;
        bool retry = false;  // a recipient the server had asked to try later
    };

    // The composed message for address, identified as this campaign's message
    // to it; an empty text, or why it cannot be built.
    QString buildMessage(const QString &address, QByteArray &raw);
    // Records the reported messages in order; after a lost connection connects
    // once more and hands over again every message not acknowledged.
    Step deliver(QList<TSendReport> reports);
    // Records every message in flight (one more round trip).
    Step settle();
    Step lostFor(const QString &error);
    // Composes and hands over the message of the current row of ds.
    Step sendRow(TRecipientSource &ds, int addressColumn, bool retry);
    // The server stated the sender's limit: nothing in flight counts, and the
    // run pauses until the next try (15 minutes, doubled while the limit holds).
    Step pauseForLimit(const QString &reply);
    // The account's own windows are full: the run pauses until room is made.
    Step pauseForWindows(const QDateTime &until);
    // The outcomes of one message, recorded with its recipient's progress.
    void recordSent(const InFlight &row, const QList<LogEntry> &log);
    void recordFailed(const InFlight &row, const QString &error);
    void recordDeferred(const InFlight &row, const QString &reply);
    void forgetDeferred(int recNo);

    QList<InFlight> m_inFlight;
    quint64 m_nextTag = 0;
    bool m_reconnected = false;  // connected again since the last acknowledged message
    TMailAccount m_account;
    int m_idAccounts = 0;
    engine::TSendLimits m_limits;
    std::unique_ptr<engine::TSendWindows> m_windows;  // on the worker's connection
    bool m_limitCleared = false;  // a message went since the last limit pause
    int m_limitWait = 0;          // the campaign's LimitWait when the run started
    TOAuthLogin m_login;  // accounts that sign in with OAuth 2.0
    int m_pauseMessages = 0;
    double m_pauseTime = 0;
    QString m_emailField;
    QSet<QString> m_blocked;  // unsubscribed and bounced addresses, case-folded
    std::unique_ptr<TSmtpSession> smtp;
    std::unique_ptr<TCampaignMessage> m_message;
    std::unique_ptr<TMailIdentity> m_identity;  // seals the identification of each message
};
