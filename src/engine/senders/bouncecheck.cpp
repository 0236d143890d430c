#include "bouncecheck.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/transaction.h"
#include "mail/mailsession.h"
#include "rules.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

TQBounceCheck *TQBounceCheck::Create(TDataModuleMain &dm, TRunControl &control)
{
    auto *worker = new TQBounceCheck(dm, control);
    worker->Launch();
    return worker;
}

TQBounceCheck::TQBounceCheck(TDataModuleMain &dm, TRunControl &control) : TQWorker(dm, control, 0)
{
    sSubscribeText = dm.SettingText(QStringLiteral("SubscribeText"));
    sUnsSubscribeText = dm.SettingText(QStringLiteral("UnSubscribeText"));
    sBouncedText = dm.SettingText(QStringLiteral("BounceFailed"));

    QSqlQuery accounts(dm.Connection());
    if (!accounts.exec(QStringLiteral("SELECT * FROM ACCOUNTS ORDER BY POP3UserName")))
        throw EPellimoreError(accounts.lastError().text());
    while (accounts.next())
        m_accounts << TMailAccount::fromRecord(accounts.record());
}

void TQBounceCheck::Execute()
{
    QString previous;
    try {
        for (const TMailAccount &account : std::as_const(m_accounts)) {
            // Accounts that share a mailbox user are read once.
            if (account.POP3UserName == previous)
                continue;
            previous = account.POP3UserName;
            if (!checkAccount(account) || IsStop())
                break;
        }
    } catch (const EDatabaseError &e) {
        // The request was not recorded (its message stays in the mailbox): say so.
        ReportFailure(e.message(), QStringLiteral("La comprobación del correo se ha interrumpido: %1").arg(e.message()));
    } catch (const std::exception &e) {
        // Any error ends the run; the next check starts from the first account.
        qWarning("Mailbox check ended: %s", e.what());
    } catch (...) {
        qWarning("Mailbox check ended by an unknown error");
    }
    ThreadDone();
}

bool TQBounceCheck::checkAccount(const TMailAccount &account)
{
    TMailboxSession box(account);
    box.connect();
    try {
        box.openInbox();
    } catch (const EPellimoreError &) {
        if (account.isPop3())
            throw;
        box.close();
        return true;  // an IMAP folder that cannot be selected: nothing to read here
    }
    const int total = box.messageCount();
    bool go = true;
    for (int n = 1; n <= total; ++n) {
        if (IsStop()) {
            go = false;
            break;
        }
        const TMailHeader header = box.fetchHeader(n);
        bool recognised = true;
        if (ContainsAnyWord(header.subject, sSubscribeText))
            recordRequest(QStringLiteral("Subscribe"), header.fromAddress, QStringLiteral("UnSubscribe"));
        else if (ContainsAnyWord(header.subject, sUnsSubscribeText))
            recordRequest(QStringLiteral("UnSubscribe"), header.fromAddress, QStringLiteral("Subscribe"));
        else if (ContainsAnyWord(header.subject, sBouncedText))
            WriteMonitorLog(QStringLiteral("BouncedFailed"), header.failedRecipients, true);
        else
            recognised = false;
        if (recognised && !account.LeaveMessage)
            box.deleteMessage(n);
    }
    // Deleted IMAP messages are expunged, or the next check would count them again.
    box.close(true);
    return go;
}

void TQBounceCheck::recordRequest(const QString &type, const QString &address, const QString &opposite)
{
    TTransaction transaction(db());
    WriteMonitorLog(type, address, false);
    QSqlQuery remove(db());
    remove.prepare(QStringLiteral("DELETE FROM MAILINGS_LOG WHERE LogType = ? AND LogText = ?"));
    remove.addBindValue(opposite);
    remove.addBindValue(address);
    qExecQuery(remove);
    transaction.Commit();
}
