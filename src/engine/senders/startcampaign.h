#pragma once

#include <QSqlRecord>
#include <QString>

class TDataModuleMain;
class TRunControl;

// How a campaign run was asked for.
enum class TStartKind {
    User,      // "Enviar campaña" (or Ok of the pairing panel)
    Scheduler  // its ScheduleStart time has come
};

// A campaign row read to be started: read once, its kind (SMS or e-mail) decided
// once, and handed as it is to the worker that sends it.
struct TCampaignRow
{
    QSqlRecord record;  // the whole MAILINGS row
    int id = 0;
    QString name;
    bool sms = false;   // SendVia "SMS"; anything else is an e-mail campaign

    static TCampaignRow fromRecord(const QSqlRecord &record);
    bool finished() const;
    bool started() const;
};

namespace engine {
// The campaign row by its key (user-interface thread). Throws EPellimoreError
// with missingText when there is none.
TCampaignRow readCampaign(TDataModuleMain &dm, int idMailings, const QString &missingText);

// Starts the worker of a campaign as the run control does: marks the row as
// running (Start 1, Pause 0) and creates the SMS or e-mail sender, handing it
// the row. Nothing here connects to a server: that happens on the worker's thread.
// When the worker cannot be created its error is shown and Start goes back to 0;
// a scheduler's start that fails also leaves the campaign Idle (Pause 1, its
// schedule emptied, so that the next tick does not try again) and is logged.
// Returns true when a worker runs (the caller counts it).
bool startCampaign(TDataModuleMain &dm, TRunControl &control, const TCampaignRow &campaign,
                   TStartKind kind = TStartKind::User);
// The same for the campaign of that key, read once here.
bool startCampaign(TDataModuleMain &dm, TRunControl &control, int idMailings, TStartKind kind = TStartKind::User);

// A scheduler's run that failed: the campaign is left Idle with its schedule
// emptied (unless it finished meanwhile). Throws EPellimoreError when the
// database refuses.
void clearFailedSchedule(TDataModuleMain &dm, int idMailings);
} // namespace engine
