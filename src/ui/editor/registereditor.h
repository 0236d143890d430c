#pragma once

namespace ui {
// Makes the campaign editor available to the main window (call once at start-up,
// before the main window opens an editor).
void registerCampaignEditor();

// Optional: starts the HTML editor's browser engine now (a few seconds of work
// that the first editor would otherwise wait for). Call once the main window is
// up, e.g. from a zero-timer; needs what Qt WebEngine needs to start.
void prepareCampaignEditor();
} // namespace ui
