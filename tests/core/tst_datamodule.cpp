/*
 * Starts the data module on temporary application folders and checks what start-up sets up and
 * what it refuses. A started module comes from TTestApp, or from TTempAppFolder::start with a
 * recording user interface. Where start-up has to fail, TDataModuleMain and DataModuleCreate are
 * called directly. The refusal tests check the thrown error and also that the file on disk is
 * unchanged. Further tests cover the folder lock, a second connection opened on another thread,
 * and the busy cursor tied to the event loop.
 */
#include "core/datamodule.h"
#include "core/errors.h"
#include "core/upgrade.h"
#include "support/testapp.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

// Start-up of the shared data module on an application folder.
class TestDataModule : public QObject
{
    Q_OBJECT
private slots:
    void startsOnTheBaseDatabase();
    void keepsOrRewritesBlankPage();
    void refusesAMissingDatabaseWithoutCreatingOne();
    void refusesAFileThatIsNotOurDatabase_data();
    void refusesAFileThatIsNotOurDatabase();
    void secondInstanceOnTheSameFolderIsRefused();
    void workerConnectionSeesCommittedChanges();
    void busyCursorLastsUntilIdle();
};

void TestDataModule::startsOnTheBaseDatabase()
{
    TTestApp app;
    // A normal start-up on the base database shows the user nothing.
    QVERIFY(app.ui.messages.isEmpty());
    QCOMPARE(app.dm->sPath, app.folder.path());
    QCOMPARE(app.dm->sSoftware, QStringLiteral("Pellimore"));
    // After start-up the stored schema version must equal the version current code expects.
    QCOMPARE(app.dm->Setting(QStringLiteral("DBVersion")).toInt(), core::currentSchemaVersion());
    QCOMPARE(app.dm->Setting(QStringLiteral("DelayMobile")).toInt(), 3);
    QCOMPARE(app.dm->Setting(QStringLiteral("PauseMessagesMobile")).toInt(), 30);
    QCOMPARE(app.dm->Setting(QStringLiteral("PauseTimeMobile")).toInt(), 30);
    // fieldIndex gives -1 for an unknown column, so this checks that the MAILLISTS query has a
    // MobileField column.
    QCOMPARE(app.dm->QueryMaillists->fieldIndex(QStringLiteral("MobileField")) >= 0, true);
    // OutlookFields holds one name per CRLF-separated line, and ten are expected.
    QCOMPARE(app.dm->SettingText(QStringLiteral("OutlookFields")).split(QStringLiteral("\r\n")).size(), 10);

    QSqlQuery q(app.dm->Connection());
    // journal_mode=wal is stored in the database file, while synchronous is set per connection, so
    // both are read back on the module's own connection.
    QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
    QVERIFY(q.exec(QStringLiteral("PRAGMA synchronous")) && q.next());
    QCOMPARE(q.value(0).toInt(), 2);  // FULL
    // The collation is there: accents and case do not matter.
    QVERIFY(q.exec(QStringLiteral("SELECT 'Ángel' = 'angel' COLLATE qCollation")) && q.next());
    QCOMPARE(q.value(0).toInt(), 1);
}

void TestDataModule::keepsOrRewritesBlankPage()
{
    TTempAppFolder folder;
    const QString blank = folder.filePath(QStringLiteral("blank.html"));
    {
        QFile f(blank);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    TRecordingUserInterface ui;
    // reset ends the module right after start-up, so the page can be read after a full start and
    // shut-down.
    folder.start(ui).reset();
    QFile f(blank);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("mine"));
    f.close();

    QFile::remove(blank);
    folder.start(ui).reset();
    QVERIFY(f.open(QIODevice::ReadOnly));
    // A missing page is written again; trimmed ignores any line end around the empty document.
    QCOMPARE(f.readAll().trimmed(), QByteArray("<html></html>"));
}

void TestDataModule::refusesAMissingDatabaseWithoutCreatingOne()
{
    // With false the folder gets no DB.sqlite, as the exists check at the end confirms.
    TTempAppFolder folder(false);
    TRecordingUserInterface ui;
    TDataModuleMain dm(&ui, folder.path());
    try {
        dm.DataModuleCreate();
        QFAIL("start-up must fail without DB.sqlite");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QLatin1String("DB.sqlite")), qPrintable(e.message()));
        // The folder appears in native separators, as the user would see it in the message.
        QVERIFY2(e.message().contains(QDir::toNativeSeparators(QDir(folder.path()).absolutePath())),
                 qPrintable(e.message()));
    }
    // Start-up must not leave an empty database in place of the missing one.
    QVERIFY(!QFile::exists(folder.dbFile()));
}

void TestDataModule::refusesAFileThatIsNotOurDatabase_data()
{
    QTest::addColumn<QByteArray>("content");
    // SQLite opens a zero-length file as an empty database without complaint, so refusing this row
    // takes more than opening the file.
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("text") << QByteArray("Esto no es una base de datos.\n").repeated(200);
}

void TestDataModule::refusesAFileThatIsNotOurDatabase()
{
    QFETCH(QByteArray, content);
    TTempAppFolder folder(false);
    {
        QFile f(folder.dbFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    TRecordingUserInterface ui;
    TDataModuleMain dm(&ui, folder.path());
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, dm.DataModuleCreate());
    QFile f(folder.dbFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The refusal must happen before anything is written to the file.
    QCOMPARE(f.readAll(), content);  // nothing changed
    // No -wal file beside it shows the refused file was never switched to WAL.
    QVERIFY(!QFile::exists(folder.dbFile() + QStringLiteral("-wal")));
}

void TestDataModule::secondInstanceOnTheSameFolderIsRefused()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto first = folder.start(ui);

    // While the module lives, its folder's lock cannot be taken again.
    QLockFile probe(folder.path() + QStringLiteral("pellimore.lock"));
    // tryLock(0) returns at once instead of waiting; LockFailedError means another holder has the
    // lock, not a permission or unknown error.
    QVERIFY(!probe.tryLock(0));
    QCOMPARE(probe.error(), QLockFile::LockFailedError);

    // Destroying the module must release its lock file.
    first.reset();
    QVERIFY(probe.tryLock(0));  // released at the end
}

// A connection opened with OpenConnection on another thread must see a row committed on the main
// connection and also have qCollation, since SQLite collations belong to each connection and are
// not shared.
void TestDataModule::workerConnectionSeesCommittedChanges()
{
    TTestApp app;
    QSqlQuery q(app.dm->Connection());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName) VALUES (1, 'Otoño')")));

    QString seen;
    // The inner braces destroy db and w before removeDatabase, which otherwise warns that the
    // connection is still in use.
    QThread *worker = QThread::create([&] {
        {
            QSqlDatabase db = TDataModuleMain::OpenConnection(app.dm->databaseFile(), QStringLiteral("worker"));
            QSqlQuery w(db);
            if (w.exec(QStringLiteral("SELECT CampaignName FROM MAILINGS WHERE CampaignName = 'OTONO' COLLATE qCollation")) && w.next())
                seen = w.value(0).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("worker"));
    });
    worker->start();
    // The time limit turns a hung worker into a failure instead of a stalled run; the thread is
    // deleted only after it has finished.
    QVERIFY(worker->wait(10000));
    delete worker;
    QCOMPARE(seen, QStringLiteral("Otoño"));
}

// Repeated qLoadMask(…, true) calls share one busy cursor. The cursor and bLoading clear when the
// event loop next goes idle, and a call with false clears the cursor at once.
void TestDataModule::busyCursorLastsUntilIdle()
{
    TTestApp app;
    app.dm->qLoadMask(QString(), true);
    app.dm->qLoadMask(QString(), true);
    QVERIFY(app.ui.busy);
    // busyShown counts how often the cursor was turned on; the second call, made while already
    // busy, adds nothing.
    QCOMPARE(app.ui.busyShown, 1);
    QVERIFY(app.dm->bLoading);
    QCoreApplication::processEvents();  // the event loop goes idle
    QVERIFY(!app.ui.busy);
    QVERIFY(!app.dm->bLoading);
    app.dm->qLoadMask(QString(), true);
    // Once idle, a new call turns the cursor on again and the count reaches 2.
    QCOMPARE(app.ui.busyShown, 2);
    app.dm->qLoadMask(QString(), false);
    QVERIFY(!app.ui.busy);
}

QTEST_GUILESS_MAIN(TestDataModule)
#include "tst_datamodule.moc"
