/*
 * Opens recipient lists whose statements run on SQLite files or through ODBC, and checks what
 * engine::openRecipients returns or throws. initTestCase starts a temporary application folder
 * with its data module, adds a three-row table to the application's database and writes a second
 * SQLite file with 3,000 rows. The tests cover lists on the application's own file: its own
 * connection, its collation, read-only use, batched reads that let checkpoints finish, and
 * resuming with skipTo. They also cover another SQLite file, an ODBC driver over SQLite, a refused
 * FreeTDS connection and the error texts. Each time they check that no QSqlDatabase connection is
 * left behind.
 */
#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/lists/listdefinition.h"
#include "engine/lists/recipientsource.h"
#include "engine/lists/sqlsource.h"
#include "listrow.h"
#include "support/recordingui.h"
#include "support/serverprocess.h"
#include "support/tempappfolder.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

// Lists on SQLite files (the application's database and others) and through ODBC.
class TestSqlLists : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void applicationDatabase();
    void applicationDatabaseOnlyByExactName();
    void openedInAWorkerThread();
    void applicationListNeverWrites_data();
    void applicationListNeverWrites();
    void applicationListLetsCheckpointsComplete_data();
    void applicationListLetsCheckpointsComplete();
    void otherSqliteFile();
    void odbcThroughSqliteDriver();
    void errors_data();
    void errors();
    void freeTdsConnectionRefused();

private:
    QSqlRecord appList(const QString &sql) const;
    // Path of the second SQLite file, written in initTestCase.
    QString m_sqliteFile;
    TTempAppFolder m_folder;
    TRecordingUserInterface m_ui;
    // Released in cleanupTestCase, while the temporary folder still exists.
    std::unique_ptr<TDataModuleMain> m_dm;
};

// Collects the values of every row from the current position up to eof.
static QList<QStringList> readAll(TRecipientSource &s)
{
    QList<QStringList> rows;
    for (; !s.eof(); s.next())
        rows << s.values();
    return rows;
}

void TestSqlLists::initTestCase()
{
    QVERIFY(m_folder.isValid());
    m_dm = m_folder.start(m_ui);
    QSqlQuery q(m_dm->Connection());
    QVERIFY2(q.exec("CREATE TABLE `CUSTOM_CLIENTES_VIP` (`Id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT , `Email` TEXT , "
                    "`Nombre` TEXT , `Movil` TEXT ); "),
             qPrintable(q.lastError().text()));
    // The second row leaves Movil NULL, which is read back later as empty text.
    QVERIFY(q.exec(QString::fromUtf8("INSERT INTO CUSTOM_CLIENTES_VIP (Email, Nombre, Movil) VALUES "
                                     "('ana@example.com', 'Ana García', '+12025550101'), "
                                     "('jose@example.org', 'José Núñez', NULL), "
                                     "('zoe@example.net', 'Zoë Müller', '+12025550103')")));

    m_sqliteFile = m_folder.filePath("otra.sqlite");
    {
        // A connection with its own name, closed and removed before any test runs, so it never
        // counts among the connections that the tests compare.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "make");
        db.setDatabaseName(m_sqliteFile);
        QVERIFY(db.open());
        QSqlQuery m(db);
        QVERIFY(m.exec("CREATE TABLE Clientes (Email TEXT, Nombre TEXT, Importe REAL, Visitas INTEGER, Nota TEXT)"));
        QVERIFY(db.transaction());
        QVERIFY(m.prepare("INSERT INTO Clientes VALUES (?, ?, ?, ?, ?)"));
        // 3,000 rows in one transaction. Importe is i + 0.5 and Nota is NULL for odd i and 300 'x'
        // for even i, so row 2000 has the long note and row 1 has none.
        for (int i = 1; i <= 3000; ++i) {
            m.addBindValue(QString("c%1@example.com").arg(i));
            m.addBindValue(QString::fromUtf8("Cliente Ñ %1").arg(i));
            m.addBindValue(i + 0.5);
            m.addBindValue(i);
            m.addBindValue(i % 2 ? QVariant() : QVariant(QString(300, u'x')));
            QVERIFY(m.exec());
        }
        QVERIFY(db.commit());
        db.close();
    }
    QSqlDatabase::removeDatabase("make");
}

void TestSqlLists::cleanupTestCase()
{
    m_dm.reset();
}

QSqlRecord TestSqlLists::appList(const QString &sql) const
{
    // There is no connection string: the application's database is recognised by its file name
    // alone.
    return listRow({{"DBType", "SQLite"}, {"DBName", m_dm->databaseFile()}, {"SQLText", sql}});
}

void TestSqlLists::applicationDatabase()
{
    const QStringList before = QSqlDatabase::connectionNames();
    {
        auto source = engine::openRecipients(appList("SELECT * FROM CUSTOM_CLIENTES_VIP"),
                                             TListContext::fromDataModule(*m_dm, "vista"));
        QCOMPARE(source->fields(), QStringList({"Id", "Email", "Nombre", "Movil"}));
        QCOMPARE(readAll(*source), (QList<QStringList>{{"1", "ana@example.com", QString::fromUtf8("Ana García"), "+12025550101"},
                                                       {"2", "jose@example.org", QString::fromUtf8("José Núñez"), ""},
                                                       {"3", "zoe@example.net", QString::fromUtf8("Zoë Müller"), "+12025550103"}}));
        // A connection of its own, not the data module's.
        QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 1);
    }
    // The list's connection goes away with the source.
    QCOMPARE(QSqlDatabase::connectionNames(), before);

    // It has the application's collation, as every connection to that file does.
    auto sorted = engine::openRecipients(appList("SELECT Nombre FROM CUSTOM_CLIENTES_VIP ORDER BY Nombre COLLATE qCollation DESC"),
                                         TListContext::fromDataModule(*m_dm));
    // qCollation is known on the list's connection, so the descending sort can use it.
    QCOMPARE(sorted->value(0), QString::fromUtf8("Zoë Müller"));
}

void TestSqlLists::applicationDatabaseOnlyByExactName()
{
    // Written with other letter case, the same file is an "other SQLite file": it is
    // opened from its connection string, without the application's collation.
    QString other = m_dm->databaseFile();
    // A different letter case gives a name that is not exactly the application's file.
    other.replace("DB.sqlite", "db.SQLITE");
    QSqlRecord row = listRow({{"DBType", "SQLite"}, {"DBName", other},
                              {"SQLText", "SELECT Nombre FROM CUSTOM_CLIENTES_VIP ORDER BY Nombre COLLATE qCollation"}});
    // Without a connection string, that name is refused.
    try {
        engine::openRecipients(row, TListContext::fromDataModule(*m_dm));
        QFAIL("opened through the application's connection");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains("cadena de conexión"), qPrintable(e.message()));
    }
    // With the connection string, the exact file opens, but the statement fails because that
    // connection lacks qCollation.
    row.setValue("DBConnectionString", core::serverConnectionString({"SQLite", {}, 0, {}, m_dm->databaseFile(), {}}));
    try {
        engine::openRecipients(row, TListContext::fromDataModule(*m_dm));
        QFAIL("the collation of the application's connection was there");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains("qCollation"), qPrintable(e.message()));
    }
}

void TestSqlLists::openedInAWorkerThread()
{
    // A sender opens the list once on the user-interface thread and again in its thread.
    const TListContext ctx = TListContext::fromDataModule(*m_dm, "worker");
    const QSqlRecord row = appList("SELECT Email FROM CUSTOM_CLIENTES_VIP ORDER BY Id");
    // The first open, on this thread; its source is dropped at once.
    QVERIFY(engine::openRecipients(row, ctx));
    QStringList seen;
    QString error;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            TListContext c = ctx;
            // The worker's copy of the context has no user interface.
            c.ui = nullptr;
            auto source = engine::openRecipients(row, c);
            for (; !source->eof(); source->next())
                seen << source->value("EMAIL");
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
    }));
    thread->start();
    QVERIFY(thread->wait(30000));
    QCOMPARE(error, QString());
    QCOMPARE(seen, QStringList({"ana@example.com", "jose@example.org", "zoe@example.net"}));
}

void TestSqlLists::applicationListNeverWrites_data()
{
    QTest::addColumn<QString>("sql");
    QTest::newRow("delete") << "DELETE FROM CUSTOM_CLIENTES_VIP";
    QTest::newRow("update") << "UPDATE CUSTOM_CLIENTES_VIP SET Email = 'x@x.com'";
    // RETURNING makes a write yield rows as a SELECT would, and even these are refused.
    QTest::newRow("delete returning rows") << "DELETE FROM CUSTOM_CLIENTES_VIP RETURNING *";
    QTest::newRow("insert returning rows") << "INSERT INTO CUSTOM_CLIENTES_VIP (Email) VALUES ('y@y.com') RETURNING *";
    QTest::newRow("drop") << "DROP TABLE CUSTOM_CLIENTES_VIP";
}

void TestSqlLists::applicationListNeverWrites()
{
    // The statement of a list in the application's database runs on a read-only
    // connection: it can read, never change the database.
    QFETCH(QString, sql);
    // Reads the table through the data module's connection. If the query fails, as after a drop,
    // the text is "(no table)".
    auto contents = [&] {
        QSqlQuery q(m_dm->Connection());
        q.exec("SELECT group_concat(Id || ':' || Email, ';') FROM CUSTOM_CLIENTES_VIP");
        return q.next() ? q.value(0).toString() : QString("(no table)");
    };
    const QString before = contents();
    QCOMPARE(before, QString("1:ana@example.com;2:jose@example.org;3:zoe@example.net"));
    const QStringList connections = QSqlDatabase::connectionNames();
    QSqlRecord row = appList(sql);
    // The list name appears in the error text.
    row.setValue("ListName", "Clientes VIP");
    try {
        engine::openRecipients(row, TListContext::fromDataModule(*m_dm));
        QFAIL("the statement ran");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().startsWith("No se puede abrir la lista de contactos \"Clientes VIP\". La consulta de la lista ha fallado: "
                                        "la consulta intenta modificar la base de datos"),
                 qPrintable(e.message()));
    }
    QCOMPARE(contents(), before);
    // The refused statement leaves no connection open.
    QCOMPARE(QSqlDatabase::connectionNames(), connections);
}

void TestSqlLists::applicationListLetsCheckpointsComplete_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expectedOrder");  // the same rows, read by the data module
    QTest::newRow("whole table, rowid order") << "SELECT * FROM CUSTOM_MUCHOS"
                                              << "SELECT * FROM CUSTOM_MUCHOS";
    // Brackets around the name and a trailing semicolon still mean the whole table in rowid order.
    QTest::newRow("quoted table and semicolon") << "select * from [CUSTOM_MUCHOS] ;"
                                                << "SELECT * FROM CUSTOM_MUCHOS";
    // The filter, both sort keys and the trailing SQL comment must all keep their effect.
    QTest::newRow("ordered statement, by position")
        << "SELECT Email, Nombre FROM CUSTOM_MUCHOS WHERE Id % 7 <> 3 ORDER BY Nombre DESC, Id -- ordenada"
        << "SELECT Email, Nombre FROM CUSTOM_MUCHOS WHERE Id % 7 <> 3 ORDER BY Nombre DESC, Id";
}

void TestSqlLists::applicationListLetsCheckpointsComplete()
{
    // While a campaign walks a list of the application's database it commits its progress
    // after every recipient. Between two batches the list holds no read transaction, so
    // a checkpoint copies the whole write-ahead log back and the -wal file stays small.
    QFETCH(QString, sql);
    QFETCH(QString, expectedOrder);
    QSqlDatabase db = m_dm->Connection();
    QSqlQuery q(db);
    // The tables are created on the first data row only, and the other rows reuse them.
    if (!db.tables().contains("CUSTOM_MUCHOS")) {
        QVERIFY(q.exec("CREATE TABLE CUSTOM_MUCHOS (Id INTEGER PRIMARY KEY AUTOINCREMENT, Email TEXT, Nombre TEXT)"));
        QVERIFY(q.exec("CREATE TABLE PROGRESO (n INTEGER, nota TEXT)"));
        QVERIFY(db.transaction());
        QVERIFY(q.prepare("INSERT INTO CUSTOM_MUCHOS (Email, Nombre) VALUES (?, ?)"));
        for (int i = 1; i <= 2500; ++i) {
            q.addBindValue(QString("p%1@example.com").arg(i));
            // Names repeat every 100 rows (i = 105 gives "Nombre 005"), so ORDER BY Nombre needs
            // Id to break ties.
            q.addBindValue(QString("Nombre %1").arg(i % 100, 3, 10, QChar('0')));
            QVERIFY(q.exec());
        }
        QVERIFY(db.commit());
        // A deleted row leaves a gap in the rowids.
        QVERIFY(q.exec("DELETE FROM CUSTOM_MUCHOS WHERE Id = 1200"));
    }
    QList<QStringList> expected;
    QVERIFY(q.exec(expectedOrder));
    while (q.next()) {
        QStringList r;
        for (int i = 0; i < q.record().count(); ++i)
            r << q.value(i).toString();
        expected << r;
    }
    // Ends the read so this query holds no statement open during the walk.
    q.finish();

    // Commits without waiting for the disk: the log and its checkpoints work the same.
    QVERIFY(q.exec("PRAGMA synchronous=NORMAL"));
    // Puts full syncing back even when a check fails.
    auto fullSync = qScopeGuard([db] { QSqlQuery(db).exec("PRAGMA synchronous=FULL"); });
    // Start from an empty -wal file.
    QVERIFY(q.exec("PRAGMA wal_checkpoint(TRUNCATE)") && q.next() && q.value(0).toInt() == 0);
    q.finish();
    // 400 rows per batch, set to 1000 once the walk ends.
    engine::SqliteBatches::setBatchRows(400);
    auto source = engine::openRecipients(appList(sql), TListContext::fromDataModule(*m_dm));
    const QString wal = m_dm->databaseFile() + "-wal";
    QList<QStringList> seen;
    qint64 largestWal = 0;
    int checkpoints = 0;
    QVERIFY(q.prepare("INSERT INTO PROGRESO VALUES (?, ?)"));
    for (; !source->eof(); source->next()) {
        seen << source->values();
        // What a sender writes for one recipient, in its own transaction.
        QVERIFY(db.transaction());
        // Each recipient adds a row with a 3,000-character note, committed in its own transaction.
        q.addBindValue(source->recNo());
        q.addBindValue(QString(3000, QChar('x')));
        QVERIFY(q.exec());
        QVERIFY(db.commit());
        largestWal = qMax(largestWal, QFileInfo(wal).size());
        // The checkpoints fall at recipients 250, 750, 1250, 1750 and 2250. The whole table, with
        // 2,499 rows after the delete, reaches all five. The filtered statement drops the 356
        // remaining ids with Id % 7 = 3, leaving 2,143 rows, so it reaches four; hence the check
        // for at least 4.
        if (source->recNo() % 500 == 250) {
            // Mid-batch, with the source open: the whole log is copied back.
            QSqlQuery cp(db);
            // wal_checkpoint returns busy, then the frames in the log, then the frames copied
            // back. Equal counts mean no open read kept part of the log.
            QVERIFY(cp.exec("PRAGMA wal_checkpoint(PASSIVE)") && cp.next());
            QCOMPARE(cp.value(0).toInt(), 0);  // not busy
            QVERIFY2(cp.value(2).toInt() == cp.value(1).toInt(),
                     qPrintable(QString("row %1: %2 of %3 frames copied back").arg(source->recNo())
                                    .arg(cp.value(2).toInt()).arg(cp.value(1).toInt())));
            ++checkpoints;
        }
    }
    engine::SqliteBatches::setBatchRows(1000);
    QCOMPARE(seen.size(), expected.size());
    // Row for row the same as the data module's read, across batch boundaries and the gap at Id
    // 1200.
    QVERIFY(seen == expected);
    QVERIFY(checkpoints >= 4);
    // Each recipient adds one or two pages; held open, 2,500 of them add over 10 MB.
    // Checkpointed every 1,000 pages, the file stays near 4 MB.
    QVERIFY2(largestWal < 6 * 1024 * 1024, qPrintable(QString("-wal grew to %1 bytes").arg(largestWal)));

    // Resuming after row 1,700 reads on from exactly that row.
    auto resumed = engine::openRecipients(appList(sql), TListContext::fromDataModule(*m_dm));
    // Records count from 1 while the list counts from 0, so record 1701 is expected.at(1700).
    QVERIFY(resumed->skipTo(1701));
    QCOMPARE(resumed->recNo(), 1701);
    QCOMPARE(resumed->values(), expected.at(1700));
    resumed->next();
    QCOMPARE(resumed->values(), expected.at(1701));
    // Emptied so that the next data row starts from the same tables.
    QVERIFY(q.exec("DELETE FROM PROGRESO"));
}

void TestSqlLists::otherSqliteFile()
{
    // The connection string names the second file.
    const QSqlRecord row = listRow({{"DBType", "SQLite"}, {"DBName", m_sqliteFile},
                                    {"DBConnectionString", core::serverConnectionString({"SQLite", {}, 0, {}, m_sqliteFile, {}})},
                                    {"SQLText", "SELECT * FROM [Clientes]"}});
    auto source = engine::openRecipients(row, TListContext());
    QCOMPARE(source->fields(), QStringList({"Email", "Nombre", "Importe", "Visitas", "Nota"}));
    // The REAL 1.5 comes back as "1.5", and a NULL note as empty text.
    QCOMPARE(source->values(), QStringList({"c1@example.com", QString::fromUtf8("Cliente Ñ 1"), "1.5", "1", ""}));
    QVERIFY(source->skipTo(2000));
    QCOMPARE(source->recNo(), 2000);
    QCOMPARE(source->values(), QStringList({"c2000@example.com", QString::fromUtf8("Cliente Ñ 2000"), "2000.5", "2000", QString(300, u'x')}));
    int n = 2000;
    // Counts the next calls from record 2000 to eof: 1,000 more records, then one step past the
    // last, so n ends at 3001.
    while (!source->eof()) {
        source->next();
        ++n;
    }
    QCOMPARE(n, 3001);
}

void TestSqlLists::odbcThroughSqliteDriver()
{
    const QString driver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
    // Without the driver, the test fails rather than being skipped.
    QVERIFY2(QFileInfo::exists(driver), "libsqliteodbc is not installed");
    const QStringList before = QSqlDatabase::connectionNames();
    {
        // Typed SQL Server, but the connection string names an ODBC driver library, so the
        // statement reaches the SQLite file through that driver.
        const QSqlRecord row = listRow({{"DBType", "SQL Server"}, {"DBName", m_sqliteFile},
                                        {"DBConnectionString", core::serverConnectionString({"SQL Server", {}, 0, {}, m_sqliteFile, driver})},
                                        {"SQLText", "SELECT Email, Nombre, Visitas FROM Clientes WHERE Visitas <= 2 ORDER BY Visitas"}});
        auto source = engine::openRecipients(row, TListContext());
        QCOMPARE(source->fields(), QStringList({"Email", "Nombre", "Visitas"}));
        QCOMPARE(readAll(*source), (QList<QStringList>{{"c1@example.com", QString::fromUtf8("Cliente Ñ 1"), "1"},
                                                       {"c2@example.com", QString::fromUtf8("Cliente Ñ 2"), "2"}}));
    }
    QCOMPARE(QSqlDatabase::connectionNames(), before);
    // A driver library that does not exist fails to connect, and still leaves no connection
    // behind.
    const QSqlRecord bad = listRow({{"DBType", "SQL Server"},
                                    {"DBConnectionString", core::serverConnectionString({"SQL Server", {}, 0, {}, m_sqliteFile, "/nonexistent/libodbc-driver.so"})},
                                    {"SQLText", "SELECT 1"}});
    try {
        engine::openRecipients(bad, TListContext());
        QFAIL("opened");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().startsWith("No se puede conectar con el servidor SQL Server"), qPrintable(e.message()));
    }
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

void TestSqlLists::errors_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("connection");  // "%1": the other SQLite file
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected");
    // errors() checks afterwards that the attempt did not create this file.
    QTest::newRow("missing file is not created") << "SQLite" << "Provider=SQLite;Database=%1.nuevo" << "SELECT 1"
                                                 << "No se encuentra la base de datos SQLite";
    QTest::newRow("invalid sql") << "SQLite" << "Provider=SQLite;Database=%1" << "SELEC * FROM Clientes"
                                 << "La consulta de la lista ha fallado: near \"SELEC\"";
    QTest::newRow("no such table") << "SQLite" << "Provider=SQLite;Database=%1" << "SELECT * FROM Nadie"
                                   << "no such table: Nadie";
    QTest::newRow("never written") << "SQLite" << "Provider=SQLite;Database=%1" << "DELETE FROM Clientes"
                                   << "intenta modificar la base de datos";
    // A MySQL list with no statement fails even though the connection string points at a valid
    // file.
    QTest::newRow("no query") << "MySQL" << "Provider=SQLite;Database=%1" << "" << "no tiene consulta SQL";
    QTest::newRow("no connection string") << "MySQL" << "" << "SELECT 1" << "no tiene cadena de conexión";
    QTest::newRow("bad connection string") << "MySQL" << "Provider=MySQL;Port=abc" << "SELECT 1" << "no es válida";
    // An empty type, with a provider that is not supported.
    QTest::newRow("unknown provider") << "" << "Provider=Oracle;Server=x" << "SELECT 1" << "no admitido: \"Oracle\"";
    // The .txt file that errors() writes, filled with 4,096 'x' bytes.
    QTest::newRow("not a database") << "SQLite" << "Provider=SQLite;Database=%1.txt" << "SELECT * FROM Clientes" << "file is not a database";
}

void TestSqlLists::errors()
{
    QFETCH(QString, type);
    QFETCH(QString, connection);
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    {
        // Rewritten before each data row, and closed by the end of this scope before the open.
        QFile txt(m_sqliteFile + ".txt");
        QVERIFY(txt.open(QIODevice::WriteOnly));
        txt.write(QByteArray(4096, 'x'));
    }
    const QStringList before = QSqlDatabase::connectionNames();
    try {
        engine::openRecipients(listRow({{"DBType", type}, {"DBConnectionString", QString(connection).replace("%1", m_sqliteFile)}, {"SQLText", sql},
                                        {"ListName", "Clientes"}}),
                               TListContext());
        QFAIL("opened");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
        // Every failure starts with the sentence that names the list.
        QVERIFY2(e.message().startsWith("No se puede abrir la lista de contactos \"Clientes\"."), qPrintable(e.message()));
    }
    QCOMPARE(QSqlDatabase::connectionNames(), before);
    QVERIFY(!QFileInfo::exists(m_sqliteFile + ".nuevo"));
}

void TestSqlLists::freeTdsConnectionRefused()
{
    // FreeTDS is really loaded and asked to connect; nothing listens on the port.
    const quint16 port = TServerProcess::freePort();
    // The password goes only into Pass, and the port comes from the free one.
    const QSqlRecord row = listRow({{"DBType", "SQL Server"},
                                    {"DBConnectionString", core::serverConnectionString({"SQL Server", "127.0.0.1", port, "sa", "crm", {}})},
                                    {"Pass", "Clave-Secreta-99"}, {"SQLText", "SELECT 1"}});
    try {
        engine::openRecipients(row, TListContext());
        QFAIL("connected");
    } catch (const EPellimoreError &e) {
        // The message names the server as host:port.
        QVERIFY2(e.message().contains(QString("SQL Server \"127.0.0.1:%1\"").arg(port)), qPrintable(e.message()));
        // The password must not appear in the message.
        QVERIFY(!e.message().contains("Clave-Secreta-99"));
    }
}

QTEST_GUILESS_MAIN(TestSqlLists)
#include "tst_sqllists.moc"
