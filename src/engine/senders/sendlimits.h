#pragma once

// The limits a sending account lives under: the clock the sender reads, the
// waits while a provider says its limit holds, the retries of recipients it
// asked to try later, and the account's own sliding windows of recipients per
// minute, hour and day, counted from what was recorded (every envelope
// recipient of every campaign that used the account), so that they hold
// across campaigns, runs and restarts.

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <functional>

namespace engine {

// The time the senders go by; tests set their own clock (an empty function
// gives the real one back).
QDateTime sendingNow();
void setSendingClock(std::function<QDateTime()> clock);

// The wait before trying a limited server again, in minutes: 15 the first time,
// then double the last one, up to a day.
int nextLimitWait(int lastMinutes);

// How long recipients the server asked to try later are tried: a day from
// their first try; the retries are at least 15 minutes apart and the waits grow
// (15, 30, 60... minutes), the last one at the end of that day.
constexpr int kDeferredRetryMinutes = 15;
constexpr int kDeferredGiveUpHours = 24;
QDateTime nextDeferredTry(const QDateTime &firstTry, int tries, const QDateTime &now);
bool deferredExpired(const QDateTime &firstTry, const QDateTime &now);

// Times as stored (text whose order is time order).
QString storedTime(const QDateTime &when);
QDateTime fromStoredTime(const QString &text);

// An account's limits of envelope recipients; 0 is no limit.
struct TSendLimits
{
    int perMinute = 0;
    int perHour = 0;
    int perDay = 0;
    bool any() const { return perMinute > 0 || perHour > 0 || perDay > 0; }
};

// One window as it stands: its length, its limit and the recipients in it.
struct TWindowState
{
    int seconds = 0;
    int limit = 0;
    int used = 0;
};

// The sliding windows of one account over SENT_RECIPIENTS.
class TSendWindows
{
public:
    TSendWindows(QSqlDatabase db, int idAccounts, const TSendLimits &limits);

    // When recipients more can go: now (an invalid time) when every window has
    // room for them besides the extra ones not recorded yet, otherwise the
    // moment enough of the oldest have left the full windows.
    QDateTime roomAt(const QDateTime &now, int recipients, int extra = 0) const;
    // Records a message sent at when to that many envelope recipients (inside
    // the caller's transaction, with the recipient's progress).
    void record(const QDateTime &when, int recipients);
    // The windows with a limit, as they stand at now.
    QList<TWindowState> states(const QDateTime &now) const;

private:
    QSqlDatabase m_db;
    int m_idAccounts;
    TSendLimits m_limits;
    QSqlQuery m_record;  // prepared at the first message: one insert per message sent
};

// Limits proposed for the SMTP server of an account whose provider publishes
// them; none (all 0) for any other server.
struct TProposedLimits
{
    QString provider;  // "Gmail", "Microsoft 365"... empty when none
    TSendLimits limits;
};
TProposedLimits proposedLimits(const QString &smtpServer, const QString &email = {});

}  // namespace engine
