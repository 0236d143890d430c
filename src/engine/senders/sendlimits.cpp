/*
 * Holds the timing rules the senders follow: a replaceable clock, growing waits for limited
 * servers and for deferred recipients, and per-account sliding windows counted from
 * SENT_RECIPIENTS. TSendWindows::states sums the recipients in each limited window. roomAt walks
 * the same rows oldest first to find when enough have left. record adds one row per message sent,
 * so the windows count every run that uses the account. Times are stored as fixed-width text, so
 * comparing the text in SQL compares the times.
 */
#include "sendlimits.h"

#include "core/errors.h"
#include "core/formats.h"
#include "core/transaction.h"

#include <QMutex>
#include <QSqlQuery>

namespace engine {

namespace {

// Guards g_clock, which tests may replace while workers read it from their own threads.
QMutex g_clockLock;
std::function<QDateTime()> g_clock;

constexpr int kMaxLimitWaitMinutes = 24 * 60;
const QString kStoredFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

}  // namespace

QDateTime sendingNow()
{
    QMutexLocker lock(&g_clockLock);
    return g_clock ? g_clock() : QDateTime::currentDateTime();
}

void setSendingClock(std::function<QDateTime()> clock)
{
    QMutexLocker lock(&g_clockLock);
    g_clock = std::move(clock);
}

// Below the 15-minute floor it gives 15; otherwise it doubles up to a day: 0 gives 15, 15 gives
// 30, 800 gives 1440.
int nextLimitWait(int lastMinutes)
{
    if (lastMinutes < kDeferredRetryMinutes)
        return kDeferredRetryMinutes;
    return qMin(lastMinutes * 2, kMaxLimitWaitMinutes);
}

QDateTime nextDeferredTry(const QDateTime &firstTry, int tries, const QDateTime &now)
{
    // The first retry waits 15 minutes and each later one doubles it (tries 3 gives 60). The
    // doublings stop at ten, so the shift stays small.
    const int doublings = qBound(0, tries - 1, 10);
    const QDateTime next = now.addSecs(qint64(kDeferredRetryMinutes) * 60 * (qint64(1) << doublings));
    const QDateTime last = firstTry.addSecs(qint64(kDeferredGiveUpHours) * 3600);
    // The last try is at the end of the day, never sooner than the shortest wait.
    if (next > last)
        return qMax(last, now.addSecs(kDeferredRetryMinutes * 60));
    return next;
}

bool deferredExpired(const QDateTime &firstTry, const QDateTime &now)
{
    // An invalid first try never expires; otherwise a recipient expires exactly 24 hours after its
    // first try.
    return firstTry.isValid() && firstTry.secsTo(now) >= qint64(kDeferredGiveUpHours) * 3600;
}

QString storedTime(const QDateTime &when) { return when.toString(kStoredFormat); }

QDateTime fromStoredTime(const QString &text) { return QDateTime::fromString(text, kStoredFormat); }

TSendWindows::TSendWindows(QSqlDatabase db, int idAccounts, const TSendLimits &limits)
    : m_db(std::move(db)), m_idAccounts(idAccounts), m_limits(limits)
{
}

QList<TWindowState> TSendWindows::states(const QDateTime &now) const
{
    QList<TWindowState> out;
    // Window lengths in seconds, each paired with its limit. A window whose limit is 0 or below is
    // skipped, so the result holds only limited windows.
    const std::pair<int, int> windows[] = {{60, m_limits.perMinute}, {3600, m_limits.perHour}, {86400, m_limits.perDay}};
    for (const auto &[seconds, limit] : windows) {
        if (limit <= 0)
            continue;
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT COALESCE(SUM(Recipients), 0) FROM SENT_RECIPIENTS "
                                 "WHERE ID_ACCOUNTS = ? AND SentAt > ? AND SentAt <= ?"));
        q.addBindValue(m_idAccounts);
        q.addBindValue(storedTime(now.addSecs(-seconds)));
        q.addBindValue(storedTime(now));
        core::execQuery(q);
        out << TWindowState{seconds, limit, q.next() ? q.value(0).toInt() : 0};
    }
    return out;
}

QDateTime TSendWindows::roomAt(const QDateTime &now, int recipients, int extra) const
{
    QDateTime at;
    for (const TWindowState &w : states(now)) {
        // A message for more recipients than the window holds goes into an empty one.
        const int need = qMin(recipients, w.limit);
        // Recipients beyond the limit if this message went now. With limit 50, used 48, extra 1
        // and recipients 3, over is 2, so two recorded recipients must leave first.
        int over = w.used + extra + need - w.limit;
        if (over <= 0)
            continue;
        // The oldest leave first: the window has room once enough of them left.
        QSqlQuery q(m_db);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT SentAt, Recipients FROM SENT_RECIPIENTS "
                                 "WHERE ID_ACCOUNTS = ? AND SentAt > ? AND SentAt <= ? ORDER BY SentAt"));
        q.addBindValue(m_idAccounts);
        q.addBindValue(storedTime(now.addSecs(-w.seconds)));
        q.addBindValue(storedTime(now));
        core::execQuery(q);
        QDateTime leaves = now.addSecs(w.seconds);  // the ones not recorded yet leave last
        while (q.next()) {
            over -= q.value(1).toInt();
            if (over <= 0) {
                // A row sent at t stays in the window until now reaches t + seconds, because the
                // lower bound is exclusive, so room opens one second after that.
                leaves = fromStoredTime(q.value(0).toString()).addSecs(w.seconds + 1);
                break;
            }
        }
        // The message needs room in every window at once, so the latest of their times is kept.
        if (!at.isValid() || leaves > at)
            at = leaves;
    }
    return at;
}

void TSendWindows::record(const QDateTime &when, int recipients)
{
    // The insert is prepared on the first call and reused for every later message.
    if (m_record.lastQuery().isEmpty()) {
        m_record = QSqlQuery(m_db);
        m_record.prepare(QStringLiteral("INSERT INTO SENT_RECIPIENTS (ID_ACCOUNTS, SentAt, Recipients) VALUES (?, ?, ?)"));
    }
    m_record.bindValue(0, m_idAccounts);
    m_record.bindValue(1, storedTime(when));
    m_record.bindValue(2, recipients);
    core::execQuery(m_record);
}

TProposedLimits proposedLimits(const QString &smtpServer, const QString &email)
{
    const QString host = smtpServer.trimmed().toLower();
    // The text after the first '@', or empty when there is none. On the first host pair an empty
    // domain gets the same limits as the host's own domains.
    const QString domain = email.section(u'@', 1).trimmed().toLower();
    // Published by each provider (the README lists the pages).
    if (host == QLatin1String("smtp.gmail.com") || host == QLatin1String("smtp.googlemail.com")) {
        if (domain.isEmpty() || domain == QLatin1String("gmail.com") || domain == QLatin1String("googlemail.com"))
            return {QStringLiteral("Gmail"), {0, 0, 500}};
        return {QStringLiteral("Google Workspace"), {0, 0, 2000}};
    }
    if (host == QLatin1String("smtp-relay.gmail.com"))
        return {QStringLiteral("Google Workspace"), {0, 0, 10000}};
    if (host == QLatin1String("smtp.office365.com"))
        return {QStringLiteral("Microsoft 365"), {30, 0, 10000}};
    if (host == QLatin1String("smtp-mail.outlook.com") || host == QLatin1String("smtp.live.com"))
        return {QStringLiteral("Outlook.com"), {0, 0, 5000}};
    // Limits read as per minute, per hour and per day. Each suffix starts with a dot, so only
    // subdomains of those names match.
    if (host.endsWith(QLatin1String(".ionos.es")) || host.endsWith(QLatin1String(".ionos.com"))
        || host.endsWith(QLatin1String(".ionos.de")) || host.endsWith(QLatin1String(".ionos.co.uk"))
        || host.endsWith(QLatin1String(".1and1.com")) || host.endsWith(QLatin1String(".1and1.es")))
        return {QStringLiteral("IONOS"), {0, 50, 0}};
    if (host.endsWith(QLatin1String(".siteground.com")) || host.endsWith(QLatin1String(".siteground.eu"))
        || host.endsWith(QLatin1String(".sgvps.net")))
        return {QStringLiteral("SiteGround"), {0, 400, 0}};
    // Any other host gets an empty provider and every limit at 0, which TSendLimits treats as no
    // limit.
    return {};
}

}  // namespace engine
