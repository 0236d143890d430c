#pragma once

#include "runcontrol.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>

class QTimer;

class TDataModuleMain;

// Base of the background workers (campaign sender, SMS sender, mailbox monitor).
//
// The subclass's constructor runs on the user-interface thread, does all its
// set-up and throws EPellimoreError when something cannot be prepared; Launch()
// then starts the thread, whose body (Execute) runs with a database connection of
// its own to the application's database; when it returns the connection is
// closed and then the run control is told (ThreadDone), the thread's last step,
// so that the application may close as soon as it hears. The object deletes
// itself when the thread has finished. The data module is used by the
// constructors only (user-interface thread).
class TQWorker : public QThread
{
    Q_OBJECT
public:
    ~TQWorker() override;
    void Launch();

    // How long a worker's statement waits for a lock that another connection
    // holds before it fails; 0 (the default) keeps the connection's own wait
    // (10 s). Applies to workers started afterwards.
    static void SetLockTimeout(int msecs);

    // A log row to write with a recipient's progress.
    struct LogEntry
    {
        QString type;
        QString text;
        bool error = false;
    };

protected:
    TQWorker(TDataModuleMain &dm, TRunControl &control, int idMailings, QObject *parent = nullptr);

    // The worker's body, with db() open. Must not throw.
    virtual void Execute() = 0;
    // Runs on the user-interface thread as the last step of the run.
    virtual void OnThreadDone() {}

    QSqlDatabase &db() { return m_db; }
    TRunControl &control() { return m_control; }
    // The data module the worker was created with; user-interface thread only.
    TDataModuleMain &DataModule() { return m_dm; }

    // The stop request as last seen by the user-interface thread, which looks at
    // it (and hands the live log the rows written since its last look) every
    // 50 ms: a worker never waits for the window to read it, so a busy window
    // does not hold the sending back. A stop takes effect at the first check
    // after it is seen.
    bool IsStop() const { return m_stopFlag.load(); }
    // The stop request read on the user-interface thread while the worker waits,
    // after the live log has been handed every row written so far. For the
    // few places where a stop asked in answer to the last row must still count
    // (the end of a run, a sender that visits that thread per recipient anyway).
    bool IsStopNow();
    // The stop request as a flag the worker's mail sessions poll while they wait
    // on a server: raised (from the user-interface thread, a few times a second)
    // as soon as the run control asks for a stop, so that no wait on a server
    // outlasts it.
    const std::atomic_bool *StopFlag() const { return &m_stopFlag; }

    // Appends one log row of this worker's campaign (unless logging is disabled
    // in the settings, read now) for the live log. Empty texts are ignored.
    void LogMessage(const QString &msg, const QString &sType, bool bError);
    // Appends an application-wide row (ID_MAILINGS 0), whatever DisableLog says.
    void WriteMonitorLog(const QString &sType, const QString &value, bool bError);

    // Progress of one recipient: its outcome, RecNo and its log rows, written in
    // one transaction, so that a crash never separates a counter from its row.
    // RecNo never goes back: a recipient tried again after the end of the list
    // leaves it where it is. alsoRecord runs inside the same transaction (the
    // recipient's other records: a deferral, the account's sent recipients).
    enum class Outcome { Skipped, Sent, Failed };
    void RecipientDone(int recNo, Outcome outcome, const QList<LogEntry> &log,
                       const std::function<void()> &alsoRecord = {});
    // End of a campaign run: finished (the list is exhausted) or interrupted.
    // A run that failed (its server could not be reached, its list read...) is
    // left Idle with its schedule emptied, so that the scheduler does not try it
    // again ten seconds later. A database that stays busy is tried a few more
    // times (until a stop is requested), so that a lock held a little too long
    // does not leave Start 1.
    void CampaignEnded(bool exhausted, bool failed = false);
    // The account's or the phone's pause rule: resume at the given time.
    void ScheduleResume(const QDateTime &when);
    // The campaign row as it is now.
    QSqlRecord ReadCampaign();

    // Overwrites "error.txt" of the application folder with the text; the file is
    // readable by its owner only.
    void WriteErrorFile(const QString &text);
    // An error that ends the run and that the user must see: error is written to
    // error.txt now, shown is handed to the run control (WorkerFailed) when the
    // worker ends. Only the first report of a run is shown.
    void ReportFailure(const QString &error, const QString &shown);
    // An exception's message as the user reads it.
    static QString ErrorText(const std::exception &e);

    const int m_idMailings;
    const QString sPath;
    const QString m_databaseFile;

private:
    void ThreadDone();
    void run() final;
    bool logEnabled();
    TLogRow insertLog(int idMailings, const QString &type, const QString &text, bool error);
    // The row, when insert wrote one.
    std::optional<TLogRow> insertLog(QSqlQuery &insert, int idMailings, const QString &type, const QString &text,
                                     bool error);
    QString logDate();
    void notifyLog(const QList<TLogRow> &rows);
    void deliverLog();

    TDataModuleMain &m_dm;
    TRunControl &m_control;
    QString m_connectionName;
    QString m_failure;  // the first reported failure, for WorkerFailed
    QSqlDatabase m_db;
    QSqlQuery m_insertLog;
    QSqlQuery m_insertRecipientLog;
    QSqlQuery m_readDisableLog;
    qint64 m_logDateSecond = -1;  // worker's thread
    QString m_logDate;
    QSqlQuery m_progress;
    QSqlQuery m_begin;
    QSqlQuery m_commit;
    // Written by the worker, taken by the user-interface thread.
    QMutex m_pendingLock;
    QList<TLogRow> m_pendingLog;
    bool m_progressChanged = false;
    QElapsedTimer m_lastRefresh;  // user-interface thread
    std::atomic_bool m_stopFlag{false};
    // User-interface thread: copies the stop request into m_stopFlag and hands the
    // live log its rows.
    QTimer *m_stopWatch = nullptr;
};
