// Runs one e-mail campaign of an application folder to its end, as the
// application would, and exits: 0 when the run ended, 1 when it could not start.
//   campaignrunner FOLDER ID
#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/senders/sendcampaign.h"
#include "runharness.h"
#include "support/recordingui.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    TRecordingUserInterface ui;
    TDataModuleMain dm(&ui, QString::fromLocal8Bit(argv[1]));
    TTestRunControl control;
    try {
        dm.DataModuleCreate();
        TQSendCampaign::Create(dm, QString::fromLocal8Bit(argv[2]).toInt(), control);
        control.started();
    } catch (const EPellimoreError &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return control.waitDone(10 * 60 * 1000) ? 0 : 1;
}
