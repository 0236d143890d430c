/*
 * Exercises TDatabaseMaintenance's Backup, Restore and Compact through a recording user interface,
 * with no real dialogs. For every test function and every data row, init builds a fresh test
 * application with one marker account and a maintenance object whose busy callback reads m_busy.
 * Each test queues file and message-box answers in the recording interface, calls one action, and
 * then checks the dialogs, filters and messages it recorded. The test then counts accounts to tell
 * whether the live database was kept or replaced. cleanup tears the two objects down in the
 * reverse order of creation.
 */
#include "core/datamodule.h"
#include "core/upgrade.h"
#include "support/testapp.h"
#include "ui/main/databasemaintenance.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace {

// Records the file dialogs' filters and proposed paths as well.
class TDialogRecordingUi : public TRecordingUserInterface
{
public:
    // Records the filter and the proposed path before delegating, so tests can check them next to
    // the base class's own record of the dialog and its scripted answer.
    QString GetSaveFileName(const QString &caption, const QString &filter, const QString &dir) override
    {
        filters << filter;
        proposed << dir;
        return TRecordingUserInterface::GetSaveFileName(caption, filter, dir);
    }
    QString GetOpenFileName(const QString &caption, const QString &filter, const QString &dir) override
    {
        filters << filter;
        proposed << dir;
        return TRecordingUserInterface::GetOpenFileName(caption, filter, dir);
    }
    // Parallel lists with one entry per file dialog, in call order.
    QStringList filters, proposed;
};

// Expected texts, compared exactly against the recorded messages.
const QString kSuccess = QStringLiteral("Se ha completado el proceso con éxito.");
const QString kSameFile = QStringLiteral("Error: No se puede usar el archivo origen como destino.");
const QString kBackupFailed = QStringLiteral("Error: No ha sido posible crear la copia de seguridad.");
const QString kRestoreFailed = QStringLiteral("Error: No ha sido posible restaurar la copia de seguridad.");
const QString kQuestion = QStringLiteral("¿Está seguro que desea reemplazar la base de datos actual?");

// Returns -1 when the query fails, so a missing table or a closed connection is told apart from a
// table with zero rows.
int accountCount(TDataModuleMain &dm)
{
    QSqlQuery q(dm.Connection());
    return q.exec(QStringLiteral("SELECT COUNT(*) FROM ACCOUNTS")) && q.next() ? q.value(0).toInt() : -1;
}

} // namespace

class TestDatabaseMaintenance : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void backupProposesTodaysNameAndReportsSuccess();
    void backupCancelledDoesNothing();
    void backupRefusesTheDatabaseItself_data();
    void backupRefusesTheDatabaseItself();
    void backupFailureIsReported();
    void everyActionRefusesWhileWorkersRun_data();
    void everyActionRefusesWhileWorkersRun();

    void restoreAsksAndOnlyYesReplaces_data();
    void restoreAsksAndOnlyYesReplaces();
    void restoreRefusesTheDatabaseItself_data();
    void restoreRefusesTheDatabaseItself();
    void restoreOfANonDatabaseKeepsTheCurrentOne();

    void compactionReportsSuccess();
    void longWorkKeepsTheApplicationResponsive();

private:
    // Rebuilt by init before each test function and data row, so no test sees another's database.
    std::unique_ptr<TTestAppOf<TDialogRecordingUi>> m_app;
    std::unique_ptr<TDatabaseMaintenance> m_maintenance;
    // Returned by the callback handed to TDatabaseMaintenance; a test sets it to true to act as if
    // campaigns were being sent.
    bool m_busy = false;
};

void TestDatabaseMaintenance::init()
{
    m_app = std::make_unique<TTestAppOf<TDialogRecordingUi>>();
    m_busy = false;
    // The lambda captures this, so m_maintenance must not outlive the test object; cleanup resets
    // it first.
    m_maintenance = std::make_unique<TDatabaseMaintenance>(m_app->dm.get(), [this] { return m_busy; });
    // One account is the marker: a count of 1 after an action means the current database survived
    // it.
    QVERIFY(QSqlQuery(m_app->dm->Connection()).exec(
        QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (1, 'Actual')")));
}

void TestDatabaseMaintenance::cleanup()
{
    // The maintenance object was given the application's raw data-module pointer, so it is
    // destroyed before the application.
    m_maintenance.reset();
    m_app.reset();
}

void TestDatabaseMaintenance::backupProposesTodaysNameAndReportsSuccess()
{
    QTemporaryDir dir;
    // The name is typed without an extension; a check further down expects the copy to get
    // ".sqlite" appended.
    m_app->ui.fileAnswers << dir.filePath(QStringLiteral("copia"));
    m_maintenance->Backup();
    QCOMPARE(m_app->ui.dialogs, QStringList{QStringLiteral("Crear copia de seguridad")});
    QCOMPARE(m_app->ui.filters, QStringList{QStringLiteral("Archivos DB (*.sqlite)")});
    // The proposed file name is today's date in dd-MM-yyyy form with ".sqlite" added.
    QCOMPARE(QFileInfo(m_app->ui.proposed.value(0)).fileName(),
             QDate::currentDate().toString(QStringLiteral("dd-MM-yyyy")) + QStringLiteral(".sqlite"));
    // In the folder that holds the data.
    QCOMPARE(QFileInfo(m_app->ui.proposed.value(0)).absolutePath() + u'/', m_app->dm->sPath);
    QCOMPARE(m_app->ui.texts(), QStringList{kSuccess});
    QCOMPARE(m_app->ui.messages.value(0).kind, TMsgKind::Information);
    // Typed without an extension: the copy gets ".sqlite".
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("copia.sqlite"))));
    // A busy indicator must have been shown at least once while copying.
    QVERIFY(m_app->ui.busyShown > 0);
}

void TestDatabaseMaintenance::backupCancelledDoesNothing()
{
    // No file answer is queued, so the dialog is recorded but yields no path; no message of any
    // kind may follow.
    m_maintenance->Backup();
    QCOMPARE(m_app->ui.dialogs.size(), 1);
    QVERIFY(m_app->ui.messages.isEmpty());
}

void TestDatabaseMaintenance::backupRefusesTheDatabaseItself_data()
{
    // Each row is joined to the test folder and names the live database, or its write-ahead file,
    // in a different way.
    QTest::addColumn<QString>("chosen");
    QTest::newRow("DB.sqlite") << "DB.sqlite";
    // Without an extension the ".sqlite" suffix is added, which lands on the live database.
    QTest::newRow("DB without extension") << "DB";
    // This resolves to DB.sqlite only after normalisation, so a plain string comparison would miss
    // it.
    QTest::newRow("written differently") << "./x/../DB.sqlite";
    QTest::newRow("its write-ahead file") << "DB.sqlite-wal";
}

void TestDatabaseMaintenance::backupRefusesTheDatabaseItself()
{
    QFETCH(QString, chosen);
    // Takes the raw bytes before the attempt, so the comparison below proves the file was not
    // overwritten.
    const QByteArray before = [&] { QFile f(m_app->folder.dbFile()); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    m_app->ui.fileAnswers << m_app->folder.path() + chosen;
    m_maintenance->Backup();
    QCOMPARE(m_app->ui.texts(), QStringList{kSameFile});
    QCOMPARE(m_app->ui.messages.value(0).kind, TMsgKind::Error);
    QFile f(m_app->folder.dbFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
    QCOMPARE(accountCount(*m_app->dm), 1);
}

void TestDatabaseMaintenance::backupFailureIsReported()
{
    // The parent folders do not exist, so the copy cannot be created.
    m_app->ui.fileAnswers << m_app->folder.filePath(QStringLiteral("no/existe/copia.sqlite"));
    m_maintenance->Backup();
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.value(0).kind, TMsgKind::Error);
    // Only the first line is compared; any text after it is not checked.
    QCOMPARE(m_app->ui.messages.value(0).text.section(u'\n', 0, 0), kBackupFailed);
}

void TestDatabaseMaintenance::everyActionRefusesWhileWorkersRun_data()
{
    // The action index chooses the call in the switch: 0 Backup, 1 Restore, any other value
    // Compact.
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("message");
    QTest::newRow("backup") << 0 << "No es posible crear la copia de seguridad mientras hay campañas en proceso de envío";
    QTest::newRow("restore") << 1 << "No es posible restaurar la copia de seguridad mientras hay campañas en proceso de envío";
    QTest::newRow("compact") << 2 << "No es posible compactar ya que hay campañas en proceso de envío";
}

void TestDatabaseMaintenance::everyActionRefusesWhileWorkersRun()
{
    QFETCH(int, action);
    QFETCH(QString, message);
    m_busy = true;
    // A file answer is queued, yet no dialog may open: the refusal must come before the file is
    // asked for.
    m_app->ui.fileAnswers << m_app->folder.filePath(QStringLiteral("copia.sqlite"));
    switch (action) {
    case 0: m_maintenance->Backup(); break;
    case 1: m_maintenance->Restore(); break;
    default: m_maintenance->Compact(); break;
    }
    QCOMPARE(m_app->ui.texts(), QStringList{message});
    QCOMPARE(m_app->ui.messages.value(0).kind, TMsgKind::Error);
    QVERIFY(m_app->ui.dialogs.isEmpty());
    // Refusing must leave the live connection open.
    QVERIFY(m_app->dm->Connection().isOpen());
}

void TestDatabaseMaintenance::restoreAsksAndOnlyYesReplaces_data()
{
    QTest::addColumn<TMsgResult>("answer");
    QTest::addColumn<int>("accounts");  // after the action
    // Yes swaps in the backup, which has no accounts, so the count drops to 0; No and Cancel keep
    // the marker row.
    QTest::newRow("Yes") << TMsgResult::Yes << 0;
    QTest::newRow("No") << TMsgResult::No << 1;
    QTest::newRow("Cancel") << TMsgResult::Cancel << 1;
}

void TestDatabaseMaintenance::restoreAsksAndOnlyYesReplaces()
{
    QFETCH(TMsgResult, answer);
    QFETCH(int, accounts);
    // A copy from an older release (schema version 2), without accounts.
    QTemporaryDir dir;
    const QString backup = dir.filePath(QStringLiteral("antigua.sqlite"));
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), backup));
    // Makes the copy writable by its owner whatever permissions the source file had, so it can be
    // edited below.
    QFile::setPermissions(backup, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    {
        QSqlDatabase db = TDataModuleMain::OpenConnection(backup, QStringLiteral("v2"));
        // Applies the second upgrade script and marks the schema as version 2, so Restore must
        // carry the copy up to the current version.
        QVERIFY(QSqlQuery(db).exec(core::upgradeScripts().at(1)));
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("UPDATE SETTINGS SET DBVersion = 2")));
        db.close();
    }
    // Called after the block has dropped the last handle to the connection; otherwise Qt warns
    // that the connection is still in use.
    QSqlDatabase::removeDatabase(QStringLiteral("v2"));

    m_app->ui.fileAnswers << backup;
    m_app->ui.answers << answer;
    m_maintenance->Restore();

    QCOMPARE(m_app->ui.dialogs, QStringList{QStringLiteral("Restaurar copia de seguridad")});
    QCOMPARE(m_app->ui.filters, QStringList{QStringLiteral("Archivos DB (*.sqlite)")});
    QCOMPARE(m_app->ui.messages.value(0).text, kQuestion);
    QCOMPARE(m_app->ui.messages.value(0).buttons, TMsgButtons::YesNoCancel);
    if (answer == TMsgResult::Yes) {
        QCOMPARE(m_app->ui.texts(), (QStringList{kQuestion, kSuccess}));
        // After Yes the restored copy is upgraded to the current schema, and the settings added by
        // later scripts hold 3, 30 and 30.
        QCOMPARE(m_app->dm->Setting(QStringLiteral("DBVersion")).toInt(), core::currentSchemaVersion());
        QCOMPARE(m_app->dm->Setting(QStringLiteral("DelayMobile")).toInt(), 3);
        QCOMPARE(m_app->dm->Setting(QStringLiteral("PauseMessagesMobile")).toInt(), 30);
        QCOMPARE(m_app->dm->Setting(QStringLiteral("PauseTimeMobile")).toInt(), 30);
    } else {
        QCOMPARE(m_app->ui.texts(), QStringList{kQuestion});
    }
    QCOMPARE(accountCount(*m_app->dm), accounts);
    // Whatever the answer, the application ends with an open connection.
    QVERIFY(m_app->dm->Connection().isOpen());
}

void TestDatabaseMaintenance::restoreRefusesTheDatabaseItself_data()
{
    QTest::addColumn<bool>("link");
    QTest::newRow("DB.sqlite") << false;
    // Copying it as a file would take SQLite's locks off it.
    QTest::newRow("another name of the same file") << true;
}

void TestDatabaseMaintenance::restoreRefusesTheDatabaseItself()
{
    QFETCH(bool, link);
    QString chosen = m_app->folder.dbFile();
    if (link) {
        chosen = m_app->folder.filePath(QStringLiteral("copia.sqlite"));
        // Makes a POSIX hard link, a second name for the same file, so the refusal must compare
        // file identity rather than paths.
        QVERIFY(::link(QFile::encodeName(m_app->folder.dbFile()).constData(), QFile::encodeName(chosen).constData()) == 0);
    }
    m_app->ui.fileAnswers << chosen;
    m_maintenance->Restore();
    QCOMPARE(m_app->ui.texts(), QStringList{kSameFile});
    QCOMPARE(accountCount(*m_app->dm), 1);
}

void TestDatabaseMaintenance::restoreOfANonDatabaseKeepsTheCurrentOne()
{
    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("lista.sqlite"));
    QFile f(bad);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Plain CSV text, so the file has a .sqlite name but is not an SQLite database.
    f.write("nombre;email\nAna;ana@ejemplo.es\n");
    f.close();
    m_app->ui.fileAnswers << bad;
    m_maintenance->Restore();
    // The error is the second recorded message; the first one is not checked here.
    QCOMPARE(m_app->ui.messages.size(), 2);
    const TRecordingUserInterface::Message error = m_app->ui.messages.value(1);
    QCOMPARE(error.kind, TMsgKind::Error);
    QCOMPARE(error.text.section(u'\n', 0, 0), kRestoreFailed);
    QVERIFY(error.text.contains(QStringLiteral("no es una copia de seguridad de Pellimore")));
    QCOMPARE(accountCount(*m_app->dm), 1);
    // The settings query still holds its single row, so the current data is usable after the
    // failed restore.
    QCOMPARE(m_app->dm->QueryConfiguracion->rowCount(), 1);
}

void TestDatabaseMaintenance::compactionReportsSuccess()
{
    // Runs on the database from init, with no file dialog and no question.
    m_maintenance->Compact();
    QCOMPARE(m_app->ui.texts(), QStringList{kSuccess});
    QCOMPARE(m_app->ui.messages.value(0).kind, TMsgKind::Information);
    QCOMPARE(accountCount(*m_app->dm), 1);
    QCOMPARE(m_app->dm->QueryConfiguracion->rowCount(), 1);
}

void TestDatabaseMaintenance::longWorkKeepsTheApplicationResponsive()
{
    // A reader on an old snapshot holds compaction's final checkpoint until a
    // timer of the user-interface thread lets it go: the timer fires only if the
    // event loop keeps running during the work.
    QSqlDatabase reader = TDataModuleMain::OpenConnection(m_app->folder.dbFile(), QStringLiteral("reader"));
    QSqlQuery snapshot(reader);
    QVERIFY(snapshot.exec(QStringLiteral("BEGIN")));
    QVERIFY(snapshot.exec(QStringLiteral("SELECT * FROM MAILINGS_LOG")));
    QString shownDuringWork;
    // Fires from the event loop after 300 ms: it notes the active modal widget, then ends the
    // reader's transaction so the checkpoint can finish.
    QTimer::singleShot(300, [&] {
        if (QWidget *modal = QApplication::activeModalWidget())
            shownDuringWork = modal->objectName();
        // Releases the open result set before COMMIT, so the transaction can end.
        snapshot.finish();
        QSqlQuery(reader).exec(QStringLiteral("COMMIT"));
    });
    QElapsedTimer clock;
    clock.start();
    m_maintenance->Compact();
    // Compact could return only after the timer freed the reader, so it takes about 300 ms; 250
    // leaves room for timer imprecision.
    QVERIFY(clock.elapsed() >= 250);
    // The progress dialog was the active modal widget while the work was running.
    QCOMPARE(shownDuringWork, QStringLiteral("ProgressMantenimiento"));
    QCOMPARE(m_app->ui.texts(), QStringList{kSuccess});
    // Releases the query, closes and drops the handle, and only then removes the named connection,
    // which avoids Qt's in-use warning.
    snapshot = QSqlQuery();
    reader.close();
    reader = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
}

QTEST_MAIN(TestDatabaseMaintenance)
#include "tst_databasemaintenance.moc"
