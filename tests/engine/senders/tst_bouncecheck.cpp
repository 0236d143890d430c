#include "engine/senders/bouncecheck.h"
#include "core/transaction.h"
#include "campaignfixture.h"
#include "engine/senders/sendcampaign.h"

#include <QSqlTableModel>
#include "runharness.h"
#include "support/mail/mailtestservers.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QUrl>
#include <QUrlQuery>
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
    void returnedMailFamilies_data();
    void returnedMailFamilies();
    void otherProgramsFlaggedMailSurvives();
    void listUnsubscribeReplyBlocksTheNextCampaign();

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

    // Addresses compare without regard to letter case: ANA@x.es's row goes too. The
    // notice that names no recipient writes no row and stays on the server.
    QCOMPARE(monitorRows(), (QStringList{"Subscribe:0:ana@x.es", "UnSubscribe:0:luis@x.es", "BouncedFailed:1:perdido@x.es"}));
    const QStringList left = m_dovecot->inboxFiles(QStringLiteral("correo"));
    QCOMPARE(left.size(), 2);  // the invoice and the notice without a recipient stay
}

void TestBounceCheck::leavesMessagesWhenAskedAndUnread()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), true);
    deliverSamples(QStringLiteral("correo"));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows().size(), 3);
    const QStringList left = m_dovecot->inboxFiles(QStringLiteral("correo"));
    QCOMPARE(left.size(), 5);
    for (const QString &file : left)
        QVERIFY2(unread(file), qPrintable(file));

    // A second check of the same mailbox records the same messages again.
    TTestRunControl again;
    run(again);
    QCOMPARE(monitorRows().size(), 6);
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

namespace {
QByteArray fixture(const QString &name)
{
    QFile f(QStringLiteral(PELLIMORE_FIXTURES_DIR "/bounces/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(name));
    return f.readAll();
}
}  // namespace

// One message of each family, as real servers wrote it, through the monitor
// against Dovecot: the rows written, and whether the message left the server.
void TestBounceCheck::returnedMailFamilies_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<bool>("stays");
    QTest::newRow("DSN") << "rfc3464-01.eml" << QStringList{"BouncedFailed:1:userunknown@bouncehammer.jp"} << false;
    QTest::newRow("Exim, two addresses") << "lhost-mailru-03.eml"
                                         << QStringList{"BouncedFailed:1:mikeneko@example.jp",
                                                        "BouncedFailed:1:sabineko@example.jp"}
                                         << false;
    QTest::newRow("qmail free text") << "lhost-qmail-01.eml" << QStringList{"BouncedFailed:1:kijitora@example.ne.jp"}
                                     << false;
    QTest::newRow("auto-reply") << "rfc3834-01.eml" << QStringList() << true;
    QTest::newRow("ARF feedback report") << "arf-14.eml" << QStringList{"UnSubscribe:0:kijitora@y.example.com"} << false;
    QTest::newRow("delay warning") << "rfc3464-07.eml" << QStringList() << true;
    QTest::newRow("no findable recipient") << "lhost-postfix-64.eml" << QStringList() << true;
}

void TestBounceCheck::returnedMailFamilies()
{
    QFETCH(QString, file);
    QFETCH(QStringList, rows);
    QFETCH(bool, stays);
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false);
    m_dovecot->deliver(QStringLiteral("correo"), fixture(file));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), rows);
    const QStringList left = m_dovecot->inboxFiles(QStringLiteral("correo"));
    QCOMPARE(left.size(), stays ? 1 : 0);
    for (const QString &f : left)
        QVERIFY2(unread(f) && !f.section(QStringLiteral(":2,"), 1).contains(u'T'), qPrintable(f));  // untouched
}

// A message another mail program flagged deleted is still there after a run
// that removed what it recognised itself.
void TestBounceCheck::otherProgramsFlaggedMailSurvives()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false);
    const QString user = QStringLiteral("correo");
    const QString name = m_dovecot->deliver(user, qTestMessage(QStringLiteral("jefe@x.es"), QStringLiteral("Borrador")));
    QVERIFY(QFile::rename(m_dovecot->maildir(user) + QStringLiteral("/new/") + name,
                          m_dovecot->maildir(user) + QStringLiteral("/cur/") + name + QStringLiteral(":2,T")));
    m_dovecot->deliver(user, fixture(QStringLiteral("lhost-qmail-01.eml")));
    m_dovecot->deliver(user, qTestMessage(QStringLiteral("luis@x.es"), QStringLiteral("darme de baja")));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), (QStringList{"BouncedFailed:1:kijitora@example.ne.jp", "UnSubscribe:0:luis@x.es"}));
    const QStringList left = m_dovecot->inboxFiles(user);
    QCOMPARE(left, QStringList{QStringLiteral("cur/") + name + QStringLiteral(":2,T")});

    // With LeaveMessage 1 nothing is flagged, and nothing is removed either.
    qExecOrFail(*m_dm, QStringLiteral("UPDATE ACCOUNTS SET LeaveMessage = 1"));
    m_dovecot->deliver(user, fixture(QStringLiteral("lhost-qmail-01.eml")));
    TTestRunControl again;
    run(again);
    QCOMPARE(m_dovecot->inboxFiles(user).size(), 2);
}

// Every campaign message offers a one-click unsubscription to the account's own
// mailbox; the request the mail program sends is read by the monitor, and the
// next campaign skips that address.
void TestBounceCheck::listUnsubscribeReplyBlocksTheNextCampaign()
{
    TSmtpTestServer smtp;
    QVERIFY2(smtp.start(m_certs), qPrintable(smtp.errorString()));
    TCampaignFixture::create(*m_dm, m_folder->path(), {"ana@x.es,Ana", "luis@x.es,Luis"}, smtp.port());
    qExecOrFail(*m_dm, QStringLiteral("UPDATE ACCOUNTS SET POP3Server = '127.0.0.1', POP3Port = ?, POP3UserName = 'correo', "
                                      "POP3Password = 'clave', POP3UseSSL = 0, LeaveMessage = 0"),
                {m_dovecot->imapPort()});
    qExecOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET UnSubscribeText = ?"),
                {QStringLiteral("darme de baja\nbaja de la lista")});
    m_dm->QueryConfiguracion->select();
    {
        TTestRunControl control;
        TQSendCampaign::Create(*m_dm, 1, control);
        control.started();
        QVERIFY(control.waitDone());
    }
    QVERIFY(smtp.waitForMessages(2));
    const TReceivedMail toAna = smtp.messages().first();
    QCOMPARE(toAna.rcptTos, QStringList{"ana@x.es"});
    const QString header = toAna.header(QStringLiteral("List-Unsubscribe"));
    QCOMPARE(header, QStringLiteral("<mailto:boletin@example.com?subject=darme%20de%20baja>"));

    // What a mail program's unsubscribe button sends for that header.
    const QUrl url(header.mid(1, header.size() - 2));
    const QString subject = QUrlQuery(url).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded);
    QCOMPARE(subject, QStringLiteral("darme de baja"));
    QCOMPARE(url.path(), QStringLiteral("boletin@example.com"));
    const QByteArray reply = qTestMessage(QStringLiteral("Ana <ana@x.es>"), subject);
    m_dovecot->deliver(QStringLiteral("correo"), reply);
    {
        TTestRunControl control;
        run(control);
    }
    QCOMPARE(monitorRows(), QStringList{"UnSubscribe:0:ana@x.es"});

    smtp.clearMessages();
    qExecOrFail(*m_dm, QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, ID_MAILLISTS, "
                                      "Message, MessageTxt, IsPlainText, SendVia, Start) SELECT 2, 'Invierno', Subject, "
                                      "ID_ACCOUNTS, ID_MAILLISTS, Message, MessageTxt, IsPlainText, SendVia, 1 "
                                      "FROM MAILINGS WHERE ID_MAILINGS = 1"));
    {
        TTestRunControl control;
        TQSendCampaign::Create(*m_dm, 2, control);
        control.started();
        QVERIFY(control.waitDone());
    }
    QVERIFY(smtp.waitForMessages(1));
    QTest::qWait(300);
    QCOMPARE(smtp.messageCount(), 1);
    QCOMPARE(smtp.messages().first().rcptTos, QStringList{"luis@x.es"});

    // Without unsubscription words, no header.
    smtp.clearMessages();
    qExecOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET UnSubscribeText = ''"));
    m_dm->QueryConfiguracion->select();
    qExecOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, RecNo = 0, Finished = 0 WHERE ID_MAILINGS = 2"));
    {
        TTestRunControl control;
        TQSendCampaign::Create(*m_dm, 2, control);
        control.started();
        QVERIFY(control.waitDone());
    }
    QVERIFY(smtp.waitForMessages(1));
    QVERIFY(smtp.messages().first().header(QStringLiteral("List-Unsubscribe")).isEmpty());
}

QTEST_GUILESS_MAIN(TestBounceCheck)
#include "tst_bouncecheck.moc"
