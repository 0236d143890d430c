#pragma once

#include "core/datamodule.h"
#include "recordingui.h"
#include "tempappfolder.h"

#include <memory>

// What most tests start from: a temporary application folder with a fresh copy of
// the base database, a user interface that records what it is shown, and the data
// module started on both. The members go in reverse order: the data module first,
// then the interface it talks to, then the folder it keeps its files in.
//
//   TTestApp app;                                  // or std::unique_ptr<TTestApp>, made in init()
//   QSqlQuery q(app.dm->Connection());
//   QVERIFY(app.ui.messages.isEmpty());
//
// Ui is a TRecordingUserInterface or a test's own kind of it.
template <class Ui>
struct TTestAppOf
{
    TTempAppFolder folder;
    Ui ui;
    std::unique_ptr<TDataModuleMain> dm;

    TTestAppOf() { dm = folder.start(ui); }
    TTestAppOf(const TTestAppOf &) = delete;
    TTestAppOf &operator=(const TTestAppOf &) = delete;

    // Ends the data module and starts another on the same folder and interface, as
    // the next start of the application would.
    void restart()
    {
        dm.reset();
        dm = folder.start(ui);
    }
};

using TTestApp = TTestAppOf<TRecordingUserInterface>;
