#pragma once

#include <QString>

class TDataModuleMain;
class TRunControl;

// How a campaign run was asked for.
enum class TStartKind {
    User,      // "Enviar campaña" (or Ok of the pairing panel)
    Scheduler  // its ScheduleStart time has come
};

// Starts the worker of a campaign as the run control does: marks the row as
// running (Start 1, Pause 0) and creates the SMS or e-mail sender by its SendVia.
// Nothing here connects to a server: that happens on the worker's thread.
// When the worker cannot be created its error is shown and Start goes back to 0;
// a scheduler's start that fails also leaves the campaign Idle (Pause 1, its
// schedule emptied, so that the next tick does not try again) and is logged.
// Returns true when a worker runs (the caller counts it).
bool qStartCampaign(TDataModuleMain &dm, TRunControl &control, int idMailings, TStartKind kind = TStartKind::User);

// A scheduler's run that failed: the campaign is left Idle with its schedule
// emptied (unless it finished meanwhile). Throws EPellimoreError when the
// database refuses.
void qClearFailedSchedule(TDataModuleMain &dm, int idMailings);
