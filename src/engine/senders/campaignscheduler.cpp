/*
 * Reads and writes the MAILINGS table for the run control on the data module's connection, where a
 * nonzero Start marks a campaign as running. ResetRunning and ClearStaleRunning both clear that
 * mark, but only ResetRunning reports a refused update. DueCampaigns and RunningCampaigns read the
 * table, LeaveIdle parks a stopped campaign, and Campaign and Start pass on to the engine's shared
 * functions.
 */
#include "campaignscheduler.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/formats.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

void execOrThrow(QSqlQuery &q)
{
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
}

} // namespace

void TCampaignScheduler::ResetRunning()
{
    QSqlQuery reset(m_dm.Connection());
    if (!reset.exec(QStringLiteral("UPDATE MAILINGS SET Start = 0")))
        throw EPellimoreError(reset.lastError().text());
}

void TCampaignScheduler::ClearStaleRunning()
{
    QSqlQuery reset(m_dm.Connection());
    // The result is not checked: a refused update leaves the rows marked until the next call.
    reset.exec(QStringLiteral("UPDATE MAILINGS SET Start = 0 WHERE Start <> 0"));
}

QList<TCampaignRow> TCampaignScheduler::DueCampaigns(const QDateTime &now) const
{
    QSqlQuery q(m_dm.Connection());
    q.setForwardOnly(true);
    // Rows with an emptied schedule are excluded. Equal times are ordered by key, so the order is
    // stable.
    q.prepare(QStringLiteral("SELECT * FROM MAILINGS WHERE Start = 0 AND Finished = 0 AND ScheduleStart <> '' "
                             "AND ScheduleStart <= ? ORDER BY ScheduleStart, ID_MAILINGS"));
    q.addBindValue(now.toString(Formats::DateTime));
    execOrThrow(q);
    QList<TCampaignRow> due;
    while (q.next())
        due << TCampaignRow::fromRecord(q.record());
    return due;
}

QList<int> TCampaignScheduler::RunningCampaigns() const
{
    QList<int> running;
    QSqlQuery q(m_dm.Connection());
    q.setForwardOnly(true);
    // A failed query gives an empty list, not an exception.
    if (q.exec(QStringLiteral("SELECT ID_MAILINGS FROM MAILINGS WHERE Start <> 0")))
        while (q.next())
            running << q.value(0).toInt();
    return running;
}

void TCampaignScheduler::LeaveIdle(int idMailings)
{
    QSqlQuery q(m_dm.Connection());
    // The Finished = 0 condition leaves a campaign that finished meanwhile unchanged.
    q.prepare(QStringLiteral("UPDATE MAILINGS SET Pause = 1, ScheduleStart = '' WHERE ID_MAILINGS = ? AND Finished = 0"));
    q.addBindValue(idMailings);
    execOrThrow(q);
}

TCampaignRow TCampaignScheduler::Campaign(int idMailings) const
{
    return engine::readCampaign(m_dm, idMailings, QStringLiteral("La campaña ya no existe."));
}

bool TCampaignScheduler::Start(const TCampaignRow &campaign, TRunControl &control, TStartKind kind)
{
    return engine::startCampaign(m_dm, control, campaign, kind);
}
