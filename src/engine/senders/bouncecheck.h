#pragma once

#include "mail/oauth/oauthlogin.h"
#include "mail/mailaccount.h"
#include "mail/mailidentity.h"
#include "worker.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <memory>
#include <optional>

struct TReturnReading;

class TMailboxSession;
class TSmtpSession;
struct TMailHeader;

// Reads the mailboxes of the sending accounts and records subscription requests,
// unsubscription requests and returned mail as application-wide log rows.
class TQBounceCheck : public TQWorker
{
    Q_OBJECT
public:
    // Reads the settings and the accounts on the calling thread and starts.
    static TQBounceCheck *Create(TDataModuleMain &dm, TRunControl &control);

    TQBounceCheck(TDataModuleMain &dm, TRunControl &control);
    ~TQBounceCheck() override;

    // A confirmation is sent to an address at most once in this many days.
    static constexpr int kConfirmationDays = 7;

protected:
    void Execute() override;

private:
    // What a message's header says about it.
    struct TMessageLook
    {
        bool autoReply = false;    // an automatic answer
        bool candidate = false;    // looks like returned mail or a report: its body is read
        bool bounceWords = false;  // the subject holds one of the settings' bounce words
    };

    // Examines every message of one account's mailbox; false when a stop was requested.
    bool checkAccount(const TMailAccount &account);
    TMessageLook look(const TMailHeader &header) const;
    // The messages of a batch whose body examine() may read, in order, with the
    // bytes each is expected to take (cut at the cap).
    QList<QPair<int, qint64>> wantedBodies(const QList<TMailHeader> &headers, const QList<TMessageLook> &looks) const;
    // A message's body (cut at the cap), fetched together with the next wanted ones.
    QByteArray body(TMailboxSession &box, const TMailHeader &header);
    // Classifies one message and records what it says; true when the message is
    // recognised and may be removed.
    bool examine(TMailboxSession &box, const TMailHeader &header, const TMessageLook &look);
    // Reads a candidate for returned mail: true/false as examine, nothing when it
    // is not returned mail, a delay warning or a feedback report after all.
    std::optional<bool> examineReturned(TMailboxSession &box, const TMailHeader &header, bool bounceWords);
    // One BouncedFailed row per address (inside the batch's transaction).
    void recordBounces(const QStringList &addresses);
    // The recipients that valid identifications in a message name.
    QList<TMailIdentity::TNamed> identified(const QByteArray &raw, const TReturnReading &reading) const;
    // Writes the row of a recognised request and removes the opposite requests of
    // the same address (any letter case), inside the batch's transaction.
    void recordRequest(const QString &type, const QString &address, const QString &opposite);

    // A subscription request from an address that unsubscribed lifts nothing by
    // itself (anyone can write any From:): the address is sent a confirmation
    // whose reference, sealed with the database's secret, only its mailbox
    // receives, and only a reply from it that carries the reference subscribes
    // it again.
    bool hasUnsubscribed(const QString &address);
    // Queues the confirmation for the address (once per batch, and not when one
    // was sent to it within the last days); true when the request is answered
    // already and its message may go.
    bool requestConfirmation(const TMailHeader &header);
    // The address a reply confirms: the sender of a message that carries a valid
    // reference made for that same address; empty otherwise.
    QString confirmedBy(const TMailHeader &header) const;
    // Sends the queued confirmations of the batch through the account's SMTP
    // server; the message numbers of the requests that were answered.
    QList<int> sendConfirmations(const TMailAccount &account);
    QByteArray confirmationMessage(const TMailAccount &account, const QString &address) const;

    QString sSubscribeText;
    QString sUnsSubscribeText;
    QString sBouncedText;
    QList<TMailAccount> m_accounts;  // ordered by POP3UserName
    QList<TOAuthLogin> m_logins;     // of the same accounts (those that sign in with OAuth 2.0)
    TOAuthLogin *m_login = nullptr;  // of the account being checked
    QList<QPair<int, qint64>> m_wantedBodies;  // of the batch being examined (see wantedBodies)
    QHash<int, QByteArray> m_bodies;           // message number -> body, fetched and not yet read
    TMailIdentity m_identity;                  // checks the identification of returned messages
    TMailIdentity m_confirmations;             // makes and checks the references of confirmations
    bool m_confirmationsSealed = false;        // the database has a secret to seal them with
    QString sConfirmSubject;
    QString sConfirmText;
    // The batch's requests that wait for their confirmation: message number, address.
    QList<QPair<int, QString>> m_toConfirm;
    std::unique_ptr<TSmtpSession> m_smtp;      // the account's, opened for its first confirmation
    bool m_smtpFailed = false;                 // it could not be reached in this account's turn
};
