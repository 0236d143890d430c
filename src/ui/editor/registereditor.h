#pragma once

// Makes the campaign editor available to the main window (call once at start-up,
// before the main window opens an editor).
void qRegisterCampaignEditor();
