#include "core/datamodule.h"
#include "framework/windowsetup.h"
#include "store/upgrade.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"
#include "ui/main/mainform.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QToolButton>
#include <QtTest>

// The main window and the real executable coming up on a fresh folder.
class TestMainForm : public QObject
{
    Q_OBJECT
private slots:
    void mainWindowIsTitledPellimore();
    void setMainConfigEnlargesToolButtonsOnDenseScreens_data();
    void setMainConfigEnlargesToolButtonsOnDenseScreens();
    void executableComesUpOnAFreshFolder();
};

void TestMainForm::mainWindowIsTitledPellimore()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QStringLiteral("Pellimore"));
}

void TestMainForm::setMainConfigEnlargesToolButtonsOnDenseScreens_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("iconSize");
    QTest::newRow("1.0 keeps the design") << 1.0 << 16;
    QTest::newRow("1.5 takes the larger set") << 1.5 << 32;
}

void TestMainForm::setMainConfigEnlargesToolButtonsOnDenseScreens()
{
    QFETCH(double, scale);
    QFETCH(int, iconSize);
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    ui.scale = scale;
    auto dm = folder.start(ui);
    QWidget window;
    auto *button = new QToolButton(&window);
    button->setIconSize(QSize(16, 16));
    SetMainConfig(&window);
    QCOMPARE(button->iconSize(), QSize(iconSize, iconSize));
}

void TestMainForm::executableComesUpOnAFreshFolder()
{
    // The executable keeps its database beside itself: run a copy in a fresh folder.
    TTempAppFolder folder;
    const QString exe = folder.filePath(QStringLiteral("pellimore"));
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_EXECUTABLE), exe));
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(exe, {});
    QVERIFY(app.waitForStarted());

    // Up once it has upgraded the database and holds the folder's lock.
    int version = 0;
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder.filePath(QStringLiteral("pellimore.lock"))), 20000);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(folder.dbFile());
        QVERIFY(db.open());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QSqlQuery q(db);
                version = q.exec(QStringLiteral("SELECT DBVersion FROM SETTINGS")) && q.next() ? q.value(0).toInt() : 0;
                return version == qCurrentSchemaVersion();
            }(),
            20000);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    QTest::qWait(500);
    QCOMPARE(app.state(), QProcess::Running);
    QVERIFY(QFile::exists(folder.filePath(QStringLiteral("blank.html"))));
    app.terminate();
    QVERIFY(app.waitForFinished(10000));
}

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
