// Mail sessions against servers that misbehave on purpose (hostileserver.py on
// 127.0.0.1): the session fails with a Spanish error naming the server, memory
// stays bounded, trickling answers do not stretch a command past its deadline,
// and a stop request ends every wait within two seconds.
#include "core/errors.h"
#include "mail/wire/mailboxsession.h"
#include "mail/wire/smtpsession.h"
#include "mail/compose/mimebuilder.h"
#include "support/mail/mailtestservers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

namespace {

// Resident memory of this process, in MB.
qint64 residentMb()
{
    // Reads the Linux process status file. If it cannot be opened the function returns 0, so both
    // readings are 0 and the memory checks compare a difference of 0.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    // With no VmRSS line the result is 0, the same as for an unreadable file.
    return 0;
}

// The POP3 fields serve both protocols; AccountType alone picks IMAP or POP3. The credentials are
// fixed because the hostile server's answers, not the login, are under test.
TMailAccount mailboxAccount(const QString &type, quint16 port)
{
    TMailAccount a;
    a.AccountType = type;
    a.POP3Server = QStringLiteral("127.0.0.1");
    a.POP3Port = port;
    a.POP3UserName = QStringLiteral("ana");
    a.POP3Password = QStringLiteral("clave");
    return a;
}

// Raises the flag after ms milliseconds, from another thread.
struct TDelayedStop
{
    // The thread starts while the object is being built, and its sleep begins at once. The flag is
    // captured by reference, so it must outlive this object, as the locals in the tests do.
    TDelayedStop(std::atomic_bool &flag, int ms) : thread([&flag, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        flag = true;
    })
    {
    }
    // Joining here makes the end of the enclosing scope wait until the flag has been raised. A
    // std::thread destroyed while still joinable would call std::terminate.
    ~TDelayedStop() { thread.join(); }
    std::thread thread;
};

}  // namespace

class TestHostileServers : public QObject
{
    Q_OBJECT
private slots:
    void brokenLimitFailsTheSession_data();
    void brokenLimitFailsTheSession();
    void pop3RetrKeepsTheCapOnly();
    void stopEndsTheWait_data();
    void stopEndsTheWait();
    void smtpStopEndsTheWait_data();
    void smtpStopEndsTheWait();
};

// Each row names a server script and the step at which the session must fail. For the "open" step
// no fetch is attempted, so the error must come from connect or openInbox.
void TestHostileServers::brokenLimitFailsTheSession_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("step");   // "headers", "body" or "open"
    QTest::addColumn<QString>("error");  // part of the error text
    QTest::newRow("IMAP 20,000 nested lists") << "imap" << "nesting" << "headers" << "listas anidadas";
    QTest::newRow("IMAP 4 GB literal") << "imap" << "hugeliteral" << "headers" << "bloque de datos de más de";
    QTest::newRow("IMAP literal size that wraps") << "imap" << "wrapliteral" << "headers" << "bloque de datos de más de";
    QTest::newRow("IMAP endless line") << "imap" << "endlessline" << "headers" << "línea de más de";
    QTest::newRow("IMAP message number past 2^31") << "imap" << "bignumber" << "headers" << "fuera de rango";
    // The oversized count arrives while the mailbox is being opened, so the failure is expected
    // before any fetch.
    QTest::newRow("IMAP 2^32 + 1 messages") << "imap" << "bigexists" << "open" << "fuera de rango";
    QTest::newRow("IMAP a thousand literals in one line") << "imap" << "manyliterals" << "headers"
                                                          << "en una sola respuesta";
    QTest::newRow("IMAP answer that trickles") << "imap" << "trickle" << "headers" << "no responde";
    // POP3 body rows go through fetchMessage, and the trickling TOP row goes through fetchHeaders.
    QTest::newRow("POP3 endless line in RETR") << "pop3" << "endlessline" << "body" << "en respuesta a una sola orden";
    QTest::newRow("POP3 RETR that trickles") << "pop3" << "trickle" << "body" << "no responde";
    QTest::newRow("POP3 TOP that trickles") << "pop3" << "toptrickle" << "headers" << "no responde";
}

void TestHostileServers::brokenLimitFailsTheSession()
{
    QFETCH(QString, protocol);
    QFETCH(QString, scenario);
    QFETCH(QString, step);
    QFETCH(QString, error);
    THostileServer server;
    QVERIFY2(server.start(protocol, scenario), qPrintable(server.errorString()));
    // One second without data, so three for a whole command.
    TMailboxSession box(mailboxAccount(protocol == QLatin1String("pop3") ? QStringLiteral("POP3") : QStringLiteral("IMAP"),
                                       server.port()),
                        nullptr, 1000);
    // Memory is sampled before connecting, so the later difference counts only what the hostile
    // answers made the session keep.
    const qint64 before = residentMb();
    QElapsedTimer clock;
    clock.start();
    QString text;
    try {
        box.connect();
        box.openInbox();
        // If no step throws, text stays empty. It then fails the contains check, because every
        // row's expected text is non-empty.
        if (step == QLatin1String("headers"))
            box.fetchHeaders(1, 1);
        else if (step == QLatin1String("body"))
            box.fetchMessage(1, 256 * 1024);
    } catch (const EPellimoreError &e) {
        text = e.message();
    }
    const qint64 elapsed = clock.elapsed();
    // This runs outside the try, so the session is closed whether or not a step threw.
    box.close();
    // The signed format prints the memory change with its sign, for example "+3 MB", for each row
    // tag.
    qInfo("%s: %lld ms, %+lld MB: %s", QTest::currentDataTag(), elapsed, residentMb() - before, qPrintable(text));
    QVERIFY2(text.contains(error), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("127.0.0.1:%1").arg(server.port())), qPrintable(text));
    QVERIFY2(residentMb() - before < 100, "memory stays bounded");
    // 15 s is a loose bound above the three-second command deadline set for this session.
    QVERIFY2(elapsed < 15000, "the command deadline ends it (sanity bound)");
}

// Two outcomes pass. Either the fetch throws with the single-command text and raw stays empty, or
// it returns no more than the 64 KB cap.
void TestHostileServers::pop3RetrKeepsTheCapOnly()
{
    THostileServer server;
    QVERIFY2(server.start(QStringLiteral("pop3"), QStringLiteral("bigretr")), qPrintable(server.errorString()));
    TMailboxSession box(mailboxAccount(QStringLiteral("POP3"), server.port()), nullptr, 5000);
    const qint64 before = residentMb();
    QByteArray raw;
    try {
        box.connect();
        box.openInbox();
        // The server lists 100 bytes and sends 20 MB: past the listed size the
        // answer is refused; what was kept is never more than the cap.
        raw = box.fetchMessage(1, 64 * 1024);
    } catch (const EPellimoreError &e) {
        // When this catch runs, raw is still empty, so the size check that follows holds in both
        // outcomes.
        QVERIFY2(e.message().contains(QLatin1String("en respuesta a una sola orden")), qPrintable(e.message()));
    }
    QVERIFY(raw.size() <= 64 * 1024);
    QVERIFY2(residentMb() - before < 50, "memory stays bounded");
}

void TestHostileServers::stopEndsTheWait_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("scenario");
    QTest::newRow("IMAP FETCH that trickles") << "imap" << "trickle";
    QTest::newRow("POP3 RETR that trickles") << "pop3" << "trickle";
}

void TestHostileServers::stopEndsTheWait()
{
    QFETCH(QString, protocol);
    QFETCH(QString, scenario);
    THostileServer server;
    QVERIFY2(server.start(protocol, scenario), qPrintable(server.errorString()));
    // The flag is shared with the TDelayedStop thread. Being atomic, the write from that thread is
    // seen by the session's waits.
    std::atomic_bool stop{false};
    // The default time-outs: only the stop can end this wait early.
    TMailboxSession box(mailboxAccount(protocol == QLatin1String("pop3") ? QStringLiteral("POP3") : QStringLiteral("IMAP"),
                                       server.port()),
                        &stop);
    // Connecting and opening happen before the clock starts, so only the trickling fetch is timed.
    box.connect();
    box.openInbox();
    QString text;
    QElapsedTimer clock;
    {
        // The flag rises about 500 ms after this point. The scope cannot end before the join, so
        // the elapsed time is at least about 500 ms.
        TDelayedStop later(stop, 500);
        clock.start();
        try {
            if (protocol == QLatin1String("pop3"))
                box.fetchMessage(1, 1024);
            else
                box.fetchHeaders(1, 1);
        } catch (const EPellimoreError &e) {
            text = e.message();
        }
    }
    // For a clock reading of 830 ms this gives 330 ms after the stop. A fetch that ended early
    // would leave a different text and fail the comparison below.
    const qint64 afterStop = clock.elapsed() - 500;
    box.close();
    qInfo("%s: the wait ended %lld ms after the stop", QTest::currentDataTag(), afterStop);
    // The exact cancellation text is required, not just any error.
    QCOMPARE(text, QStringLiteral("Operación cancelada."));
    QVERIFY2(afterStop < 2000, qPrintable(QString::number(afterStop)));
}

void TestHostileServers::smtpStopEndsTheWait_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("one command at a time") << QStringLiteral("trickle");
    QTest::newRow("pipelined") << QStringLiteral("pipetrickle");
}

void TestHostileServers::smtpStopEndsTheWait()
{
    QFETCH(QString, scenario);
    THostileServer server;
    QVERIFY2(server.start(QStringLiteral("smtp"), scenario), qPrintable(server.errorString()));
    TMailAccount account;
    account.SMTPServer = QStringLiteral("127.0.0.1");
    account.SMTPPort = server.port();
    account.Email = QStringLiteral("envios@pellimore.test");
    std::atomic_bool stop{false};
    TSmtpSession smtp(account, &stop);
    smtp.connect();
    // pipelining() must be true exactly for the "pipetrickle" row, so each row covers the path it
    // names.
    QCOMPARE(smtp.pipelining(), scenario == QLatin1String("pipetrickle"));
    TSendResult result;
    QElapsedTimer clock;
    {
        TDelayedStop later(stop, 500);
        clock.start();
        // send reports failure through its result, not by throwing, so the cancellation is read
        // from result.status.
        result = smtp.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@x.es")},
                           "From: envios@pellimore.test\r\nTo: ana@x.es\r\nSubject: Hola\r\n\r\nHola.\r\n");
    }
    const qint64 afterStop = clock.elapsed() - 500;
    qInfo("SMTP: the wait ended %lld ms after the stop", afterStop);
    // The status is compared as ints, so QCOMPARE can print both values when they differ.
    QCOMPARE(int(result.status), int(TSendStatus::Cancelled));
    QVERIFY2(afterStop < 2000, qPrintable(QString::number(afterStop)));
}

QTEST_GUILESS_MAIN(TestHostileServers)
#include "tst_hostileservers.moc"
