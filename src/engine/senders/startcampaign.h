#pragma once

class TDataModuleMain;
class TRunControl;

// Starts the worker of a campaign as the run control does: marks the row as
// running (Start 1, Pause 0) and creates the SMS or e-mail sender by its SendVia.
// When the worker cannot be created its error is shown and Start goes back to 0.
// Returns true when a worker runs (the caller counts it).
bool qStartCampaign(TDataModuleMain &dm, TRunControl &control, int idMailings);
