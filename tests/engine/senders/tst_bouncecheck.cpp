/*
 * Tests the mailbox monitor TQBounceCheck end to end. Each test starts a fresh Dovecot server with
 * the users correo and otro and a fresh test application, inserts ACCOUNTS rows that point at the
 * server, delivers messages, runs one check to its end, and then compares the log rows of campaign
 * 0 (monitorRows) and what is left in the mailbox. Returned mail is recorded only when it quotes
 * the Message-ID of a message the application sent, so tests that need it first send a campaign
 * through a test SMTP server (sendCampaignTo) and rewrite a stored notice to quote that ID
 * (answering). The certificates are made once per test case; the server and the application are
 * made per test.
 */
#include "engine/senders/bouncecheck.h"
#include "core/transaction.h"
#include "support/campaignfixture.h"
#include "engine/senders/sendcampaign.h"
#include "mail/mailidentity.h"

#include <QSqlTableModel>
#include "runharness.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"

#include <QRegularExpression>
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
    void errorOfOneAccountGoesOnWithTheNext();
    void lockedDatabaseIsShownAndKeepsTheMessage();
    void returnedMailFamilies_data();
    void returnedMailFamilies();
    void forgedReturnedMailRecordsNothing_data();
    void forgedReturnedMailRecordsNothing();
    void recallOnRealReturnedMailAnsweringOurs();
    void otherProgramsFlaggedMailSurvives();
    void listUnsubscribeReplyBlocksTheNextCampaign();
    void hostileServerFailsItsAccountOnly();
    void stopEndsTheCheckWhileTheServerTrickles();
    void forgedSubscriptionLiftsNothingUntilConfirmed();
    void repliesThatConfirmNothing_data();
    void repliesThatConfirmNothing();

private:
    // Account 1 reads the IMAP mailbox "correo" and sends through smtp; ana@x.es
    // has unsubscribed and a request in her name arrives; one check sends her the
    // confirmation, whose reference is returned (empty on failure).
    QString confirmationAfterForgedRequest(TSmtpTestServer &smtp, TReceivedMail *sent = nullptr);
    // Inserts an account that reads the given Dovecot user: POP3 goes to the POP3S port with
    // POP3UseSSL 1, any other type to the clear IMAP port with 0. leave sets LeaveMessage, and
    // folder fills ImapInBox; the tests that leave it empty read the inbox.
    void account(int id, const QString &type, const QString &user, bool leave, const QString &folder = {},
                 const QString &password = QStringLiteral("clave"));
    // Sends campaign 1 to the addresses through the test SMTP server (then removes
    // its sending account); the Message-ID each message went out with, by address
    // in lower case.
    QHash<QString, QString> sendCampaignTo(const QStringList &addresses);
    void deliverSamples(const QString &user, const QHash<QString, QString> &sent);
    QStringList monitorRows();
    void run(TTestRunControl &control);
    // A maildir name counts as unread when it is still under new/ or when the flags after its last
    // comma hold no S, the seen flag.
    static bool unread(const QString &file) { return !file.section(u',', -1).contains(u'S') || file.startsWith(QLatin1String("new/")); }

    // Made once in initTestCase and used by every Dovecot and SMTP test server of the run.
    TTestCertificates m_certs;
    std::unique_ptr<TDovecotServer> m_dovecot;
    std::unique_ptr<TTestApp> m_app;
};

void TestBounceCheck::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
}

void TestBounceCheck::init()
{
    m_dovecot = std::make_unique<TDovecotServer>();
    // Both users have the password clave; a test that needs a failed login gives its account
    // another password.
    QVERIFY2(m_dovecot->start(m_certs, {{"correo", "clave"}, {"otro", "clave"}}), qPrintable(m_dovecot->errorString()));
    m_app = std::make_unique<TTestApp>();
}

void TestBounceCheck::cleanup()
{
    m_app.reset();
    m_dovecot.reset();
}

void TestBounceCheck::account(int id, const QString &type, const QString &user, bool leave, const QString &folder,
                              const QString &password)
{
    const bool pop = type == QLatin1String("POP3");
    execOrFail(*m_app->dm,
               QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, POP3Server, POP3Port, "
                              "POP3UseSSL, POP3UserName, POP3Password, LeaveMessage, ImapInBox) "
                              "VALUES (?, ?, ?, '127.0.0.1', ?, ?, ?, ?, ?, ?)"),
               {id, QStringLiteral("Cuenta %1").arg(id), type, pop ? m_dovecot->pop3sPort() : m_dovecot->imapPort(),
                pop ? 1 : 0, user, password, leave ? 1 : 0, folder});
}

namespace {

// A delivery status notification for victim; quoted: the header block of the
// returned message it carries (none when empty).
QByteArray statusNotice(const QString &victim, const QByteArray &quoted)
{
    // Holds a human-readable part and a delivery-status part that names victim as Final-Recipient
    // with status 5.1.1.
    QByteArray m = "From: Mail Delivery System <MAILER-DAEMON@mx.x.es>\r\nTo: boletin@example.com\r\n"
                   "Subject: Undelivered Mail Returned to Sender\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b1\"\r\n\r\n"
                   "--b1\r\nContent-Type: text/plain\r\n\r\nYour message could not be delivered.\r\n\r\n"
                   "--b1\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.x.es\r\n\r\n"
                   "Final-Recipient: rfc822; " + victim.toUtf8() + "\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n";
    // Without quoted the notice has no text/rfc822-headers part, so it carries no Message-ID that
    // could match a message we sent.
    if (!quoted.isEmpty())
        m += "--b1\r\nContent-Type: text/rfc822-headers\r\n\r\n" + quoted + "\r\n";
    return m + "--b1--\r\n";
}

// The header block of a returned copy of the message with that Message-ID.
QByteArray returnedHeaders(const QString &messageId, const QString &to)
{
    return "Return-Path: <boletin@example.com>\r\nFrom: =?UTF-8?Q?Bolet=C3=ADn?= <boletin@example.com>\r\nTo: "
        + to.toUtf8() + "\r\nSubject: Hola\r\nMessage-ID: " + messageId.toUtf8() + "\r\n";
}

// A real notice made to answer our own message: every Message-ID it quotes
// below its own header gets ours (the notice's own Message-ID stays). Null
// when it quotes none.
QByteArray answering(const QByteArray &notice, const QString &messageId)
{
    QByteArray raw = notice;
    // Line ends are folded to LF so that the blank line after the header and the pattern's line
    // anchors work alike on CRLF and LF fixtures; the result keeps LF.
    raw.replace("\r\n", "\n");
    const int bodyStart = int(raw.indexOf("\n\n"));
    if (bodyStart < 0)
        return {};
    // Only the body is searched, so the notice's own Message-ID above the first blank line is
    // never replaced; Latin-1 maps each byte to one character and back, so the fixture's other
    // bytes survive unchanged.
    QString body = QString::fromLatin1(raw.mid(bodyStart));
    // Matches a Message-ID line that may be quoted with > or indented and whose value may be
    // folded onto the next line, and captures everything before the angle bracket. The bracketed
    // ID is replaced by messageId, which brings its own brackets: "> Message-ID: <x@y>" becomes ">
    // Message-ID: " followed by our ID.
    static const QRegularExpression quotedId(QStringLiteral(R"re((^[ \t>]*Message-I[Dd][ \t]*:[ \t]*(?:\n[ \t]+)?)<[^>\n]*>)re"),
                                             QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    // A notice that quotes no ID gives a null array, which callers check with isEmpty.
    if (!quotedId.match(body).hasMatch())
        return {};
    body.replace(quotedId, QStringLiteral("\\1") + messageId);
    return raw.left(bodyStart) + body.toLatin1();
}

}  // namespace

// Every address gets a list row, campaign 1 runs to its end, and the SMTP server must hold one
// message per address. On any failure the hash comes back empty or short, which callers catch by
// checking its size. Each Message-ID is keyed by the message's first envelope recipient in lower
// case.
QHash<QString, QString> TestBounceCheck::sendCampaignTo(const QStringList &addresses)
{
    QHash<QString, QString> sent;
    TSmtpTestServer smtp;
    if (!smtp.start(m_certs)) {
        qWarning("%s", qPrintable(smtp.errorString()));
        return sent;
    }
    QStringList rows;
    for (const QString &a : addresses)
        rows << a + QStringLiteral(",Cliente");
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), rows, smtp.port());
    TTestRunControl control;
    TQSendCampaign::Create(*m_app->dm, 1, control);
    control.started();
    if (!control.waitDone() || !smtp.waitForMessages(int(addresses.size())))
        return sent;
    for (const TReceivedMail &m : smtp.messages())
        sent.insert(m.rcptTos.value(0).toLower(), m.header(QStringLiteral("Message-ID")));
    // The sending account from the fixture is removed, so the check reads only the accounts the
    // test inserts and their IDs are free.
    execOrFail(*m_app->dm, QStringLiteral("DELETE FROM ACCOUNTS"));
    return sent;
}

void TestBounceCheck::deliverSamples(const QString &user, const QHash<QString, QString> &sent)
{
    m_dovecot->deliver(user, testMessage(QStringLiteral("Ana <ana@x.es>"), QStringLiteral("Quiero suscribirme al boletín")));
    m_dovecot->deliver(user, testMessage(QStringLiteral("luis@x.es"), QStringLiteral("Por favor, DARME DE BAJA")));
    // Exim's way: the failed recipient in the header, the returned copy below.
    m_dovecot->deliver(user, testMessage(QStringLiteral("MAILER-DAEMON@x.es"),
                                         QStringLiteral("Undelivered Mail Returned to Sender"),
                                         {{"X-Failed-Recipients", "perdido@x.es"}},
                                         "A message that you sent could not be delivered.\r\n\r\n"
                                         "------ This is a copy of the message, including all the headers. ------\r\n"
                                              + returnedHeaders(sent.value(QStringLiteral("perdido@x.es")),
                                                                QStringLiteral("perdido@x.es"))));
    m_dovecot->deliver(user, testMessage(QStringLiteral("postmaster@x.es"),
                                         QStringLiteral("Mail delivery failed: returning message to sender")));
    m_dovecot->deliver(user, testMessage(QStringLiteral("proveedor@x.es"), QStringLiteral("Factura de octubre")));
}

QStringList TestBounceCheck::monitorRows()
{
    QSqlQuery q(m_app->dm->Connection());
    q.exec(QStringLiteral("SELECT LogType, Error, LogText FROM MAILINGS_LOG WHERE ID_MAILINGS = 0 ORDER BY ID_MAILINGS_LOG"));
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1:%2:%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    return rows;
}

// started counts the worker that Create launched, so waitDone waits for its ThreadDone to bring
// the count back to zero; a check still running after waitDone's default minute fails the test.
void TestBounceCheck::run(TTestRunControl &control)
{
    TQBounceCheck::Create(*m_app->dm, control);
    control.started();
    QVERIFY(control.waitDone());
}

void TestBounceCheck::recordsRequestsAndBouncesAndDeletesThem()
{
    // The campaign goes out first so that the returned copy carries a Message-ID the monitor can
    // match.
    const QHash<QString, QString> sent = sendCampaignTo({QStringLiteral("perdido@x.es")});
    QCOMPARE(sent.size(), 1);
    account(1, QStringLiteral("POP3"), QStringLiteral("correo"), false);
    deliverSamples(QStringLiteral("correo"), sent);
    // An unsubscription removes the earlier subscriptions of the same address.
    // (A subscription request lifts an unsubscription only once the address
    // confirms it: forgedSubscriptionLiftsNothingUntilConfirmed.)
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogType, Error, LogText) VALUES "
                                      "(0, 'Subscribe', 0, 'luis@x.es'), (0, 'Subscribe', 0, 'LUIS@x.es')"));
    TTestRunControl control;
    run(control);

    // Addresses compare without regard to letter case: LUIS@x.es's row goes too. The
    // notice that names no recipient writes no row and stays on the server.
    QCOMPARE(monitorRows(), (QStringList{"Subscribe:0:ana@x.es", "UnSubscribe:0:luis@x.es", "BouncedFailed:1:perdido@x.es"}));
    const QStringList left = m_dovecot->inboxFiles(QStringLiteral("correo"));
    QCOMPARE(left.size(), 2);  // the invoice and the notice without a recipient stay
}

// With LeaveMessage set, IMAP deletes nothing and marks nothing seen: all five files stay unread,
// so a second check records the same three messages again, six rows in all.
void TestBounceCheck::leavesMessagesWhenAskedAndUnread()
{
    const QHash<QString, QString> sent = sendCampaignTo({QStringLiteral("perdido@x.es")});
    QCOMPARE(sent.size(), 1);
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), true);
    deliverSamples(QStringLiteral("correo"), sent);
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
    // Only the ImapInBox folder Avisos is read: its request is recorded and removed, while the
    // request delivered to the inbox stays untouched.
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false, QStringLiteral("Avisos"));
    m_dovecot->createFolder(QStringLiteral("correo"), QStringLiteral("Avisos"));
    {
        QFile f(m_dovecot->maildir(QStringLiteral("correo")) + QStringLiteral("/.Avisos/new/1.M1P1.pellimore"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(testMessage(QStringLiteral("rosa@x.es"), QStringLiteral("unsubscribe")));
    }
    m_dovecot->createFolder(QStringLiteral("correo"), QStringLiteral("Avisos"));  // hands the file to Dovecot
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(QStringLiteral("pepe@x.es"), QStringLiteral("unsubscribe")));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), QStringList{"UnSubscribe:0:rosa@x.es"});
    QCOMPARE(m_dovecot->inboxFiles(QStringLiteral("correo")).size(), 1);  // the inbox was not read
    QCOMPARE(QDir(m_dovecot->maildir(QStringLiteral("correo")) + QStringLiteral("/.Avisos/cur")).entryList(QDir::Files).size()
                 + QDir(m_dovecot->maildir(QStringLiteral("correo")) + QStringLiteral("/.Avisos/new")).entryList(QDir::Files).size(),
             0);  // deleted and expunged
}

// Two accounts on the same server and user, one POP3 and one IMAP, both leave their messages; the
// request must still be recorded once, not once per account.
void TestBounceCheck::sharedMailboxUserIsReadOnce()
{
    account(1, QStringLiteral("POP3"), QStringLiteral("correo"), true);
    account(2, QStringLiteral("IMAP"), QStringLiteral("correo"), true);
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(QStringLiteral("ana@x.es"), QStringLiteral("darme de alta")));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), QStringList{"Subscribe:0:ana@x.es"});
}

// The stop flag is set before the check starts, so the request waiting in the second mailbox is
// never recorded.
void TestBounceCheck::stopBetweenAccounts()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), true);  // empty mailbox
    account(2, QStringLiteral("IMAP"), QStringLiteral("otro"), true);
    m_dovecot->deliver(QStringLiteral("otro"), testMessage(QStringLiteral("ana@x.es"), QStringLiteral("darme de alta")));
    TTestRunControl control;
    control.stop = true;
    run(control);
    QVERIFY(monitorRows().isEmpty());
}

void TestBounceCheck::errorOfOneAccountGoesOnWithTheNext()
{
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), true, {}, QStringLiteral("mala"));
    account(2, QStringLiteral("IMAP"), QStringLiteral("otro"), true);
    m_dovecot->deliver(QStringLiteral("otro"), testMessage(QStringLiteral("ana@x.es"), QStringLiteral("darme de alta")));
    TTestRunControl control;
    run(control);  // the first login fails; the second mailbox is read all the same
    QCOMPARE(monitorRows(), QStringList{"Subscribe:0:ana@x.es"});
    // The failed login goes to error.txt in the application folder, and its text must hold the
    // server address.
    QFile error(m_app->folder.filePath(QStringLiteral("error.txt")));
    QVERIFY(error.open(QIODevice::ReadOnly));
    QVERIFY2(QString::fromUtf8(error.readAll()).contains(QLatin1String("127.0.0.1")), "the error names the server");
}

void TestBounceCheck::lockedDatabaseIsShownAndKeepsTheMessage()
{
    account(1, QStringLiteral("POP3"), QStringLiteral("correo"), false);
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(QStringLiteral("luis@x.es"), QStringLiteral("Darme de baja")));
    // Another connection holds the write lock for the whole check.
    TQWorker::SetLockTimeout(200);
    // The 200 ms lock timeout makes the blocked write give up quickly; the guard sets 0 again even
    // when a check returns early.
    auto restoreTimeout = qScopeGuard([] { TQWorker::SetLockTimeout(0); });
    QSqlDatabase other = TDataModuleMain::OpenConnection(m_app->folder.dbFile(), QStringLiteral("other"));
    // The handle is cleared before removeDatabase, so no copy of the connection is still open when
    // it is removed.
    auto removeOther = qScopeGuard([&] {
        other.close();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
    });
    QSqlQuery lock(other);
    core::execQuery(lock, QStringLiteral("BEGIN IMMEDIATE"));
    TTestRunControl control;
    run(control);
    core::execQuery(lock, QStringLiteral("ROLLBACK"));

    // The failure arrives once, through WorkerFailed on the main thread before the worker's
    // ThreadDone, with the prefix for an interrupted check and SQLite's "database is locked".
    QCOMPARE(control.failures.size(), 1);
    QVERIFY(control.failureInOrder);
    QVERIFY2(control.failures.first().startsWith(QStringLiteral("La comprobación del correo se ha interrumpido: "))
                 && control.failures.first().contains(QLatin1String("database is locked")),
             qPrintable(control.failures.first()));
    QVERIFY(monitorRows().isEmpty());
    // The request was not recorded, so it stays in the mailbox for the next check.
    QCOMPARE(m_dovecot->inboxFiles(QStringLiteral("correo")).size(), 1);
    QVERIFY(QFile::exists(m_app->folder.filePath(QStringLiteral("error.txt"))));

    // With the lock released, a new check records the request that was left behind and reports no
    // failure.
    TTestRunControl again;
    run(again);
    QVERIFY(again.failures.isEmpty());
    QCOMPARE(monitorRows(), QStringList{"UnSubscribe:0:luis@x.es"});
}

namespace {
// A missing fixture stops the whole run with qFatal rather than failing one test.
QByteArray bounceFixture(const QString &name)
{
    QFile f(QStringLiteral(PELLIMORE_FIXTURES_DIR "/bounces/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(name));
    return f.readAll();
}
}  // namespace

// One message of each family, as real servers wrote it in answer to a message
// of ours (the Message-ID it quotes is the one our message to sentTo went out
// with), through the monitor against Dovecot: the rows written, and whether the
// message left the server.
void TestBounceCheck::returnedMailFamilies_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("sentTo");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<bool>("stays");
    QTest::newRow("DSN") << "rfc3464-01.eml" << "userunknown@bouncehammer.jp"
                         << QStringList{"BouncedFailed:1:userunknown@bouncehammer.jp"} << false;
    // Only the recipient of the returned message: the other address the notice
    // lists was not named by any identification.
    QTest::newRow("Exim, two addresses") << "lhost-mailru-03.eml" << "mikeneko@example.jp"
                                         << QStringList{"BouncedFailed:1:mikeneko@example.jp"} << false;
    QTest::newRow("qmail free text") << "lhost-qmail-01.eml" << "kijitora@example.ne.jp"
                                     << QStringList{"BouncedFailed:1:kijitora@example.ne.jp"} << false;
    // Rows with an empty sentTo are not rewritten: an auto-reply and a delay warning are no
    // failures, write no row and stay in the mailbox.
    QTest::newRow("auto-reply") << "rfc3834-01.eml" << "" << QStringList() << true;
    // An abuse report about our message counts as an unsubscription, with Error 0.
    QTest::newRow("ARF feedback report") << "arf-14.eml" << "kijitora@y.example.com"
                                         << QStringList{"UnSubscribe:0:kijitora@y.example.com"} << false;
    QTest::newRow("delay warning") << "rfc3464-07.eml" << "" << QStringList() << true;
}

// With sentTo given, a campaign goes to that address first and the notice is rewritten to quote
// its Message-ID; a fixture that quotes none gives an empty array and fails the check on it.
void TestBounceCheck::returnedMailFamilies()
{
    QFETCH(QString, file);
    QFETCH(QString, sentTo);
    QFETCH(QStringList, rows);
    QFETCH(bool, stays);
    QByteArray notice = bounceFixture(file);
    if (!sentTo.isEmpty()) {
        const QHash<QString, QString> sent = sendCampaignTo({sentTo});
        QCOMPARE(sent.size(), 1);
        notice = answering(notice, sent.value(sentTo));
        QVERIFY(!notice.isEmpty());
    }
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false);
    m_dovecot->deliver(QStringLiteral("correo"), notice);
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), rows);
    const QStringList left = m_dovecot->inboxFiles(QStringLiteral("correo"));
    QCOMPARE(left.size(), stays ? 1 : 0);
    // Files under cur/ carry their flags after ":2,"; T is the maildir trashed flag, so a message
    // left behind must not even be marked for deletion.
    for (const QString &f : left)
        QVERIFY2(unread(f) && !f.section(QStringLiteral(":2,"), 1).contains(u'T'), qPrintable(f));  // untouched
}

// Returned mail and complaints that do not answer a message we sent to the
// address they name: nothing is recorded, and the message stays in the mailbox.
// Our campaign went to eva@x.es (who may forward what she received); the victim
// is ana@x.es.
void TestBounceCheck::forgedReturnedMailRecordsNothing_data()
{
    QTest::addColumn<QString>("forgery");
    QTest::newRow("no copy at all") << "no copy";
    QTest::newRow("X-Failed-Recipients naming three, no copy") << "x-failed";
    QTest::newRow("copy of eva's message naming the victim") << "other copy";
    QTest::newRow("identification altered by one character") << "altered";
    QTest::newRow("identification put in the victim's copy") << "victim copy";
    QTest::newRow("ARF without our message") << "arf";
    QTest::newRow("ARF around eva's message, naming the victim") << "arf other";
    QTest::newRow("500 addresses in free text") << "500";
    QTest::newRow("500 addresses in free text around eva's copy") << "500 other";
}

// Every forgery is built around the one real Message-ID sent to the campaign's address; whatever
// way it names the victim, the check must write no row and leave the notice in the mailbox.
void TestBounceCheck::forgedReturnedMailRecordsNothing()
{
    QFETCH(QString, forgery);
    const QString victim = QStringLiteral("ana@x.es");
    const QHash<QString, QString> sent = sendCampaignTo({QStringLiteral("eva@x.es")});
    QCOMPARE(sent.size(), 1);
    const QString evasId = sent.value(QStringLiteral("eva@x.es"));
    QByteArray notice;
    // 500 addresses in the style of a free-text failure report, used by the two bulk rows.
    QByteArray freeText = "This is the mail system at host mx.x.es.\r\n\r\nI'm sorry to have to inform you that your "
                          "message could not be delivered to one or more recipients:\r\n\r\n";
    for (int i = 0; i < 500; ++i)
        freeText += "<cliente" + QByteArray::number(i) + "@x.es>: host mx.x.es said: 550 5.1.1 User unknown\r\n";
    if (forgery == QLatin1String("no copy")) {
        notice = statusNotice(victim, {});
    } else if (forgery == QLatin1String("x-failed")) {
        notice = testMessage(QStringLiteral("MAILER-DAEMON@x.es"), QStringLiteral("Mail delivery failed"),
                             {{"X-Failed-Recipients", "ana@x.es, luis@x.es, rosa@x.es"}});
    } else if (forgery == QLatin1String("other copy")) {
        notice = statusNotice(victim, returnedHeaders(evasId, victim));
    } else if (forgery == QLatin1String("altered")) {
        // Changes the character three places before the @ of the real ID, an a to b and anything
        // else to a, so the ID differs by exactly one character.
        QString altered = evasId;
        const int at = int(altered.indexOf(u'@')) - 3;
        altered[at] = altered.at(at) == u'a' ? u'b' : u'a';
        notice = statusNotice(QStringLiteral("eva@x.es"), returnedHeaders(altered, QStringLiteral("eva@x.es")));
    } else if (forgery == QLatin1String("victim copy")) {
        // eva's identification with the victim's address written into its recipient part
        const QStringList p = evasId.mid(1, evasId.indexOf(u'@') - 1).split(u'.');
        // The ID between its brackets is split on dots; parts 0 to 2 and 4 come from the real ID
        // and part 3 from an identification made for the victim with a key of 32 'z' bytes.
        const QString victimPart = TMailIdentity(QByteArray(32, 'z')).make(1, victim).section(u'.', 3, 3);
        notice = statusNotice(victim, returnedHeaders(u'<' + p.mid(0, 3).join(u'.') + u'.' + victimPart + u'.'
                                                          + p.value(4) + QStringLiteral("@example.com>"),
                                                      victim));
    } else if (forgery == QLatin1String("arf")) {
        notice = bounceFixture(QStringLiteral("arf-14.eml"));
    } else if (forgery == QLatin1String("arf other")) {
        // The real abuse report is made to quote the campaign's ID, and then the address it
        // reports is swapped for the victim's.
        notice = answering(bounceFixture(QStringLiteral("arf-14.eml")), evasId);
        notice.replace("kijitora@y.example.com", "ana@x.es");
    } else if (forgery == QLatin1String("500")) {
        notice = testMessage(QStringLiteral("MAILER-DAEMON@x.es"), QStringLiteral("Undelivered Mail Returned to Sender"),
                             {}, freeText);
    } else if (forgery == QLatin1String("500 other")) {
        notice = testMessage(QStringLiteral("MAILER-DAEMON@x.es"), QStringLiteral("Undelivered Mail Returned to Sender"),
                             {}, freeText + "\r\n--- Below this line is a copy of the message.\r\n\r\n"
                                      + returnedHeaders(evasId, QStringLiteral("eva@x.es")));
    }
    // Every known forgery builds a non-empty notice, so an unknown row name fails here.
    QVERIFY(!notice.isEmpty());
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false);
    m_dovecot->deliver(QStringLiteral("correo"), notice);
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), QStringList());
    QCOMPARE(m_dovecot->inboxFiles(QStringLiteral("correo")).size(), 1);
}

// Every notice of the collection of real returned mail that quotes the
// Message-ID of the message it returns, made to answer a message of ours to the
// address it reports (our Message-ID in place of the original one), through the
// monitor against Dovecot one by one.
void TestBounceCheck::recallOnRealReturnedMailAnsweringOurs()
{
    struct Case
    {
        QString file;
        QString kind;
        QString address;
    };
    QList<Case> cases;
    // expected.tsv gives per fixture file a kind and the reported addresses; only failed and
    // feedback rows are used, and comment lines and rows with fewer than three columns are
    // skipped.
    QFile table(QStringLiteral(PELLIMORE_FIXTURES_DIR "/bounces/expected.tsv"));
    QVERIFY(table.open(QIODevice::ReadOnly));
    QStringList addresses;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QStringList cols = QString::fromUtf8(line).split(u'\t');
        if (line.startsWith('#') || cols.size() < 3 || (cols.at(1) != QLatin1String("failed") && cols.at(1) != QLatin1String("feedback")))
            continue;
        // The address our message went to: the first reported one, or else the
        // first the reader is known not to find.
        QString address = cols.at(2).section(u',', 0, 0).trimmed().toLower();
        if (address.isEmpty())
            address = cols.value(3).section(u',', 0, 0).trimmed().toLower();
        if (address.isEmpty())
            continue;
        cases.append({cols.at(0), cols.at(1), address});
        if (!addresses.contains(address))
            addresses << address;
    }
    // All addresses go out in one campaign, so each case uses the ID sent to its own address; an
    // address missing from the result counts as unsent.
    const QHash<QString, QString> sent = sendCampaignTo(addresses);
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false);
    int eligible = 0, recorded = 0, wrong = 0, unsent = 0;
    QStringList missed;
    for (const Case &c : std::as_const(cases)) {
        if (!sent.contains(c.address)) {
            ++unsent;
            continue;
        }
        const QByteArray notice = answering(bounceFixture(c.file), sent.value(c.address));
        if (notice.isEmpty())
            continue;  // quotes no Message-ID of the message it returns
        ++eligible;
        m_dovecot->deliver(QStringLiteral("correo"), notice);
        TTestRunControl control;
        // Each notice gets its own check, so the rows it produces can be told apart.
        run(control);
        const QStringList rows = monitorRows();
        const QString expected = (c.kind == QLatin1String("failed") ? QStringLiteral("BouncedFailed:1:")
                                                                    : QStringLiteral("UnSubscribe:0:"))
            + c.address;
        // Recorded means exactly the expected row; no row is a miss, listed by file; any other
        // rows are wrong and printed.
        if (rows == QStringList{expected})
            ++recorded;
        else if (rows.isEmpty())
            missed << c.file;
        else
            ++wrong, qWarning("%s: %s", qPrintable(c.file), qPrintable(rows.join(u' ')));
        // The monitor rows are cleared so the next case compares only its own.
        execOrFail(*m_app->dm, QStringLiteral("DELETE FROM MAILINGS_LOG WHERE ID_MAILINGS = 0"));
        // What was not recognised stays: cleared for the next notice.
        for (const QString &f : m_dovecot->inboxFiles(QStringLiteral("correo")))
            QFile::remove(m_dovecot->maildir(QStringLiteral("correo")) + u'/' + f);
    }
    // The guard keeps the percentage at 0 when no notice was eligible instead of dividing by zero.
    qInfo("Returned mail answering ours: %d of %d recorded (%.1f %%), %d wrong, %d not sent; missed: %s", recorded,
          eligible, eligible ? 100.0 * recorded / eligible : 0.0, wrong, unsent, qPrintable(missed.join(u' ')));
    // Requires at least 200 eligible notices, no wrong row, and recall of at least 95 %: 190
    // recorded of 200 passes (19000 ≥ 19000), 189 fails.
    QVERIFY(eligible >= 200);
    QCOMPARE(wrong, 0);
    QVERIFY2(recorded * 100 >= eligible * 95, qPrintable(QStringLiteral("%1 of %2").arg(recorded).arg(eligible)));
}

// A message another mail program flagged deleted is still there after a run
// that removed what it recognised itself.
void TestBounceCheck::otherProgramsFlaggedMailSurvives()
{
    const QHash<QString, QString> sent = sendCampaignTo({QStringLiteral("kijitora@example.ne.jp")});
    const QByteArray notice = answering(bounceFixture(QStringLiteral("lhost-qmail-01.eml")),
                                        sent.value(QStringLiteral("kijitora@example.ne.jp")));
    QVERIFY(!notice.isEmpty());
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false);
    const QString user = QStringLiteral("correo");
    const QString name = m_dovecot->deliver(user, testMessage(QStringLiteral("jefe@x.es"), QStringLiteral("Borrador")));
    // Moving the draft to cur/ with the flags ":2,T" marks it trashed; the check's own deletion of
    // the messages it recognised must not remove it too.
    QVERIFY(QFile::rename(m_dovecot->maildir(user) + QStringLiteral("/new/") + name,
                          m_dovecot->maildir(user) + QStringLiteral("/cur/") + name + QStringLiteral(":2,T")));
    m_dovecot->deliver(user, notice);
    m_dovecot->deliver(user, testMessage(QStringLiteral("luis@x.es"), QStringLiteral("darme de baja")));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), (QStringList{"BouncedFailed:1:kijitora@example.ne.jp", "UnSubscribe:0:luis@x.es"}));
    const QStringList left = m_dovecot->inboxFiles(user);
    // Only the draft remains: the recognised notice and the request are gone.
    QCOMPARE(left, QStringList{QStringLiteral("cur/") + name + QStringLiteral(":2,T")});

    // With LeaveMessage 1 nothing is flagged, and nothing is removed either.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET LeaveMessage = 1"));
    m_dovecot->deliver(user, notice);
    TTestRunControl again;
    run(again);
    // The new notice is recorded but stays next to the draft: two files.
    QCOMPARE(m_dovecot->inboxFiles(user).size(), 2);
}

// Every campaign message offers a one-click unsubscription to the account's own
// mailbox; the request the mail program sends is read by the monitor, and the
// next campaign skips that address.
void TestBounceCheck::listUnsubscribeReplyBlocksTheNextCampaign()
{
    TSmtpTestServer smtp;
    QVERIFY2(smtp.start(m_certs), qPrintable(smtp.errorString()));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"ana@x.es,Ana", "luis@x.es,Luis"}, smtp.port());
    // The fixture's account now reads Dovecot's IMAP port in clear as user correo, so the same
    // account sends the campaign and reads the replies.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET POP3Server = '127.0.0.1', POP3Port = ?, POP3UserName = 'correo', "
                                      "POP3Password = 'clave', POP3UseSSL = 0, LeaveMessage = 0"),
               {m_dovecot->imapPort()});
    // UnSubscribeText holds the unsubscription phrases one per line; the List-Unsubscribe subject
    // uses the first one.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET UnSubscribeText = ?"),
               {QStringLiteral("darme de baja\nbaja de la lista")});
    // The settings query is selected again so the new text is read from the database.
    m_app->dm->QueryConfiguracion->select();
    {
        TTestRunControl control;
        TQSendCampaign::Create(*m_app->dm, 1, control);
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
    const QByteArray reply = testMessage(QStringLiteral("Ana <ana@x.es>"), subject);
    m_dovecot->deliver(QStringLiteral("correo"), reply);
    {
        TTestRunControl control;
        run(control);
    }
    QCOMPARE(monitorRows(), QStringList{"UnSubscribe:0:ana@x.es"});

    smtp.clearMessages();
    // Campaign 2 copies campaign 1's message, account and list with Start 1, so it goes to the
    // same two addresses.
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, ID_MAILLISTS, "
                                      "Message, MessageTxt, IsPlainText, SendVia, Start) SELECT 2, 'Invierno', Subject, "
                                      "ID_ACCOUNTS, ID_MAILLISTS, Message, MessageTxt, IsPlainText, SendVia, 1 "
                                      "FROM MAILINGS WHERE ID_MAILINGS = 1"));
    {
        TTestRunControl control;
        TQSendCampaign::Create(*m_app->dm, 2, control);
        control.started();
        QVERIFY(control.waitDone());
    }
    QVERIFY(smtp.waitForMessages(1));
    // The short wait gives a second message time to arrive, so a count of one shows that the
    // unsubscribed address was skipped.
    QTest::qWait(300);
    QCOMPARE(smtp.messageCount(), 1);
    QCOMPARE(smtp.messages().first().rcptTos, QStringList{"luis@x.es"});

    // Without unsubscription words, no header.
    smtp.clearMessages();
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET UnSubscribeText = ''"));
    m_app->dm->QueryConfiguracion->select();
    // Resets campaign 2 so it runs again from its first recipient.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, RecNo = 0, Finished = 0 WHERE ID_MAILINGS = 2"));
    {
        TTestRunControl control;
        TQSendCampaign::Create(*m_app->dm, 2, control);
        control.started();
        QVERIFY(control.waitDone());
    }
    QVERIFY(smtp.waitForMessages(1));
    QVERIFY(smtp.messages().first().header(QStringLiteral("List-Unsubscribe")).isEmpty());
}

// A server that breaks the protocol fails its own account only: its error names
// it (error.txt), and the next account is read.
void TestBounceCheck::hostileServerFailsItsAccountOnly()
{
    // In its "nesting" mode the IMAP server breaks the protocol; error.txt must hold its host and
    // port and the word protocolo, and the Dovecot account is still read.
    THostileServer hostile;
    QVERIFY2(hostile.start(QStringLiteral("imap"), QStringLiteral("nesting")), qPrintable(hostile.errorString()));
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, POP3Server, POP3Port, "
                                      "POP3UseSSL, POP3UserName, POP3Password, LeaveMessage) "
                                      "VALUES (5, 'Hostil', 'IMAP', '127.0.0.1', ?, 0, 'a-hostil', 'clave', 1)"),
               {hostile.port()});
    account(2, QStringLiteral("IMAP"), QStringLiteral("otro"), true);
    m_dovecot->deliver(QStringLiteral("otro"), testMessage(QStringLiteral("ana@x.es"), QStringLiteral("darme de alta")));
    TTestRunControl control;
    run(control);
    QCOMPARE(monitorRows(), QStringList{"Subscribe:0:ana@x.es"});
    QFile error(m_app->folder.filePath(QStringLiteral("error.txt")));
    QVERIFY(error.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(error.readAll());
    QVERIFY2(text.contains(QStringLiteral("127.0.0.1:%1").arg(hostile.port())) && text.contains(QLatin1String("protocolo")),
             qPrintable(text));
}

// "Detener todos los procesos" while a server trickles its answer (with the
// default time-outs, which alone would wait a minute and more).
void TestBounceCheck::stopEndsTheCheckWhileTheServerTrickles()
{
    THostileServer hostile;
    QVERIFY2(hostile.start(QStringLiteral("imap"), QStringLiteral("trickle")), qPrintable(hostile.errorString()));
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, POP3Server, POP3Port, "
                                      "POP3UseSSL, POP3UserName, POP3Password, LeaveMessage) "
                                      "VALUES (5, 'Hostil', 'IMAP', '127.0.0.1', ?, 0, 'a-hostil', 'clave', 1)"),
               {hostile.port()});
    TTestRunControl control;
    TQBounceCheck::Create(*m_app->dm, control);
    control.started();
    QTest::qWait(1000);  // logged in; the header fetch trickles
    // The worker is still running after a second, so the stop lands while the fetch is in
    // progress.
    QCOMPARE(control.threadCount, 1);
    QElapsedTimer clock;
    clock.start();
    control.stop = true;
    QVERIFY(control.waitDone(10000));
    qInfo("The check ended %lld ms after the stop", clock.elapsed());
    // The stop must end the check in under 2 seconds, far below the default time-outs.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!QFile::exists(m_app->folder.filePath(QStringLiteral("error.txt"))));  // a stop is no error
}

QString TestBounceCheck::confirmationAfterForgedRequest(TSmtpTestServer &smtp, TReceivedMail *sent)
{
    if (!smtp.start(m_certs)) {
        qWarning("%s", qPrintable(smtp.errorString()));
        return {};
    }
    account(1, QStringLiteral("IMAP"), QStringLiteral("correo"), false);
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET SMTPServer = '127.0.0.1', SMTPPort = ?, SMTPUseSSL = '', "
                                      "Email = 'boletin@example.com', EmailName = 'Boletín' WHERE ID_ACCOUNTS = 1"),
               {smtp.port()});
    // The earlier unsubscription is stored with a capital letter, so the request must match it
    // without regard to case.
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                                      "VALUES (0, '2026-01-01 10:00:00', 'UnSubscribe', 0, 'Ana@x.es')"));
    // Anyone can write "From: ana@x.es".
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(QStringLiteral("Ana <ana@x.es>"),
                                                             QStringLiteral("Quiero suscribirme de nuevo")));
    TTestRunControl control;
    run(control);
    if (!smtp.waitForMessages(1))
        return {};
    const TReceivedMail mail = smtp.messages().first();
    if (sent)
        *sent = mail;
    // The reference is the pm1. token in parentheses at the very end of the Subject; a subject
    // without it gives an empty string.
    static const QRegularExpression reference(QStringLiteral("\\((pm1\\.[0-9a-z.]+)\\)$"));
    return reference.match(mail.header(QStringLiteral("Subject"))).captured(1);
}

// A subscription request in the name of an address that unsubscribed lifts
// nothing: the address is asked by mail, through the account's SMTP server,
// and only its reply with the sealed reference subscribes it again. Another
// request within the week sends nothing more; a request from an address that
// never unsubscribed subscribes it at once, as always.
void TestBounceCheck::forgedSubscriptionLiftsNothingUntilConfirmed()
{
    TSmtpTestServer smtp;
    TReceivedMail mail;
    // Delivered before the check: a request from an address that never unsubscribed, recorded at
    // once as Subscribe, with nothing sent to it.
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(QStringLiteral("luis@x.es"), QStringLiteral("Darme de alta")));
    const QString reference = confirmationAfterForgedRequest(smtp, &mail);
    QVERIFY(!reference.isEmpty());

    // SubscribeConfirm records in lower case that a confirmation went out; the UnSubscribe row
    // stays until the reply.
    QCOMPARE(monitorRows(), (QStringList{"UnSubscribe:0:Ana@x.es", "Subscribe:0:luis@x.es", "SubscribeConfirm:0:ana@x.es"}));
    QCOMPARE(smtp.messageCount(), 1);  // nothing to luis
    QCOMPARE(mail.rcptTos, QStringList{"ana@x.es"});
    QCOMPARE(mail.mailFrom, QStringLiteral("boletin@example.com"));
    QCOMPARE(mail.header(QStringLiteral("From")), QStringLiteral("Boletín <boletin@example.com>"));
    QCOMPARE(mail.header(QStringLiteral("Subject")),
             QStringLiteral("Confirme que desea volver a recibir nuestros mensajes (%1)").arg(reference));
    QCOMPARE(mail.header(QStringLiteral("Auto-Submitted")), QStringLiteral("auto-replied"));
    // The confirmation's Message-ID is built from the reference, so a reply's In-Reply-To points
    // back to it.
    QCOMPARE(mail.header(QStringLiteral("Message-ID")), QStringLiteral("<%1@example.com>").arg(reference));
    const QString text = mail.partText(QStringLiteral("text/plain"));
    QVERIFY2(text.startsWith(QStringLiteral("Hemos recibido una petición para volver a enviar nuestros mensajes")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Referencia: ") + reference), qPrintable(text));
    QVERIFY(m_dovecot->inboxFiles(QStringLiteral("correo")).isEmpty());  // both requests answered

    // More requests in her name within the week: answered by the confirmation sent.
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(QStringLiteral("ana@x.es"), QStringLiteral("Darme de alta")));
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(QStringLiteral("ana@x.es"), QStringLiteral("Quiero suscribirme")));
    {
        TTestRunControl control;
        run(control);
    }
    // The wait gives a second confirmation time to reach the SMTP server, if one were sent.
    QTest::qWait(300);
    QCOMPARE(smtp.messageCount(), 1);
    QCOMPARE(monitorRows(), (QStringList{"UnSubscribe:0:Ana@x.es", "Subscribe:0:luis@x.es", "SubscribeConfirm:0:ana@x.es"}));

    // Her reply, as a mail program writes it (the subject encoded, as any subject
    // with an accent is), lifts the opt-out.
    m_dovecot->deliver(QStringLiteral("correo"),
                       testMessage(QStringLiteral("Ana <ANA@x.es>"), QStringLiteral("Re: Sí — ") + mail.header(QStringLiteral("Subject")),
                                   {{"In-Reply-To", mail.header(QStringLiteral("Message-ID")).toUtf8()}}, "Sí, quiero.\r\n"));
    {
        TTestRunControl control;
        run(control);
    }
    // The reply removes both the UnSubscribe and the SubscribeConfirm rows and writes a Subscribe
    // for the address.
    QCOMPARE(monitorRows(), (QStringList{"Subscribe:0:luis@x.es", "Subscribe:0:ana@x.es"}));
    QVERIFY(m_dovecot->inboxFiles(QStringLiteral("correo")).isEmpty());

    // The next campaign reaches her again (and still skips whoever unsubscribed).
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogType, Error, LogText) "
                                      "VALUES (0, 'UnSubscribe', 0, 'eva@x.es'), (0, 'SubscribeConfirm', 0, 'eva@x.es')"));
    // An UnSubscribe with only a pending SubscribeConfirm must still block its address; the
    // monitor's account is removed so that the fixture can create its own.
    execOrFail(*m_app->dm, QStringLiteral("DELETE FROM ACCOUNTS"));
    smtp.clearMessages();
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"ana@x.es,Ana", "eva@x.es,Eva"}, smtp.port());
    {
        TTestRunControl control;
        TQSendCampaign::Create(*m_app->dm, 1, control);
        control.started();
        QVERIFY(control.waitDone());
    }
    QVERIFY(smtp.waitForMessages(1));
    QTest::qWait(300);
    QCOMPARE(smtp.messageCount(), 1);
    QCOMPARE(smtp.messages().first().rcptTos, QStringList{"ana@x.es"});
}

// Replies that do not carry a reference sealed for their own sender, or that no
// person wrote, subscribe nobody and stay in the mailbox.
void TestBounceCheck::repliesThatConfirmNothing_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("no reference") << "none";
    QTest::newRow("reference altered by one character") << "altered";
    QTest::newRow("her reference from another sender") << "other sender";
    QTest::newRow("her reference, only in In-Reply-To, from another sender") << "other sender header";
    QTest::newRow("reference sealed with another database's secret") << "other secret";
    QTest::newRow("identification of a campaign message to her") << "campaign identification";
    QTest::newRow("automatic answer carrying her reference") << "auto-reply";
}

void TestBounceCheck::repliesThatConfirmNothing()
{
    QFETCH(QString, reply);
    TSmtpTestServer smtp;
    TReceivedMail mail;
    const QString reference = confirmationAfterForgedRequest(smtp, &mail);
    QVERIFY(!reference.isEmpty());
    const QStringList before = monitorRows();
    // No Subscribe row appears for another address here, since only the forged request is
    // delivered before the check.
    QCOMPARE(before, (QStringList{"UnSubscribe:0:Ana@x.es", "SubscribeConfirm:0:ana@x.es"}));

    QString from = QStringLiteral("ana@x.es");
    QString token = reference;
    QList<QPair<QByteArray, QByteArray>> headers;
    if (reply == QLatin1String("none")) {
        token.clear();
    } else if (reply == QLatin1String("altered")) {
        // Changes the third character from the end of the reference, so it differs by one
        // character.
        const int at = int(token.size()) - 3;
        token[at] = token.at(at) == u'a' ? u'b' : u'a';
    } else if (reply == QLatin1String("other sender")) {
        from = QStringLiteral("eva@x.es");
    } else if (reply == QLatin1String("other sender header")) {
        from = QStringLiteral("eva@x.es");
        headers << qMakePair(QByteArray("In-Reply-To"), mail.header(QStringLiteral("Message-ID")).toUtf8());
        token.clear();
    } else if (reply == QLatin1String("other secret")) {
        // A well-formed identification for the address, sealed with a freshly generated secret
        // instead of the database's.
        token = TMailIdentity(TMailIdentity::newSecret()).make(0, QStringLiteral("ana@x.es"));
    } else if (reply == QLatin1String("campaign identification")) {
        // A genuine campaign identification under the database's own secret, as verify confirms,
        // which still must not count as a confirmation reference.
        token = TMailIdentity(mail::mailIdentitySecret(m_app->dm->Connection())).make(0, QStringLiteral("ana@x.es"));
        QVERIFY(TMailIdentity(mail::mailIdentitySecret(m_app->dm->Connection())).verify(token));
    } else if (reply == QLatin1String("auto-reply")) {
        headers << qMakePair(QByteArray("Auto-Submitted"), QByteArray("auto-replied"));
    }
    // The reply carries the confirmation subject with the token in parentheses at the end, or no
    // parentheses when the token is empty.
    const QString subject = QStringLiteral("Re: Confirme que desea volver a recibir nuestros mensajes")
        + (token.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(token));
    m_dovecot->deliver(QStringLiteral("correo"), testMessage(from, subject, headers, "Sí.\r\n"));
    TTestRunControl control;
    run(control);
    // Nothing changes: the rows are as before, the reply stays in the mailbox and no further
    // confirmation is sent.
    QCOMPARE(monitorRows(), before);
    QCOMPARE(m_dovecot->inboxFiles(QStringLiteral("correo")).size(), 1);
    QCOMPARE(smtp.messageCount(), 1);
}

QTEST_GUILESS_MAIN(TestBounceCheck)
#include "tst_bouncecheck.moc"
