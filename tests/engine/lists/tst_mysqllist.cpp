/*
 * Runs MySQL recipient lists against a MariaDB server that the test case starts, fills with 2,503
 * rows and stops at the end. Each test builds a list record with row(), opens it with
 * engine::openRecipients and walks it with eof, next and value. The tests check that decimals and
 * NULLs come back as text, that skipTo works on a long list and that a source can be opened and
 * read on another thread. They also check that a server that stops answering fails the read within
 * the time-out, and that every failure gives a readable message without the password and leaves no
 * QSqlDatabase connection open.
 */
#include "core/errors.h"
#include "engine/lists/listdefinition.h"
#include "engine/lists/recipientsource.h"
#include "engine/lists/sqlsource.h"
#include "listrow.h"
#include "mariadbserver.h"

#include <QSqlDatabase>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <signal.h>

// MySQL lists against a real MariaDB server started on 127.0.0.1 by the test.
class TestMySqlList : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void readsTheContacts();
    void walksALongListForward();
    void worksInAWorkerThread();
    void stalledServerFailsTheRead();
    void errors_data();
    void errors();

private:
    // Port 0 means the running server's port; errors() passes an unused one instead. The password
    // goes only into Pass, because the connection string is built from a connection that has no
    // password.
    QSqlRecord row(const QString &sql, const QString &password, quint16 port = 0) const;
    TMariaDbServer m_server;
};

void TestMySqlList::initTestCase()
{
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    // Rows 1 to 3 cover a two-place decimal, an emoji, NULLs and a negative amount. The sequence
    // adds ids 4 to 2503, and each nota holds 300 + seq % 700 copies of the letter A + seq % 26.
    QVERIFY2(m_server.exec({
        "CREATE TABLE clientes (id INT PRIMARY KEY, email VARCHAR(100), nombre VARCHAR(100), alta DATE, "
        "visto DATETIME, importe DECIMAL(10,2), nota TEXT, nulo VARCHAR(10))",
        QString::fromUtf8("INSERT INTO clientes VALUES "
                          "(1, 'ana@example.com', 'Ana García', '2024-01-31', '2024-01-31 10:20:30', 12.50, 'Hola 😀', NULL),"
                          "(2, 'jose@example.org', 'José Núñez', NULL, NULL, 0, '', NULL),"
                          "(3, 'zoe@example.net', 'Zoë Müller', '1999-12-31', '1999-12-31 23:59:59', -3.10, NULL, 'x')"),
        // Many more, with values longer than the first read buffer.
        "INSERT INTO clientes SELECT seq + 3, CONCAT('c', seq, '@example.com'), CONCAT('Cliente ', seq), NULL, NULL, seq, "
        "REPEAT(CHAR(65 + seq % 26), 300 + seq % 700), NULL FROM seq_1_to_2500"}),
             qPrintable(m_server.errorString()));
}

void TestMySqlList::cleanupTestCase()
{
    m_server.stop();
}

QSqlRecord TestMySqlList::row(const QString &sql, const QString &password, quint16 port) const
{
    const TServerConnection c = core::serverConnection("MySQL", "127.0.0.1", QString::number(port ? port : m_server.port()),
                                                       m_server.user(), m_server.database());
    return listRow({{"ListName", "Clientes"}, {"DBType", "MySQL"}, {"ServerName", "127.0.0.1"},
                    {"DBName", m_server.database()}, {"UserName", m_server.user()},
                    {"ServerPort", QString::number(c.port)}, {"Pass", password},
                    {"DBConnectionString", core::serverConnectionString(c)}, {"SQLText", sql}});
}

void TestMySqlList::readsTheContacts()
{
    const QStringList before = QSqlDatabase::connectionNames();
    {
        auto source = engine::openRecipients(row("SELECT * FROM `clientes` WHERE id <= 3 ORDER BY id", m_server.userPassword()),
                                             TListContext());
        QCOMPARE(source->fields(), QStringList({"id", "email", "nombre", "alta", "visto", "importe", "nota", "nulo"}));
        // A source that has just opened already stands on its first record, which is numbered 1.
        QCOMPARE(source->recNo(), 1);
        // Decimals keep their scale ("12.50"): the rows come through the server-side
        // cursor as the server writes them, not through QtSql's buffered result (which
        // would give the double 12.5).
        QCOMPARE(source->values(), QStringList({"1", "ana@example.com", QString::fromUtf8("Ana García"), "2024-01-31",
                                                "2024-01-31 10:20:30", "12.50", QString::fromUtf8("Hola 😀"), ""}));
        // Field names match whatever their letter case.
        QCOMPARE(source->value("EMAIL"), QString("ana@example.com"));
        source->next();
        // NULL dates come back as empty text, and 0 keeps its two decimal places.
        QCOMPARE(source->values(), QStringList({"2", "jose@example.org", QString::fromUtf8("José Núñez"), "", "", "0.00", "", ""}));
        source->next();
        QCOMPARE(source->value("importe"), QString("-3.10"));
        QCOMPARE(source->value("nulo"), QString("x"));
        source->next();
        QVERIFY(source->eof());
        // While it is open, the source holds exactly one extra named connection, and that
        // connection is removed when the source goes out of scope.
        QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 1);
    }
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

void TestMySqlList::walksALongListForward()
{
    auto source = engine::openRecipients(row("SELECT id, nota FROM clientes ORDER BY id", m_server.userPassword()), TListContext());
    // Skip to where a stopped run resumes, then read every row to the end.
    QVERIFY(source->skipTo(1000));
    // The ids run from 1 to 2503 without gaps, so record 1000 has id 1000.
    QCOMPARE(source->value("id"), QString("1000"));
    int n = 0;
    for (; !source->eof(); source->next()) {
        const int id = source->value(0).toInt();
        QCOMPARE(id, 1000 + n);
        const int seq = id - 3;
        // Rebuilds nota the way the insert made it: id 1000 gives seq 997, which gives 597 copies
        // of 'J', because 997 % 26 = 9.
        QCOMPARE(source->value(1), QString(300 + seq % 700, QChar(u'A' + seq % 26)));
        ++n;
    }
    // The loop reads ids 1000 to 2503 inclusive, which is 1,504 rows.
    QCOMPARE(n, 2503 - 999);
    // After the last record, recNo stands one past it.
    QCOMPARE(source->recNo(), 2504);
}

void TestMySqlList::worksInAWorkerThread()
{
    const QSqlRecord r = row("SELECT email FROM clientes WHERE id <= 3 ORDER BY id", m_server.userPassword());
    QStringList seen;
    QString error;
    // The list is opened and read only inside the worker. Errors are caught there, because an
    // exception leaving the thread function would end the program, and they are compared after the
    // thread has ended.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            auto source = engine::openRecipients(r, TListContext());
            for (; !source->eof(); source->next())
                seen << source->value(0);
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
    }));
    thread->start();
    QVERIFY(thread->wait(60000));
    QCOMPARE(error, QString());
    QCOMPARE(seen, QStringList({"ana@example.com", "jose@example.org", "zoe@example.net"}));
}

void TestMySqlList::stalledServerFailsTheRead()
{
    // The server stops answering in the middle of a list (SIGSTOP): the next read that
    // needs it fails after the time-out with an error, instead of waiting for ever.
    const qint64 pid = m_server.pid();
    QVERIFY(pid > 0);
    // Resumes the server when the test function ends by any path, a failed check included, so that
    // later tests find it running.
    struct Resume {
        qint64 pid;
        ~Resume() { ::kill(pid_t(pid), SIGCONT); }
    } resume{pid};
    const int defaultTimeout = engine::ServerLists::timeout();
    // The time-out is in seconds, as the qInfo below reports, and it is put back right after the
    // worker stops.
    engine::ServerLists::setTimeout(2);
    const QSqlRecord r = row("SELECT id, nota FROM clientes ORDER BY id", m_server.userPassword());
    // These are atomic because the worker may still be writing them when the main thread reads
    // them after a time-out.
    std::atomic<int> rowsRead{0};
    std::atomic<qint64> failedAfterMs{-1};
    QString error;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            auto source = engine::openRecipients(r, TListContext());
            // Ten rows are read while the server runs. Rows already received may still arrive
            // after SIGSTOP, which is why the bounds checked below are loose.
            for (int i = 0; i < 10; ++i, source->next())
                ++rowsRead;
            ::kill(pid_t(pid), SIGSTOP);
            QElapsedTimer clock;
            clock.start();
            try {
                for (; !source->eof(); source->next())
                    ++rowsRead;
            } catch (const EPellimoreError &e) {
                failedAfterMs = clock.elapsed();
                // Rethrown so that the outer handler keeps the message.
                throw;
            }
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
    }));
    thread->start();
    const bool ended = thread->wait(40000);
    engine::ServerLists::setTimeout(defaultTimeout);
    ::kill(pid_t(pid), SIGCONT);
    if (!ended) {
        // The server was resumed just above, so a read stuck on it can end now. The thread must
        // have finished before the unique_ptr deletes the QThread.
        thread->wait();
        QFAIL("the read waited for the stopped server for 40 seconds");
    }
    QVERIFY2(error.startsWith(QString::fromUtf8("La consulta de la lista ha fallado: el servidor no ha respondido")),
             qPrintable(error));
    // At least the ten rows read before the stop, and fewer than all 2,503.
    QVERIFY2(rowsRead >= 10 && rowsRead < 2503, qPrintable(QString::number(rowsRead)));
    qInfo("time-out 2 s: the read failed %lld ms after the server stopped", qlonglong(failedAfterMs));
    // Between 1.5 and 15 seconds, for a two-second time-out.
    QVERIFY2(failedAfterMs >= 1500 && failedAfterMs < 15000, qPrintable(QString::number(failedAfterMs)));

    // The server answers again: a new read works.
    auto again = engine::openRecipients(row("SELECT COUNT(*) FROM clientes", m_server.userPassword()), TListContext());
    // Once resumed, the same server answers a new list.
    QCOMPARE(again->value(0), QString("2503"));
}

// An empty password stands for the right one, and serverDown points the list at a port nothing
// listens on. Each expected text is part of the message given by the server or the driver.
void TestMySqlList::errors_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("serverDown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("refused login") << "SELECT * FROM clientes" << "Clave-Mala-7" << false << "Access denied for user 'pellimore'";
    QTest::newRow("server down") << "SELECT * FROM clientes" << "x" << true << "Can't connect";
    QTest::newRow("invalid sql") << "SELEC * FROM clientes" << "" << false << "You have an error in your SQL syntax";
    QTest::newRow("no such table") << "SELECT * FROM proveedores" << "" << false << "doesn't exist";
    QTest::newRow("no such column") << "SELECT telefono FROM clientes" << "" << false << "Unknown column 'telefono'";
}

void TestMySqlList::errors()
{
    QFETCH(QString, sql);
    QFETCH(QString, password);
    QFETCH(bool, serverDown);
    QFETCH(QString, expected);
    if (password.isEmpty())
        password = m_server.userPassword();
    const QStringList before = QSqlDatabase::connectionNames();
    try {
        engine::openRecipients(row(sql, password, serverDown ? TServerProcess::freePort() : 0), TListContext());
        QFAIL("opened");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
        // This holds even for rows where the password is the valid one.
        QVERIFY2(!e.message().contains(password), "the password is in the error text");
    }
    // A failed open leaves no connection behind.
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

QTEST_GUILESS_MAIN(TestMySqlList)
#include "tst_mysqllist.moc"
