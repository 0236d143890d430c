#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/widgetsui.h"
#include "ui/main/mainform.h"
#include "ui/main/mainicons.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellimore"));
    QApplication::setApplicationDisplayName(QStringLiteral("Pellimore"));
    QApplication::setDesktopFileName(QStringLiteral("pellimore"));
    qUseInstalledIconTheme();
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

    TMainForm mainForm;
    mainForm.show();
    return app.exec();
}
