// Account verification and test messages: orvelEmail against Dovecot and the
// SMTP server with every encryption choice, its results and confirmations.
#include "mail/orvelemail.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "mailtestutil.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The only mailbox login m_dovecot is started with in initTestCase, and account() writes it into
// every account; tests swap in a wrong password to get a refused login, and check that neither
// password shows in the result.
const QString kBoxUser = QStringLiteral("buzon");
const QString kBoxPassword = QStringLiteral("clave-buzón");
// The only login m_smtp accepts; wrongSmtpHostRaises checks that this password never appears in an
// error message.
const QString kSmtpUser = QStringLiteral("remitente");
const QString kSmtpPassword = QStringLiteral("S3creto-SMTP");
// The exact confirmations orvelEmail gives the user interface after a mailbox or SMTP check
// passes; tests compare ui.texts() to them in order, so any change of wording in the mail code
// must be made here too.
const QString kPop = QStringLiteral("Configuración POP correcta.");
const QString kImap = QStringLiteral("Configuración IMAP correcta.");
const QString kSmtp = QStringLiteral("Configuración SMTP correcta.");
}  // namespace

// All test functions share one SMTP server and one mailbox server, started once in initTestCase
// and kept for the whole run.
class TestOrvelEmail : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before every test function and every data row, so waitForMessages(1) and
    // messages().first() see only the current test's mail; without it a later test would read a
    // message an earlier one sent.
    void init() { m_smtp.clearMessages(); }

    void verify_data();
    void verify();
    void verificationMessage();
    void mailboxThatCannotBeOpenedFailsTheVerification_data();
    void mailboxThatCannotBeOpenedFailsTheVerification();
    void sendOnlyAccountVerifiesItsSmtpServer();
    void wrongSmtpHostRaises();
    void refusedRecipientReturnsTheServerText();
    void testMessageWithHtmlImagesAndAttachments();
    void missingAttachmentIsTheResult();
    void refusedPictureOpensNoConnection();
    void dataModuleOverload();

private:
    TMailAccount account(const QString &type, bool boxSsl, const QString &smtpSsl) const;
    QString orvel(const TMailAccount &a, bool verify, const QString &to, const QString &subject,
                  const QString &body, const QString &files, TRecordingUserInterface &ui,
                  const QString &cc = {}, const QString &bcc = {});

    // Holds the certificates and the files the attachment tests write; it lives as long as the
    // test object, so paths taken from it stay valid in every test.
    QTemporaryDir m_dir;
    // Created trusted in initTestCase, and both servers start with them, so TLS connections from
    // orvelEmail pass certificate checks.
    TTestCertificates m_certs;
    TSmtpTestServer m_smtp;
    TDovecotServer m_dovecot;
};

void TestOrvelEmail::initTestCase()
{
    // A failure in initTestCase makes QTest skip every test function, so a server that cannot
    // start ends the run here with its error text.
    QVERIFY2(m_certs.createTrusted(m_dir.filePath("certs")), qPrintable(m_certs.errorString()));
    auto o = TSmtpTestServer::Options::login(kSmtpUser, kSmtpPassword);
    // The SMTP server refuses this recipient at RCPT; the refused-recipient tests send to it.
    o.refuse = QStringList{QStringLiteral("nadie@pellimore.test")};
    QVERIFY2(m_smtp.start(m_certs, o), qPrintable(m_smtp.errorString()));
    QVERIFY2(m_dovecot.start(m_certs, {{kBoxUser, kBoxPassword}}), qPrintable(m_dovecot.errorString()));
}

// Builds an account aimed at the local servers. The incoming port comes from type and boxSsl:
// ("POP3", true) takes pop3sPort(), and any other type, "Microsoft Exchange" included, takes an
// IMAP port. SMTP always logs in as kSmtpUser, and smtpSsl passes through as the account's
// SMTPUseSSL text.
TMailAccount TestOrvelEmail::account(const QString &type, bool boxSsl, const QString &smtpSsl) const
{
    TMailAccount a;
    a.AccountType = type;
    a.POP3UseSSL = boxSsl;
    a.POP3Server = QStringLiteral("127.0.0.1");
    a.POP3Port = type == QLatin1String("POP3") ? (boxSsl ? m_dovecot.pop3sPort() : m_dovecot.pop3Port())
                                               : (boxSsl ? m_dovecot.imapsPort() : m_dovecot.imapPort());
    a.POP3UserName = kBoxUser;
    a.POP3Password = kBoxPassword;
    a.SMTPServer = QStringLiteral("localhost");
    a.SMTPPort = m_smtp.port();
    a.SMTPUseSSL = smtpSsl;
    a.SMTPAut = true;
    a.SMTPUserName = kSmtpUser;
    a.SMTPPassword = kSmtpPassword;
    a.Email = QStringLiteral("cuenta@pellimore.test");
    a.EmailName = QStringLiteral("Cuenta de Envíos");
    return a;
}

// Calls mail::orvelEmail with the options every test needs: messages go to the recording ui, and a
// 10000 ms timeout stops a stuck server from hanging the run. It returns orvelEmail's result: "1"
// on success, otherwise an error text.
QString TestOrvelEmail::orvel(const TMailAccount &a, bool verify, const QString &to, const QString &subject,
                              const QString &body, const QString &files, TRecordingUserInterface &ui,
                              const QString &cc, const QString &bcc)
{
    TOrvelOptions options;
    options.ui = &ui;
    options.sCC = cc;
    options.sBCC = bcc;
    options.timeoutMs = 10000;
    return mail::orvelEmail(a, verify, to, subject, body, files, options);
}

// Verification with every protocol and encryption choice: "1" and the two
// confirmations, in order.
void TestOrvelEmail::verify_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("boxSsl");
    QTest::addColumn<QString>("smtpSsl");
    QTest::addColumn<QString>("boxMessage");
    // tls says whether the SMTP server got the message over TLS: false only for the clear-text
    // row, true for both "TLS" and "SSL".
    QTest::addColumn<bool>("tls");
    QTest::newRow("POP3, SMTP clear") << "POP3" << false << "" << kPop << false;
    QTest::newRow("POP3S, SMTP TLS") << "POP3" << true << "TLS" << kPop << true;
    QTest::newRow("IMAP, SMTP SSL") << "IMAP" << false << "SSL" << kImap << true;
    QTest::newRow("IMAPS, SMTP TLS") << "IMAP" << true << "TLS" << kImap << true;
    QTest::newRow("Microsoft Exchange, IMAPS") << "Microsoft Exchange" << true << "TLS" << kImap << true;
}

void TestOrvelEmail::verify()
{
    QFETCH(QString, type);
    QFETCH(bool, boxSsl);
    QFETCH(QString, smtpSsl);
    QFETCH(QString, boxMessage);
    QFETCH(bool, tls);
    TRecordingUserInterface ui;
    TMailAccount a = account(type, boxSsl, smtpSsl);
    if (smtpSsl.isEmpty()) {
        // the server offers AUTH over TLS only: send without login
        a.SMTPAut = false;
        a.SMTPUserName.clear();
    }
    // Verification sends the test message to the account's own address; "1" means both the mailbox
    // step and the SMTP step passed.
    QCOMPARE(orvel(a, true, a.Email, QStringLiteral("Mensaje de prueba"), QString(), QString(), ui),
             QStringLiteral("1"));
    // The mailbox confirmation always comes before the SMTP one.
    QCOMPARE(ui.texts(), (QStringList{boxMessage, kSmtp}));
    QCOMPARE(ui.messages.first().kind, TMsgKind::Information);
    QVERIFY(m_smtp.waitForMessages(1));
    QCOMPARE(m_smtp.messages().first().tls, tls);
    // For the clear-text row SMTPUserName was cleared, so an empty authUser shows that no login
    // took place.
    QCOMPARE(m_smtp.messages().first().authUser, a.SMTPUserName);
}

// The verification message: empty text body, the account's address twice in
// To, the settings' copies, and the Bcc only in the envelope.
void TestOrvelEmail::verificationMessage()
{
    TRecordingUserInterface ui;
    const TMailAccount a = account("IMAP", true, "TLS");
    QCOMPARE(orvel(a, true, a.Email, QStringLiteral("Mensaje de prueba"), QString(), QString(), ui,
                   QStringLiteral("copia@pellimore.test"), QStringLiteral("oculta@pellimore.test")),
             QStringLiteral("1"));
    QVERIFY(m_smtp.waitForMessages(1));
    const TReceivedMail m = m_smtp.messages().first();
    QCOMPARE(shape(m.tree), QStringLiteral("text/plain"));
    QCOMPARE(partText(m.tree), QString());
    // The address appears twice because `to` is a.Email and the account's own address is also
    // added to the recipients.
    QCOMPARE(m.header("To"), QStringLiteral("cuenta@pellimore.test, cuenta@pellimore.test"));
    QCOMPARE(m.header("Cc"), QStringLiteral("copia@pellimore.test"));
    QCOMPARE(m.header("From"), QStringLiteral("Cuenta de Envíos <cuenta@pellimore.test>"));
    QCOMPARE(m.header("Subject"), QStringLiteral("Mensaje de prueba"));
    for (const char *name : {"Reply-To", "Disposition-Notification-To", "X-Priority", "Bcc"})
        QVERIFY2(!m.headerNames().contains(QLatin1String(name), Qt::CaseInsensitive), name);
    // The Bcc address is in no header and nowhere in the raw text, yet it is the last envelope
    // recipient.
    QVERIFY(!m.raw.contains("oculta"));
    QCOMPARE(m.rcptTos, (QStringList{"cuenta@pellimore.test", "cuenta@pellimore.test", "copia@pellimore.test",
                                     "oculta@pellimore.test"}));
}

// A mailbox that cannot be opened is no verified account, whatever the SMTP
// server says: the mailbox's error is the result (never the password), the
// SMTP step is still tried and confirmed.
void TestOrvelEmail::mailboxThatCannotBeOpenedFailsTheVerification_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");
    QTest::newRow("POP3, wrong password") << "POP3" << "equivocada" << "127.0.0.1" << QString()
                                          << "Buzón POP: El servidor rechazó el usuario o la contraseña.";
    QTest::newRow("IMAP, wrong password") << "IMAP" << "equivocada" << "127.0.0.1" << QString()
                                          << "Buzón IMAP: El servidor rechazó el usuario o la contraseña.";
    // The login works; the folder the monitor reads cannot be opened (EXAMINE).
    QTest::newRow("IMAP, inbox that cannot be opened") << "IMAP" << QString() << "127.0.0.1" << "NoExiste"
                                                       << "Buzón IMAP: El servidor no deja abrir la carpeta";
}

void TestOrvelEmail::mailboxThatCannotBeOpenedFailsTheVerification()
{
    QFETCH(QString, type);
    QFETCH(QString, password);
    QFETCH(QString, server);
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    TRecordingUserInterface ui;
    TMailAccount a = account(type, true, "TLS");
    if (!password.isEmpty())
        a.POP3Password = password;
    a.POP3Server = server;
    a.ImapInBox = folder;
    const QString result = orvel(a, true, a.Email, QStringLiteral("Mensaje de prueba"), QString(), QString(), ui);
    QVERIFY2(result != QLatin1String("1"), qPrintable(result));
    QVERIFY2(result.startsWith(expected), qPrintable(result));
    // The result must carry more than the fixed prefix: the server's own explanation follows it.
    QVERIFY(result.size() > expected.size() || server.isEmpty());
    QVERIFY(!result.contains(QStringLiteral("equivocada")));
    QVERIFY(!result.contains(kBoxPassword));
    // Only the SMTP confirmation is shown: the mailbox failure gives none, yet the SMTP step still
    // runs and its message arrives.
    QCOMPARE(ui.texts(), QStringList{kSmtp});  // no mailbox confirmation
    QVERIFY(m_smtp.waitForMessages(1));
}

// An account that only sends (no incoming server) is verified on what it has:
// its SMTP server; the user is told that no mailbox was checked.
void TestOrvelEmail::sendOnlyAccountVerifiesItsSmtpServer()
{
    TRecordingUserInterface ui;
    TMailAccount a = account("IMAP", true, "TLS");
    // With no incoming server the account only sends; orvelEmail skips the mailbox check and shows
    // noMailboxCheckedText as information instead.
    a.POP3Server.clear();
    a.POP3UserName.clear();
    a.POP3Password.clear();
    QCOMPARE(orvel(a, true, a.Email, QStringLiteral("Mensaje de prueba"), QString(), QString(), ui), QStringLiteral("1"));
    QCOMPARE(ui.texts(), (QStringList{mail::noMailboxCheckedText(), kSmtp}));
    // Pins the wording, so a change to noMailboxCheckedText() must be made here too.
    QCOMPARE(ui.texts().first(),
             QStringLiteral("No se ha comprobado el buzón de entrada porque la cuenta no tiene servidor de correo "
                            "entrante: las bajas y los correos devueltos que lleguen a esta cuenta no se leerán."));
    QCOMPARE(ui.messages.first().kind, TMsgKind::Information);
    QVERIFY(m_smtp.waitForMessages(1));

    // Its SMTP server still decides: a refused message is no verification.
    m_smtp.clearMessages();
    TRecordingUserInterface refused;
    const QString result = orvel(a, true, QStringLiteral("nadie@pellimore.test"), QStringLiteral("Mensaje de prueba"),
                                 QString(), QString(), refused);
    QVERIFY2(result.contains(QStringLiteral("Destinatario rechazado")), qPrintable(result));
    // The mailbox notice is still shown, but a refused message gets no SMTP confirmation.
    QCOMPARE(refused.texts(), QStringList{mail::noMailboxCheckedText()});
}

void TestOrvelEmail::wrongSmtpHostRaises()
{
    TRecordingUserInterface ui;
    TMailAccount a = account("IMAP", false, "TLS");
    // A host under ".invalid" never resolves, and unlike a refused recipient an unreachable host
    // raises EPellimoreError instead of returning text.
    a.SMTPServer = QStringLiteral("no-existe.invalid");
    try {
        orvel(a, true, a.Email, QStringLiteral("Mensaje de prueba"), QString(), QString(), ui);
        QFAIL("no error raised");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("no-existe.invalid")), qPrintable(e.message()));
        QVERIFY(!e.message().contains(kSmtpPassword));
    }
    // The mailbox step had already confirmed before the SMTP failure raised.
    QCOMPARE(ui.texts(), QStringList{kImap});  // the mailbox step worked; nothing for SMTP
}

// The editor's test message to a refused recipient: the server's text is the
// result and nothing is shown; the copy to the account's own address, which the
// server took, still arrives (never to the refused one).
void TestOrvelEmail::refusedRecipientReturnsTheServerText()
{
    TRecordingUserInterface ui;
    const TMailAccount a = account("IMAP", true, "TLS");
    // verify false is the editor's test-message mode: the server text becomes the result and the
    // user interface gets nothing.
    const QString result = orvel(a, false, QStringLiteral("nadie@pellimore.test"), QStringLiteral("Prueba"),
                                 QStringLiteral("Hola"), QString(), ui);
    // In Spanish first, then the server's own words.
    QVERIFY2(result.startsWith(QStringLiteral("La dirección del destinatario no existe en su servidor de correo. "
                                              "Respuesta del servidor: 550 "))
                 && result.contains(QStringLiteral("Destinatario rechazado")),
             qPrintable(result));
    QVERIFY(ui.messages.isEmpty());
    QVERIFY(m_smtp.waitForMessages(1));
    // The server accepted only the account's own address, so the copy that arrives has only
    // a.Email in its envelope.
    QCOMPARE(m_smtp.messages().first().rcptTos, QStringList{a.Email});

    // Verification mode shows no SMTP confirmation for a refused message either.
    const QString verifying = orvel(a, true, QStringLiteral("nadie@pellimore.test"), QStringLiteral("Prueba"),
                                    QString(), QString(), ui);
    QVERIFY(verifying.contains(QStringLiteral("Destinatario rechazado")));
    // The same ui now holds only kImap from the verification run; the refused SMTP step adds
    // nothing.
    QCOMPARE(ui.texts(), QStringList{kImap});
}

// A body with "</" is HTML: its local images are embedded; attachments follow.
void TestOrvelEmail::testMessageWithHtmlImagesAndAttachments()
{
    const QString logo = m_dir.filePath("logo.png");
    const QString pdf = m_dir.filePath("oferta.pdf");
    for (const QString &f : {logo, pdf}) {
        QFile file(f);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Only a real picture is embedded: a 1x1 PNG.
        file.write(f == logo ? QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
                             : QByteArray("datos"));
    }
    TRecordingUserInterface ui;
    const TMailAccount a = account("IMAP", true, "TLS");
    // The "</" in the body makes orvelEmail treat it as HTML and embed the local image.
    const QString body = QStringLiteral("<p>Hola Ana</p><img src=\"%1\">").arg(logo);
    // Recipients are separated by ";", and the files text has spaces and a trailing ";". The
    // message arrives with one attachment, so entries are trimmed and empty ones dropped.
    QCOMPARE(orvel(a, false, QStringLiteral("ana@pellimore.test; luis@pellimore.test"),
                   QStringLiteral("Prueba de campaña"), body, QStringLiteral(" %1 ;").arg(pdf), ui),
             QStringLiteral("1"));
    QVERIFY(ui.messages.isEmpty());
    QVERIFY(m_smtp.waitForMessages(1));
    const TReceivedMail m = m_smtp.messages().first();
    QCOMPARE(shape(m.tree), QStringLiteral("multipart/mixed(multipart/related(text/html,image/png),application/pdf)"));
    // Takes the image part's Content-ID and drops its first and last characters (the angle
    // brackets), so it can be matched against the "cid:" reference in the HTML part.
    const QString cid = child(child(m.tree, 0), 1).value("cid").toString().mid(1).chopped(1);
    QVERIFY(partText(child(child(m.tree, 0), 0)).contains("cid:" + cid));
    // The account's own address comes first, before the given recipients.
    QCOMPARE(m.header("To"), QStringLiteral("cuenta@pellimore.test, ana@pellimore.test, luis@pellimore.test"));
    QCOMPARE(m.header("Subject"), QStringLiteral("Prueba de campaña"));
}

void TestOrvelEmail::missingAttachmentIsTheResult()
{
    TRecordingUserInterface ui;
    const QString result = orvel(account("IMAP", true, "TLS"), false, QStringLiteral("ana@pellimore.test"),
                                 QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("/no/existe.pdf"), ui);
    QVERIFY2(result.contains(QStringLiteral("/no/existe.pdf")), qPrintable(result));
    // A missing attachment stops the send before any message reaches the server, so the count is
    // checked without waiting.
    QCOMPARE(m_smtp.messageCount(), 0);
}

// A test message whose picture is not one is refused before any connection to
// the server is opened.
void TestOrvelEmail::refusedPictureOpensNoConnection()
{
    const QString fake = m_dir.filePath("falsa.png");
    {
        QFile file(fake);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<html><body>no soy una imagen</body></html>");
    }
    // A listener with no server behind it records whether orvelEmail connects at all; it never
    // answers.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    TMailAccount a = account("IMAP", true, "");
    a.SMTPPort = listener.serverPort();
    TRecordingUserInterface ui;
    QString result;
    // The refusal is accepted either as the returned text or as a raised EPellimoreError.
    try {
        result = orvel(a, false, QStringLiteral("ana@pellimore.test"), QStringLiteral("x"),
                       QStringLiteral("<p>Hola</p><img src=\"%1\">").arg(fake), QString(), ui);
    } catch (const EPellimoreError &e) {
        result = e.message();
    }
    QVERIFY2(result.contains(QStringLiteral("falsa.png")), qPrintable(result));
    // Gives any connection time to arrive before checking that none did.
    QTest::qWait(100);
    QVERIFY(!listener.hasPendingConnections());
}

// The account row and the settings come from the data module; its user
// interface shows the confirmations.
void TestOrvelEmail::dataModuleOverload()
{
    TTestApp app;
    const TMailAccount a = account("POP3", false, "TLS");
    QSqlQuery q(app.dm->Connection());
    // BCC is emptied and CC set, so only the copy address comes from the settings; select()
    // reloads QueryConfiguracion so orvelEmail reads the new values.
    QVERIFY(q.exec("UPDATE SETTINGS SET CC = 'copia@pellimore.test', BCC = ''"));
    app.dm->QueryConfiguracion->select();
    // SMTPAut 1 and POP3UseSSL 0 are fixed in the SQL, which matches account("POP3", false,
    // "TLS").
    QVERIFY(q.prepare("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountType, SMTPUseSSL, SMTPServer, SMTPPort, SMTPAut, "
                      "SMTPUserName, SMTPPassword, Email, EmailName, POP3UseSSL, POP3Server, POP3Port, "
                      "POP3UserName, POP3Password) VALUES (1, ?, ?, ?, ?, 1, ?, ?, ?, ?, 0, ?, ?, ?, ?)"));
    // Values are bound in the order of the twelve placeholders.
    for (const QVariant &v : QVariantList{a.AccountType, a.SMTPUseSSL, a.SMTPServer, a.SMTPPort, a.SMTPUserName,
                                          a.SMTPPassword, a.Email, a.EmailName, a.POP3Server, a.POP3Port,
                                          a.POP3UserName, a.POP3Password})
        q.addBindValue(v);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.exec("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1") && q.next());
    // Clears anything the app showed at startup, so only this call's confirmations are compared.
    app.ui.messages.clear();
    // This overload takes the database record and no options; confirmations go to the app's own
    // user interface.
    QCOMPARE(mail::orvelEmail(q.record(), true, a.Email, QStringLiteral("Mensaje de prueba"), QString(), QString()),
             QStringLiteral("1"));
    QCOMPARE(app.ui.texts(), (QStringList{kPop, kSmtp}));
    QVERIFY(m_smtp.waitForMessages(1));
    QCOMPARE(m_smtp.messages().first().header("Cc"), QStringLiteral("copia@pellimore.test"));
}

QTEST_GUILESS_MAIN(TestOrvelEmail)
#include "tst_orvelemail.moc"
