#include "sendcampaign.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "rules.h"
#include "senderutil.h"
#include "core/formats.h"
#include "core/transaction.h"

#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

TQSendCampaign *TQSendCampaign::Create(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control)
{
    auto *worker = new TQSendCampaign(dm, campaign, control);
    worker->Launch();
    return worker;
}

TQSendCampaign *TQSendCampaign::Create(TDataModuleMain &dm, int nId, TRunControl &control)
{
    return Create(dm, engine::readCampaignRecord(dm, nId), control);
}

TQSendCampaign::TQSendCampaign(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control)
    : TQCampaignWorker(dm, control, campaign, QStringLiteral("SMTPServer"),
                       QStringLiteral("Candidato sin cuenta de correo."))
{
    const QSqlRecord account = engine::readRow(dm, QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"),
                                               Campaign().value(QStringLiteral("ID_ACCOUNTS")),
                                               QStringLiteral("Debe asignar una cuenta de envío para esta campaña."));
    m_account = TMailAccount::fromRecord(account, dm.Passwords());
    m_login = TOAuthLogin::forAccount(account, dm.secrets());
    m_pauseMessages = account.value(QStringLiteral("PauseMessages")).toInt();
    m_idAccounts = account.value(QStringLiteral("ID_ACCOUNTS")).toInt();
    m_limits.perMinute = account.value(QStringLiteral("MaxPerMinute")).toInt();
    m_limits.perHour = account.value(QStringLiteral("MaxPerHour")).toInt();
    m_limits.perDay = account.value(QStringLiteral("MaxPerDay")).toInt();
    m_pauseTime = account.value(QStringLiteral("PauseTime")).toDouble();

    // Addresses that unsubscribed or bounced, read once for the whole run; an
    // address is blocked whatever the letter case it was written in. (The
    // monitor's note of a subscription confirmation it sent blocks nobody.)
    QSqlQuery blocked(dm.Connection());
    if (!blocked.exec(QStringLiteral("SELECT LogText AS FLocate FROM MAILINGS_LOG "
                                     "WHERE ID_MAILINGS = 0 AND LogType IN ('UnSubscribe', 'BouncedFailed')")))
        throw EPellimoreError(blocked.lastError().text());
    while (blocked.next())
        m_blocked.insert(blocked.value(0).toString().toCaseFolded());

    m_identity = std::make_unique<TMailIdentity>(mail::mailIdentitySecret(dm.Connection()));

    // Connected on the worker's thread (OpenConnection): a server that is down or
    // never answers must not hold the user-interface thread.
    smtp = std::make_unique<TSmtpSession>(m_account, StopFlag());
    m_message = std::make_unique<TCampaignMessage>(TCampaignMail::fromRecord(Campaign()), m_account,
                                                   dm.SettingText(QStringLiteral("CC")),
                                                   dm.SettingText(QStringLiteral("BCC")));
    m_message->setUnsubscribe(m_account.Email, dm.SettingText(QStringLiteral("UnSubscribeText")));
    m_emailField = PrepareList(QStringLiteral("EmailField"));
}

TQSendCampaign::~TQSendCampaign() = default;

void TQSendCampaign::OpenConnection()
{
    m_windows = std::make_unique<engine::TSendWindows>(db(), m_idAccounts, m_limits);
    const QSqlRecord campaign = ReadCampaign();
    m_limitWait = campaign.value(QStringLiteral("LimitWait")).toInt();
    {
        // Recipients kept for later by a run before the campaign was started
        // from the beginning are not this run's; nor is a day-old record of the
        // account's sent recipients of use to any window.
        QSqlQuery q(db());
        q.prepare(QStringLiteral("DELETE FROM DEFERRED_RECIPIENTS WHERE ID_MAILINGS = ? AND RecNo > ?"));
        q.addBindValue(m_idMailings);
        q.addBindValue(campaign.value(QStringLiteral("RecNo")).toInt());
        core::execQuery(q);
        q.prepare(QStringLiteral("DELETE FROM SENT_RECIPIENTS WHERE ID_ACCOUNTS = ? AND SentAt < ?"));
        q.addBindValue(m_idAccounts);
        q.addBindValue(engine::storedTime(engine::sendingNow().addDays(-2)));
        core::execQuery(q);
    }
    try {
        m_login.connect(*smtp);
    } catch (const mail::ESmtpLimited &e) {
        pauseForLimit(e.message());
        throw TRunPaused{};
    }
}

TQCampaignWorker::Step TQSendCampaign::pauseForLimit(const QString &reply)
{
    // What was handed over and not acknowledged counts as nothing: the next run
    // starts with it (a message whose content had not ended is discarded by
    // the server when the connection closes).
    m_inFlight.clear();
    smtp->disconnect();
    const int last = ReadCampaign().value(QStringLiteral("LimitWait")).toInt();
    const int wait = engine::nextLimitWait(m_limitCleared ? 0 : last);
    const QDateTime until = engine::sendingNow().addSecs(qint64(wait) * 60);
    QSqlQuery q(db());
    q.prepare(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = ?, LimitWait = ? WHERE ID_MAILINGS = ?"));
    q.addBindValue(core::formatSchedule(until));
    q.addBindValue(wait);
    q.addBindValue(m_idMailings);
    core::execQuery(q);
    m_limitWait = wait;
    m_limitCleared = false;
    LogMessage(reply, QStringLiteral("MailSendError"), true);
    WriteErrorFile(reply);
    return Step::Interrupt;
}

TQCampaignWorker::Step TQSendCampaign::pauseForWindows(const QDateTime &until)
{
    m_inFlight.clear();
    smtp->disconnect();
    // Schedules are written to the minute: the next whole one.
    QDateTime at(until.date(), QTime(until.time().hour(), until.time().minute()));
    if (at < until)
        at = at.addSecs(60);
    QSqlQuery q(db());
    // LimitWait -1: paused by the account's own limits (the next refusal of the
    // server starts its waits again at 15 minutes).
    q.prepare(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = ?, LimitWait = -1 WHERE ID_MAILINGS = ?"));
    q.addBindValue(core::formatSchedule(at));
    q.addBindValue(m_idMailings);
    core::execQuery(q);
    m_limitWait = -1;
    m_limitCleared = false;
    QStringList limits;
    if (m_limits.perMinute > 0)
        limits << QStringLiteral("%1 por minuto").arg(m_limits.perMinute);
    if (m_limits.perHour > 0)
        limits << QStringLiteral("%1 por hora").arg(m_limits.perHour);
    if (m_limits.perDay > 0)
        limits << QStringLiteral("%1 por día").arg(m_limits.perDay);
    LogMessage(QStringLiteral("Límite de destinatarios de la cuenta alcanzado (%1): se reanuda a las %2.")
                   .arg(limits.join(QStringLiteral(", ")), at.toString(QStringLiteral("HH:mm"))),
               QStringLiteral("SMTPServer"), false);
    return Step::Interrupt;
}

void TQSendCampaign::forgetDeferred(int recNo)
{
    QSqlQuery q(db());
    q.prepare(QStringLiteral("DELETE FROM DEFERRED_RECIPIENTS WHERE ID_MAILINGS = ? AND RecNo = ?"));
    q.addBindValue(m_idMailings);
    q.addBindValue(recNo);
    core::execQuery(q);
}

void TQSendCampaign::recordSent(const InFlight &row, const QList<LogEntry> &log)
{
    const QDateTime now = engine::sendingNow();
    const bool clearLimit = !m_limitCleared && m_limitWait != 0;
    RecipientDone(row.recNo, Outcome::Sent, log, [&] {
        m_windows->record(now, int(row.mail.recipients.size()));
        if (row.retry)
            forgetDeferred(row.recNo);
        if (clearLimit) {
            // The limit no longer holds: the next one starts its waits again.
            QSqlQuery q(db());
            q.prepare(QStringLiteral("UPDATE MAILINGS SET LimitWait = 0 WHERE ID_MAILINGS = ?"));
            q.addBindValue(m_idMailings);
            core::execQuery(q);
        }
    });
    if (clearLimit)
        m_limitWait = 0;
    m_limitCleared = true;
}

void TQSendCampaign::recordFailed(const InFlight &row, const QString &error)
{
    RecipientDone(row.recNo, Outcome::Failed,
                  {{QStringLiteral("MailSend"), row.address, true}, {QStringLiteral("MailSendError"), error, true}},
                  [&] {
                      if (row.retry)
                          forgetDeferred(row.recNo);
                  });
    WriteErrorFile(error);
}

void TQSendCampaign::recordDeferred(const InFlight &row, const QString &reply)
{
    const QDateTime now = engine::sendingNow();
    QDateTime firstTry = now;
    int tries = 0;
    {
        // Also for a row met again in the list (a list of one row is always sent
        // from that row): its day of retries counts from its first try.
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT FirstTry, Tries FROM DEFERRED_RECIPIENTS WHERE ID_MAILINGS = ? AND RecNo = ?"));
        q.addBindValue(m_idMailings);
        q.addBindValue(row.recNo);
        core::execQuery(q);
        if (q.next()) {
            firstTry = engine::fromStoredTime(q.value(0).toString());
            tries = q.value(1).toInt();
        }
        if (!firstTry.isValid())
            firstTry = now;
    }
    if (engine::deferredExpired(firstTry, now)) {
        // A day of retries: the recipient fails with the server's last words.
        recordFailed(row, reply);
        return;
    }
    const QDateTime next = engine::nextDeferredTry(firstTry, tries + 1, now);
    RecipientDone(row.recNo, Outcome::Skipped,
                  {{QStringLiteral("MailDeferred"),
                    QStringLiteral("%1: se reintentará a las %2. %3")
                        .arg(row.address, next.toString(QStringLiteral("HH:mm")), reply),
                    false}},
                  [&] {
                      QSqlQuery q(db());
                      q.prepare(QStringLiteral(
                          "INSERT OR REPLACE INTO DEFERRED_RECIPIENTS "
                          "(ID_MAILINGS, RecNo, Address, FirstTry, NextTry, Tries, LastReply) VALUES (?, ?, ?, ?, ?, ?, ?)"));
                      q.addBindValue(m_idMailings);
                      q.addBindValue(row.recNo);
                      q.addBindValue(row.address);
                      q.addBindValue(engine::storedTime(firstTry));
                      q.addBindValue(engine::storedTime(next));
                      q.addBindValue(tries + 1);
                      q.addBindValue(reply);
                      core::execQuery(q);
                  });
}

QString TQSendCampaign::buildMessage(const QString &address, QByteArray &raw)
{
    // A message that cannot be built for this recipient is this recipient's
    // failure; the run goes on with the next one.
    try {
        raw = m_message->generate();
        // Returned mail and complaints name the message they answer by this
        // identification: the monitor records nothing that does not carry one.
        const QString sender = m_message->sender();
        raw = TMailIdentity::stamp(raw, m_identity->make(m_idMailings, address),
                                   sender.mid(sender.lastIndexOf(u'@') + 1));
    } catch (const EPellimoreError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

TQCampaignWorker::Step TQSendCampaign::lostFor(const QString &error)
{
    // Still no connection: the recipients in flight were not acknowledged, so
    // they are neither counted nor passed; the next run starts with the first.
    m_inFlight.clear();
    smtp->disconnect();
    LogMessage(error, QStringLiteral("MailSendError"), true);
    WriteErrorFile(error);
    // The provider refused the sign-in: the user is told at the end of the run,
    // on the user-interface thread, to sign in again.
    if (m_login.needsSignIn())
        ReportFailure(error, QStringLiteral("La campaña \"%1\" se ha interrumpido: %2")
                                 .arg(Campaign().value(QStringLiteral("CampaignName")).toString(), error));
    return Step::Interrupt;
}

TQCampaignWorker::Step TQSendCampaign::deliver(QList<TSendReport> reports)
{
    for (;;) {
        QString lost;
        mail::TSmtpVerdict lostVerdict = mail::TSmtpVerdict::MessageRefused;
        bool isLost = false;
        for (const TSendReport &report : reports) {
            if (m_inFlight.isEmpty() || m_inFlight.first().mail.tag != report.tag)
                continue;  // not ours (cannot happen: the session reports in order)
            const TSendResult &result = report.result;
            if (result.status == TSendStatus::Failed && result.verdict == mail::TSmtpVerdict::SenderLimited)
                return pauseForLimit(result.error);
            if (result.status == TSendStatus::Sent || result.status == TSendStatus::Failed) {
                const InFlight row = m_inFlight.takeFirst();
                m_reconnected = false;
                const auto isOwn = [&](const QString &r) {
                    return r.trimmed().compare(row.address.trimmed(), Qt::CaseInsensitive) == 0;
                };
                // The contact's own address decides: a refused copy (the
                // settings' Bcc) is said, but the contact did get the message.
                const bool ownRefused = std::any_of(result.refused.cbegin(), result.refused.cend(), isOwn);
                // Asked to try later: the contact, or the whole message.
                const bool ownDeferred = std::any_of(result.deferred.cbegin(), result.deferred.cend(), isOwn)
                                         || (result.status == TSendStatus::Failed
                                             && result.verdict == mail::TSmtpVerdict::MessageDeferred);
                const QStringList copies = result.refused + result.deferred;
                if (result.status == TSendStatus::Sent) {
                    recordSent(row, {{QStringLiteral("MailSend"), row.address, false}});
                } else if (ownDeferred && !ownRefused) {
                    recordDeferred(row, result.error);
                } else if (!copies.isEmpty() && !ownRefused) {
                    const QString copy = QStringLiteral("Copia no entregada a %1: %2")
                                             .arg(copies.join(QStringLiteral(", ")), result.error);
                    recordSent(row, {{QStringLiteral("MailSend"), row.address, false},
                                     {QStringLiteral("MailSendError"), copy, true}});
                    WriteErrorFile(copy);
                } else {
                    recordFailed(row, result.error);
                }
                continue;
            }
            if (result.status == TSendStatus::Cancelled) {
                // A stop while the server was being waited for: what was not
                // acknowledged counts as nothing; the next run starts with it.
                m_inFlight.clear();
                smtp->disconnect();
                return Step::Interrupt;
            }
            isLost = true;
            lost = result.error;
            lostVerdict = result.verdict;
            break;
        }
        if (!isLost)
            return Step::Next;
        // The connection broke: one new connection, and every message not
        // acknowledged goes again, in order.
        smtp->disconnect();
        if (StopFlag()->load()) {
            m_inFlight.clear();
            return Step::Interrupt;
        }
        if (m_reconnected)
            return lostVerdict == mail::TSmtpVerdict::SenderLimited ? pauseForLimit(lost) : lostFor(lost);
        m_reconnected = true;
        try {
            m_login.connect(*smtp);
        } catch (const mail::ESmtpLimited &e) {
            return pauseForLimit(e.message());
        } catch (const EPellimoreError &e) {
            return lostFor(e.message());
        }
        const QList<InFlight> again = m_inFlight;
        reports.clear();
        for (const InFlight &row : again)
            reports += smtp->post(row.mail);
    }
}

TQCampaignWorker::Step TQSendCampaign::settle()
{
    while (!m_inFlight.isEmpty()) {
        const QList<TSendReport> reports = smtp->finish();
        if (reports.isEmpty()) {  // nothing in progress: cannot happen
            m_inFlight.clear();
            return Step::Interrupt;
        }
        if (deliver(reports) == Step::Interrupt)
            return Step::Interrupt;
    }
    return Step::Next;
}

TQCampaignWorker::Settle TQSendCampaign::SettleRecipients(bool stopping)
{
    if (m_inFlight.isEmpty())
        return Settle::Nothing;
    if (stopping) {
        // The message whose envelope went out is given up: its content never
        // ends, so the server discards it, and the next run starts with it.
        smtp->discard();
        m_inFlight.clear();
        return Settle::Interrupted;
    }
    return settle() == Step::Interrupt ? Settle::Interrupted : Settle::Recorded;
}

TQCampaignWorker::Step TQSendCampaign::ProcessRecipient(TRecipientSource &ds, int addressColumn)
{
    return sendRow(ds, addressColumn, false);
}

TQCampaignWorker::Step TQSendCampaign::sendRow(TRecipientSource &ds, int addressColumn, bool retry)
{
    const QString address = ds.value(addressColumn);
    const bool empty = address.isEmpty() || (engine::looksLikeEmail(address) && m_blocked.contains(address.toCaseFolded()));
    if (empty || !engine::looksLikeEmail(address)) {
        // Rows are recorded in order: the message in flight first.
        if (settle() == Step::Interrupt)
            return Step::Interrupt;
        if (retry) {
            // Blocked since it was kept for later: nobody to try.
            RecipientDone(ds.recNo(), Outcome::Skipped, {{QStringLiteral("Skip"), sSkip, false}},
                          [&] { forgetDeferred(ds.recNo()); });
            return Step::Next;
        }
        if (empty)
            SkipRecipient(ds.recNo());
        else
            RecipientDone(ds.recNo(), Outcome::Failed, {{QStringLiteral("MailSend"), address, true}});
        return Step::Next;
    }
    TOutgoingMail mail;
    QString problem;
    try {
        m_message->ComposeForRecipient(TMergeRecord(ds.fields(), ds.values()), m_emailField);
        problem = buildMessage(address, mail.raw);
    } catch (const EPellimoreError &e) {
        problem = e.message();
    }
    const InFlight row{ds.recNo(), address, {}, retry};
    if (!problem.isEmpty()) {
        if (settle() == Step::Interrupt)
            return Step::Interrupt;
        recordFailed(row, problem);
        return Step::Next;
    }
    if (m_login.renewDue()) {
        // The access token is about to expire: what is in flight is settled and a
        // new connection logs in with a fresh one before this message.
        if (settle() == Step::Interrupt)
            return Step::Interrupt;
        smtp->disconnect();
        try {
            m_login.connect(*smtp);
        } catch (const mail::ESmtpLimited &e) {
            return pauseForLimit(e.message());
        } catch (const EPellimoreError &e) {
            return lostFor(e.message());
        }
    }
    mail.tag = ++m_nextTag;
    mail.from = m_message->sender();
    mail.recipients = m_message->recipients();
    if (m_limits.any()) {
        // The account's windows count every envelope recipient (the settings'
        // copies too), those in flight included.
        int inFlight = 0;
        for (const InFlight &f : std::as_const(m_inFlight))
            inFlight += int(f.mail.recipients.size());
        const QDateTime until = m_windows->roomAt(engine::sendingNow(), int(mail.recipients.size()), inFlight);
        if (until.isValid()) {
            if (settle() == Step::Interrupt)
                return Step::Interrupt;
            return pauseForWindows(until);
        }
    }
    m_inFlight.append({ds.recNo(), address, mail, retry});
    return deliver(smtp->post(mail));
}

TQCampaignWorker::Step TQSendCampaign::RetryDeferred()
{
    struct Due
    {
        int recNo;
        QString address;
    };
    QList<Due> due;
    {
        QSqlQuery q(db());
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT RecNo, Address FROM DEFERRED_RECIPIENTS WHERE ID_MAILINGS = ? AND NextTry <= ? "
                                 "ORDER BY RecNo"));
        q.addBindValue(m_idMailings);
        q.addBindValue(engine::storedTime(engine::sendingNow()));
        core::execQuery(q);
        while (q.next())
            due << Due{q.value(0).toInt(), q.value(1).toString()};
    }
    if (due.isEmpty())
        return Step::Next;
    std::unique_ptr<TRecipientSource> ds = OpenListAt(due.first().recNo);
    const int addressColumn = ds->requireField(m_emailField);
    for (const Due &d : std::as_const(due)) {
        if (IsStop()) {
            SettleRecipients(true);
            return Step::Interrupt;
        }
        if (ds->recNo() < d.recNo)
            ds->skipTo(d.recNo);
        if (ds->eof() || ds->recNo() != d.recNo
            || ds->value(addressColumn).trimmed().compare(d.address.trimmed(), Qt::CaseInsensitive) != 0) {
            // The list changed since: that row is no longer that recipient.
            if (settle() == Step::Interrupt)
                return Step::Interrupt;
            RecipientDone(d.recNo, Outcome::Skipped, {{QStringLiteral("Skip"), sSkip, false}},
                          [&] { forgetDeferred(d.recNo); });
            continue;
        }
        if (sendRow(*ds, addressColumn, true) == Step::Interrupt)
            return Step::Interrupt;
    }
    return settle();
}

QDateTime TQSendCampaign::NextRetry()
{
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT MIN(NextTry) FROM DEFERRED_RECIPIENTS WHERE ID_MAILINGS = ?"));
    q.addBindValue(m_idMailings);
    core::execQuery(q);
    if (!q.next() || q.value(0).isNull())
        return {};
    const QDateTime next = engine::fromStoredTime(q.value(0).toString());
    return next.isValid() ? next : engine::sendingNow();
}

void TQSendCampaign::CloseRun()
{
    m_inFlight.clear();
    smtp->disconnect();
    // Its statements are on the worker's connection, which closes after the run.
    m_windows.reset();
}
