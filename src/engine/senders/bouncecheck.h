#pragma once

#include "mail/mailaccount.h"
#include "worker.h"

#include <QList>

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
    // Examines every message of one account's mailbox; false when a stop was requested.
    bool checkAccount(const TMailAccount &account);
    // Writes the row of a recognised request and removes the opposite request of
    // the same address, in one transaction.
    void recordRequest(const QString &type, const QString &address, const QString &opposite);

    QString sSubscribeText;
    QString sUnsSubscribeText;
    QString sBouncedText;
    QList<TMailAccount> m_accounts;  // ordered by POP3UserName
};
