#pragma once

#include "startcampaign.h"

#include <QDateTime>
#include <QList>

class TDataModuleMain;
class TRunControl;

// The campaign table as the run control reads and writes it: the rows left
// running, the campaigns whose time has come, those running now, leaving a
// stopped one Idle, and the start of a campaign's worker. It decides nothing
// about when: the run control (timers, the user's actions) does. User-interface
// thread, on the data module's connection.
class TCampaignScheduler
{
public:
    explicit TCampaignScheduler(TDataModuleMain &dm) : m_dm(dm) {}

    // No campaign can be running when the application starts: every row an
    // earlier run left marked as running becomes startable again. Throws
    // EPellimoreError.
    void ResetRunning();
    // Once no worker runs: a row a worker could not mark as ended (the database
    // refused its last write) must not stay running and unstartable. A refusal
    // here is left for the next time.
    void ClearStaleRunning();
    // The campaigns neither running nor finished whose schedule time has come
    // by now (compared as "yyyy-mm-dd hh:nn" text), earliest first. Throws
    // EPellimoreError.
    QList<TCampaignRow> DueCampaigns(const QDateTime &now) const;
    // The keys of the campaigns marked as running.
    QList<int> RunningCampaigns() const;
    // A campaign stopped by the user is left Idle (Pause 1, its schedule
    // emptied) unless it finished meanwhile, so that the scheduler does not start
    // it again. Throws EPellimoreError.
    void LeaveIdle(int idMailings);

    // The campaign row by its key; "La campaña ya no existe." when it is gone.
    TCampaignRow Campaign(int idMailings) const;
    // Marks the campaign as running and creates its worker (startCampaign).
    bool Start(const TCampaignRow &campaign, TRunControl &control, TStartKind kind);

private:
    TDataModuleMain &m_dm;
};
