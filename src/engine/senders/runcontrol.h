#pragma once

#include <QString>

class TPhoneLink;

// One row of the campaign log as the live log shows it.
struct TLogRow
{
    qint64 id = 0;       // ID_MAILINGS_LOG
    int idMailings = 0;  // ID_MAILINGS (0: application-wide)
    QString logDate;
    QString logType;
    bool error = false;
    QString logText;
};

// What the workers need from whoever runs them (the main window, or a test
// harness). Every call is made on the user-interface thread.
class TRunControl
{
public:
    virtual ~TRunControl() = default;

    // The stop request (m_isStop).
    virtual bool IsStop() const = 0;
    // A worker has ended: m_threadCount goes down by one.
    virtual void ThreadDone() = 0;
    // A worker wrote a log row: the live log shows it.
    virtual void LogAdded(const TLogRow &row) = 0;
    // A campaign row changed: the campaign list shows the new state. Workers call
    // it at most every 100 ms while they run, and once when they end.
    virtual void RefreshCampaigns() = 0;
    // The link to the phone that sends SMS texts; null when there is none. It is
    // used on the thread it lives on (runOnThreadOf), and stays there while any
    // worker runs.
    virtual TPhoneLink *PhoneLink() { return nullptr; }
    // The device the user chose for the texts; when it is empty or cannot take
    // texts now, the first paired phone that can does.
    virtual QString PhoneId() const { return {}; }
    // A worker is ending because of an error the user must see (a database
    // failure during a campaign or a mailbox check, a list that could no longer be
    // read): text is a complete Spanish message. Called at most once per worker,
    // right before its ThreadDone(); the campaign row already holds its end state
    // where the database allowed it. The worker waits until this returns, so a
    // message box should be shown after returning (e.g. queued), not in here.
    virtual void WorkerFailed(const QString &text) { Q_UNUSED(text) }
};
