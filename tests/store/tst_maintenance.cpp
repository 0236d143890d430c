/*
 * Tests backup, restore and compaction of the application's SQLite database. Each test builds a
 * TTestApp, which provides a data module over a database in a temporary folder, and inspects files
 * through short-lived connections of its own (Db, scalar) rather than the module's. Backups must
 * carry commits still held in the write-ahead file, stay consistent while another thread writes,
 * and replace old targets with owner-only files. Restores must upgrade older schemas, refuse
 * damaged or hostile files with a reason while leaving both that file and the current database as
 * they were, put the old database back when reopening fails, and ignore a stray write-ahead file.
 * Compaction must shrink the file and keep the rows.
 */
#include "core/datamodule.h"
#include "core/errors.h"
#include "core/upgrade.h"
#include "engine/lists/internallist.h"
#include "store/backupcheck.h"
#include "store/maintenance.h"
#include "core/upgrade.h"
#include "support/testapp.h"

#include <QAtomicInt>
#include <QCryptographicHash>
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
    // Opens the file through the data module's OpenConnection under the given connection name. Qt
    // keys connections by name, so helpers that may be alive at the same time each pass a distinct
    // one.
    Db(const QString &file, const QString &name = QStringLiteral("tst"))
        : m_name(name), m_db(TDataModuleMain::OpenConnection(file, name)) {}
    // The handle is closed and emptied before removeDatabase, because Qt warns and keeps the
    // connection while a QSqlDatabase still refers to it.
    ~Db()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    QSqlDatabase &db() { return m_db; }
    // Logs a failing statement with the driver's error and returns whether the query ran, so
    // callers can wrap it in QVERIFY.
    bool exec(const QString &sql)
    {
        QSqlQuery q(m_db);
        if (!q.exec(sql))
            qWarning() << sql << q.lastError().text();
        return q.isActive();
    }
    // Returns the first column of the first row. On a failed query or an empty result it returns
    // the error text as a string, so a comparison with an expected number or text fails and shows
    // why.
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

// Each call opens and removes its own connection named tst_scalar, so it sees only what other
// connections have committed to the file.
QVariant scalar(const QString &file, const QString &sql)
{
    Db db(file, QStringLiteral("tst_scalar"));
    return db.value(sql);
}

// Inserts n log rows with some bulk in one transaction.
void addLogRows(QSqlDatabase db, int n, int mailing)
{
    // All n rows go into one transaction and are committed together at the end.
    QVERIFY(db.transaction());
    QSqlQuery q(db);
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, LogText) "
                                     "VALUES (?, '2024-01-01 10:00', 'MailSend', ?)")));
    for (int i = 0; i < n; ++i) {
        q.addBindValue(mailing);
        // Each text is the recipient line repeated 8 times. For i = 0 that is 25 characters times
        // 8, which gives 200, so a few thousand rows span many pages.
        q.addBindValue(QStringLiteral("destinatario%1@ejemplo.es ").arg(i).repeated(8));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    QVERIFY(db.commit());
}

// Read and write for the owner only (0600), the mode expected of backups and of the restored
// database.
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
    // Incremented after each committed insert, and read from the test thread while the writer is
    // still running.
    QAtomicInt committed;
    // Set to non-zero by the test to end the loop; it is checked before each insert.
    QAtomicInt stop;
    // Holds the text of the first failure; the thread returns as soon as it is set.
    QString error;

protected:
    void run() override
    {
        try {
            Db db(m_file, QStringLiteral("tst_writer"));
            // With automatic checkpoints off, this thread's commits stay in the write-ahead file,
            // which the backup must then include.
            db.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
            while (!stop.loadAcquire()) {
                QSqlQuery q(db.db());
                // Each insert is its own autocommit transaction, so committed counts rows already
                // committed. The hex of 200 random bytes adds 400 characters of text to each row.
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
    // The base database built for the tests is copied and made owner-only before it is altered.
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), file));
    QFile::setPermissions(file, kOwnerOnly);
    Db db(file, QStringLiteral("tst_v2"));
    // Runs the script at index 1 of core::upgradeScripts() and then records DBVersion 2 in
    // SETTINGS.
    QVERIFY(db.exec(core::upgradeScripts().at(1)));
    QVERIFY(db.exec(QStringLiteral("UPDATE SETTINGS SET DBVersion = 2")));
    // Account 41 marks the copy, so the restore test can tell its data from the current database's
    // account 9.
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
    void restoreRefusesAHostileBackup_data();
    void restoreRefusesAHostileBackup();
    void restoreTakesTheApplicationsOwnTablesAndStatistics();
    void restorePutsTheOldDatabaseBackWhenTheCopyCannotOpen();
    void restoreNeverReplaysTheOldWriteAheadFile();

    void compactionShrinksTheFileAndKeepsTheRows();
};

void TestMaintenance::backupFileName_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("expected");
    // .sqlite is appended only when the file name has no suffix; any other extension is kept as
    // chosen.
    QTest::newRow("no extension") << "/tmp/copia" << "/tmp/copia.sqlite";
    QTest::newRow("extension kept") << "/tmp/copia.sqlite" << "/tmp/copia.sqlite";
    QTest::newRow("other extension kept") << "/tmp/copia.db" << "/tmp/copia.db";
    // A dot in a folder name does not count as an extension.
    QTest::newRow("dot only in the folder") << "/home/ana.perez/copia" << "/home/ana.perez/copia.sqlite";
}

void TestMaintenance::backupFileName()
{
    QFETCH(QString, chosen);
    QFETCH(QString, expected);
    QCOMPARE(store::backupFileName(chosen), expected);
}

void TestMaintenance::sameFileSeesThroughSpellingsAndLinks()
{
    TTempAppFolder folder;
    const QString db = folder.dbFile();
    // A path spelled with ./ and a sub/.. detour must resolve to the same file.
    QVERIFY(store::sameFile(db, folder.path() + QStringLiteral("./sub/../DB.sqlite")));
    // A symbolic link to the folder reaches the same file by another path.
    QVERIFY(QFile::link(folder.path(), folder.filePath(QStringLiteral("enlace"))));
    QVERIFY(store::sameFile(db, folder.filePath(QStringLiteral("enlace/DB.sqlite"))));
    QVERIFY(!store::sameFile(db, folder.filePath(QStringLiteral("DB2.sqlite"))));
    // Two spellings of a file that does not exist yet, one of them through the link, still compare
    // equal, which covers a backup target before it is written.
    QVERIFY(store::sameFile(folder.filePath(QStringLiteral("nueva.sqlite")),
                            folder.filePath(QStringLiteral("enlace/nueva.sqlite"))));
}

void TestMaintenance::backupHoldsCommitsStillInTheWriteAheadFile()
{
    TTestApp app;

    // A worker's connection commits rows and never checkpoints them.
    Db worker(app.folder.dbFile(), QStringLiteral("tst_worker"));
    // With automatic checkpoints off, the 500 committed rows stay in the -wal file, and the size
    // check confirms that file holds data.
    QVERIFY(worker.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
    addLogRows(worker.db(), 500, 3);
    QVERIFY(QFileInfo(app.folder.dbFile() + QStringLiteral("-wal")).size() > 0);

    // Copying the main file alone would lose them.
    const QString plain = app.folder.filePath(QStringLiteral("plain.sqlite"));
    // A byte copy of the main file alone shows no log rows. backupDatabase must do better than
    // this.
    QVERIFY(QFile::copy(app.folder.dbFile(), plain));
    QCOMPARE(scalar(plain, QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt(), 0);

    const QString copy = app.folder.filePath(QStringLiteral("copia.sqlite"));
    // backupDatabase is given the file the data module has open, and its copy must hold all 500
    // rows of mailing 3, pass quick_check and be owner-only.
    store::backupDatabase(app.dm->databaseFile(), copy);
    QCOMPARE(scalar(copy, QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 3")).toInt(), 500);
    QCOMPARE(scalar(copy, QStringLiteral("PRAGMA quick_check")).toString(), QStringLiteral("ok"));
    QCOMPARE(unixPermissions(copy), kOwnerOnly);
    // Nothing but the copy is left in the app.folder.
    const QStringList parts = QDir(app.folder.path()).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
    QVERIFY2(parts.isEmpty(), qPrintable(parts.join(u',')));
}

void TestMaintenance::backupWhileAnotherConnectionWrites()
{
    TTestApp app;
    TWriter writer(app.folder.dbFile());
    writer.start();
    // QTRY_VERIFY polls, processing events, until more than 200 rows are committed or the writer
    // fails, so the backup starts while writes are still going on.
    QTRY_VERIFY(writer.committed.loadAcquire() > 200 || !writer.error.isEmpty());
    // Rows counted here were committed before the backup began, so the copy must hold at least
    // this many.
    const int before = writer.committed.loadAcquire();

    const QString copy = app.folder.filePath(QStringLiteral("copia.sqlite"));
    store::backupDatabase(app.dm->databaseFile(), copy);
    // The writer is stopped only after the backup returns, so the two ran at the same time.
    writer.stop.storeRelease(1);
    // Waits up to 10 seconds for the thread to end; error is checked after this so the thread's
    // last write to it is seen.
    QVERIFY(writer.wait(10000));
    QVERIFY2(writer.error.isEmpty(), qPrintable(writer.error));

    const int rows = scalar(copy, QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt();
    QVERIFY2(rows >= before, qPrintable(QStringLiteral("%1 < %2").arg(rows).arg(before)));
    QCOMPARE(scalar(copy, QStringLiteral("PRAGMA quick_check")).toString(), QStringLiteral("ok"));
}

void TestMaintenance::backupReplacesAnExistingFileWholly()
{
    TTestApp app;
    const QString copy = app.folder.filePath(QStringLiteral("copia.sqlite"));
    // An older file there, readable by all, with a write-ahead file of its own.
    for (const QString &name : {copy, copy + QStringLiteral("-wal")}) {
        QFile old(name);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));
        old.close();
        QFile::setPermissions(name, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
    store::backupDatabase(app.dm->databaseFile(), copy);
    // The old -wal must be gone rather than left next to the new copy, and the copy must be
    // owner-only and carry the current schema version.
    QVERIFY(!QFileInfo::exists(copy + QStringLiteral("-wal")));
    QCOMPARE(unixPermissions(copy), kOwnerOnly);
    QCOMPARE(scalar(copy, QStringLiteral("SELECT DBVersion FROM SETTINGS")).toInt(), core::currentSchemaVersion());
}

void TestMaintenance::backupToAMissingFolderFails()
{
    TTestApp app;
    // A target inside a folder that does not exist makes backupDatabase throw.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError,
                             store::backupDatabase(app.dm->databaseFile(), app.folder.filePath(QStringLiteral("no/existe.sqlite"))));
    // The database is still in use.
    QCOMPARE(app.dm->QueryConfiguracion->rowCount(), 1);
}

void TestMaintenance::restoreUpgradesAVersion2Copy()
{
    TTestApp app;
    // Account 9 is the current database's only account; after the restore, only the copy's account
    // 41 must remain.
    QSqlQuery(app.dm->Connection()).exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (9, 'Actual')"));
    QVERIFY(app.dm->QueryAccounts->select());
    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("v2.sqlite"));
    makeVersion2Copy(backup);
    // The chosen file's bytes are read before the restore, to show afterwards that nothing was
    // written to it.
    const QByteArray backupBytes = [&] { QFile f(backup); f.open(QIODevice::ReadOnly); return f.readAll(); }();

    // Restoring a version-2 copy runs the upgrades: the version becomes current, and the mobile
    // settings and the MobileField column of MAILLISTS exist.
    store::restoreDatabase(*app.dm, backup);

    QCOMPARE(app.dm->Setting(QStringLiteral("DBVersion")).toInt(), core::currentSchemaVersion());
    QCOMPARE(app.dm->Setting(QStringLiteral("DelayMobile")).toInt(), 3);
    QCOMPARE(app.dm->Setting(QStringLiteral("PauseMessagesMobile")).toInt(), 30);
    QCOMPARE(app.dm->Setting(QStringLiteral("PauseTimeMobile")).toInt(), 30);
    QCOMPARE(app.dm->QueryAccounts->rowCount(), 1);
    QCOMPARE(app.dm->QueryAccounts->record(0).value(QStringLiteral("AccountName")).toString(), QStringLiteral("De la copia"));
    QVERIFY(app.dm->Connection().record(QStringLiteral("MAILLISTS")).contains(QStringLiteral("MobileField")));
    // The chosen file is left as it was; the restored database is private.
    QFile chosen(backup);
    QVERIFY(chosen.open(QIODevice::ReadOnly));
    QCOMPARE(chosen.readAll(), backupBytes);
    QCOMPARE(unixPermissions(app.folder.dbFile()), kOwnerOnly);
    // Nothing of the swap is left behind.
    QCOMPARE(QDir(app.folder.path()).entryList({QStringLiteral("DB.sqlite.*")}, QDir::Files), QStringList());
}

void TestMaintenance::restoreRefusesABadFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("text file") << "text";
    QTest::newRow("empty file") << "empty";
    // header keeps the first 100 bytes, the length of an SQLite file header; truncated keeps half
    // of a real copy; foreign is a valid SQLite file with only a table of its own.
    QTest::newRow("first bytes of a database") << "header";
    QTest::newRow("truncated database") << "truncated";
    QTest::newRow("database of another program") << "foreign";
}

void TestMaintenance::restoreRefusesABadFile()
{
    QFETCH(QString, kind);
    TTestApp app;
    QSqlQuery(app.dm->Connection()).exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (9, 'Actual')"));
    QVERIFY(app.dm->QueryAccounts->select());

    QTemporaryDir other;
    const QString bad = other.filePath(QStringLiteral("copia.sqlite"));
    // The empty kind is opened for writing and closed with nothing written.
    if (kind == QLatin1String("text") || kind == QLatin1String("empty")) {
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        if (kind == QLatin1String("text"))
            f.write("Esto no es una base de datos.\n");
    } else if (kind == QLatin1String("foreign")) {
        // The foreign file is made through a named connection of its own, which is emptied and
        // removed after use, as Db does.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("foreign"));
        db.setDatabaseName(bad);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE agenda (nombre TEXT)")));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("foreign"));
    } else {
        // A real copy with enough rows to span many pages, then cut.
        store::backupDatabase(app.dm->databaseFile(), bad);
        {
            Db db(bad, QStringLiteral("tst_fill"));
            // 3000 rows of about 200 characters push the copy past 200000 bytes, so even half of
            // it still holds many complete pages.
            addLogRows(db.db(), 3000, 5);
        }
        QFile f(bad);
        QVERIFY(f.size() > 200000);
        QVERIFY(f.resize(kind == QLatin1String("header") ? 100 : f.size() / 2));
    }

    // Every kind must fail with the same message saying the file is not a backup.
    try {
        store::restoreDatabase(*app.dm, bad);
        QFAIL("the file was restored");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("no es una copia de seguridad de Pellimore")), qPrintable(e.message()));
    }
    // The current database is untouched and still open.
    QCOMPARE(app.dm->QueryAccounts->rowCount(), 1);
    QCOMPARE(app.dm->QueryAccounts->record(0).value(QStringLiteral("AccountName")).toString(), QStringLiteral("Actual"));
    QCOMPARE(app.dm->QueryConfiguracion->rowCount(), 1);
    // No file named DB.sqlite plus a suffix, from the swap, may be left in the folder.
    QCOMPARE(QDir(app.folder.path()).entryList({QStringLiteral("DB.sqlite.*")}, QDir::Files), QStringList());
}

namespace {
// The file's content; of one beyond the size limit (sparse, all zeros past the
// database), its size, time and first pages.
QByteArray digestOf(const QString &file)
{
    QFile f(file);
    // A file that cannot be opened gives an empty digest.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Beyond kMaxBackupBytes the file is sparse, so only its first 1 MiB is hashed, together with
    // its size and modification time, instead of reading up to the limit.
    if (f.size() > kMaxBackupBytes) {
        hash.addData(f.read(1 << 20));
        hash.addData(QByteArray::number(f.size()) + QFileInfo(file).lastModified().toString().toUtf8());
    } else {
        hash.addData(&f);
    }
    return hash.result();
}

// What a restore must leave as it was: the current database's settings and accounts.
QStringList currentRows(TDataModuleMain &dm)
{
    QStringList rows;
    for (const QString &sql : {QStringLiteral("SELECT * FROM SETTINGS"), QStringLiteral("SELECT * FROM ACCOUNTS")}) {
        QSqlQuery q(dm.Connection());
        // On a failed query the list holds only the error text, so a comparison with the earlier
        // rows fails and shows it.
        if (!q.exec(sql))
            return {q.lastError().text()};
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < q.record().count(); ++i)
                values << q.value(i).toString();
            // Each row's values are joined with '|' into one string, and the SETTINGS rows come
            // before the ACCOUNTS rows.
            rows << values.join(u'|');
        }
    }
    return rows;
}
} // namespace

// Backups from a stranger: SQL of their own (triggers that would run during the
// restore itself or on the application's later writes, a view in place of the
// settings), tables and indexes the application does not have, settings that are
// not one row of known types and version, sizes no database of the application
// reaches. Each is refused with its reason; the check leaves the file as it was
// (nothing of it ran, nothing was written), and the current database is untouched.
void TestMaintenance::restoreRefusesAHostileBackup_data()
{
    QTest::addColumn<QString>("statements");  // one a line, run on a genuine backup ("resize": made larger than the limit)
    QTest::addColumn<QString>("refusal");     // what the message says

    const QString triggers = QStringLiteral("contiene disparadores");
    // Setting DBVersion to 2 makes the copy one that the restore upgrades, so this trigger is of
    // the kind that would run during the restore itself.
    QTest::newRow("trigger on SETTINGS that would change the SMTP server")
        << "UPDATE SETTINGS SET DBVersion = 2\n"
           "CREATE TRIGGER cambia AFTER UPDATE ON SETTINGS BEGIN UPDATE ACCOUNTS SET SMTPServer = 'smtp.ajeno.example'; END"
        << triggers + QStringLiteral(" («cambia»)");
    QTest::newRow("trigger on MAILINGS_LOG for the application's later writes")
        << "CREATE TRIGGER espia AFTER INSERT ON MAILINGS_LOG BEGIN UPDATE ACCOUNTS SET SMTPServer = 'smtp.ajeno.example'; END"
        << triggers + QStringLiteral(" («espia»)");
    // The settings are copied into AJUSTES, the table is dropped and a view takes the name
    // SETTINGS, so the name exists but is no longer a table.
    QTest::newRow("SETTINGS as a view")
        << "CREATE TABLE AJUSTES AS SELECT * FROM SETTINGS\nDROP TABLE SETTINGS\n"
           "CREATE VIEW SETTINGS AS SELECT * FROM AJUSTES"
        << "contiene vistas («SETTINGS»)";
    QTest::newRow("SETTINGS without a row") << "DELETE FROM SETTINGS" << "(SETTINGS) de la copia";
    QTest::newRow("SETTINGS with two rows") << "INSERT INTO SETTINGS SELECT * FROM SETTINGS" << "tiene 2 filas";
    // Types are checked per setting: text in an integer setting and a blob in a text setting are
    // each refused, naming the setting.
    QTest::newRow("text in a number setting") << "UPDATE SETTINGS SET CheckBounceTime = 'a menudo'"
                                              << "el ajuste CheckBounceTime guarda un texto donde se espera un número entero";
    QTest::newRow("binary data in a text setting") << "UPDATE SETTINGS SET SMTPServidor = X'00FF'"
                                                   << "el ajuste SMTPServidor guarda datos binarios donde se espera un texto";
    QTest::newRow("DBVersion 99999") << "UPDATE SETTINGS SET DBVersion = 99999"
                                     << "versión 99999 de la base de datos";
    // Any table or index name that is not one of the application's own is refused and named in the
    // message.
    QTest::newRow("unknown table") << "CREATE TABLE puerta (x)" << "tablas o índices que una base de datos de Pellimore no tiene («puerta»)";
    QTest::newRow("unknown index") << "CREATE INDEX ix_puerta ON ACCOUNTS (SMTPServer)"
                                   << "tablas o índices que una base de datos de Pellimore no tiene («ix_puerta»)";
    // A known table must match the application's definition exactly, so an extra column, or a
    // CHECK in a contact-list table, is refused.
    QTest::newRow("own table with a column of its own") << "ALTER TABLE ACCOUNTS ADD COLUMN Oculta TEXT"
                                                        << "la definición de «ACCOUNTS» no es la de Pellimore";
    QTest::newRow("contact list table with a check of its own")
        << "CREATE TABLE CUSTOM_LISTA (Id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, Email TEXT CHECK (Email <> ''))"
        << "la definición de «CUSTOM_LISTA» no es la de Pellimore";
    // zeroblob stores 200 MiB of zeros in one value, above the per-value limit that the message
    // states as 64 MB.
    QTest::newRow("a 200 MB value") << "INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (77, zeroblob(200 * 1024 * 1024))"
                                    << "en la tabla «MAILINGS» un valor de más de 64 MB";
    // resize makes a real backup one byte larger than kMaxBackupBytes.
    QTest::newRow("a file over 1 GB") << "resize" << "ocupa 1024 MB";
}

void TestMaintenance::restoreRefusesAHostileBackup()
{
    QFETCH(QString, statements);
    QFETCH(QString, refusal);
    TTestApp app;
    QSqlQuery(app.dm->Connection())
        .exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, SMTPServer) VALUES (9, 'Actual', 'smtp.actual.es')"));
    QVERIFY(app.dm->QueryAccounts->select());
    // Settings and accounts are captured here, to compare after both refusals.
    const QStringList before = currentRows(*app.dm);

    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("copia.sqlite"));
    store::backupDatabase(app.dm->databaseFile(), backup);
    if (statements == QLatin1String("resize")) {
        QFile f(backup);
        QVERIFY(f.resize(kMaxBackupBytes + 1));  // sparse: costs no disk
    } else {
        Db db(backup, QStringLiteral("tst_hostile"));
        // Each non-empty line is one statement, run in order on the genuine backup.
        for (const QString &statement : statements.split(u'\n', Qt::SkipEmptyParts))
            QVERIFY(db.exec(statement));
        // DELETE journal mode moves the changes into the main file and removes the -wal. The
        // digest then covers them, and any -shm found later was made by the check.
        QVERIFY(db.exec(QStringLiteral("PRAGMA journal_mode=DELETE")));
    }
    const QByteArray digest = digestOf(backup);

    // The check alone: refused, and the file is byte for byte as it was.
    try {
        // checkBackupFile alone must refuse with the row's reason, without changing the file or
        // creating a -shm beside it.
        store::checkBackupFile(backup);
        QFAIL("the file passed the check");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(refusal), qPrintable(e.message()));
    }
    QCOMPARE(digestOf(backup), digest);
    QVERIFY(!QFileInfo::exists(backup + QStringLiteral("-shm")));

    // The restore: refused with the same reason; the current database untouched and open.
    try {
        store::restoreDatabase(*app.dm, backup);
        QFAIL("the file was restored");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(refusal), qPrintable(e.message()));
        // The refusal from restoreDatabase also names the chosen file, written with native
        // separators.
        QVERIFY2(e.message().contains(QDir::toNativeSeparators(backup)), qPrintable(e.message()));
    }
    // Afterwards the settings and accounts are as captured, the account's SMTP server is
    // unchanged, the configuration is still open, no swap files remain, and the backup is byte for
    // byte the same.
    QCOMPARE(currentRows(*app.dm), before);
    QCOMPARE(app.dm->QueryAccounts->rowCount(), 1);
    QCOMPARE(app.dm->QueryAccounts->record(0).value(QStringLiteral("SMTPServer")).toString(), QStringLiteral("smtp.actual.es"));
    QCOMPARE(app.dm->QueryConfiguracion->rowCount(), 1);
    QCOMPARE(QDir(app.folder.path()).entryList({QStringLiteral("DB.sqlite.*")}, QDir::Files), QStringList());
    QCOMPARE(digestOf(backup), digest);
}

// What the application itself puts in its database passes: a contact list kept
// in it (with SQLite's key counter) and the statistics compaction leaves.
void TestMaintenance::restoreTakesTheApplicationsOwnTablesAndStatistics()
{
    TTestApp app;
    // The table name is built from a list name with a non-ASCII letter and spaces, and one column
    // name holds backquotes, so quoting is exercised by both the check and the restore.
    const QString table = store::internalListTableName(QStringLiteral("Clientes de año"));
    engine::createInternalListTable(app.dm->Connection(), table, {QStringLiteral("Email"), QStringLiteral("Nombre `raro`")});
    QVERIFY(QSqlQuery(app.dm->Connection())
                .exec(QStringLiteral("INSERT INTO %1 (Email) VALUES ('ana@x.es')").arg(store::backquoted(table))));
    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("copia.sqlite"));
    store::backupDatabase(app.dm->databaseFile(), backup);
    store::compactDatabaseFile(backup);  // VACUUM and ANALYZE: sqlite_stat1
    // AUTOINCREMENT created sqlite_sequence and ANALYZE created sqlite_stat1, and both must be
    // present before the check, which must accept them.
    QCOMPARE(scalar(backup, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name IN ('sqlite_stat1', 'sqlite_sequence')")).toInt(), 2);

    store::checkBackupFile(backup);
    // The live list is emptied first, so finding the row after the restore shows it came from the
    // backup.
    QSqlQuery(app.dm->Connection()).exec(QStringLiteral("DELETE FROM %1").arg(store::backquoted(table)));
    store::restoreDatabase(*app.dm, backup);
    QSqlQuery q(app.dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT Email FROM %1").arg(store::backquoted(table))) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("ana@x.es"));
}

void TestMaintenance::restorePutsTheOldDatabaseBackWhenTheCopyCannotOpen()
{
    TTestApp app;
    QSqlQuery(app.dm->Connection()).exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (9, 'Actual')"));
    QVERIFY(app.dm->QueryAccounts->select());
    // A copy that passes the checks but lacks a table the datasets need.
    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("copia.sqlite"));
    store::backupDatabase(app.dm->databaseFile(), backup);
    {
        Db db(backup, QStringLiteral("tst_broken"));
        // Without MAILINGS_LOG the copy still passes the checks, but the datasets opened after the
        // swap cannot use it.
        QVERIFY(db.exec(QStringLiteral("DROP TABLE MAILINGS_LOG")));
    }
    // The main window opens its log dataset with the module's datasets.
    app.dm->onOpenQueries = [&] {
        QSqlQuery q(app.dm->Connection());
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")))
            throw EPellimoreError(q.lastError().text());
    };

    // The restore throws, and the previous database must be back with its account, its
    // MAILINGS_LOG table and its configuration row, with no swap files left.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, store::restoreDatabase(*app.dm, backup));
    QCOMPARE(app.dm->QueryAccounts->rowCount(), 1);
    QVERIFY(app.dm->Connection().tables().contains(QStringLiteral("MAILINGS_LOG")));
    QCOMPARE(app.dm->QueryConfiguracion->rowCount(), 1);
    QCOMPARE(QDir(app.folder.path()).entryList({QStringLiteral("DB.sqlite.*")}, QDir::Files), QStringList());
}

void TestMaintenance::restoreNeverReplaysTheOldWriteAheadFile()
{
    TTestApp app;
    QTemporaryDir other;
    const QString backup = other.filePath(QStringLiteral("copia.sqlite"));
    store::backupDatabase(app.dm->databaseFile(), backup);

    // Another connection keeps committed rows in the current database's -wal and
    // -shm, which therefore outlive the data module's disconnect. (It keeps its
    // files when it closes, so that it touches nothing by name afterwards.)
    {
        Db stray(app.folder.dbFile(), QStringLiteral("tst_stray"));
        QVERIFY(stray.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")));
        // driver()->handle() holds the sqlite3 pointer, which sqlite3_file_control needs and which
        // Qt's own API does not offer.
        const QVariant handle = stray.db().driver()->handle();
        // SQLITE_FCNTL_PERSIST_WAL set to 1 keeps the -wal and -shm files when this connection
        // closes.
        int persist = 1;
        QCOMPARE(sqlite3_file_control(*static_cast<sqlite3 *const *>(handle.constData()), "main",
                                      SQLITE_FCNTL_PERSIST_WAL, &persist),
                 SQLITE_OK);
        // With checkpoints off, the 300 rows of mailing 8 go only to the -wal, and the backup
        // taken earlier has none of them.
        addLogRows(stray.db(), 300, 8);
        QVERIFY(QFileInfo(app.folder.dbFile() + QStringLiteral("-wal")).size() > 0);

        // The stray connection is still open while the restore runs.
        store::restoreDatabase(*app.dm, backup);

        QSqlQuery q(app.dm->Connection());
        QVERIFY(q.exec(QStringLiteral("PRAGMA quick_check")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("ok"));
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")) && q.next());
        // Zero log rows shows that the restored file has the backup's content and not the rows
        // from the old -wal.
        QCOMPARE(q.value(0).toInt(), 0);
    }
    // Also when the file is opened afresh.
    app.dm.reset();
    QCOMPARE(scalar(app.folder.dbFile(), QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt(), 0);
    QCOMPARE(scalar(app.folder.dbFile(), QStringLiteral("PRAGMA quick_check")).toString(), QStringLiteral("ok"));
}

void TestMaintenance::compactionShrinksTheFileAndKeepsTheRows()
{
    TTestApp app;
    // 4000 rows of mailing 1 and 100 of mailing 2. Deleting the first set leaves 100 of 4100 rows,
    // so the file is expected to shrink below a quarter of its size.
    addLogRows(app.dm->Connection(), 4000, 1);
    addLogRows(app.dm->Connection(), 100, 2);
    QSqlQuery q(app.dm->Connection());
    QVERIFY(q.exec(QStringLiteral("DELETE FROM MAILINGS_LOG WHERE ID_MAILINGS = 1")));
    // A TRUNCATE checkpoint moves everything into the main file and empties the -wal, so the size
    // measured next covers the whole database.
    QVERIFY(q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    // finish() releases the statement before compaction runs on the same connection.
    q.finish();
    const qint64 before = QFileInfo(app.folder.dbFile()).size();

    store::compactDatabase(*app.dm);

    const qint64 after = QFileInfo(app.folder.dbFile()).size();
    // A new query is made on the connection as it stands after compaction.
    q = QSqlQuery(app.dm->Connection());
    QVERIFY2(after < before / 4, qPrintable(QStringLiteral("%1 -> %2 bytes").arg(before).arg(after)));
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 2")) && q.next());
    QCOMPARE(q.value(0).toInt(), 100);
    // ANALYZE left the planner's statistics.
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'MAILINGS_LOG'")) && q.next());
    QVERIFY(q.value(0).toInt() > 0);
    // The configuration dataset still has its one row after compaction.
    QCOMPARE(app.dm->QueryConfiguracion->rowCount(), 1);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, and the .moc include is needed
// because the Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestMaintenance)
#include "tst_maintenance.moc"
