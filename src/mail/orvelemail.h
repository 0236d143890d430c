#pragma once

#include "mailaccount.h"
#include "mail/wire/mailtimeout.h"

#include <QString>

class QSqlRecord;
class TUserInterface;

namespace mail {
// What the verification of an account without an incoming server says of its mailbox.
QString noMailboxCheckedText();
} // namespace mail

struct TOrvelOptions
{
    QString sCC;                    // the settings' CC
    QString sBCC;                   // the settings' BCC
    TUserInterface *ui = nullptr;   // where the confirmations go (none when null)
    int timeoutMs = kMailTimeoutMs;
};

namespace mail {
// Sends one message through the account: to the sender's own address and each
// piece of sPara, with subject sAsunto, body sEmail (HTML when it holds "</"),
// and the attachments of sAdjuntos. With bVerificar the mailbox is tried first
// (login, then its folder opened read-only) and each step that works is
// confirmed to the user; a mailbox that cannot be opened makes the verification
// fail. An account without an incoming server (send-only) has its SMTP step
// verified alone, and the user is told that no mailbox was checked.
// Returns "1" when the SMTP server accepted the message (and, with bVerificar,
// the mailbox opened or there is none), otherwise the error's text. A failure
// to connect to the SMTP server is raised (EPellimoreError).
QString orvelEmail(const TMailAccount &account, bool bVerificar, const QString &sPara, const QString &sAsunto,
                   const QString &sEmail, const QString &sAdjuntos, const TOrvelOptions &options);

// The same for an ACCOUNTS row, with the settings and the user interface of the
// data module.
QString orvelEmail(const QSqlRecord &pQueryAccount, bool bVerificar, const QString &sPara, const QString &sAsunto,
                   const QString &sEmail, const QString &sAdjuntos);
} // namespace mail
