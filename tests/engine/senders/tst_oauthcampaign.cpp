// Campaigns and the monitor of an account that signs in with OAuth 2.0: tokens
// that expire several times during a run, a sign-in revoked in the middle of
// one, and the mailboxes read over IMAP and POP3 with a token.
#include "runharness.h"

#include "core/secretstore.h"
#include "engine/senders/bouncecheck.h"
#include "engine/senders/sendcampaign.h"
#include "mail/oauth/oauthlogin.h"
#include "mail/oauth/oauthsignin.h"
#include "mail/orvelemail.h"
#include "support/campaignfixture.h"
#include "support/mail/mailtestservers.h"
#include "support/mail/testbrowser.h"
#include "support/testapp.h"
#include "store/maintenance.h"

#include <QFile>
#include <QRegularExpression>

#include <QSignalSpy>
#include <QSqlRecord>
#include <QTest>

namespace {
const QString kUser = QStringLiteral("ana@pellimore.test");
}

class TestOAuthCampaign : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
        // Tokens that live 3 seconds: a run of a dozen messages a second apart
        // outlives several of them.
        QVERIFY2(m_oauth.start(kUser, 3), qPrintable(m_oauth.errorString()));
    }
    void init() { m_app = std::make_unique<TTestApp>(); }
    void cleanup() { m_app.reset(); }

    void campaignOutlivesSeveralTokens();
    void revokedSignInInterruptsAndResumesAfterSigningInAgain();
    void testMessageSignsInWithAToken();
    void monitorReadsMailboxesWithAToken_data();
    void monitorReadsMailboxesWithAToken();

private:
    // An account of the test SMTP server (STARTTLS, AUTH XOAUTH2 only) that signs
    // in at the test authorization server, and a campaign to rows.
    void createCampaign(const TSmtpTestServer &smtp, const QStringList &rows)
    {
        TCampaignFixture::create(*m_app->dm, m_app->folder.path(), rows, smtp.port());
        execOrFail(*m_app->dm,
                   QStringLiteral("UPDATE ACCOUNTS SET SMTPUseSSL = 'TLS', SMTPAut = 1, SMTPUserName = ?, "
                                  "AuthMethod = 'OAuth 2.0', OAuthProvider = 'Otro', OAuthAuthorizeUrl = ?, "
                                  "OAuthTokenUrl = ?, OAuthScope = 'mail offline_access', OAuthClientId = 'pellimore-test'"),
                   {kUser, m_oauth.url(QStringLiteral("/authorize")), m_oauth.url(QStringLiteral("/token"))});
    }
    // "Iniciar sesión..." as the account window does it: the flow in the browser,
    // then the tokens kept for the account.
    bool signIn()
    {
        const QSqlRecord row = readAccount();
        TOAuthAccount account;
        account.provider = mail::oauthProviderOf(row);
        account.user = kUser;
        TOAuthSignIn flow(account.provider);
        TTestBrowser browser;
        QObject::connect(&flow, &TOAuthSignIn::openBrowser, &browser, &TTestBrowser::open);
        QSignalSpy ok(&flow, &TOAuthSignIn::succeeded);
        flow.start();
        if (!ok.wait(20000))
            return false;
        return mail::saveOAuthSignIn(*m_app->dm->secrets(), 1, account, ok.first().first().value<TOAuthTokens>())
            .isEmpty();
    }
    QSqlRecord readAccount()
    {
        QSqlQuery q(m_app->dm->Connection());
        q.exec(QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1"));
        q.next();
        return q.record();
    }
    void run(TTestRunControl &control)
    {
        execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = 1"));
        TQSendCampaign::Create(*m_app->dm, 1, control);
        control.started();
        QVERIFY(control.waitDone(120000));
    }
    static QStringList rows(int n)
    {
        QStringList r;
        for (int i = 1; i <= n; ++i)
            r << QStringLiteral("c%1@example.com,Cliente %1").arg(i);
        return r;
    }
    static QStringList receivedBy(const TSmtpTestServer &smtp)
    {
        QStringList to;
        for (const TReceivedMail &m : smtp.messages())
            to << m.rcptTos.join(u';');
        return to;
    }

    TTestCertificates m_certs;
    TOAuthTestServer m_oauth;
    std::unique_ptr<TTestApp> m_app;
};

// Twelve messages, each answered a second later, with tokens of 3 seconds: the
// run reconnects with fresh tokens between messages; everyone receives the
// message once and nobody counts as failed.
void TestOAuthCampaign::campaignOutlivesSeveralTokens()
{
    TSmtpTestServer smtp;
    TSmtpTestServer::Options o;
    o.oauthIntrospect = m_oauth.url(QStringLiteral("/introspect"));
    o.requireAuth = true;
    o.dataDelaySecs = 1;
    QVERIFY2(smtp.start(m_certs, o), qPrintable(smtp.errorString()));
    createCampaign(smtp, rows(12));
    QVERIFY(signIn());
    const int refreshesBefore = m_oauth.state().value("refreshes").toInt();
    QElapsedTimer clock;
    clock.start();
    TTestRunControl control;
    run(control);
    QVERIFY2(clock.elapsed() > 9000, "the run did not outlive three tokens");
    QCOMPARE(receivedBy(smtp), rows(12).replaceInStrings(QRegularExpression(QStringLiteral(",.*")), QString()));
    const QSqlRecord r = campaignRow(*m_app->dm, 1);
    QCOMPARE(r.value("Completed").toInt(), 12);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("Finished").toInt(), 1);
    QVERIFY(control.failures.isEmpty());
    QVERIFY(m_oauth.state().value("refreshes").toInt() - refreshesBefore >= 3);
    for (const TReceivedMail &m : smtp.messages())
        QCOMPARE(m.authUser, kUser);
}

// The provider refuses the refresh in the middle of a run (the sign-in was
// revoked): the run ends interrupted, not failed, with "Debe iniciar sesión de
// nuevo..." shown; after a new sign-in it resumes where it stopped.
void TestOAuthCampaign::revokedSignInInterruptsAndResumesAfterSigningInAgain()
{
    TSmtpTestServer smtp;
    TSmtpTestServer::Options o;
    o.oauthIntrospect = m_oauth.url(QStringLiteral("/introspect"));
    o.requireAuth = true;
    o.dataDelaySecs = 1;
    QVERIFY2(smtp.start(m_certs, o), qPrintable(smtp.errorString()));
    createCampaign(smtp, rows(8));
    QVERIFY(signIn());
    TTestRunControl control;
    control.onLog = [this](const TLogRow &row) {
        if (row.logType == QLatin1String("MailSend") && row.logText == QLatin1String("c2@example.com"))
            m_oauth.set(QJsonObject{{"revoke_all", true}});
    };
    run(control);
    const QString expected = QStringLiteral("Debe iniciar sesión de nuevo en la cuenta \"Boletín\".");
    QSqlRecord r = campaignRow(*m_app->dm, 1);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("Pause").toInt(), 1);
    QCOMPARE(r.value("Finished").toInt(), 0);
    const int sentFirst = r.value("Completed").toInt();
    QVERIFY(sentFirst >= 2 && sentFirst < 8);
    QCOMPARE(control.failures.size(), 1);
    QVERIFY2(control.failures.first().contains(expected), qPrintable(control.failures.first()));
    QVERIFY(control.logOf(QStringLiteral("MailSendError")).contains(expected));

    QVERIFY(signIn());
    TTestRunControl again;
    run(again);
    r = campaignRow(*m_app->dm, 1);
    QCOMPARE(r.value("Completed").toInt(), 8);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("Finished").toInt(), 1);
    // Everyone once: no duplicates across the two runs.
    QCOMPARE(receivedBy(smtp), rows(8).replaceInStrings(QRegularExpression(QStringLiteral(",.*")), QString()));

    // No token in the database, its write-ahead log, a backup or error.txt
    // (which holds the interruption's text).
    const QString folder = m_app->dm->sPath;
    store::backupDatabase(m_app->dm->databaseFile(), folder + QStringLiteral("copia.sqlite"));
    QVERIFY(QFile::exists(folder + QStringLiteral("error.txt")));
    const QRegularExpression token(QStringLiteral("(at|rt)\\.[A-Za-z0-9_-]{20,}"));
    for (const QString &name : {QStringLiteral("DB.sqlite"), QStringLiteral("DB.sqlite-wal"),
                                QStringLiteral("copia.sqlite"), QStringLiteral("error.txt")}) {
        QFile f(folder + name);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString bytes = QString::fromLatin1(f.readAll());
        QVERIFY2(!token.match(bytes).hasMatch(), qPrintable(name + u' ' + token.match(bytes).captured()));
    }
}

void TestOAuthCampaign::monitorReadsMailboxesWithAToken_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("IMAP") << "IMAP";
    QTest::newRow("POP3") << "POP3";
}

// The monitor logs in to the mailbox with a token and records what it finds.
void TestOAuthCampaign::monitorReadsMailboxesWithAToken()
{
    QFETCH(QString, type);
    TDovecotServer dovecot;
    dovecot.oauthIntrospectUrl = m_oauth.url(QStringLiteral("/introspect"));
    QVERIFY2(dovecot.start(m_certs, {{kUser, QStringLiteral("sin-uso")}}), qPrintable(dovecot.errorString()));
    const QString unsubscribe = m_app->dm->SettingText(QStringLiteral("UnSubscribeText"))
                                    .split(QRegularExpression(QStringLiteral("[\r\n]+")))
                                    .first();
    dovecot.deliver(kUser, testMessage(QStringLiteral("luis@example.com"), unsubscribe));
    execOrFail(*m_app->dm,
               QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, POP3Server, POP3Port, "
                              "POP3UseSSL, POP3UserName, Email, SMTPUserName, AuthMethod, OAuthProvider, "
                              "OAuthAuthorizeUrl, OAuthTokenUrl, OAuthScope, OAuthClientId, LeaveMessage) "
                              "VALUES (1, 'Buzón', ?, '127.0.0.1', ?, 1, ?, ?, ?, 'OAuth 2.0', 'Otro', ?, ?, 'mail', "
                              "'pellimore-test', 1)"),
               {type, type == QLatin1String("POP3") ? dovecot.pop3sPort() : dovecot.imapsPort(), kUser, kUser, kUser,
                m_oauth.url(QStringLiteral("/authorize")), m_oauth.url(QStringLiteral("/token"))});
    QVERIFY(signIn());
    TTestRunControl control;
    TQBounceCheck::Create(*m_app->dm, control);
    control.started();
    QVERIFY(control.waitDone(60000));
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 0 AND LogType = 'UnSubscribe' "
                                  "AND LogText = 'luis@example.com'")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(control.failures.isEmpty());
}

// A single message through the account (the editor's test message): it logs
// in with the account's token, as campaigns do; without a sign-in it says so
// and connects to nothing.
void TestOAuthCampaign::testMessageSignsInWithAToken()
{
    TSmtpTestServer smtp;
    TSmtpTestServer::Options o;
    o.oauthIntrospect = m_oauth.url(QStringLiteral("/introspect"));
    o.requireAuth = true;
    QVERIFY2(smtp.start(m_certs, o), qPrintable(smtp.errorString()));
    createCampaign(smtp, rows(1));
    auto send = [this] {
        try {
            return mail::orvelEmail(readAccount(), false, QStringLiteral("prueba@example.com"),
                                    QStringLiteral("Prueba"), QStringLiteral("Hola"), QString());
        } catch (const EPellimoreError &e) {
            return e.message();
        }
    };
    QCOMPARE(send(), QStringLiteral("Debe iniciar sesión de nuevo en la cuenta \"Boletín\"."));
    QVERIFY(smtp.messages().isEmpty());
    QVERIFY(signIn());
    QCOMPARE(send(), QStringLiteral("1"));
    QCOMPARE(smtp.messages().size(), 1);
    QCOMPARE(smtp.messages().first().authUser, kUser);
}

QTEST_GUILESS_MAIN(TestOAuthCampaign)
#include "tst_oauthcampaign.moc"
