/*
 * Checks, against a live SMTP server and Dovecot that share one keyring session for the whole run,
 * that passwords written into the database are taken out of it at start-up and still used to log
 * in. initTestCase starts the keyring, trusted certificates and both servers once. init builds a
 * fresh application for each test and cleanup drops it, so each test starts from its own database
 * and an emptied SMTP inbox. A test writes a password with SQL and calls restart so start-up moves
 * it. It checks the column is now NULL, runs a campaign or the bounce check, and inspects what the
 * servers received and what the user was shown or asked.
 */
#include "core/datamodule.h"
#include "engine/senders/bouncecheck.h"
#include "support/campaignfixture.h"
#include "engine/senders/runharness.h"
#include "engine/senders/startcampaign.h"
#include "engine/lists/listdefinition.h"
#include "engine/lists/mariadbserver.h"
#include "support/keyringsession.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"

#include <QFile>
#include <QtTest>

namespace {
// Contains a non-ASCII character, so the move into the keyring and the SMTP login are also
// exercised with a password that is not plain ASCII.
const QString kSmtpPassword = QStringLiteral("smtp-secreto-ñ-6615");
const QString kMailboxPassword = QStringLiteral("buzon-secreto-2290");
// Accepted by neither server; used to check that a refused password appears in no shown text and
// no written file.
const QString kWrongPassword = QStringLiteral("mala-clave-7781");

// Returns the whole file, or an empty array when it cannot be opened, so a file that does not
// exist counts as containing nothing.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// The campaign sender and the mailbox monitor log in with passwords that start-up
// moved into a real GNOME Keyring (private bus), against the test SMTP server and
// Dovecot; a password missing from the keyring is asked for when the campaign starts.
class TestSecretUse : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void campaignLogsInWithTheStoredPassword();
    void missingPasswordIsAskedWhenTheCampaignStarts();
    void wrongStoredPasswordLeavesNoTrace();
    void monitorLogsInWithTheStoredPassword();
    void campaignOnAServerListUsesBothStoredPasswords();

private:
    // Restarts the data module (start-up moves the passwords).
    void restart();
    bool runCampaign(TTestRunControl &control);

    // Lives for the whole run: the keyring is started once and every TTestApp created by init
    // stores its secrets there.
    TKeyringSession m_session;
    TTestCertificates m_certs;
    std::unique_ptr<TSmtpTestServer> m_smtp;
    std::unique_ptr<TDovecotServer> m_dovecot;
    // Rebuilt by init and dropped by cleanup, so no database or data module carries over from one
    // test to the next.
    std::unique_ptr<TTestApp> m_app;
};

void TestSecretUse::initTestCase()
{
    // The keyring must be running before the first TTestApp is built, because init checks that the
    // data module's secrets go to the store.
    QVERIFY2(m_session.startKeyring(), qPrintable(m_session.errorString()));
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
    m_smtp = std::make_unique<TSmtpTestServer>();
    // The server accepts only user ana with kSmtpPassword, and requireAuth makes it refuse mail
    // sent without logging in, so any delivered message proves the right password was used.
    auto o = TSmtpTestServer::Options::login(QStringLiteral("ana"), kSmtpPassword);
    o.requireAuth = true;
    QVERIFY2(m_smtp->start(m_certs, o), qPrintable(m_smtp->errorString()));
    m_dovecot = std::make_unique<TDovecotServer>();
    // One mailbox, correo, with its password; the monitor test logs into it over POP3S.
    QVERIFY2(m_dovecot->start(m_certs, {{"correo", kMailboxPassword}}), qPrintable(m_dovecot->errorString()));
}

void TestSecretUse::cleanupTestCase()
{
    // The application goes first so nothing still using the servers or the keyring outlives them;
    // the keyring session is stopped last.
    m_app.reset();
    m_smtp.reset();
    m_dovecot.reset();
    m_session.stop();
}

void TestSecretUse::init()
{
    // The SMTP server lives for the whole run, so messages from the previous test are cleared
    // before this test counts what arrives.
    m_smtp->clearMessages();
    m_app = std::make_unique<TTestApp>();
    // Fails at once if secrets would not go to the keyring, since every test relies on start-up
    // moving passwords there.
    QVERIFY(m_app->dm->secrets()->inStore());
}

void TestSecretUse::cleanup()
{
    m_app.reset();
}

void TestSecretUse::restart()
{
    m_app->restart();
}

// When startCampaign refuses, this returns false without waiting and prints the texts shown to the
// user, so the cause appears in the test log. Otherwise it signals the start and blocks until the
// run ends.
bool TestSecretUse::runCampaign(TTestRunControl &control)
{
    if (!engine::startCampaign(*m_app->dm, control, 1)) {
        qWarning("%s", qPrintable(m_app->ui.texts().join(u'\n')));
        return false;
    }
    control.started();
    return control.waitDone();
}

void TestSecretUse::campaignLogsInWithTheStoredPassword()
{
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {QStringLiteral("luis@x.es,Luis"), QStringLiteral("eva@x.es,Eva")},
                             m_smtp->port());
    // The password goes into the database in clear; the restart that follows is what moves it into
    // the keyring.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET SMTPUseSSL = 'TLS', SMTPAut = 1, SMTPUserName = 'ana', SMTPPassword = ?"), {kSmtpPassword});
    restart();
    // No message at start-up means the move happened without troubling the user.
    QVERIFY(m_app->ui.messages.isEmpty());
    {
        QSqlQuery q(m_app->dm->Connection());
        QVERIFY(q.exec(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS")) && q.next());
        // A NULL column proves the clear password left the database.
        QVERIFY(q.value(0).isNull());
    }

    TTestRunControl control;
    QVERIFY(runCampaign(control));
    QVERIFY2(control.failures.isEmpty(), qPrintable(control.failures.join(u'\n')));
    QVERIFY(m_smtp->waitForMessages(2));
    for (const TReceivedMail &m : m_smtp->messages())
        QCOMPARE(m.authUser, QStringLiteral("ana"));
    // No question was asked: the password came from the keyring, not from the user.
    QVERIFY(m_app->ui.passwordQuestions.isEmpty());
}

void TestSecretUse::missingPasswordIsAskedWhenTheCampaignStarts()
{
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {QStringLiteral("luis@x.es,Luis")}, m_smtp->port());
    // A database whose password is not in this keyring (restored from another machine).
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET SMTPUseSSL = 'TLS', SMTPAut = 1, SMTPUserName = 'ana', SMTPPassword = NULL"));
    restart();

    // The recording interface answers the first password question with the right password.
    m_app->ui.passwordAnswers = {kSmtpPassword};
    TTestRunControl control;
    QVERIFY(runCampaign(control));
    QVERIFY2(control.failures.isEmpty(), qPrintable(control.failures.join(u'\n')));
    QVERIFY(m_smtp->waitForMessages(1));
    QCOMPARE(m_app->ui.passwordQuestions.size(), 1);
    // The single question must contain the quoted name, so the user can tell which password is
    // wanted.
    QVERIFY(m_app->ui.passwordQuestions.first().contains(QStringLiteral("\"Boletín\"")));
    // Kept in the store for the next run, not in the database.
    const TSecretKey key{QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1};
    QCOMPARE(m_app->dm->secrets()->store()->read(key.entryName(m_app->dm->secrets()->databaseId())).value, kSmtpPassword);
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS")) && q.next());
    QVERIFY(q.value(0).isNull());
}

void TestSecretUse::wrongStoredPasswordLeavesNoTrace()
{
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {QStringLiteral("luis@x.es,Luis")}, m_smtp->port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET SMTPUseSSL = 'TLS', SMTPAut = 1, SMTPUserName = 'ana', SMTPPassword = ?"), {kWrongPassword});
    restart();

    // The login is refused: the campaign cannot start, the user is told.
    TTestRunControl control;
    // The refusal may come at start or during the run, so both outcomes are accepted; waiting
    // happens only if the run began.
    if (engine::startCampaign(*m_app->dm, control, 1)) {
        control.started();
        QVERIFY(control.waitDone());
    }
    QVERIFY(m_smtp->messageCount() == 0);
    // Shown texts and run failures together must say something, yet none of them may contain the
    // password.
    QStringList shown = m_app->ui.texts() + control.failures;
    QVERIFY(!shown.isEmpty());
    for (const QString &text : shown)
        QVERIFY2(!text.contains(kWrongPassword), qPrintable(text));
    // The data module is dropped first so the database and its -wal file are closed before their
    // bytes are read.
    m_app->dm.reset();
    // The database, its write-ahead log and error.txt are searched for the password's UTF-8 bytes;
    // a file that is missing reads as empty and passes.
    for (const QString &file : {m_app->folder.dbFile(), m_app->folder.dbFile() + QStringLiteral("-wal"),
                                m_app->folder.filePath(QStringLiteral("error.txt"))})
        QVERIFY2(!fileBytes(file).contains(kWrongPassword.toUtf8()), qPrintable(file));
}

void TestSecretUse::monitorLogsInWithTheStoredPassword()
{
    // A POP3 account with SSL on Dovecot's POP3S port and LeaveMessage 0, so a message that has
    // been read is deleted from the server.
    execOrFail(*m_app->dm,
               QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, POP3Server, POP3Port, "
                              "POP3UseSSL, POP3UserName, POP3Password, LeaveMessage) "
                              "VALUES (1, 'Buzón', 'POP3', '127.0.0.1', ?, 1, 'correo', ?, 0)"),
               {m_dovecot->pop3sPort(), kMailboxPassword});
    restart();
    QVERIFY(m_app->ui.messages.isEmpty());
    m_dovecot->deliver(QStringLiteral("correo"),
                       testMessage(QStringLiteral("luis@x.es"), QStringLiteral("Por favor, DARME DE BAJA")));

    TTestRunControl control;
    // Runs the mailbox check with the moved password; failures stay empty only if the login
    // worked.
    TQBounceCheck::Create(*m_app->dm, control);
    control.started();
    QVERIFY(control.waitDone());
    QVERIFY2(control.failures.isEmpty(), qPrintable(control.failures.join(u'\n')));
    // Logged in and read: the request is recorded and the message removed.
    QSqlQuery q(m_app->dm->Connection());
    // The request is logged with ID_MAILINGS 0, LogType UnSubscribe and the sender's address as
    // LogText.
    QVERIFY(q.exec(QStringLiteral("SELECT LogText FROM MAILINGS_LOG WHERE ID_MAILINGS = 0 AND LogType = 'UnSubscribe'")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("luis@x.es"));
    QVERIFY(m_dovecot->inboxFiles(QStringLiteral("correo")).isEmpty());
    QVERIFY(m_app->ui.passwordQuestions.isEmpty());
}

void TestSecretUse::campaignOnAServerListUsesBothStoredPasswords()
{
    // A MariaDB server of this test alone, stopped and removed by its destructor when the test
    // returns.
    TMariaDbServer mariadb;
    QVERIFY2(mariadb.start(), qPrintable(mariadb.errorString()));
    QVERIFY2(mariadb.exec({QStringLiteral("CREATE TABLE clientes (email VARCHAR(80), Nombre VARCHAR(80))"),
                           QStringLiteral("INSERT INTO clientes VALUES ('rosa@x.es', 'Rosa'), ('juan@x.es', 'Juan')")}),
             qPrintable(mariadb.errorString()));
    // Empty recipient list: the addresses come from the server's clientes table instead.
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {}, m_smtp->port());
    const TServerConnection c = core::serverConnection(QStringLiteral("MySQL"), QStringLiteral("127.0.0.1"),
                                                       QString::number(mariadb.port()), mariadb.user(), mariadb.database());
    // The list reads from MariaDB, with the database user's password in clear in Pass; after the
    // restart both Pass and the connection string are checked for it.
    execOrFail(*m_app->dm,
               QStringLiteral("UPDATE MAILLISTS SET DBType = 'MySQL', ServerName = '127.0.0.1', DBName = ?, UserName = ?, "
                              "ServerPort = ?, Pass = ?, DBConnectionString = ?, "
                              "SQLText = 'SELECT email, Nombre FROM clientes ORDER BY email', EmailField = 'email'"),
               {mariadb.database(), mariadb.user(), QString::number(mariadb.port()), mariadb.userPassword(),
                core::serverConnectionString(c)});
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET SMTPUseSSL = 'TLS', SMTPAut = 1, SMTPUserName = 'ana', SMTPPassword = ?"),
               {kSmtpPassword});
    restart();
    QVERIFY(m_app->ui.messages.isEmpty());
    {
        QSqlQuery q(m_app->dm->Connection());
        QVERIFY(q.exec(QStringLiteral("SELECT Pass, DBConnectionString FROM MAILLISTS")) && q.next());
        QVERIFY(q.value(0).isNull());
        // The connection string must not hold the password either, or it would be a second copy
        // outside the keyring.
        QVERIFY(!q.value(1).toString().contains(mariadb.userPassword()));
    }

    TTestRunControl control;
    QVERIFY(runCampaign(control));
    QVERIFY2(control.failures.isEmpty(), qPrintable(control.failures.join(u'\n')));
    QVERIFY(m_smtp->waitForMessages(2));
    QStringList to;
    for (const TReceivedMail &m : m_smtp->messages())
        to << m.rcptTos;
    to.sort();
    // Sorted because delivery order is not fixed; exactly the two rows of clientes show that the
    // list login and the SMTP login both used moved passwords.
    QCOMPARE(to, (QStringList{QStringLiteral("juan@x.es"), QStringLiteral("rosa@x.es")}));
    QVERIFY(m_app->ui.passwordQuestions.isEmpty());
}

QTEST_GUILESS_MAIN(TestSecretUse)
#include "tst_secretuse.moc"
