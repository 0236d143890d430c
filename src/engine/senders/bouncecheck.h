#pragma once

#include "mail/mailaccount.h"
#include "mail/mailidentity.h"
#include "worker.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <optional>

struct TReturnReading;

class TMailboxSession;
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

    QString sSubscribeText;
    QString sUnsSubscribeText;
    QString sBouncedText;
    QList<TMailAccount> m_accounts;  // ordered by POP3UserName
    QList<QPair<int, qint64>> m_wantedBodies;  // of the batch being examined (see wantedBodies)
    QHash<int, QByteArray> m_bodies;           // message number -> body, fetched and not yet read
    TMailIdentity m_identity;                  // checks the identification of returned messages
};
