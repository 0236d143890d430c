#pragma once

#include "core/datamodule.h"
#include "engine/senders/runcontrol.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QThread>
#include <functional>

// Plays the main window's part for the workers: the stop flag, the worker count,
// the live log and the campaign list refreshes.
class TTestRunControl : public TRunControl
{
public:
    bool stop = false;
    int threadCount = 0;
    QList<TLogRow> log;
    int refreshes = 0;
    TPhoneLink *phone = nullptr;
    QString phoneId;
    // Texts handed over by WorkerFailed, and whether each came on this thread
    // before the worker's ThreadDone.
    QStringList failures;
    bool failureInOrder = true;
    // Called for every row the live log receives (e.g. to ask for a stop).
    std::function<void(const TLogRow &)> onLog;

    bool IsStop() const override { return stop; }
    void ThreadDone() override { --threadCount; }
    void LogAdded(const TLogRow &row) override
    {
        log << row;
        if (onLog)
            onLog(row);
    }
    void RefreshCampaigns() override { ++refreshes; }
    TPhoneLink *PhoneLink() override { return phone; }
    QString PhoneId() const override { return phoneId; }
    void WorkerFailed(const QString &text) override
    {
        failures << text;
        failureInOrder = failureInOrder && threadCount > 0 && QThread::currentThread() == qApp->thread();
    }

    // Counts a worker as started (as the run control does once it is created).
    void started() { ++threadCount; }
    // Waits (processing events, as the main window does) until every worker ended.
    bool waitDone(int timeoutMs = 60000)
    {
        return QTest::qWaitFor([this] { return threadCount == 0; }, timeoutMs);
    }
    QStringList logOf(const QString &type) const
    {
        QStringList texts;
        for (const TLogRow &row : log)
            if (row.logType == type)
                texts << row.logText;
        return texts;
    }
};

// Small helpers on the data module's connection.
inline void qExecOrFail(TDataModuleMain &dm, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(dm.Connection());
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
}

inline QSqlRecord qCampaignRow(TDataModuleMain &dm, int id)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("SELECT * FROM MAILINGS WHERE ID_MAILINGS = ?"));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return {};
    return q.record();
}

// Log rows stored for a campaign, oldest first, as "Type:Error:Text".
inline QStringList qStoredLog(TDataModuleMain &dm, int id)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("SELECT LogType, Error, LogText FROM MAILINGS_LOG WHERE ID_MAILINGS = ? "
                             "ORDER BY ID_MAILINGS_LOG"));
    q.addBindValue(id);
    q.exec();
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1:%2:%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    return rows;
}

// An SMS campaign (key 1) on a list of (mobile, name) rows kept in the
// application's own database; the text may hold merge tags.
inline int qCreateSmsCampaign(TDataModuleMain &dm, const QList<QPair<QString, QString>> &rows, const QString &text)
{
    qExecOrFail(dm, QStringLiteral("CREATE TABLE CUSTOM_SMS (Id INTEGER PRIMARY KEY AUTOINCREMENT, Movil TEXT, Nombre TEXT)"));
    for (const auto &[mobile, name] : rows)
        qExecOrFail(dm, QStringLiteral("INSERT INTO CUSTOM_SMS (Movil, Nombre) VALUES (?, ?)"), {mobile, name});
    qExecOrFail(dm,
                QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, TableName, EmailField, "
                               "SQLText, MobileField) VALUES (1, 'Móviles', 'SQLite', ?, 'CUSTOM_SMS', 'Movil', "
                               "'SELECT * FROM CUSTOM_SMS', 'Movil')"),
                {dm.databaseFile()});
    qExecOrFail(dm,
                QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, ID_MAILLISTS, Message, SendVia, "
                               "IsPlainText, Start) VALUES (1, 'SMS', 1, ?, 'SMS', 1, 1)"),
                {text});
    return 1;
}
