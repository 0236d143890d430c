#pragma once

#include <QString>

class TDataModuleMain;

// Fills a fresh database with what a small organisation would have after a few
// weeks: accounts, contact lists, campaigns in every state and their log rows.
void fillDemoDatabase(TDataModuleMain &dm, const QString &folder);
