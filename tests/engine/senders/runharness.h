#pragma once

#include "core/datamodule.h"
#include "engine/senders/runcontrol.h"
#include "support/datarows.h"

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
