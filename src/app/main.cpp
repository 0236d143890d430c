#include "core/applocation.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/phone/kdeconnectlink.h"
#include "framework/themeicon.h"
#include "framework/widgetsui.h"
#include "ui/main/mainform.h"
#include "ui/editor/htmleditorview.h"
#include "ui/editor/registereditor.h"

#include <QApplication>
#include <QTimer>
#include <unistd.h>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

int main(int argc, char *argv[])
{
    // Chromium's sandbox cannot run for the superuser, and the HTML editor would
    // refuse to start: run it unsandboxed there, as Qt WebEngine documents.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The browser engine's switches (no WebRTC over UDP in any page), before
    // anything can start the engine.
    THtmlEditorView::guardBrowserEngine();
    QApplication app(argc, argv);
    // Before the data module: the names give the user's data folder.
    core::setApplicationNames();
    QApplication::setApplicationDisplayName(QStringLiteral("Pellimore"));
    QApplication::setDesktopFileName(QStringLiteral(PELLIMORE_APP_ID));
    framework::useInstalledIconTheme();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/pellimore/pellimore.svg")));

    // Qt's own dialogs and standard buttons in Spanish.
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
    QTranslator qtTranslator;
    if (qtTranslator.load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTranslator);

    TWidgetsUserInterface ui;
    TDataModuleMain dataModule(&ui);
    try {
        dataModule.DataModuleCreate();
    } catch (const EPellimoreError &e) {
        ui.MessageBox(TMsgKind::Error, e.message(), TMsgButtons::Ok);
        return 1;
    }

    ui::registerCampaignEditor();
    // SMS texts go out through KDE Connect's daemon on the session bus.
    TMainForm mainForm(std::make_unique<TKdeConnectLink>());
    mainForm.show();
    // The editor's browser engine starts once the main window is up, so the first
    // "Modificar" does not wait for it.
    QTimer::singleShot(500, &mainForm, [] { ui::prepareCampaignEditor(); });
    // The first start of an installed program says where the data went.
    if (dataModule.bNewDatabase)
        QTimer::singleShot(0, &mainForm, [&] {
            ui.MessageBox(TMsgKind::Information, core::firstStartText(dataModule.sPath), TMsgButtons::Ok);
        });
    return app.exec();
}
