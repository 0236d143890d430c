// OAuth 2.0 sign-in and logins with access tokens, against the test
// authorization server (oauthserver.py), the aiosmtpd server accepting only
// tokens that server vouches for, and Dovecot checking tokens by introspection.
#include "core/secretstore.h"
#include "mail/oauth/oauthsignin.h"
#include "mail/oauth/oauthtokens.h"
#include "mail/wire/mailboxsession.h"
#include "mail/wire/smtpsession.h"
#include "mailtestutil.h"
#include "support/mail/mailtestservers.h"
#include "support/mail/testbrowser.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QUrlQuery>

namespace {

// Address the test authorization server is started for; sign-ins must return it as tokens.user,
// and the SMTP server must record it as the authenticated user.
const QString kUser = QStringLiteral("ana@pellimore.test");

using TestBrowser = TTestBrowser;

// Result of one sign-in. It holds either ok with the tokens, or an error text taken from the
// failed signal or written by signIn itself.
struct SignInOutcome
{
    bool ok = false;
    TOAuthTokens tokens;
    QString error;
};

// Runs one sign-in. openBrowser is routed to the test browser so it follows the authorization URL,
// and both ending signals are recorded by spies. The loop polls every 20 ms until a signal arrives
// or waitMs runs out. The extra 200 ms wait gives a late second signal time to show up, so the
// check below catches it.
SignInOutcome signIn(TOAuthSignIn &flow, TestBrowser &browser, int waitMs = 20000)
{
    QObject::connect(&flow, &TOAuthSignIn::openBrowser, &browser, &TestBrowser::open);
    QSignalSpy ok(&flow, &TOAuthSignIn::succeeded);
    QSignalSpy failed(&flow, &TOAuthSignIn::failed);
    flow.start();
    QDeadlineTimer deadline(waitMs);
    // qWait keeps the event loop turning. The loopback listener, the browser and the network
    // replies only progress while it runs.
    while (ok.isEmpty() && failed.isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
    // Exactly one ending, never both.
    QTest::qWait(200);
    SignInOutcome out;
    // Any count but one ends up here. A time-out with no signal at all (count 0) also gets this
    // text, just as two signals would.
    if (ok.size() + failed.size() != 1) {
        out.error = QStringLiteral("more than one ending");
        return out;
    }
    if (!ok.isEmpty()) {
        out.ok = true;
        // Reads the first argument of the first succeeded emission. This only converts if
        // TOAuthTokens is registered, which initTestCase does.
        out.tokens = ok.first().first().value<TOAuthTokens>();
    } else {
        out.error = failed.first().first().toString();
    }
    return out;
}

// Points every endpoint at the running test server. The scope includes offline_access, and the
// tests below expect a refresh token back for it.
TOAuthProvider providerOf(const TOAuthTestServer &server)
{
    TOAuthProvider p;
    p.kind = QStringLiteral("other");
    p.authorizeUrl = server.url(QStringLiteral("/authorize"));
    p.tokenUrl = server.url(QStringLiteral("/token"));
    p.scope = QStringLiteral("mail offline_access");
    p.clientId = QStringLiteral("pellimore-test");
    return p;
}

}  // namespace

class TestOAuth : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all tests. The metatype must be registered before any spy records a
    // TOAuthTokens value. The certificates serve the TLS servers started later. The 20 passed to
    // start is the lifetime signInGetsTokens checks: expiresAt must lie 20 ± 3 seconds ahead.
    void initTestCase()
    {
        qRegisterMetaType<TOAuthTokens>();
        QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
        QVERIFY2(m_oauth.start(kUser, 20), qPrintable(m_oauth.errorString()));
    }

    // Runs before every test function and every data row. It switches off all six failure
    // switches, so a switch turned on by one signInErrors row does not carry over into the next.
    void init() { QVERIFY(m_oauth.set(QJsonObject{{"deny", false}, {"wrong_state", false}, {"no_redirect", false},
                                                 {"token_malformed", false}, {"token_no_access", false},
                                                 {"refresh_invalid", false}})); }

    // The whole flow: PKCE S256 and state on the authorization URL, the loopback
    // redirect on 127.0.0.1, the "4/" code exchanged (not double-encoded) with
    // the verifier the server checks, the listener closed afterwards.
    void signInGetsTokens()
    {
        TOAuthSignIn flow(providerOf(m_oauth));
        TestBrowser browser;
        const SignInOutcome out = signIn(flow, browser);
        QVERIFY2(out.ok, qPrintable(out.error));
        QVERIFY(out.tokens.accessToken.startsWith(QLatin1String("at.")));
        QVERIFY(out.tokens.refreshToken.startsWith(QLatin1String("rt.")));
        QVERIFY(out.tokens.expiresAt.isValid());
        // The 3-second slack covers the time between the server issuing the token and this check.
        QVERIFY(qAbs(QDateTime::currentDateTimeUtc().secsTo(out.tokens.expiresAt) - 20) <= 3);
        QCOMPARE(out.tokens.user, kUser);
        QCOMPARE(browser.opened.size(), 1);
        const QUrlQuery q(browser.opened.first());
        QCOMPARE(q.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
        // An S256 challenge is the unpadded base64url form of a 32-byte SHA-256 digest, which is
        // always 43 characters long.
        QCOMPARE(q.queryItemValue(QStringLiteral("code_challenge")).size(), 43);
        QVERIFY(!q.queryItemValue(QStringLiteral("state")).isEmpty());
        // redirect_uri arrives percent-encoded inside the query, so it is fully decoded before
        // being parsed as a URL.
        const QUrl redirect(q.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(redirect.port() > 0);
        // One redirect only: the listener is closed now.
        QTcpSocket probe;
        // A refused or timed-out connection here proves the flow stopped listening after the
        // single redirect.
        probe.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
        QVERIFY(!probe.waitForConnected(1000));
    }

    // Every way a sign-in fails: a Spanish message, no token in it, nothing kept.
    void signInErrors_data()
    {
        // switchName turns on one failure switch on the server; special sets up a failure on the
        // client side. An empty value in either column means nothing is set.
        QTest::addColumn<QString>("switchName");
        QTest::addColumn<QString>("special");
        QTest::addColumn<QString>("expected");
        QTest::newRow("usuario rechaza (access_denied)") << "deny" << "" << "no se concedió el permiso";
        QTest::newRow("state distinto") << "wrong_state" << "" << "state no coincide";
        QTest::newRow("puerto ocupado") << "" << "busy-port" << "No se pudo abrir un puerto en 127.0.0.1";
        QTest::newRow("servidor de tokens inalcanzable") << "" << "dead-token-url"
                                                         << "No se pudo conectar con el servidor de autorización";
        QTest::newRow("JSON mal formado") << "token_malformed" << "" << "JSON mal formado";
        QTest::newRow("respuesta sin access_token") << "token_no_access" << "" << "falta access_token";
        // This row uses both columns. The server never redirects, and the 1500 ms redirect timeout
        // makes the flow fail well within signIn's 20000 ms wait.
        QTest::newRow("la redirección nunca llega") << "no_redirect" << "short-redirect-wait"
                                                    << "no se completó en el navegador";
    }
    void signInErrors()
    {
        QFETCH(QString, switchName);
        QFETCH(QString, special);
        QFETCH(QString, expected);
        if (!switchName.isEmpty())
            QVERIFY(m_oauth.set(QJsonObject{{switchName, true}}));
        TOAuthProvider provider = providerOf(m_oauth);
        if (special == QLatin1String("dead-token-url"))
            provider.tokenUrl = QStringLiteral("http://127.0.0.1:%1/token").arg(TServerProcess::freePort());
        // busy is declared outside the if block so it keeps holding its port while the flow runs.
        // Inside the block it would close too early.
        QTcpServer busy;
        TOAuthSignIn flow(provider);
        if (special == QLatin1String("busy-port")) {
            QVERIFY(busy.listen(QHostAddress::LocalHost));
            // The flow is told to use a port the QTcpServer already holds, so it cannot open its
            // own listener.
            flow.setPort(busy.serverPort());
        } else if (special == QLatin1String("short-redirect-wait")) {
            flow.setRedirectTimeout(1500);
        }
        // Snapshot of the server state. Its "grants" entry must be unchanged afterwards, so a
        // failed sign-in must leave no new grant behind.
        const QJsonObject before = m_oauth.state();
        TestBrowser browser;
        const SignInOutcome out = signIn(flow, browser);
        QVERIFY2(!out.ok, "the sign-in succeeded");
        QVERIFY2(out.error.contains(expected), qPrintable(out.error));
        // "at." and "rt." are the prefixes of issued tokens (see signInGetsTokens), so finding
        // either one would mean the error text leaked a token.
        QVERIFY(!out.error.contains(QLatin1String("at.")) && !out.error.contains(QLatin1String("rt.")));
        QCOMPARE(m_oauth.state().value("grants"), before.value("grants"));
    }

    // Refresh: a new access token, the refresh token rotated and kept in the
    // password store (bound to the token endpoint); a token still fresh is used
    // as it is; invalid_grant asks for a new sign-in.
    void refreshAndStorage()
    {
        TOAuthSignIn flow(providerOf(m_oauth));
        TestBrowser browser;
        const SignInOutcome out = signIn(flow, browser);
        QVERIFY2(out.ok, qPrintable(out.error));
        auto store = std::make_shared<TMemorySecretStore>();
        // Secrets are stored under the "db1" prefix. With account 7 the refresh token lands at
        // db1/ACCOUNTS/7/OAuthRefreshToken, as the key checked below shows.
        TSecrets secrets(store, QStringLiteral("db1"));
        const TOAuthAccount account{providerOf(m_oauth), kUser};
        // An empty return value means the save succeeded.
        QVERIFY(mail::saveOAuthSignIn(secrets, 7, account, out.tokens).isEmpty());
        QCOMPARE(store->entries().value(QStringLiteral("db1/ACCOUNTS/7/OAuthRefreshToken")), out.tokens.refreshToken);
        // A token with more than half its life left is used as it is, without asking.
        const int refreshes = m_oauth.state().value("refreshes").toInt();
        const TOAuthResult same = mail::oauthAccessToken(secrets, 7, account);
        QVERIFY2(same.ok(), qPrintable(same.error));
        QCOMPARE(same.tokens.accessToken, out.tokens.accessToken);
        QCOMPARE(m_oauth.state().value("refreshes").toInt(), refreshes);
        // Refreshed (as after a server refused it): a new token, the refresh token rotated.
        const TOAuthResult r = mail::oauthAccessToken(secrets, 7, account, true);
        QVERIFY2(r.ok(), qPrintable(r.error));
        QVERIFY(r.tokens.accessToken != out.tokens.accessToken);
        QCOMPARE(store->entries().value(QStringLiteral("db1/ACCOUNTS/7/OAuthRefreshToken")), r.tokens.refreshToken);
        QVERIFY(r.tokens.refreshToken != out.tokens.refreshToken);
        // Another token endpoint does not get the refresh token.
        TOAuthAccount elsewhere = account;
        // Only the token URL changes. The stored refresh token belongs to the original endpoint,
        // so the call answers SignInAgain instead of sending it elsewhere.
        elsewhere.provider.tokenUrl = m_oauth.url(QStringLiteral("/otro"));
        QCOMPARE(mail::oauthAccessToken(secrets, 7, elsewhere).status, TOAuthResult::SignInAgain);
        // Revoked: the provider answers invalid_grant.
        QVERIFY(m_oauth.set(QJsonObject{{"revoke_all", true}}));
        const TOAuthResult refused = mail::oauthAccessToken(secrets, 7, account, true);
        QCOMPARE(refused.status, TOAuthResult::SignInAgain);
        QVERIFY(refused.error.contains(QLatin1String("invalid_grant")));
        // The account name is quoted inside the fixed sign-in-again sentence.
        QCOMPARE(mail::signInAgainText(QStringLiteral("Boletín")),
                 QStringLiteral("Debe iniciar sesión de nuevo en la cuenta \"Boletín\"."));
    }

    // SMTP with AUTH XOAUTH2 (and OAUTHBEARER where only that is offered): a
    // token the authorization server vouches for sends; a refused one is told
    // apart so that the caller refreshes and tries again.
    void smtpWithToken_data()
    {
        // With bearerOnly set, the server offers only OAUTHBEARER, so the session has to pick that
        // mechanism instead of XOAUTH2.
        QTest::addColumn<bool>("bearerOnly");
        QTest::newRow("XOAUTH2") << false;
        QTest::newRow("OAUTHBEARER") << true;
    }
    void smtpWithToken()
    {
        QFETCH(bool, bearerOnly);
        TSmtpTestServer smtp;
        TSmtpTestServer::Options o;
        // The SMTP server checks each presented token by asking this introspection endpoint on the
        // test authorization server.
        o.oauthIntrospect = m_oauth.url(QStringLiteral("/introspect"));
        o.oauthBearerOnly = bearerOnly;
        o.requireAuth = true;
        QVERIFY2(smtp.start(m_certs, o), qPrintable(smtp.errorString()));
        // Every row gets its own full sign-in and therefore its own token.
        const QString token = freshToken();
        QVERIFY(!token.isEmpty());
        TMailAccount a = smtpTestAccount(smtp.port(), QStringLiteral("TLS"), kUser, {});
        a.AuthMethod = QStringLiteral("OAuth 2.0");
        a.OAuthToken = token;
        TSmtpSession s(a);
        try {
            s.connect();
        } catch (const EPellimoreError &e) {
            // On failure, the SMTP server's output is included in the message to help diagnose the
            // cause.
            QFAIL(qPrintable(e.message() + QStringLiteral("\n") + smtp.output()));
        }
        const TSendResult sent = s.send(a.Email, {QStringLiteral("luis@pellimore.test")},
                                        "From: envios@pellimore.test\r\nSubject: x\r\n\r\nHola.\r\n");
        QVERIFY2(sent.ok(), qPrintable(sent.error));
        s.disconnect();
        QVERIFY(smtp.waitForMessages(1));
        QCOMPARE(smtp.messages().first().authUser, kUser);

        // This token has the issued prefix but the server never issued it, so introspection
        // refuses it. The specific EOAuthLoginRefused type lets callers refresh the token and try
        // again.
        a.OAuthToken = QStringLiteral("at.caducado");
        TSmtpSession refused(a);
        QVERIFY_THROWS_EXCEPTION(EOAuthLoginRefused, refused.connect());
        // Without a token the session does not even connect.
        a.OAuthToken.clear();
        TSmtpSession none(a);
        // An empty token ends in the general error type, not EOAuthLoginRefused.
        QVERIFY_THROWS_EXCEPTION(EPellimoreError, none.connect());
    }

    // IMAP and POP3 against Dovecot's passdb oauth2, which asks the test server.
    void mailboxWithToken_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("bearer");
        QTest::newRow("IMAP") << "IMAP" << false;
        QTest::newRow("POP3") << "POP3" << false;
    }
    void mailboxWithToken()
    {
        QFETCH(QString, type);
        // Dovecot starts on the first row and is kept for the second. The single message is
        // delivered only once, so the IMAP row and the POP3 row both see exactly one message.
        if (!m_dovecot) {
            m_dovecot = std::make_unique<TDovecotServer>();
            m_dovecot->oauthIntrospectUrl = m_oauth.url(QStringLiteral("/introspect"));
            QVERIFY2(m_dovecot->start(m_certs, {{kUser, QStringLiteral("sin-uso")}}), qPrintable(m_dovecot->errorString()));
            m_dovecot->deliver(kUser, testMessage(QStringLiteral("luis@pellimore.test"), QStringLiteral("Baja")));
        }
        TMailAccount a;
        a.AccountType = type;
        a.POP3Server = QStringLiteral("127.0.0.1");
        // Both protocols use the POP3* fields of the account. Only the port changes with the type.
        a.POP3Port = type == QLatin1String("POP3") ? m_dovecot->pop3sPort() : m_dovecot->imapsPort();
        a.POP3UseSSL = true;
        a.POP3UserName = kUser;
        a.AuthMethod = QStringLiteral("OAuth 2.0");
        a.OAuthToken = freshToken();
        {
            // The inner block destroys the working session before the refused attempt begins.
            TMailboxSession s(a);
            s.connect();
            s.openInbox(true);
            QCOMPARE(s.messageCount(), 1);
            s.close();
        }
        a.OAuthToken = QStringLiteral("at.caducado");
        // The timer measures only the refused connection attempt.
        QElapsedTimer clock;
        clock.start();
        TMailboxSession refused(a);
        QVERIFY_THROWS_EXCEPTION(EOAuthLoginRefused, refused.connect());
        // Refused at once, not after Dovecot's penalty or a time-out.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    // A password account whose provider turned passwords off: the error says the
    // provider wants "OAuth 2.0" and where to switch, besides the server's words.
    void passwordsTurnedOffPointToOAuth_data()
    {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("wantsOAuth");
        QTest::newRow("Microsoft 5.7.139")
            << "535 5.7.139 Authentication unsuccessful, basic authentication is disabled." << true;
        QTest::newRow("5.7.3 con palabras")
            << "535 5.7.3 Authentication unsuccessful, Basic authentication is disabled for this tenant" << true;
        QTest::newRow("5.7.8 con palabras") << "535 5.7.8 Basic auth is not supported, use OAuth" << true;
        QTest::newRow("Gmail 534 5.7.9")
            << "534 5.7.9 Application-specific password required. Learn more at https://support.google.com/mail" << true;
        QTest::newRow("contraseña equivocada") << "535 5.7.8 Authentication credentials invalid" << false;
    }
    // A password login is refused with the row's text. wantsOAuth decides whether the error must
    // point to "OAuth 2.0" and to the setting to change. In every row, 20 characters of the
    // refusal after its code must appear in the error. For "535 5.7.8 Authentication credentials
    // invalid", mid(4, 20) gives "5.7.8 Authentication".
    void passwordsTurnedOffPointToOAuth()
    {
        QFETCH(QString, refusal);
        QFETCH(bool, wantsOAuth);
        TSmtpTestServer smtp;
        // The server accepts only this user with password "buena". The account below sends "mala",
        // so the server answers with loginRefusal.
        auto o = TSmtpTestServer::Options::login(QStringLiteral("ana"), QStringLiteral("buena"));
        o.loginRefusal = refusal;
        QVERIFY2(smtp.start(m_certs, o), qPrintable(smtp.errorString()));
        TSmtpSession s(smtpTestAccount(smtp.port(), QStringLiteral("TLS"), QStringLiteral("ana"), QStringLiteral("mala")));
        QString error;
        try {
            s.connect();
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
        QVERIFY(!error.isEmpty());
        // Both phrases appear only in rows where the refusal means passwords are switched off. An
        // ordinary wrong password must produce neither.
        QCOMPARE(error.contains(QLatin1String("exige \"OAuth 2.0\"")), wantsOAuth);
        QCOMPARE(error.contains(QStringLiteral("Método de inicio de sesión:")), wantsOAuth);
        // The server's own words stay.
        QVERIFY2(error.contains(refusal.mid(4, 20)), qPrintable(error));
    }

private:
    // Runs a complete new sign-in on every call. It returns an empty string if the sign-in fails,
    // which callers check for.
    QString freshToken()
    {
        TOAuthSignIn flow(providerOf(m_oauth));
        TestBrowser browser;
        const SignInOutcome out = signIn(flow, browser);
        return out.ok ? out.tokens.accessToken : QString();
    }

    TTestCertificates m_certs;
    TOAuthTestServer m_oauth;
    // Created on first use by mailboxWithToken and shared by its rows.
    std::unique_ptr<TDovecotServer> m_dovecot;
};

// Uses a core application without a GUI. Its event loop is what qWait turns in every test.
QTEST_GUILESS_MAIN(TestOAuth)
#include "tst_oauth.moc"
