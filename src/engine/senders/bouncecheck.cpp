#include "bouncecheck.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/transaction.h"
#include "core/formats.h"
#include "core/upgrade.h"
#include "mail/compose/mimebuilder.h"
#include "mail/incoming/bouncereader.h"
#include "mail/wire/mailboxsession.h"
#include "mail/wire/smtpsession.h"
#include "rules.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {
// Headers fetched per request; bodies of candidate messages read up to this size.
constexpr int kHeaderBatch = 1000;
constexpr int kBodyCap = 256 * 1024;
// Bodies asked for in one request: at most about this many bytes.
constexpr qint64 kBodyRequestBytes = 4 * 1024 * 1024;
// How often a scan asks whether the user wants it stopped.
constexpr qint64 kStopCheckMs = 100;
// What the references of subscription confirmations are sealed for.
const QByteArray kConfirmationPurpose = QByteArrayLiteral("pellimore subscription confirmation");
// The application-wide log rows that say a confirmation went to an address.
const QString kConfirmationSent = QStringLiteral("SubscribeConfirm");
}  // namespace

TQBounceCheck *TQBounceCheck::Create(TDataModuleMain &dm, TRunControl &control)
{
    auto *worker = new TQBounceCheck(dm, control);
    worker->Launch();
    return worker;
}

TQBounceCheck::TQBounceCheck(TDataModuleMain &dm, TRunControl &control)
    : TQWorker(dm, control, 0),
      m_identity(mail::mailIdentitySecret(dm.Connection(), false)),
      m_confirmations(TMailIdentity::derivedSecret(mail::mailIdentitySecret(dm.Connection(), false), kConfirmationPurpose))
{
    m_confirmationsSealed = mail::mailIdentitySecret(dm.Connection(), false).size() >= 16;
    sSubscribeText = dm.SettingText(QStringLiteral("SubscribeText"));
    sUnsSubscribeText = dm.SettingText(QStringLiteral("UnSubscribeText"));
    sBouncedText = dm.SettingText(QStringLiteral("BounceFailed"));
    sConfirmSubject = dm.SettingText(QStringLiteral("ConfirmSubject")).trimmed();
    sConfirmText = dm.SettingText(QStringLiteral("ConfirmText"));
    if (sConfirmSubject.isEmpty())
        sConfirmSubject = core::confirmationDefaults().subject;
    if (sConfirmText.trimmed().isEmpty())
        sConfirmText = core::confirmationDefaults().text;

    QSqlQuery accounts(dm.Connection());
    if (!accounts.exec(QStringLiteral("SELECT * FROM ACCOUNTS ORDER BY POP3UserName")))
        throw EPellimoreError(accounts.lastError().text());
    while (accounts.next()) {
        m_accounts << TMailAccount::fromRecord(accounts.record(), dm.Passwords());
        m_logins << TOAuthLogin::forAccount(accounts.record(), dm.secrets());
    }
}

TQBounceCheck::~TQBounceCheck() = default;

void TQBounceCheck::Execute()
{
    QString previous;
    try {
        for (qsizetype i = 0; i < m_accounts.size(); ++i) {
            const TMailAccount &account = m_accounts.at(i);
            m_login = &m_logins[i];
            // Accounts that share a mailbox user are read once.
            if (account.POP3UserName == previous)
                continue;
            previous = account.POP3UserName;
            bool go = true;
            try {
                go = checkAccount(account);
            } catch (const EDatabaseError &) {
                throw;
            } catch (const EPellimoreError &e) {
                // A server that cannot be reached, refuses the login or breaks the
                // protocol: its mailbox waits for the next check, the others are read.
                if (StopFlag()->load())
                    break;  // a stop, not an error
                qWarning("Mailbox check of %s: %s", qPrintable(account.POP3Server), qPrintable(e.message()));
                WriteErrorFile(e.message());
                // The provider refused the sign-in: the user is told to sign in again.
                if (m_login->needsSignIn())
                    ReportFailure(e.message(), e.message());
            }
            if (!go || StopFlag()->load() || IsStop())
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
}

bool TQBounceCheck::checkAccount(const TMailAccount &account)
{
    // The confirmations of this account go out through its own SMTP server.
    m_smtp.reset();
    m_smtpFailed = false;
    const auto closeSmtp = qScopeGuard([this] { m_smtp.reset(); });
    TMailboxSession box(account, StopFlag());
    if (m_login)
        m_login->connect(box);
    else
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
    QElapsedTimer sinceStopCheck;
    for (int first = 1; go && first <= total; first += kHeaderBatch) {
        const QList<TMailHeader> headers = box.fetchHeaders(first, qMin(total, first + kHeaderBatch - 1));
        if (IsStop()) {
            go = false;
            break;
        }
        sinceStopCheck.start();
        QList<TMessageLook> looks;
        for (const TMailHeader &header : headers)
            looks << look(header);
        m_wantedBodies = wantedBodies(headers, looks);
        // The rows of a batch are committed together, and only then are its
        // recognised messages removed: a failure loses no request or bounce.
        QList<int> recognised;
        m_toConfirm.clear();
        TTransaction transaction(db());
        for (int i = 0; i < headers.size(); ++i) {
            // A stop request is asked for a few times a second, not for every
            // message: each question waits for the user-interface thread.
            if (sinceStopCheck.elapsed() >= kStopCheckMs) {
                if (IsStop()) {
                    go = false;
                    break;
                }
                sinceStopCheck.start();
            }
            if (examine(box, headers.at(i), looks.at(i)))
                recognised << headers.at(i).number;
        }
        transaction.Commit();
        m_bodies.clear();
        m_wantedBodies.clear();
        // A request whose confirmation could not be sent stays for the next check.
        recognised += sendConfirmations(account);
        if (!account.LeaveMessage)
            for (int n : std::as_const(recognised))
                box.deleteMessage(n);
    }
    // Only what this run flagged is removed; other programs' flagged mail stays.
    box.close(true);
    return go;
}

TQBounceCheck::TMessageLook TQBounceCheck::look(const TMailHeader &header) const
{
    TMessageLook l;
    const mail::bouncereader::THeaderClass c = mail::bouncereader::classifyHeader(header.raw);
    l.autoReply = c.autoReply;
    l.candidate = !c.autoReply && c.candidate;
    l.bounceWords = engine::containsAnyWord(header.subject, sBouncedText);
    return l;
}

QList<QPair<int, qint64>> TQBounceCheck::wantedBodies(const QList<TMailHeader> &headers,
                                                      const QList<TMessageLook> &looks) const
{
    QList<QPair<int, qint64>> wanted;
    for (int i = 0; i < headers.size(); ++i) {
        const TMailHeader &h = headers.at(i);
        const TMessageLook &l = looks.at(i);
        if (!h.deletedFlag && !l.autoReply && (l.candidate || l.bounceWords))
            wanted.append({h.number, h.size < 0 ? kBodyCap : qMin<qint64>(h.size, kBodyCap)});
    }
    return wanted;
}

QByteArray TQBounceCheck::body(TMailboxSession &box, const TMailHeader &header)
{
    if (!m_bodies.contains(header.number)) {
        // This body and the next ones the batch wants, in one request of a
        // bounded size; the bodies already read are let go.
        m_bodies.clear();
        QList<int> numbers{header.number};
        qint64 bytes = 0;
        int i = 0;
        while (i < m_wantedBodies.size() && m_wantedBodies.at(i).first != header.number)
            ++i;
        for (; i < m_wantedBodies.size(); ++i) {
            bytes += m_wantedBodies.at(i).second;
            if (bytes > kBodyRequestBytes && numbers.size() > 1)
                break;
            if (m_wantedBodies.at(i).first != header.number)
                numbers << m_wantedBodies.at(i).first;
        }
        m_bodies = box.fetchMessages(numbers, kBodyCap);
    }
    return m_bodies.take(header.number);
}

bool TQBounceCheck::examine(TMailboxSession &box, const TMailHeader &header, const TMessageLook &look)
{
    // Flagged for deletion before this run (by this monitor on a server without
    // UIDPLUS, or by another program): on its way out, not to be counted again.
    if (header.deletedFlag)
        return false;
    bool bodyRead = false;
    if (look.candidate) {
        bodyRead = true;
        const std::optional<bool> handled = examineReturned(box, header, look.bounceWords);
        if (handled)
            return *handled;
    }
    // The answer to a confirmation: the person behind the address subscribes again.
    if (!look.autoReply && !look.candidate) {
        const QString confirmed = confirmedBy(header);
        if (!confirmed.isEmpty()) {
            recordRequest(QStringLiteral("Subscribe"), confirmed, QStringLiteral("UnSubscribe"));
            // Answered: a later unsubscription and request start afresh.
            QSqlQuery sent(db());
            sent.prepare(QStringLiteral("DELETE FROM MAILINGS_LOG WHERE ID_MAILINGS = 0 AND LogType = ? "
                                        "AND lower(LogText) = lower(?)"));
            sent.addBindValue(kConfirmationSent);
            sent.addBindValue(confirmed);
            core::execQuery(sent);
            return true;
        }
    }
    if (engine::containsAnyWord(header.subject, sSubscribeText)) {
        // An automatic answer is nobody's request; one from an address that
        // unsubscribed must be confirmed by that address first.
        if (!look.autoReply && hasUnsubscribed(header.fromAddress))
            return requestConfirmation(header);
        recordRequest(QStringLiteral("Subscribe"), header.fromAddress, QStringLiteral("UnSubscribe"));
        return true;
    }
    if (engine::containsAnyWord(header.subject, sUnsSubscribeText)) {
        recordRequest(QStringLiteral("UnSubscribe"), header.fromAddress, QStringLiteral("Subscribe"));
        return true;
    }
    if (look.bounceWords && !bodyRead && !look.autoReply)
        return examineReturned(box, header, true).value_or(false);
    return false;
}

QList<TMailIdentity::TNamed> TQBounceCheck::identified(const QByteArray &raw, const TReturnReading &reading) const
{
    QList<TMailIdentity::TNamed> named = m_identity.findIn(raw);
    for (const TMailIdentity::TNamed &n : m_identity.findIn(reading.decodedParts))
        if (!named.contains(n))
            named << n;
    return named;
}

// Anyone can write to the monitored mailbox, so returned mail and complaints
// count only when they carry the identification of a message this application
// sent (see TMailIdentity), and then only for the recipient it names: never for
// the addresses a notice merely lists. Without one, nothing is recorded and the
// message stays in the mailbox.
std::optional<bool> TQBounceCheck::examineReturned(TMailboxSession &box, const TMailHeader &header, bool bounceWords)
{
    const QByteArray raw = body(box, header);
    const TReturnReading reading = mail::bouncereader::read(raw, bounceWords);
    switch (reading.kind) {
    case TReturnKind::Failed: {
        // A permanent failure of the identified recipient: when the notice names
        // the failed addresses, that recipient must be one of them (a failure of a
        // copy recipient of the same message blocks nobody); a notice that names
        // none is about the message it returns.
        QStringList failed;
        for (const TMailIdentity::TNamed &n : identified(raw, reading)) {
            bool listed = reading.failedRecipients.isEmpty();
            for (const QString &a : reading.failedRecipients)
                listed = listed || a.compare(n.recipient, Qt::CaseInsensitive) == 0;
            if (listed && !failed.contains(n.recipient))
                failed << n.recipient;
        }
        if (failed.isEmpty())
            return false;  // stays on the server as it is
        recordBounces(failed);
        return true;
    }
    case TReturnKind::Feedback: {
        // The recipient of the message complained about: an unsubscription of
        // that address, unless the report names someone else as the complainant.
        QStringList complained;
        for (const TMailIdentity::TNamed &n : identified(raw, reading))
            if ((reading.complainant.isEmpty() || reading.complainant.compare(n.recipient, Qt::CaseInsensitive) == 0)
                && !complained.contains(n.recipient))
                complained << n.recipient;
        if (complained.isEmpty())
            return false;
        for (const QString &address : std::as_const(complained))
            recordRequest(QStringLiteral("UnSubscribe"), address, QStringLiteral("Subscribe"));
        return true;
    }
    case TReturnKind::Delayed:
        return false;  // still being tried: nobody to block, nothing to remove
    case TReturnKind::AutoReply:
    case TReturnKind::NotReturned:
        break;
    }
    return std::nullopt;
}

void TQBounceCheck::recordBounces(const QStringList &addresses)
{
    for (const QString &address : addresses)
        WriteMonitorLog(QStringLiteral("BouncedFailed"), address, true);
}

void TQBounceCheck::recordRequest(const QString &type, const QString &address, const QString &opposite)
{
    // Runs inside the transaction of its batch of messages.
    WriteMonitorLog(type, address, false);
    QSqlQuery remove(db());
    remove.prepare(QStringLiteral("DELETE FROM MAILINGS_LOG WHERE LogType = ? AND lower(LogText) = lower(?)"));
    remove.addBindValue(opposite);
    remove.addBindValue(address);
    core::execQuery(remove);
}

bool TQBounceCheck::hasUnsubscribed(const QString &address)
{
    if (address.trimmed().isEmpty())
        return false;
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT 1 FROM MAILINGS_LOG WHERE LogType = 'UnSubscribe' AND lower(LogText) = lower(?) "
                             "LIMIT 1"));
    q.addBindValue(address);
    core::execQuery(q);
    return q.next();
}

bool TQBounceCheck::requestConfirmation(const TMailHeader &header)
{
    const QString address = header.fromAddress.trimmed();
    if (!engine::looksLikeEmail(address))
        return false;
    for (const auto &queued : std::as_const(m_toConfirm))
        if (queued.second.compare(address, Qt::CaseInsensitive) == 0)
            return true;  // answered by the confirmation this batch sends
    // One confirmation in a while per address: forged requests cannot make the
    // application write to someone who asked not to be written to again and again.
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT 1 FROM MAILINGS_LOG WHERE ID_MAILINGS = 0 AND LogType = ? "
                             "AND lower(LogText) = lower(?) AND LogDate >= ? LIMIT 1"));
    q.addBindValue(kConfirmationSent);
    q.addBindValue(address);
    q.addBindValue(core::formatLogDate(QDateTime::currentDateTime().addDays(-kConfirmationDays)));
    core::execQuery(q);
    if (q.next())
        return true;
    if (!m_confirmationsSealed) {
        // The first reference ever made: the database gets its secret now.
        m_confirmations = TMailIdentity(TMailIdentity::derivedSecret(mail::mailIdentitySecret(db(), true), kConfirmationPurpose));
        m_confirmationsSealed = true;
    }
    m_toConfirm.append({header.number, address});
    return false;
}

QString TQBounceCheck::confirmedBy(const TMailHeader &header) const
{
    // The reference travels in the subject (decoded, as a mail program keeps it
    // after "Re:") and as the Message-ID that In-Reply-To and References quote.
    const QString from = header.fromAddress.trimmed().toLower();
    if (from.isEmpty())
        return {};
    const QByteArray where = header.subject.toUtf8() + '\n' + header.raw;
    for (const TMailIdentity::TNamed &named : m_confirmations.findIn(where))
        if (named.campaign == 0 && named.recipient == from)
            return named.recipient;
    return {};
}

QByteArray TQBounceCheck::confirmationMessage(const TMailAccount &account, const QString &address) const
{
    const QString reference = m_confirmations.make(0, address);
    TMailMessage message;
    QString text = sConfirmText;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    message.builder.PlainText = text + QStringLiteral("\n\nReferencia: ") + reference + u'\n';
    message.Fill();
    message.setFrom(account.EmailName, account.Email);
    message.clearRecipients();
    message.addTo(address);
    message.setSubject(sConfirmSubject + QStringLiteral(" (") + reference + u')');
    const QByteArray raw = TMailIdentity::stamp(message.generate(), reference, account.Email.section(u'@', 1));
    // An answer of the application to a message (RFC 3834): automatic
    // responders do not answer it in turn.
    return QByteArrayLiteral("Auto-Submitted: auto-replied\r\n") + raw;
}

QList<int> TQBounceCheck::sendConfirmations(const TMailAccount &account)
{
    QList<int> answered;
    const QList<QPair<int, QString>> queued = std::exchange(m_toConfirm, {});
    for (const auto &[number, address] : queued) {
        if (m_smtpFailed || StopFlag()->load())
            break;
        try {
            if (!m_smtp) {
                m_smtp = std::make_unique<TSmtpSession>(account, StopFlag());
                if (m_login)
                    m_login->connect(*m_smtp);
                else
                    m_smtp->connect();
            }
            const TSendResult sent = m_smtp->send(account.Email, {address}, confirmationMessage(account, address));
            if (!sent.ok()) {
                // Refused: this request waits for the next check. A broken
                // connection ends this account's confirmations for this check.
                WriteErrorFile(sent.error);
                if (sent.status != TSendStatus::Failed) {
                    m_smtpFailed = true;
                    m_smtp.reset();
                }
                continue;
            }
        } catch (const EPellimoreError &e) {
            // The request stays in the mailbox: the next check answers it.
            qWarning("Subscription confirmation through %s: %s", qPrintable(account.SMTPServer), qPrintable(e.message()));
            WriteErrorFile(e.message());
            m_smtpFailed = true;
            m_smtp.reset();
            break;
        }
        WriteMonitorLog(kConfirmationSent, address.toLower(), false);
        answered << number;
    }
    return answered;
}
