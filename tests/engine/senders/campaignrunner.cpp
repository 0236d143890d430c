// Runs one e-mail campaign of an application folder to its end, as the
// application would, and exits: 0 when the run ended, 1 when it could not start.
//   campaignrunner FOLDER ID [linger]
// With "linger", once the run ended it writes the file FOLDER/ran and waits
// (as the application waits for a paused campaign's time) until it is killed.
#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/senders/sendcampaign.h"
#include "runharness.h"
#include "support/recordingui.h"

#include <QCoreApplication>
#include <QFile>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4)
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
    const bool done = control.waitDone(10 * 60 * 1000);
    if (argc == 4 && QString::fromLatin1(argv[3]) == QLatin1String("linger")) {
        QFile ran(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/ran"));
        ran.open(QIODevice::WriteOnly);
        ran.close();
        return app.exec();
    }
    return done ? 0 : 1;
}
