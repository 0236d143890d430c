#pragma once

#include "engine/lists/recipientsource.h"
#include "worker.h"

#include <QSqlRecord>

// What the e-mail and SMS senders share: the walk over a campaign's recipients
// from the row after RecNo, the stop checks, the pause rule, the end state and
// the opening and closing log rows. A subclass handles one recipient at a time.
class TQCampaignWorker : public TQWorker
{
    Q_OBJECT
protected:
    // campaign: the campaign's row as whoever starts the run read it.
    // serverLogType: "SMTPServer" or "SMSServer"; skipText: the "Skip" row's text.
    TQCampaignWorker(TDataModuleMain &dm, TRunControl &control, const QSqlRecord &campaign,
                     const QString &serverLogType, const QString &skipText);

    // The campaign row the worker was given.
    const QSqlRecord &Campaign() const { return m_campaign; }
    // Reads the campaign's list row and opens the list once on the calling thread,
    // so that a list that cannot be read stops the start (a list on a database
    // server is opened on the worker's thread only, where its failure ends the run). addressColumn names the
    // list's column that holds the address (EmailField or MobileField); that
    // column must be named and exist. Returns the name it holds.
    QString PrepareList(const QString &addressColumn);

    enum class Step { Next, Interrupt };
    // One recipient; the address column's value is ds.value(addressColumn).
    // Interrupt ends the run before this recipient counts as processed.
    virtual Step ProcessRecipient(TRecipientSource &ds, int addressColumn) = 0;
    // Rows per run before a pause (0 or less: never) and the pause's length.
    virtual int PauseAfter() const = 0;
    virtual qint64 PauseMsecs() const = 0;
    // Connects to the sender's server, on the worker's own thread, between the
    // "connecting" and "connected" log rows. Throws EPellimoreError when it
    // cannot: the run ends as interrupted and the error is shown once.
    virtual void OpenConnection() {}
    // Called when the walk over the recipients ends (the list is exhausted, a
    // pause, a stop), for a sender that hands a recipient over before its
    // outcome is known: it records here, in order, the recipients still in
    // flight. stopping: a stop was asked, and what has not gone yet is dropped
    // (counted as nothing, so the next run starts with it).
    enum class Settle { Nothing, Recorded, Interrupted };
    virtual Settle SettleRecipients(bool stopping)
    {
        Q_UNUSED(stopping);
        return Settle::Nothing;
    }
    // The stop check after each recipient. A sender that visits the
    // user-interface thread for every recipient anyway may read the request
    // there, so that a stop asked in answer to a recipient's row takes effect
    // right after it.
    virtual bool StopAfterRecipient() { return IsStop(); }
    // Called when the list is exhausted and recorded, for a sender that keeps
    // recipients to try again later: it tries those whose time has come.
    // Interrupt ends the run as interrupted (a pause, a stop).
    virtual Step RetryDeferred() { return Step::Next; }
    // When the next of the recipients kept for later is due (invalid: none
    // left); the campaign is finished only when none is left.
    virtual QDateTime NextRetry() { return {}; }
    // Thrown by a step of the run that paused it (its schedule written): the run
    // ends as interrupted, with no failure.
    struct TRunPaused
    {
    };
    // The list opened again at row recNo (1-based), on the worker's thread.
    std::unique_ptr<TRecipientSource> OpenListAt(int recNo);
    // Called when a run ends before the end of its list.
    virtual void OnInterrupted() {}
    // Called between the two closing log rows.
    virtual void CloseRun() {}

    void SkipRecipient(int recNo);

    const QString sStartConnection;
    const QString sConnected;
    const QString sSkip;
    const QString sClosing;
    const QString sFinally;

private:
    void Execute() final;

    const QString m_serverLogType;
    QSqlRecord m_campaign;
    QSqlRecord m_list;
    QString m_addressColumn;
    TListContext m_listContext;
};
