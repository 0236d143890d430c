#include "worker.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/formats.h"
#include "core/threading.h"
#include "core/transaction.h"

#include <QFile>
#include <QSqlRecord>
#include <QTimer>
#include <atomic>

namespace {
std::atomic<int> g_workerNumber{0};
// How often the user-interface thread copies the stop request into the flag the
// worker and its mail sessions poll, and hands the live log its new rows.
constexpr int kStopWatchMs = 50;
std::atomic<int> g_lockTimeout{0};
// Tries of the end state of a campaign run, each waiting for the lock as long as
// any statement does.
constexpr int kEndStateTries = 6;
} // namespace

TQWorker::TQWorker(TDataModuleMain &dm, TRunControl &control, int idMailings, QObject *parent)
    : QThread(parent),
      m_idMailings(idMailings),
      sPath(dm.sPath),
      m_databaseFile(dm.databaseFile()),
      m_dm(dm),
      m_control(control),
      m_connectionName(QStringLiteral("worker_%1").arg(++g_workerNumber))
{
}

TQWorker::~TQWorker()
{
    wait();
}

void TQWorker::SetLockTimeout(int msecs)
{
    g_lockTimeout = msecs;
}

void TQWorker::Launch()
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    // Lives on the thread that launches (the user-interface thread), where the
    // run control may be read.
    m_stopWatch = new QTimer(this);
    m_stopWatch->setInterval(kStopWatchMs);
    connect(m_stopWatch, &QTimer::timeout, this, [this] {
        deliverLog();
        if (m_control.IsStop())
            m_stopFlag = true;
    });
    m_stopWatch->start();
    // A stop asked before the start holds from the first check.
    m_stopFlag = m_control.IsStop();
    start();
}

void TQWorker::run()
{
    try {
        m_db = TDataModuleMain::OpenConnection(m_databaseFile, m_connectionName);
        // A recipient's progress is committed before the next message goes out.
        // In WAL mode NORMAL keeps every commit through a crash of the process
        // (the kill-and-resume guarantee); only a power cut can take back the last
        // few, which are then sent again. FULL would add an fsync per recipient
        // and halve the sending rate.
        QSqlQuery(m_db).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        if (g_lockTimeout > 0)
            QSqlQuery(m_db).exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(g_lockTimeout.load()));
        m_insertLog = QSqlQuery(m_db);
        m_insertLog.prepare(QStringLiteral(
            "INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) VALUES (?, ?, ?, ?, ?)"));
        m_readDisableLog = QSqlQuery(m_db);
        m_readDisableLog.prepare(QStringLiteral("SELECT DisableLog FROM SETTINGS"));
        m_progress = QSqlQuery(m_db);
        m_progress.prepare(QStringLiteral("UPDATE MAILINGS SET RecNo = ?, Completed = Completed + ?, "
                                          "Failed = Failed + ? WHERE ID_MAILINGS = ?"));
        Execute();
    } catch (const EPellimoreError &e) {
        // The database itself could not be reached: nothing can be recorded.
        ReportFailure(e.message(), e.message());
    }
    // The connection is gone before the user-interface thread hears that the
    // worker has ended: from then on the application may close.
    m_insertLog = QSqlQuery();
    m_readDisableLog = QSqlQuery();
    m_progress = QSqlQuery();
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
    ThreadDone();
}

void TQWorker::deliverLog()
{
    // On the user-interface thread: the rows written since the last visit.
    QList<TLogRow> rows;
    bool progressChanged = false;
    {
        QMutexLocker lock(&m_pendingLock);
        rows.swap(m_pendingLog);
        progressChanged = m_progressChanged;
        m_progressChanged = false;
    }
    for (const TLogRow &row : std::as_const(rows))
        m_control.LogAdded(row);
    // The campaign list is re-read at most every 100 ms: a fast run must not
    // keep the user-interface thread busy re-reading it.
    if (progressChanged && m_lastRefresh.isValid() && m_lastRefresh.elapsed() < 100) {
        QMutexLocker lock(&m_pendingLock);
        m_progressChanged = true;  // the next visit refreshes it
    } else if (progressChanged) {
        m_control.RefreshCampaigns();
        m_lastRefresh.start();
    }
}

bool TQWorker::IsStopNow()
{
    bool stop = false;
    core::runOnMainThread([&] {
        deliverLog();
        stop = m_control.IsStop();
    });
    if (stop)
        m_stopFlag = true;
    return stop;
}

void TQWorker::ThreadDone()
{
    core::runOnMainThread([this] {
        if (m_stopWatch)
            m_stopWatch->stop();
        deliverLog();
        OnThreadDone();
        if (!m_failure.isEmpty())
            m_control.WorkerFailed(m_failure);
        m_control.ThreadDone();
        m_control.RefreshCampaigns();
    });
}

bool TQWorker::logEnabled()
{
    core::execQuery(m_readDisableLog);
    const bool enabled = !m_readDisableLog.next() || m_readDisableLog.value(0).toInt() == 0;
    m_readDisableLog.finish();
    return enabled;
}

TLogRow TQWorker::insertLog(int idMailings, const QString &type, const QString &text, bool error)
{
    TLogRow row;
    row.idMailings = idMailings;
    row.logDate = core::formatLogDate();
    row.logType = type;
    row.error = error;
    row.logText = text;
    m_insertLog.bindValue(0, idMailings);
    m_insertLog.bindValue(1, row.logDate);
    m_insertLog.bindValue(2, type);
    m_insertLog.bindValue(3, error ? 1 : 0);
    m_insertLog.bindValue(4, text);
    core::execQuery(m_insertLog);
    row.id = m_insertLog.lastInsertId().toLongLong();
    return row;
}

void TQWorker::notifyLog(const QList<TLogRow> &rows)
{
    // The live log and the campaign list catch up at the user-interface thread's
    // next look (every 50 ms), in one batch however fast the run goes.
    QMutexLocker lock(&m_pendingLock);
    m_pendingLog += rows;
    m_progressChanged = true;
}

void TQWorker::LogMessage(const QString &msg, const QString &sType, bool bError)
{
    if (msg.isEmpty())
        return;
    QList<TLogRow> rows;
    if (logEnabled())
        rows << insertLog(m_idMailings, sType, msg, bError);
    notifyLog(rows);
}

void TQWorker::WriteMonitorLog(const QString &sType, const QString &value, bool bError)
{
    insertLog(0, sType, value, bError);
}

void TQWorker::RecipientDone(int recNo, Outcome outcome, const QList<LogEntry> &log)
{
    const bool withLog = !log.isEmpty() && logEnabled();
    TTransaction transaction(m_db);
    QList<TLogRow> rows;
    if (withLog)
        for (const LogEntry &entry : log)
            rows << insertLog(m_idMailings, entry.type, entry.text, entry.error);
    m_progress.bindValue(0, recNo);
    m_progress.bindValue(1, outcome == Outcome::Sent ? 1 : 0);
    m_progress.bindValue(2, outcome == Outcome::Failed ? 1 : 0);
    m_progress.bindValue(3, m_idMailings);
    core::execQuery(m_progress);
    transaction.Commit();
    notifyLog(rows);
}

void TQWorker::CampaignEnded(bool exhausted, bool failed)
{
    QSqlQuery q(m_db);
    q.prepare(exhausted ? QStringLiteral("UPDATE MAILINGS SET Finished = 1, ScheduleStart = '', Start = 0 "
                                         "WHERE ID_MAILINGS = ?")
              : failed  ? QStringLiteral("UPDATE MAILINGS SET Start = 0, Pause = 1, ScheduleStart = '' "
                                         "WHERE ID_MAILINGS = ?")
                        : QStringLiteral("UPDATE MAILINGS SET Start = 0, Pause = 1 WHERE ID_MAILINGS = ?"));
    q.addBindValue(m_idMailings);
    for (int tries = 1;; ++tries) {
        try {
            core::execQuery(q);
            return;
        } catch (const EDatabaseError &) {
            if (tries >= kEndStateTries || IsStop())
                throw;
            QThread::msleep(200);
        }
    }
}

void TQWorker::ScheduleResume(const QDateTime &when)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = ? WHERE ID_MAILINGS = ?"));
    q.addBindValue(core::formatSchedule(when));
    q.addBindValue(m_idMailings);
    core::execQuery(q);
}

QSqlRecord TQWorker::ReadCampaign()
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT * FROM MAILINGS WHERE ID_MAILINGS = ?"));
    q.addBindValue(m_idMailings);
    core::execQuery(q);
    if (!q.next())
        throw EPellimoreError(QStringLiteral("La campaña %1 no existe.").arg(m_idMailings));
    return q.record();
}

void TQWorker::WriteErrorFile(const QString &text)
{
    // Server replies can name addresses and accounts: like the database, the
    // file is for its owner only (also when an older one was readable by others).
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QFile file(sPath + QStringLiteral("error.txt"));
    if (file.exists())
        file.setPermissions(ownerOnly);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerOnly))
        file.write(text.toUtf8());
}

void TQWorker::ReportFailure(const QString &error, const QString &shown)
{
    qWarning("%s", qUtf8Printable(shown));
    WriteErrorFile(error);
    if (m_failure.isEmpty())
        m_failure = shown;
}

QString TQWorker::ErrorText(const std::exception &e)
{
    if (const auto *error = dynamic_cast<const EPellimoreError *>(&e))
        return error->message();
    return QString::fromUtf8(e.what());
}
