#include "engine/senders/bouncecheck.h"
#include "core/transaction.h"
#include "runharness.h"
#include "support/mail/mailtestservers.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QtTest>

// The mailbox monitor against Dovecot (POP3 with TLS, IMAP in clear).
class TestBounceCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void recordsRequestsAndBouncesAndDeletesThem();
    void leavesMessagesWhenAskedAndUnread();
    void readsTheConfiguredImapFolder();
    void sharedMailboxUserIsReadOnce();
    void stopBetweenAccounts();
    void errorEndsTheRun();
    void lockedDatabaseIsShownAndKeepsTheMessage();

private:
    void account(int id, const QString &type, const QString &user, bool leave, const QString &folder = {},
                 const QString &password = QStringLiteral("clave"));
    void deliverSamples(const QString &user);
    QStringList monitorRows();
    void run(TTestRunControl &control);
    static bool unread(const QString &file) { return !file.section(u',', -1).contains(u'S') || file.startsWith(QLatin1String("new/")); }

    QTemporaryDir m_certDir;
    TTestCertificates m_certs;
    std::unique_ptr<TDovecotServer> m_dovecot;
    std::unique_ptr<TTempAppFolder> m_folder;
    TRecordingUserInterface m_ui;
    std::unique_ptr<TDataModuleMain> m_dm;
};

void TestBounceCheck::initTestCase()
{
    QVERIFY2(m_certs.create(m_certDir.path()), qPrintable(m_certs.errorString()));
    m_certs.trustForThisProcess();
}

void TestBounceCheck::init()
{
    m_dovecot = std::make_unique<TDovecotServer>();
    QVERIFY2(m_dovecot->start(m_certs, {{"correo", "clave"}, {"otro", "clave"}}), qPrintable(m_dovecot->errorString()));
    m_folder = std::make_unique<TTempAppFolder>();
    m_dm = m_folder->start(m_ui);
}

void TestBounceCheck::cleanup()
{
    m_dm.reset();
    m_folder.reset();
    m_dovecot.reset();
}

void TestBounceCheck::account(int id, const QString &type, const QString &user, bool leave, const QString &folder,
                              const QString &password)
{
    const bool pop = type == QLatin1String("POP3");
    qExecOrFail(*m_dm,
                QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, POP3Server, POP3Port, "
                               "POP3UseSSL, POP3UserName, POP3Password, LeaveMessage, ImapInBox) "
                               "VALUES (?, ?, ?, '127.0.0.1', ?, ?, ?, ?, ?, ?)"),
                {id, QStringLiteral("Cuenta %1").arg(id), type, pop ? m_dovecot->pop3sPort() : m_dovecot->imapPort(),
                 pop ? 1 : 0, user, password, leave ? 1 : 0, folder});
}

void TestBounceCheck::deliverSamples(const QString &user)
{
    m_dovecot->deliver(user, qTestMessage(QStringLiteral("Ana <ana@x.es>"), QStringLiteral("Quiero suscribirme al boletín")));
    m_dovecot->deliver(user, qTestMessage(QStringLiteral("luis@x.es"), QStringLiteral("Por favor, DARME DE BAJA")));
    m_dovecot->deliver(user, qTestMessage(QStringLiteral("MAILER-DAEMON@x.es"),
                                          QStringLiteral("Undelivered Mail Returned to Sender"),
                                          {{"X-Failed-Recipients", "perdido@x.es"}}));
    m_dovecot->deliver(user, qTestMessage(QStringLiteral("postmaster@x.es"),
                                          QStringLiteral("Mail delivery failed: returning message to sender")));
    m_dovecot->deliver(user, qTestMessage(QStringLiteral("proveedor@x.es"), QStringLiteral("Factura de octubre")));
}

QStringList TestBounceCheck::monitorRows()
{
    QSqlQuery q(m_dm->Connection());
    q.exec(QStringLiteral("SELECT LogType, Error, LogText FROM MAILINGS_LOG WHERE ID_MAILINGS = 0 ORDER BY ID_MAILINGS_LOG"));
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1:%2:%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    return rows;
}

void TestBounceCheck::run(TTestRunControl &control)
{
    TQBounceCheck::Create(*m_dm, control);
    control.started();
    QVERIFY(control.waitDone());
}

void TestBounceCheck::recordsRequestsAndBouncesAndDeletesThem()
{
    account(1, QStringLiteral("POP3"), QStringLiteral("correo"), false);
    deliverSamples(QStringLiteral("correo"));
    // Earlier opposite requests of the same addresses go away.
    qExecOrFail(*m_dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogType, Error, LogText) VALUES "
                                      "(0, 'UnSubscribe', 0, 'ana@x.es'), (0, 'Subscribe', 0, 'luis@x.es'), "
                                      "(0, 'UnSubscribe', 0, 'ANA@x.es')"));
    TTestRunControl control;
    run(control);

    QCOMPARE(monitorRows(), (QStringList{"UnSubscribe:0:ANA@x.es", "Subscribe:0:ana@x.es", "UnSubscribe:0:luis@x.es",
                                         "BouncedFailed:1:perdido@x.es", "BouncedFailed:1:"}));
    const QStringList left = m_dovecot->inboxFiles(QStringLiteral("correo"));
    QCOMPARE(left.size(), 1);  // only the invoice stays
}

void TestBounceCheck::leavesMessagesWhenAskedAndUnread()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), true);
    deliverSamples(QStringLiteral("correo"));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows().size(), 4);
    const QStringList left = m_dovecot->inboxFiles(QStringLiteral("correo"));
    QCOMPARE(left.size(), 5);
    for (const QString &file : left)
        QVERIFY2(unread(file), qPrintable(file));

    // A second check of the same mailbox records the same messages again.
    TTestRunControl again;
    run(again);
    QCOMPARE(monitorRows().size(), 8);
}

void TestBounceCheck::readsTheConfiguredImapFolder()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false, QStringLiteral("Avisos"));
    m_dovecot->createFolder(QStringLiteral("correo"), QStringLiteral("Avisos"));
    {
        QFile f(m_dovecot->maildir(QStringLiteral("correo")) + QStringLiteral("/.Avisos/new/1.M1P1.pellimore"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(qTestMessage(QStringLiteral("rosa@x.es"), QStringLiteral("unsubscribe")));
    }
    m_dovecot->createFolder(QStringLiteral("correo"), QStringLiteral("Avisos"));  // hands the file to Dovecot
    m_dovecot->deliver(QStringLiteral("correo"), qTestMessage(QStringLiteral("pepe@x.es"), QStringLiteral("unsubscribe")));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), QStringList{"UnSubscribe:0:rosa@x.es"});
    QCOMPARE(m_dovecot->inboxFiles(QStringLiteral("correo")).size(), 1);  // the inbox was not read
    QCOMPARE(QDir(m_dovecot->maildir(QStringLiteral("correo")) + QStringLiteral("/.Avisos/cur")).entryList(QDir::Files).size()
                 + QDir(m_dovecot->maildir(QStringLiteral("correo")) + QStringLiteral("/.Avisos/new")).entryList(QDir::Files).size(),
             0);  // deleted and expunged
}

void TestBounceCheck::sharedMailboxUserIsReadOnce()
{
    account(1, QStringLiteral("POP3"), QStringLiteral("correo"), true);
    account(2, QStringLiteral("IMAP"), QStringLiteral("correo"), true);
    m_dovecot->deliver(QStringLiteral("correo"), qTestMessage(QStringLiteral("ana@x.es"), QStringLiteral("darme de alta")));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), QStringList{"Subscribe:0:ana@x.es"});
}

void TestBounceCheck::stopBetweenAccounts()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), true);  // empty mailbox
    account(2, QStringLiteral("IMAP"), QStringLiteral("otro"), true);
    m_dovecot->deliver(QStringLiteral("otro"), qTestMessage(QStringLiteral("ana@x.es"), QStringLiteral("darme de alta")));
    TTestRunControl control;
    control.stop = true;
    run(control);
    QVERIFY(monitorRows().isEmpty());
}

void TestBounceCheck::errorEndsTheRun()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), true, {}, QStringLiteral("mala"));
    account(2, QStringLiteral("IMAP"), QStringLiteral("otro"), true);
    m_dovecot->deliver(QStringLiteral("otro"), qTestMessage(QStringLiteral("ana@x.es"), QStringLiteral("darme de alta")));
    TTestRunControl control;
    run(control);  // ends (ThreadDone) even though the first login fails
    QVERIFY(monitorRows().isEmpty());
}

void TestBounceCheck::lockedDatabaseIsShownAndKeepsTheMessage()
{
    account(1, QStringLiteral("POP3"), QStringLiteral("correo"), false);
    m_dovecot->deliver(QStringLiteral("correo"), qTestMessage(QStringLiteral("luis@x.es"), QStringLiteral("Darme de baja")));
    // Another connection holds the write lock for the whole check.
    TQWorker::SetLockTimeout(200);
    auto restoreTimeout = qScopeGuard([] { TQWorker::SetLockTimeout(0); });
    QSqlDatabase other = TDataModuleMain::OpenConnection(m_folder->dbFile(), QStringLiteral("other"));
    auto removeOther = qScopeGuard([&] {
        other.close();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
    });
    QSqlQuery lock(other);
    qExecQuery(lock, QStringLiteral("BEGIN IMMEDIATE"));
    TTestRunControl control;
    run(control);
    qExecQuery(lock, QStringLiteral("ROLLBACK"));

    QCOMPARE(control.failures.size(), 1);
    QVERIFY(control.failureInOrder);
    QVERIFY2(control.failures.first().startsWith(QStringLiteral("La comprobación del correo se ha interrumpido: "))
                 && control.failures.first().contains(QLatin1String("database is locked")),
             qPrintable(control.failures.first()));
    QVERIFY(monitorRows().isEmpty());
    // The request was not recorded, so it stays in the mailbox for the next check.
    QCOMPARE(m_dovecot->inboxFiles(QStringLiteral("correo")).size(), 1);
    QVERIFY(QFile::exists(m_folder->filePath(QStringLiteral("error.txt"))));

    TTestRunControl again;
    run(again);
    QVERIFY(again.failures.isEmpty());
    QCOMPARE(monitorRows(), QStringList{"UnSubscribe:0:luis@x.es"});
}

QTEST_GUILESS_MAIN(TestBounceCheck)
#include "tst_bouncecheck.moc"
