// Certificate chains of the mail servers, on every TLS road the application
// takes (SMTP with STARTTLS, SMTP on port 465, IMAPS, POP3S): a good chain
// through an intermediate CA works; a leaf that names the real intermediate as
// its issuer but was signed by another key, an expired leaf and a leaf signed
// by a certificate that is no CA are refused before the password is sent. Connections without TLS need no trusted roots.
#include "mail/wire/mailboxsession.h"
#include "mail/wire/smtpsession.h"
#include "core/errors.h"
#include "mailtestutil.h"
#include "support/mail/mailtestservers.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kUser = QStringLiteral("remitente");
const QString kPassword = QStringLiteral("Clave-Cadena-7");

TMailAccount smtpAccount(quint16 port, const QString &useSsl, bool login = true)
{
    return login ? smtpTestAccount(port, useSsl, kUser, kPassword) : smtpTestAccount(port, useSsl);
}

TMailAccount mailboxAccount(const QString &type, bool ssl, quint16 port)
{
    TMailAccount a;
    a.AccountType = type;
    a.POP3UseSSL = ssl;
    a.POP3Server = QStringLiteral("127.0.0.1");
    a.POP3Port = port;
    a.POP3UserName = kUser;
    a.POP3Password = kPassword;
    return a;
}

// Sends one message; the error text, or empty when it went through.
QString trySmtp(const TMailAccount &account)
{
    TSmtpSession s(account, nullptr, 5000);
    try {
        s.connect();
    } catch (const EPellimoreError &e) {
        return e.message();
    }
    const TSendResult r = s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")},
                                 simpleTestMessage());
    return r.ok() ? QString() : r.error;
}

// Logs in and counts the inbox; the error text, or empty when it worked.
QString tryMailbox(const TMailAccount &account, int expectedCount)
{
    TMailboxSession s(account, nullptr, 5000);
    try {
        s.connect();
        s.openInbox();
        const int count = s.messageCount();
        if (count != expectedCount)
            return QStringLiteral("%1 messages instead of %2").arg(count).arg(expectedCount);
    } catch (const EPellimoreError &e) {
        return e.message();
    }
    return {};
}

}  // namespace

class TestCertificateChain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void chains_data();
    void chains();
    void connectionsWithoutTlsNeedNoTrustedRoots();

private:
    QTemporaryDir m_dir;
    TTestCertificates m_certs;
};

void TestCertificateChain::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(m_dir.filePath("certs")), qPrintable(m_certs.errorString()));
}

void TestCertificateChain::chains_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<int>("cert");
    QTest::addColumn<QString>("expected");  // empty: works

    const QList<QPair<int, QString>> kinds{
        {TTestCertificates::Chain, QString()},
        {TTestCertificates::ForgedChain, QStringLiteral("no es de confianza")},
        {TTestCertificates::ExpiredChain, QStringLiteral("caducado")},
        {TTestCertificates::LeafSignedChain, QStringLiteral("no es de confianza")},
    };
    const QStringList names{QStringLiteral("good chain"), QStringLiteral("forged leaf"),
                            QStringLiteral("expired leaf"), QStringLiteral("leaf signed by a leaf")};
    for (const char *road : {"STARTTLS", "port 465", "IMAPS", "POP3S"})
        for (int i = 0; i < kinds.size(); ++i)
            QTest::addRow("%s, %s", road, qPrintable(names.at(i)))
                << QString::fromLatin1(road) << kinds.at(i).first << kinds.at(i).second;
}

void TestCertificateChain::chains()
{
    QFETCH(QString, road);
    QFETCH(int, cert);
    QFETCH(QString, expected);
    const auto kind = TTestCertificates::Kind(cert);

    QString error;
    if (road == QLatin1String("STARTTLS") || road == QLatin1String("port 465")) {
        const bool on465 = road == QLatin1String("port 465");
        TSmtpTestServer server;
        auto o = TSmtpTestServer::Options::login(kUser, kPassword);
        o.requireAuth = true;
        o.cert = kind;
        o.implicitTlsPort = on465;
        o.tlsPortNumber = on465 ? 465 : 0;
        if (!server.start(m_certs, o)) {
            if (on465)
                QSKIP(qPrintable(QStringLiteral("port 465 of 127.0.0.1 cannot be used here: ")
                                 + server.errorString()));
            QFAIL(qPrintable(server.errorString()));
        }
        error = trySmtp(smtpAccount(on465 ? 465 : server.port(), QStringLiteral("TLS")));
        if (expected.isEmpty()) {
            QVERIFY(server.waitForMessages(1));
            QVERIFY(server.messages().first().tls);
            QCOMPARE(server.messages().first().authUser, kUser);
        } else {
            QCOMPARE(server.messageCount(), 0);
        }
    } else {
        TDovecotServer dovecot;
        QVERIFY2(dovecot.start(m_certs, {{kUser, kPassword}}, kind), qPrintable(dovecot.errorString()));
        dovecot.deliver(kUser, testMessage(QStringLiteral("a@pellimore.test"), QStringLiteral("uno")));
        const bool pop3 = road == QLatin1String("POP3S");
        error = tryMailbox(mailboxAccount(pop3 ? QStringLiteral("POP3") : QStringLiteral("IMAP"), true,
                                          pop3 ? dovecot.pop3sPort() : dovecot.imapsPort()),
                           1);
        if (!expected.isEmpty())
            QVERIFY2(!dovecot.log().contains(QStringLiteral("Login: user=<") + kUser), qPrintable(dovecot.log()));
    }
    if (expected.isEmpty()) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        QVERIFY2(error.contains(expected), qPrintable(error));
        QVERIFY(!error.contains(kPassword));
    }
}

// Clear-text sessions never read the trusted roots: with SSL_CERT_FILE naming a
// file that does not exist they work, and only a TLS session says the roots
// cannot be read.
void TestCertificateChain::connectionsWithoutTlsNeedNoTrustedRoots()
{
    TSmtpTestServer smtp;
    TSmtpTestServer::Options o;
    o.implicitTlsPort = false;
    QVERIFY2(smtp.start(m_certs, o), qPrintable(smtp.errorString()));
    TDovecotServer dovecot;
    QVERIFY2(dovecot.start(m_certs, {{kUser, kPassword}}), qPrintable(dovecot.errorString()));

    const QByteArray missing = QFile::encodeName(m_dir.filePath(QStringLiteral("no-existe.pem")));
    qputenv("SSL_CERT_FILE", missing);
    const QString smtpError = trySmtp(smtpAccount(smtp.port(), QString(), false));
    const QString imapError = tryMailbox(mailboxAccount(QStringLiteral("IMAP"), false, dovecot.imapPort()), 0);
    const QString pop3Error = tryMailbox(mailboxAccount(QStringLiteral("POP3"), false, dovecot.pop3Port()), 0);
    const QString tlsError = trySmtp(smtpAccount(smtp.port(), QStringLiteral("TLS")));
    const QString imapsError = tryMailbox(mailboxAccount(QStringLiteral("IMAP"), true, dovecot.imapsPort()), 0);
    m_certs.trustForThisProcess();

    QVERIFY2(smtpError.isEmpty(), qPrintable(smtpError));
    QVERIFY2(imapError.isEmpty(), qPrintable(imapError));
    QVERIFY2(pop3Error.isEmpty(), qPrintable(pop3Error));
    QVERIFY(smtp.waitForMessages(1));
    for (const QString &e : {tlsError, imapsError})
        QVERIFY2(e.contains(QStringLiteral("No se puede leer el archivo de certificados de confianza"))
                     && e.contains(QString::fromLocal8Bit(missing)),
                 qPrintable(e));
    QCOMPARE(smtp.messageCount(), 1);  // nothing went out over the unchecked TLS session
}

QTEST_GUILESS_MAIN(TestCertificateChain)
#include "tst_certificatechain.moc"
