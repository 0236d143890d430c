// SMTP sessions against the aiosmtpd server: security choices, certificate
// checks, login, refusals, lost connections, time-outs and the socket layer.
#include "mail/wire/mailplatform.h"
#include "mail/wire/smtpsession.h"
#include "mail/compose/mimebuilder.h"
#include "core/errors.h"
#include "mailtestutil.h"
#include "support/mail/mailtestservers.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <thread>

namespace {

const QString kUser = QStringLiteral("remitente");
const QString kPassword = QStringLiteral("S3creto-Único");

TMailAccount account(quint16 port, const QString &useSsl, bool login = true)
{
    return login ? smtpTestAccount(port, useSsl, kUser, kPassword) : smtpTestAccount(port, useSsl);
}

QString connectError(TSmtpSession &s)
{
    try {
        s.connect();
    } catch (const EPellimoreError &e) {
        return e.message();
    }
    return {};
}

// A socket that records what reaches it, to see how writes are grouped.
class RecordingSocket : public vmime::net::socket
{
public:
    QList<QByteArray> writes;
    void connect(const vmime::string &, const vmime::port_t) override {}
    void disconnect() override {}
    bool isConnected() const override { return true; }
    bool waitForRead(const int) override { return true; }
    bool waitForWrite(const int) override { return true; }
    void receive(vmime::string &buffer) override { buffer = "250 OK\r\n"; }
    size_t receiveRaw(vmime::byte_t *, const size_t) override { return 0; }
    void send(const vmime::string &b) override { writes << QByteArray::fromStdString(b); }
    void send(const char *s) override { writes << QByteArray(s); }
    void sendRaw(const vmime::byte_t *b, const size_t n) override
    {
        writes << QByteArray(reinterpret_cast<const char *>(b), qsizetype(n));
    }
    size_t sendRawNonBlocking(const vmime::byte_t *b, const size_t n) override
    {
        sendRaw(b, n);
        return n;
    }
    size_t getBlockSize() const override { return 16384; }
    unsigned int getStatus() const override { return 0; }
    const vmime::string getPeerName() const override { return "localhost"; }
    const vmime::string getPeerAddress() const override { return "127.0.0.1"; }
    vmime::shared_ptr<vmime::net::timeoutHandler> getTimeoutHandler() override { return nullptr; }
    void setTracer(vmime::shared_ptr<vmime::net::tracer>) override {}
    vmime::shared_ptr<vmime::net::tracer> getTracer() override { return nullptr; }
};

}  // namespace

class TestSmtpSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void security_data();
    void security();
    void securityChoice_data();
    void securityChoice();
    void port465UsesImplicitTls();
    void connectFailures_data();
    void connectFailures();
    void refusedLoginTextHoldsNoPartOfAShortPassword_data();
    void refusedLoginTextHoldsNoPartOfAShortPassword();
    void startTlsRequired();
    void silentServerTimesOut();
    void cancelFlagStopsAWait();
    void refusedRecipientKeepsConnection_data();
    void refusedRecipientKeepsConnection();
    void lostConnectionIsReported();
    void postedMessagesAreReportedInOrder();
    void messageWithoutEnvelopeIsItsOwnFailure();
    void rawBytesTravelUnchanged();
    void ehloNameIsQualified();
    void writesAreCoalescedUntilRead();

private:
    TTestCertificates m_certs;
    TSmtpTestServer m_server;  // STARTTLS + implicit TLS, AUTH, refuses and drops chosen recipients
    TSmtpTestServer m_oneByOne;  // the same without PIPELINING
};

void TestSmtpSession::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
    auto o = TSmtpTestServer::Options::login(kUser, kPassword);
    o.refuse = QStringList{QStringLiteral("nadie@pellimore.test")};
    o.drop = QStringList{QStringLiteral("corte@pellimore.test")};
    QVERIFY2(m_server.start(m_certs, o), qPrintable(m_server.errorString()));
    o.pipelining = false;
    o.implicitTlsPort = false;
    QVERIFY2(m_oneByOne.start(m_certs, o), qPrintable(m_oneByOne.errorString()));
}

// Every encryption choice of an account sends, logged in, over what it promises.
void TestSmtpSession::security_data()
{
    QTest::addColumn<QString>("useSsl");
    QTest::addColumn<bool>("login");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("box");  // "requiere autenticación", with the user name given

    QTest::newRow("clear, no login") << "" << false << false << false;
    QTest::newRow("TLS -> STARTTLS") << "TLS" << true << true << true;
    QTest::newRow("SSL -> STARTTLS") << "SSL" << true << true << true;
    // The box decides, not the user name left in its input.
    QTest::newRow("TLS, box unticked: no login") << "TLS" << false << true << false;
}

void TestSmtpSession::security()
{
    QFETCH(QString, useSsl);
    QFETCH(bool, login);
    QFETCH(bool, tls);
    QFETCH(bool, box);
    m_server.clearMessages();
    // The user name is given whenever the connection is encrypted (AUTH is offered there only).
    TMailAccount a = account(m_server.port(), useSsl, !useSsl.isEmpty());
    a.SMTPAut = box;
    TSmtpSession s(a);
    s.connect();
    QVERIFY(s.isConnected());
    const TSendResult r = s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")},
                                 simpleTestMessage());
    QVERIFY2(r.ok(), qPrintable(r.error));
    s.disconnect();
    QVERIFY(m_server.waitForMessages(1));
    const TReceivedMail m = m_server.messages().first();
    QCOMPARE(m.tls, tls);
    QCOMPARE(m.authUser, login ? kUser : QString());
    QCOMPARE(m.mailFrom, QStringLiteral("envios@pellimore.test"));
    QCOMPARE(m.rcptTos, QStringList{QStringLiteral("ana@pellimore.test")});
}

void TestSmtpSession::securityChoice_data()
{
    QTest::addColumn<QString>("useSsl");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("expected");
    QTest::newRow("empty") << "" << 25 << int(TSmtpSecurity::None);
    QTest::newRow("empty on 465") << "" << 465 << int(TSmtpSecurity::None);
    QTest::newRow("TLS") << "TLS" << 587 << int(TSmtpSecurity::StartTls);
    QTest::newRow("SSL") << "SSL" << 25 << int(TSmtpSecurity::StartTls);
    QTest::newRow("SSL on 465") << "SSL" << 465 << int(TSmtpSecurity::Implicit);
    QTest::newRow("TLS on 465") << "TLS" << 465 << int(TSmtpSecurity::Implicit);
    QTest::newRow("other value") << "ssl" << 587 << int(TSmtpSecurity::None);
    QTest::newRow("other value on 465") << "Sí" << 465 << int(TSmtpSecurity::Implicit);
}

void TestSmtpSession::securityChoice()
{
    QFETCH(QString, useSsl);
    QFETCH(int, port);
    QFETCH(int, expected);
    TMailAccount a;
    a.SMTPUseSSL = useSsl;
    a.SMTPPort = port;
    QCOMPARE(int(mail::smtpSecurity(a)), expected);
}

// Port 465 speaks TLS from the first byte: with "SSL" the session goes there in
// TLS (waiting for a plain greeting would never end).
void TestSmtpSession::port465UsesImplicitTls()
{
    TSmtpTestServer on465;
    TSmtpTestServer::Options o;
    o.tlsPortNumber = 465;
    o.user = kUser;
    o.password = kPassword;
    if (!on465.start(m_certs, o))
        QSKIP(qPrintable(QStringLiteral("port 465 of 127.0.0.1 cannot be used here: ") + on465.errorString()));
    TSmtpSession s(account(465, QStringLiteral("SSL")), nullptr, 5000);
    s.connect();
    QVERIFY(s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, simpleTestMessage())
                .ok());
    s.disconnect();
    QVERIFY(on465.waitForMessages(1));
    QVERIFY(on465.messages().first().tls);
}

// Each way of failing to connect gives a text the user can act on, never the
// password, and nothing hangs.
void TestSmtpSession::connectFailures_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");  // -1: the server's STARTTLS port, -2: its implicit-TLS port, -3: a closed port
    QTest::addColumn<QString>("useSsl");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("cert");
    QTest::addColumn<QString>("expected");

    const int good = TTestCertificates::Good;
    QTest::newRow("unknown host") << "no-existe.invalid" << -1 << "" << kPassword << good << "No se encuentra el servidor";
    QTest::newRow("refused connection") << "127.0.0.1" << -3 << "" << kPassword << good << "rechazó la conexión";
    QTest::newRow("wrong password") << "127.0.0.1" << -1 << "TLS" << "otra-clave" << good << "rechazó el usuario o la contraseña";
    QTest::newRow("login in clear where AUTH needs TLS") << "127.0.0.1" << -1 << "" << kPassword << good << "no ofrece ningún método de autenticación";
    QTest::newRow("untrusted certificate") << "127.0.0.1" << -1 << "TLS" << kPassword << int(TTestCertificates::Untrusted) << "no es de confianza";
    QTest::newRow("wrong-host certificate") << "127.0.0.1" << -1 << "TLS" << kPassword << int(TTestCertificates::WrongHost) << "no corresponde";
    QTest::newRow("SSL against TLS from the first byte") << "127.0.0.1" << -2 << "SSL" << kPassword << good << "no responde";
    QTest::newRow("empty host") << "" << -1 << "" << kPassword << good << "no indica el servidor SMTP";
    QTest::newRow("empty port") << "127.0.0.1" << 0 << "" << kPassword << good << "no indica un puerto";
}

void TestSmtpSession::connectFailures()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, useSsl);
    QFETCH(QString, password);
    QFETCH(int, cert);
    QFETCH(QString, expected);

    TSmtpTestServer other;
    TSmtpTestServer *server = &m_server;
    if (cert != TTestCertificates::Good) {
        auto o = TSmtpTestServer::Options::login(kUser, kPassword);
        o.cert = TTestCertificates::Kind(cert);
        QVERIFY2(other.start(m_certs, o), qPrintable(other.errorString()));
        server = &other;
    }
    TMailAccount a = account(0, useSsl);
    a.SMTPServer = host;
    a.SMTPPassword = password;
    a.SMTPPort = port == -1 ? server->port() : port == -2 ? server->tlsPort()
               : port == -3 ? TServerProcess::freePort() : port;
    TSmtpSession s(a, nullptr, 2000);
    const QString error = connectError(s);
    QVERIFY2(error.contains(expected), qPrintable(error));
    QVERIFY(!s.isConnected());
    QVERIFY2(!error.contains(password) && !error.contains(kPassword), qPrintable(error));
}

// A refused login: the Spanish sentence, then the server's own reply (which
// vmime's SASL exchange does not pass on: it is taken from what the server
// sent). Nothing of a command that was sent (AUTH carries the password), and no
// letters blanked out of the text, whatever the password looks like.
void TestSmtpSession::refusedLoginTextHoldsNoPartOfAShortPassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("one letter") << "e";
    QTest::newRow("letters of \"servidor\"") << "rv";
    QTest::newRow("letters of \"contraseña\"") << "se";
    QTest::newRow("two letters of its own") << "Qz";
}

void TestSmtpSession::refusedLoginTextHoldsNoPartOfAShortPassword()
{
    QFETCH(QString, password);
    TMailAccount a = account(m_server.port(), QStringLiteral("TLS"));
    a.SMTPPassword = password;
    TSmtpSession s(a, nullptr, 5000);
    const QString error = connectError(s);
    QCOMPARE(error, QStringLiteral("El servidor rechazó el usuario o la contraseña. Respuesta de 127.0.0.1:%1: "
                                   "535 5.7.8 Authentication credentials invalid")
                        .arg(m_server.port()));
    QVERIFY(!error.contains(u'*'));
    if (password == QLatin1String("Qz"))
        QVERIFY(!error.contains(password));
    for (const QByteArray &sent : {QByteArray(QByteArray(1, '\0') + kUser.toUtf8() + '\0' + password.toUtf8()),
                                   password.toUtf8()})
        if (sent.size() > 2)
            QVERIFY2(!error.contains(QString::fromLatin1(sent.toBase64())), qPrintable(error));
}

// "SSL"/"TLS" never fall back to clear text when the server offers no STARTTLS.
void TestSmtpSession::startTlsRequired()
{
    TSmtpTestServer plain;
    auto o = TSmtpTestServer::Options::login(kUser, kPassword);
    o.starttls = false;
    o.implicitTlsPort = false;
    QVERIFY2(plain.start(m_certs, o), qPrintable(plain.errorString()));

    TSmtpSession refused(account(plain.port(), QStringLiteral("TLS")), nullptr, 5000);
    const QString error = connectError(refused);
    QVERIFY2(error.contains(QStringLiteral("STARTTLS")), qPrintable(error));
    QVERIFY(!error.contains(kPassword));

    // Without encryption asked for, the same server is used in clear text.
    TSmtpSession clear(account(plain.port(), QString()), nullptr, 5000);
    clear.connect();
    QVERIFY(clear.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, simpleTestMessage())
                .ok());
    clear.disconnect();
    QVERIFY(plain.waitForMessages(1));
    QCOMPARE(plain.messages().first().tls, false);
    QCOMPARE(plain.messageCount(), 1);  // nothing went out on the refused session
}

void TestSmtpSession::silentServerTimesOut()
{
    TSmtpTestServer silent;
    const auto o = TSmtpTestServer::Options::neverAnswering();
    QVERIFY2(silent.start(m_certs, o), qPrintable(silent.errorString()));
    TSmtpSession s(account(silent.port(), QString()), nullptr, 1000);
    const QString error = connectError(s);
    QVERIFY2(error.contains(QStringLiteral("no responde")), qPrintable(error));
}

void TestSmtpSession::cancelFlagStopsAWait()
{
    TSmtpTestServer silent;
    const auto o = TSmtpTestServer::Options::neverAnswering();
    QVERIFY2(silent.start(m_certs, o), qPrintable(silent.errorString()));
    std::atomic_bool cancel{false};
    // The time-out is far away: only the flag can end the wait.
    TSmtpSession s(account(silent.port(), QString()), &cancel, 600000);
    std::thread stopper([&cancel] {
        QThread::msleep(300);
        cancel = true;
    });
    const QString error = connectError(s);
    stopper.join();
    QCOMPARE(error, QStringLiteral("Operación cancelada."));
}

// A refused recipient fails that message with the server's words, also beside
// an accepted one (a copy), which still receives it (RFC 2920: the content goes
// to the recipients the server took); the server offers PIPELINING, and the next
// message still goes through the same connection, delivered once, in step.
void TestSmtpSession::refusedRecipientKeepsConnection_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<QStringList>("envelope");
    QTest::addColumn<QStringList>("delivered");
    for (const bool pipelining : {true, false}) {
        const char *mode = pipelining ? "pipelined" : "one command at a time";
        QTest::addRow("%s, alone", mode) << pipelining << QStringList{QStringLiteral("nadie@pellimore.test")}
                                         << QStringList();
        QTest::addRow("%s, beside an accepted copy", mode)
            << pipelining << QStringList{QStringLiteral("nadie@pellimore.test"), QStringLiteral("copia@pellimore.test")}
            << QStringList{QStringLiteral("copia@pellimore.test")};
        QTest::addRow("%s, after an accepted one", mode)
            << pipelining << QStringList{QStringLiteral("ana@pellimore.test"), QStringLiteral("nadie@pellimore.test")}
            << QStringList{QStringLiteral("ana@pellimore.test")};
    }
}

void TestSmtpSession::refusedRecipientKeepsConnection()
{
    QFETCH(bool, pipelining);
    QFETCH(QStringList, envelope);
    QFETCH(QStringList, delivered);
    TSmtpTestServer &server = pipelining ? m_server : m_oneByOne;
    server.clearMessages();
    TSmtpSession s(account(server.port(), QStringLiteral("TLS")));
    s.connect();
    QCOMPARE(s.pipelining(), pipelining);
    for (int round = 0; round < 2; ++round) {
        const TSendResult refused = s.send(QStringLiteral("envios@pellimore.test"), envelope,
                                           simpleTestMessage(QStringLiteral("Rechazado %1").arg(round)));
        QCOMPARE(refused.status, TSendStatus::Failed);
        QVERIFY2(refused.error.contains(QStringLiteral("550"))
                     && refused.error.contains(QStringLiteral("Destinatario rechazado")),
                 qPrintable(refused.error));
        QVERIFY(s.isConnected());
        const TSendResult next = s.send(QStringLiteral("envios@pellimore.test"),
                                        {QStringLiteral("ana@pellimore.test"), QStringLiteral("copia@pellimore.test")},
                                        simpleTestMessage(QStringLiteral("Siguiente %1").arg(round)));
        QVERIFY2(next.ok(), qPrintable(next.error));
    }
    s.disconnect();
    const int perRound = delivered.isEmpty() ? 1 : 2;
    QVERIFY(server.waitForMessages(2 * perRound));
    QThread::msleep(200);
    const QList<TReceivedMail> mails = server.messages();
    QCOMPARE(mails.size(), 2 * perRound);
    int at = 0;
    for (int round = 0; round < 2; ++round) {
        if (!delivered.isEmpty()) {
            QCOMPARE(mails.at(at).header("Subject"), QStringLiteral("Rechazado %1").arg(round));
            QCOMPARE(mails.at(at).rcptTos, delivered);
            ++at;
        }
        QCOMPARE(mails.at(at).header("Subject"), QStringLiteral("Siguiente %1").arg(round));
        QCOMPARE(mails.at(at).rcptTos,
                 (QStringList{QStringLiteral("ana@pellimore.test"), QStringLiteral("copia@pellimore.test")}));
        QVERIFY(!mails.at(at).raw.contains("RCPT TO"));
        ++at;
    }
}

// A connection that breaks is reported as such (so the engine can reconnect
// and resend once), whether the server cuts it or it was cut before.
void TestSmtpSession::lostConnectionIsReported()
{
    m_server.clearMessages();
    TSmtpSession s(account(m_server.port(), QStringLiteral("TLS")));
    s.connect();
    const TSendResult cut = s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("corte@pellimore.test")},
                                   simpleTestMessage());
    QCOMPARE(cut.status, TSendStatus::ConnectionLost);
    QVERIFY(!cut.error.isEmpty());
    QVERIFY(!cut.error.contains(kPassword));
    QVERIFY(!s.isConnected());
    const TSendResult again = s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")},
                                     simpleTestMessage());
    QCOMPARE(again.status, TSendStatus::ConnectionLost);

    s.connect();  // reconnecting works
    QVERIFY(s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, simpleTestMessage())
                .ok());
    // The server drops every connection between two messages.
    m_server.dropConnections();
    QThread::msleep(200);
    const TSendResult dropped = s.send(QStringLiteral("envios@pellimore.test"),
                                       {QStringLiteral("ana@pellimore.test")}, simpleTestMessage());
    QCOMPARE(dropped.status, TSendStatus::ConnectionLost);
    s.connect();
    QVERIFY(s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, simpleTestMessage())
                .ok());
    QVERIFY(m_server.waitForMessages(2));
}

// Messages handed over one after the other to a server that pipelines: each is
// reported once its final dot is answered, in order; an address that would
// smuggle a command in fails by itself without reaching the server; a message
// given up before its content went is never delivered.
void TestSmtpSession::postedMessagesAreReportedInOrder()
{
    m_server.clearMessages();
    TSmtpSession s(account(m_server.port(), QStringLiteral("TLS")));
    s.connect();
    QVERIFY(s.pipelining());
    const QString from = QStringLiteral("envios@pellimore.test");
    const auto mail = [&](quint64 tag, const QString &to) {
        return TOutgoingMail{tag, from, {to}, simpleTestMessage(QStringLiteral("Mensaje %1").arg(tag))};
    };
    const auto tags = [](const QList<TSendReport> &reports) {
        QStringList out;
        for (const TSendReport &r : reports)
            out << QStringLiteral("%1:%2").arg(r.tag).arg(int(r.result.status));
        return out.join(u' ');
    };
    const int sent = int(TSendStatus::Sent);
    const int failed = int(TSendStatus::Failed);
    QCOMPARE(tags(s.post(mail(1, QStringLiteral("ana@pellimore.test")))), QString());
    QVERIFY(s.hasPending());
    QCOMPARE(tags(s.post(mail(2, QStringLiteral("luis@pellimore.test")))), QStringLiteral("1:%1").arg(sent));
    // Contact data that would end the command early and add another.
    QCOMPARE(tags(s.post(mail(3, QStringLiteral("x@pellimore.test>\r\nRCPT TO:<intruso@pellimore.test")))),
             QStringLiteral("2:%1 3:%2").arg(sent).arg(failed));
    QVERIFY(!s.hasPending());
    QCOMPARE(tags(s.post(mail(4, QStringLiteral("nadie@pellimore.test")))), QStringLiteral("4:%1").arg(failed));
    QCOMPARE(tags(s.post(mail(5, QStringLiteral("eva@pellimore.test")))), QString());
    QCOMPARE(tags(s.finish()), QStringLiteral("5:%1").arg(sent));
    QCOMPARE(tags(s.post(mail(6, QStringLiteral("nunca@pellimore.test")))), QString());
    s.discard();
    QVERIFY(!s.isConnected());
    QVERIFY(m_server.waitForMessages(3));
    QThread::msleep(300);
    const QList<TReceivedMail> mails = m_server.messages();
    QStringList got;
    for (const TReceivedMail &m : mails)
        got << m.rcptTos.join(u';') + u'|' + m.header(QStringLiteral("Subject"));
    QCOMPARE(got, (QStringList{"ana@pellimore.test|Mensaje 1", "luis@pellimore.test|Mensaje 2",
                               "eva@pellimore.test|Mensaje 5"}));
}

// A message without sender or recipients fails by itself: the connection is
// fine and the next message goes through it.
void TestSmtpSession::messageWithoutEnvelopeIsItsOwnFailure()
{
    m_server.clearMessages();
    TSmtpSession s(account(m_server.port(), QString(), false));
    s.connect();
    const TSendResult noRecipient = s.send(QStringLiteral("envios@pellimore.test"), {}, simpleTestMessage());
    QCOMPARE(noRecipient.status, TSendStatus::Failed);
    QVERIFY2(noRecipient.error.contains(QStringLiteral("destinatario")), qPrintable(noRecipient.error));
    const TSendResult noSender = s.send(QString(), {QStringLiteral("ana@pellimore.test")}, simpleTestMessage());
    QCOMPARE(noSender.status, TSendStatus::Failed);
    QVERIFY2(noSender.error.contains(QStringLiteral("remitente")), qPrintable(noSender.error));
    QVERIFY(s.isConnected());
    QVERIFY(s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, simpleTestMessage())
                .ok());
    QVERIFY(m_server.waitForMessages(1));
}

// The generated bytes are what travels: a server announcing SMTPUTF8 gets
// "Oferta nº 1" with its blank (vmime's own send would drop it), lines that
// start with a dot survive, and the envelope is ours.
void TestSmtpSession::rawBytesTravelUnchanged()
{
    m_server.clearMessages();
    TMailMessage m;
    m.builder.PlainText = QStringLiteral(".línea con punto\n..dos puntos\nfin");
    m.Fill();
    m.setFrom(QStringLiteral("Envíos"), QStringLiteral("envios@pellimore.test"));
    m.addTo(QStringLiteral("ana@pellimore.test"));
    m.setSubject(QStringLiteral("Oferta nº 1 para ti"));
    const QByteArray raw = m.generate();
    TSmtpSession s(account(m_server.port(), QStringLiteral("TLS")));
    s.connect();
    QVERIFY(s.send(QStringLiteral("rebotes@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, raw).ok());
    s.disconnect();
    QVERIFY(m_server.waitForMessages(1));
    const TReceivedMail r = m_server.messages().first();
    QCOMPARE(r.raw, raw);
    QCOMPARE(r.mailFrom, QStringLiteral("rebotes@pellimore.test"));
    QCOMPARE(r.header("Subject"), QStringLiteral("Oferta nº 1 para ti"));
    QCOMPARE(r.tree.value("text").toString().replace("\r\n", "\n"), QStringLiteral(".línea con punto\n..dos puntos\nfin\n"));

    // Lines that begin with a dot in the raw bytes are dot-stuffed on the way.
    const QByteArray dotted("Subject: puntos\r\n\r\n.uno\r\n..dos\r\n.\r\nfin\r\n");
    TSmtpSession again(account(m_server.port(), QString(), false));
    again.connect();
    QVERIFY(again.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, dotted).ok());
    again.disconnect();
    QVERIFY(m_server.waitForMessages(2));
    QCOMPARE(m_server.messages().at(1).raw, dotted);
}

void TestSmtpSession::ehloNameIsQualified()
{
    m_server.clearMessages();
    TSmtpSession s(account(m_server.port(), QString(), false));
    s.connect();
    QVERIFY(s.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@pellimore.test")}, simpleTestMessage())
                .ok());
    s.disconnect();
    QVERIFY(m_server.waitForMessages(1));
    const QString helo = m_server.messages().first().helo;
    QCOMPARE(helo, mail::mailplatform::hostName());
    QVERIFY2(helo.contains(u'.'), qPrintable(helo));
}

// The message body and the final dot leave in one write, when the reply is read.
void TestSmtpSession::writesAreCoalescedUntilRead()
{
    auto inner = vmime::make_shared<RecordingSocket>();
    auto wrapped = mail::mailplatform::wrapCoalescing(inner);
    wrapped->send("cuerpo del mensaje\r\n");
    wrapped->sendRaw(reinterpret_cast<const vmime::byte_t *>(".\r\n"), 3);
    QCOMPARE(inner->writes.size(), 0);
    vmime::string reply;
    wrapped->receive(reply);
    QCOMPARE(inner->writes, QList<QByteArray>{QByteArray("cuerpo del mensaje\r\n.\r\n")});
    QCOMPARE(QByteArray::fromStdString(reply), QByteArray("250 OK\r\n"));
    wrapped->send("QUIT\r\n");
    wrapped->disconnect();
    QCOMPARE(inner->writes.size(), 2);  // what was pending leaves before closing
}

QTEST_GUILESS_MAIN(TestSmtpSession)
#include "tst_smtpsession.moc"
