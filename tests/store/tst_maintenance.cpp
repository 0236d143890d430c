#include "core/datamodule.h"
#include "core/errors.h"
#include "store/maintenance.h"
#include "store/upgrade.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QAtomicInt>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <sqlite3.h>

namespace {

// A connection of the test's own to a database file, removed at scope end.
class Db
{
public:
    Db(const QString &file, const QString &name = QStringLiteral("tst"))
        : m_name(name), m_db(TDataModuleMain::OpenConnection(file, name)) {}
    ~Db()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    QSqlDatabase &db() { return m_db; }
    bool exec(const QString &sql)
    {
        QSqlQuery q(m_db);
        if (!q.exec(sql))
            qWarning() << sql << q.lastError().text();
        return q.isActive();
    }
    QVariant value(const QString &sql)
    {
        QSqlQuery q(m_db);
        if (!q.exec(sql) || !q.next())
            return QStringLiteral("<error: %1>").arg(q.lastError().text());
        return q.value(0);
    }

private:
    QString m_name;
    QSqlDatabase m_db;
};

QVariant scalar(const QString &file, const QString &sql)
{
    Db db(file, QStringLiteral("tst_scalar"));
    return db.value(sql);
}

// Inserts n log rows with some bulk in one transaction.
void addLogRows(QSqlDatabase db, int n, int mailing)
{
    QVERIFY(db.transaction());
    QSqlQuery q(db);
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, LogText) "
                                     "VALUES (?, '2024-01-01 10:00', 'MailSend', ?)")));
    for (int i = 0; i < n; ++i) {
        q.addBindValue(mailing);
        q.addBindValue(QStringLiteral("destinatario%1@ejemplo.es ").arg(i).repeated(8));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    QVERIFY(db.commit());
}

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QFileDevice::Permissions unixPermissions(const QString &file)
{
    // Qt reports the owner bits twice (as user and as owner); keep the owner/group/other bits.
    return QFile::permissions(file)
           & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
              | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
              | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

// A thread that commits log rows on its own connection until told to stop.
class TWriter : public QThread
{
public:
    explicit TWriter(const QString &file) : m_file(file) {}
    QAtomicInt committed;
    QAtomicInt stop;
    QString error;

protected:
    void run() override
    {
        try {
            Db db(m_file, QStringLiteral("tst_writer"));
            db.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
            while (!stop.loadAcquire()) {
                QSqlQuery q(db.db());
                if (!q.exec(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogType, LogText) "
                                           "VALUES (7, 'MailSend', hex(randomblob(200)))"))) {
                    error = q.lastError().text();
                    return;
                }
                committed.fetchAndAddOrdered(1);
            }
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
    }

private:
    QString m_file;
};

// A copy of the base database at schema version 2 (as an older release left it).
void makeVersion2Copy(const QString &file)
{
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), file));
    QFile::setPermissions(file, kOwnerOnly);
    Db db(file, QStringLiteral("tst_v2"));
    QVERIFY(db.exec(qUpgradeScripts().at(1)));
    QVERIFY(db.exec(QStringLiteral("UPDATE SETTINGS SET DBVersion = 2")));
    QVERIFY(db.exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (41, 'De la copia')")));
}

} // namespace

class TestMaintenance : public QObject
{
    Q_OBJECT
private slots:
    void backupFileName_data();
    void backupFileName();
    void sameFileSeesThroughSpellingsAndLinks();

    void backupHoldsCommitsStillInTheWriteAheadFile();
    void backupWhileAnotherConnectionWrites();
    void backupReplacesAnExistingFileWholly();
    void backupToAMissingFolderFails();

    void restoreUpgradesAVersion2Copy();
    void restoreRefusesABadFile_data();
    void restoreRefusesABadFile();
    void restorePutsTheOldDatabaseBackWhenTheCopyCannotOpen();
    void restoreNeverReplaysTheOldWriteAheadFile();

    void compactionShrinksTheFileAndKeepsTheRows();
};

void TestMaintenance::backupFileName_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no extension") << "/tmp/copia" << "/tmp/copia.sqlite";
    QTest::newRow("extension kept") << "/tmp/copia.sqlite" << "/tmp/copia.sqlite";
    QTest::newRow("other extension kept") << "/tmp/copia.db" << "/tmp/copia.db";
    QTest::newRow("dot only in the folder") << "/home/ana.perez/copia" << "/home/ana.perez/copia.sqlite";
}

void TestMaintenance::backupFileName()
{
    QFETCH(QString, chosen);
    QFETCH(QString, expected);
    QCOMPARE(qBackupFileName(chosen), expected);
}

void TestMaintenance::sameFileSeesThroughSpellingsAndLinks()
{
    TTempAppFolder folder;
    const QString db = folder.dbFile();
    QVERIFY(qSameFile(db, folder.path() + QStringLiteral("./sub/../DB.sqlite")));
    QVERIFY(QFile::link(folder.path(), folder.filePath(QStringLiteral("enlace"))));
    QVERIFY(qSameFile(db, folder.filePath(QStringLiteral("enlace/DB.sqlite"))));
    QVERIFY(!qSameFile(db, folder.filePath(QStringLiteral("DB2.sqlite"))));
    QVERIFY(qSameFile(folder.filePath(QStringLiteral("nueva.sqlite")),
                      folder.filePath(QStringLiteral("enlace/nueva.sqlite"))));
}

void TestMaintenance::backupHoldsCommitsStillInTheWriteAheadFile()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);

    // A worker's connection commits rows and never checkpoints them.
    Db worker(folder.dbFile(), QStringLiteral("tst_worker"));
    QVERIFY(worker.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
    addLogRows(worker.db(), 500, 3);
    QVERIFY(QFileInfo(folder.dbFile() + QStringLiteral("-wal")).size() > 0);

    // Copying the main file alone would lose them.
    const QString plain = folder.filePath(QStringLiteral("plain.sqlite"));
    QVERIFY(QFile::copy(folder.dbFile(), plain));
    QCOMPARE(scalar(plain, QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt(), 0);

    const QString copy = folder.filePath(QStringLiteral("copia.sqlite"));
    qBackupDatabase(dm->databaseFile(), copy);
    QCOMPARE(scalar(copy, QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 3")).toInt(), 500);
    QCOMPARE(scalar(copy, QStringLiteral("PRAGMA quick_check")).toString(), QStringLiteral("ok"));
    QCOMPARE(unixPermissions(copy), kOwnerOnly);
    // Nothing but the copy is left in the folder.
    const QStringList parts = QDir(folder.path()).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
    QVERIFY2(parts.isEmpty(), qPrintable(parts.join(u',')));
}

void TestMaintenance::backupWhileAnotherConnectionWrites()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    TWriter writer(folder.dbFile());
    writer.start();
    QTRY_VERIFY(writer.committed.loadAcquire() > 200 || !writer.error.isEmpty());
    const int before = writer.committed.loadAcquire();

    const QString copy = folder.filePath(QStringLiteral("copia.sqlite"));
    qBackupDatabase(dm->databaseFile(), copy);
    writer.stop.storeRelease(1);
    QVERIFY(writer.wait(10000));
    QVERIFY2(writer.error.isEmpty(), qPrintable(writer.error));

    const int rows = scalar(copy, QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt();
    QVERIFY2(rows >= before, qPrintable(QStringLiteral("%1 < %2").arg(rows).arg(before)));
    QCOMPARE(scalar(copy, QStringLiteral("PRAGMA quick_check")).toString(), QStringLiteral("ok"));
}

void TestMaintenance::backupReplacesAnExistingFileWholly()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    const QString copy = folder.filePath(QStringLiteral("copia.sqlite"));
    // An older file there, readable by all, with a write-ahead file of its own.
    for (const QString &name : {copy, copy + QStringLiteral("-wal")}) {
        QFile old(name);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));
        old.close();
        QFile::setPermissions(name, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
    qBackupDatabase(dm->databaseFile(), copy);
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("-wal")));
    QCOMPARE(unixPermissions(copy), kOwnerOnly);
    QCOMPARE(scalar(copy, QStringLiteral("SELECT DBVersion FROM SETTINGS")).toInt(), qCurrentSchemaVersion());
}

void TestMaintenance::backupToAMissingFolderFails()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    QVERIFY_THROWS_EXCEPTION(EPellimoreError,
                             qBackupDatabase(dm->databaseFile(), folder.filePath(QStringLiteral("no/existe.sqlite"))));
    // The database is still in use.
    QCOMPARE(dm->QueryConfiguracion->rowCount(), 1);
}

void TestMaintenance::restoreUpgradesAVersion2Copy()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    QSqlQuery(dm->Connection()).exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (9, 'Actual')"));
    QVERIFY(dm->QueryAccounts->select());
    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("v2.sqlite"));
    makeVersion2Copy(backup);
    const QByteArray backupBytes = [&] { QFile f(backup); f.open(QIODevice::ReadOnly); return f.readAll(); }();

    qRestoreDatabase(*dm, backup);

    QCOMPARE(dm->Setting(QStringLiteral("DBVersion")).toInt(), 5);
    QCOMPARE(dm->Setting(QStringLiteral("DelayMobile")).toInt(), 3);
    QCOMPARE(dm->Setting(QStringLiteral("PauseMessagesMobile")).toInt(), 30);
    QCOMPARE(dm->Setting(QStringLiteral("PauseTimeMobile")).toInt(), 30);
    QCOMPARE(dm->QueryAccounts->rowCount(), 1);
    QCOMPARE(dm->QueryAccounts->record(0).value(QStringLiteral("AccountName")).toString(), QStringLiteral("De la copia"));
    QVERIFY(dm->Connection().record(QStringLiteral("MAILLISTS")).contains(QStringLiteral("MobileField")));
    // The chosen file is left as it was; the restored database is private.
    QFile chosen(backup);
    QVERIFY(chosen.open(QIODevice::ReadOnly));
    QCOMPARE(chosen.readAll(), backupBytes);
    QCOMPARE(unixPermissions(folder.dbFile()), kOwnerOnly);
    // Nothing of the swap is left behind.
    QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("DB.sqlite.*")}, QDir::Files), QStringList());
}

void TestMaintenance::restoreRefusesABadFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("text file") << "text";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("first bytes of a database") << "header";
    QTest::newRow("truncated database") << "truncated";
    QTest::newRow("database of another program") << "foreign";
}

void TestMaintenance::restoreRefusesABadFile()
{
    QFETCH(QString, kind);
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    QSqlQuery(dm->Connection()).exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (9, 'Actual')"));
    QVERIFY(dm->QueryAccounts->select());

    QTemporaryDir other;
    const QString bad = other.filePath(QStringLiteral("copia.sqlite"));
    if (kind == QLatin1String("text") || kind == QLatin1String("empty")) {
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        if (kind == QLatin1String("text"))
            f.write("Esto no es una base de datos.\n");
    } else if (kind == QLatin1String("foreign")) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("foreign"));
        db.setDatabaseName(bad);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE agenda (nombre TEXT)")));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("foreign"));
    } else {
        // A real copy with enough rows to span many pages, then cut.
        qBackupDatabase(dm->databaseFile(), bad);
        {
            Db db(bad, QStringLiteral("tst_fill"));
            addLogRows(db.db(), 3000, 5);
        }
        QFile f(bad);
        QVERIFY(f.size() > 200000);
        QVERIFY(f.resize(kind == QLatin1String("header") ? 100 : f.size() / 2));
    }

    try {
        qRestoreDatabase(*dm, bad);
        QFAIL("the file was restored");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("no es una copia de seguridad de Pellimore")), qPrintable(e.message()));
    }
    // The current database is untouched and still open.
    QCOMPARE(dm->QueryAccounts->rowCount(), 1);
    QCOMPARE(dm->QueryAccounts->record(0).value(QStringLiteral("AccountName")).toString(), QStringLiteral("Actual"));
    QCOMPARE(dm->QueryConfiguracion->rowCount(), 1);
    QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("DB.sqlite.*")}, QDir::Files), QStringList());
}

void TestMaintenance::restorePutsTheOldDatabaseBackWhenTheCopyCannotOpen()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    QSqlQuery(dm->Connection()).exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (9, 'Actual')"));
    QVERIFY(dm->QueryAccounts->select());
    // A copy that passes the checks but lacks a table the datasets need.
    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("copia.sqlite"));
    qBackupDatabase(dm->databaseFile(), backup);
    {
        Db db(backup, QStringLiteral("tst_broken"));
        QVERIFY(db.exec(QStringLiteral("DROP TABLE MAILINGS_LOG")));
    }
    // The main window opens its log dataset with the module's datasets.
    dm->onOpenQueries = [&] {
        QSqlQuery q(dm->Connection());
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")))
            throw EPellimoreError(q.lastError().text());
    };

    QVERIFY_THROWS_EXCEPTION(EPellimoreError, qRestoreDatabase(*dm, backup));
    QCOMPARE(dm->QueryAccounts->rowCount(), 1);
    QVERIFY(dm->Connection().tables().contains(QStringLiteral("MAILINGS_LOG")));
    QCOMPARE(dm->QueryConfiguracion->rowCount(), 1);
    QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("DB.sqlite.*")}, QDir::Files), QStringList());
}

void TestMaintenance::restoreNeverReplaysTheOldWriteAheadFile()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("copia.sqlite"));
    qBackupDatabase(dm->databaseFile(), backup);

    // Another connection keeps committed rows in the current database's -wal and
    // -shm, which therefore outlive the data module's disconnect. (It keeps its
    // files when it closes, so that it touches nothing by name afterwards.)
    {
        Db stray(folder.dbFile(), QStringLiteral("tst_stray"));
        QVERIFY(stray.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
        const QVariant handle = stray.db().driver()->handle();
        int persist = 1;
        QCOMPARE(sqlite3_file_control(*static_cast<sqlite3 *const *>(handle.constData()), "main",
                                      SQLITE_FCNTL_PERSIST_WAL, &persist),
                 SQLITE_OK);
        addLogRows(stray.db(), 300, 8);
        QVERIFY(QFileInfo(folder.dbFile() + QStringLiteral("-wal")).size() > 0);

        qRestoreDatabase(*dm, backup);

        QSqlQuery q(dm->Connection());
        QVERIFY(q.exec(QStringLiteral("PRAGMA quick_check")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("ok"));
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")) && q.next());
        QCOMPARE(q.value(0).toInt(), 0);
    }
    // Also when the file is opened afresh.
    dm.reset();
    QCOMPARE(scalar(folder.dbFile(), QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt(), 0);
    QCOMPARE(scalar(folder.dbFile(), QStringLiteral("PRAGMA quick_check")).toString(), QStringLiteral("ok"));
}

void TestMaintenance::compactionShrinksTheFileAndKeepsTheRows()
{
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = folder.start(ui);
    addLogRows(dm->Connection(), 4000, 1);
    addLogRows(dm->Connection(), 100, 2);
    QSqlQuery q(dm->Connection());
    QVERIFY(q.exec(QStringLiteral("DELETE FROM MAILINGS_LOG WHERE ID_MAILINGS = 1")));
    QVERIFY(q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    q.finish();
    const qint64 before = QFileInfo(folder.dbFile()).size();

    qCompactDatabase(*dm);

    const qint64 after = QFileInfo(folder.dbFile()).size();
    q = QSqlQuery(dm->Connection());
    QVERIFY2(after < before / 4, qPrintable(QStringLiteral("%1 -> %2 bytes").arg(before).arg(after)));
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 2")) && q.next());
    QCOMPARE(q.value(0).toInt(), 100);
    // ANALYZE left the planner's statistics.
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'MAILINGS_LOG'")) && q.next());
    QVERIFY(q.value(0).toInt() > 0);
    QCOMPARE(dm->QueryConfiguracion->rowCount(), 1);
}

QTEST_GUILESS_MAIN(TestMaintenance)
#include "tst_maintenance.moc"
