// What a server's refusal means in Spanish, from the codes of its reply.
#include "mail/wire/serverreply.h"

#include <QTest>

// Q_DECLARE_METATYPE lets these two enums be stored in QVariant. QTest::addColumn and QFETCH need
// that to keep them in data rows and read them back.
Q_DECLARE_METATYPE(TMailProtocol)
Q_DECLARE_METATYPE(TReplyStep)

class TestServerReply : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this slot first to build a table of rows. It then runs the slot of the same
    // name without the _data suffix once for each row.
    void sentenceFirstThenTheReply_data();
    void sentenceFirstThenTheReply();
};

void TestServerReply::sentenceFirstThenTheReply_data()
{
    // The << values in each newRow must follow the order and types of these four columns. A
    // mismatched type fails at run time, when QFETCH reads the row.
    QTest::addColumn<TMailProtocol>("protocol");
    QTest::addColumn<TReplyStep>("step");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shown");  // the text the user reads

    const auto smtp = TMailProtocol::Smtp;
    const auto imap = TMailProtocol::Imap;
    const auto pop = TMailProtocol::Pop3;
    const auto command = TReplyStep::Command;
    const auto login = TReplyStep::Login;
    // Each expected text is the Spanish sentence, then the label, then the reply. Two-argument
    // arg() fills %1 and %2 in one pass, so a '%' inside a reply is never taken as a placeholder.
    const QString r = QStringLiteral("%1 Respuesta del servidor: %2");

    // SMTP: the enhanced code decides, then the basic code, then its class.
    QTest::newRow("SMTP 550 5.1.1 user unknown") << smtp << command << "550 5.1.1 <ana@x.es>: User unknown"
        << r.arg("La dirección del destinatario no existe en su servidor de correo.", "550 5.1.1 <ana@x.es>: User unknown");
    // A temporary 4.2.2 gets the same mailbox-full sentence as a permanent one would. The wording
    // follows the enhanced code, not the 4 or 5 in front.
    QTest::newRow("SMTP 452 4.2.2 mailbox full, temporary") << smtp << command << "452 4.2.2 Mailbox full"
        << r.arg("El buzón del destinatario está lleno.", "452 4.2.2 Mailbox full");
    QTest::newRow("SMTP 550 5.1.2 no such domain") << smtp << command << "550 5.1.2 Host unknown"
        << r.arg("El dominio de la dirección del destinatario no existe o no recibe correo.", "550 5.1.2 Host unknown");
    // Here the step is Login, and 535 with 5.7.8 gives the refused-login sentence.
    QTest::newRow("SMTP 535 5.7.8 on login") << smtp << login << "535 5.7.8 Authentication credentials invalid"
        << r.arg("El servidor rechazó el usuario o la contraseña.", "535 5.7.8 Authentication credentials invalid");
    QTest::newRow("SMTP 550 5.7.26 DMARC") << smtp << command << "550 5.7.26 Unauthenticated email is not accepted"
        << r.arg("El servidor rechazó el mensaje: el remitente no supera sus comprobaciones (DKIM o DMARC).",
                 "550 5.7.26 Unauthenticated email is not accepted");
    QTest::newRow("SMTP 554 5.7.1 relay denied") << smtp << command << "554 5.7.1 Relay access denied"
        << r.arg("El servidor no permite este envío (remitente o destinatario no autorizado).", "554 5.7.1 Relay access denied");
    // The detail 99 of 5.7.99 has no sentence of its own, so the sentence for subject 7 (security
    // or policy) is used.
    QTest::newRow("SMTP enhanced detail unknown: its subject") << smtp << command << "550 5.7.99 Policy"
        << r.arg("El servidor rechazó el envío por motivos de seguridad o de política.", "550 5.7.99 Policy");
    // 5.0.0 carries no subject or detail to go on, so the basic code 552 decides.
    QTest::newRow("SMTP 5.0.0: the basic code") << smtp << command << "552 5.0.0 Too big"
        << r.arg("El mensaje supera el espacio o el tamaño que admite el servidor.", "552 5.0.0 Too big");
    QTest::newRow("SMTP basic code only") << smtp << command << "550 Destinatario rechazado"
        << r.arg("El servidor rechazó el destinatario o el mensaje.", "550 Destinatario rechazado");
    // The sentence comes from 4.3.2 (a mail-system problem) rather than from 421.
    QTest::newRow("SMTP 421 closing") << smtp << command << "421 4.3.2 Service shutting down"
        << r.arg("El sistema de correo del servidor tiene un problema.", "421 4.3.2 Service shutting down");
    // 459 is in no list, so only its first digit counts: 4 means the server may accept the send
    // later.
    QTest::newRow("SMTP unlisted code: its class") << smtp << command << "459 odd"
        << r.arg("El servidor no puede atender el envío ahora; puede intentarse más tarde.", "459 odd");
    // The enhanced code starts with 2 while the basic code starts with 5, so the enhanced code is
    // ignored and 550 gives the sentence.
    QTest::newRow("SMTP enhanced code of another class is no code") << smtp << command << "550 2.1.1 odd"
        << r.arg("El servidor rechazó el destinatario o el mensaje.", "550 2.1.1 odd");
    // Only the code right after 550 sets the sentence. The second 5.1.1 stays in the shown reply
    // unchanged.
    QTest::newRow("SMTP multi-line, as its lines are joined") << smtp << command << "550 5.1.1 first 5.1.1 second"
        << r.arg("La dirección del destinatario no existe en su servidor de correo.", "550 5.1.1 first 5.1.1 second");

    // IMAP: the response code, then the status (a NO on login is a refused login).
    QTest::newRow("IMAP AUTHENTICATIONFAILED, tag left out") << imap << login
        << "a002 NO [AUTHENTICATIONFAILED] Invalid credentials"
        << r.arg("El servidor rechazó el usuario o la contraseña.", "NO [AUTHENTICATIONFAILED] Invalid credentials");
    // The tag "a2" is cut from the shown reply. A NO with no code during Login counts as a refused
    // login.
    QTest::newRow("IMAP NO without a code on login") << imap << login << "a2 NO Login failed"
        << r.arg("El servidor rechazó el usuario o la contraseña.", "NO Login failed");
    QTest::newRow("IMAP NONEXISTENT") << imap << command << "NO [NONEXISTENT] Mailbox doesn't exist: Rebotes"
        << r.arg("La carpeta no existe en el servidor.", "NO [NONEXISTENT] Mailbox doesn't exist: Rebotes");
    // The bracketed code is matched without regard to letter case.
    QTest::newRow("IMAP INUSE, lower-case code") << imap << command << "a5 NO [inuse] Mailbox in use"
        << r.arg("El buzón está en uso por otro programa; puede intentarse más tarde.", "NO [inuse] Mailbox in use");
    QTest::newRow("IMAP PRIVACYREQUIRED") << imap << login << "a1 NO [PRIVACYREQUIRED] Use TLS"
        << r.arg("El servidor exige una conexión cifrada.", "NO [PRIVACYREQUIRED] Use TLS");
    // The arguments after BADCHARSET are kept in the shown reply. The expected sentence is the
    // general one for a refused command.
    QTest::newRow("IMAP code with arguments") << imap << command << "NO [BADCHARSET (UTF-8)] no"
        << r.arg("El servidor rechazó la orden.", "NO [BADCHARSET (UTF-8)] no");
    // For the Folder step, a NO without a code gets the folder sentence.
    QTest::newRow("IMAP NO without a code opening a folder") << imap << TReplyStep::Folder
        << "a4 NO Mailbox doesn't exist: Rebotes"
        << r.arg("El servidor no deja abrir la carpeta (puede que no exista).", "NO Mailbox doesn't exist: Rebotes");
    // Here a code is present, so the code decides even during the Folder step.
    QTest::newRow("IMAP code opening a folder") << imap << TReplyStep::Folder << "a4 NO [NOPERM] Access denied"
        << r.arg("El usuario no tiene permiso para esa operación en el servidor.", "NO [NOPERM] Access denied");
    QTest::newRow("IMAP BAD") << imap << command << "a9 BAD Command unknown"
        << r.arg("El servidor no ha entendido la orden.", "BAD Command unknown");
    // The untagged "* " prefix is removed just as a tag would be.
    QTest::newRow("IMAP BYE") << imap << command << "* BYE Server shutting down"
        << r.arg("El servidor ha cerrado la conexión.", "BYE Server shutting down");

    // POP3: the extended code, then -ERR (on login: a refused login).
    QTest::newRow("POP3 -ERR [AUTH] on login") << pop << login << "-ERR [AUTH] Authentication failed."
        << r.arg("El servidor rechazó el usuario o la contraseña.", "-ERR [AUTH] Authentication failed.");
    QTest::newRow("POP3 -ERR without a code on login") << pop << login << "-ERR Invalid login"
        << r.arg("El servidor rechazó el usuario o la contraseña.", "-ERR Invalid login");
    // The [IN-USE] code beats the refused-login reading that Login would otherwise give.
    QTest::newRow("POP3 -ERR [IN-USE] on login") << pop << login << "-ERR [IN-USE] Mailbox locked"
        << r.arg("El buzón está en uso por otro programa; puede intentarse más tarde.", "-ERR [IN-USE] Mailbox locked");
    QTest::newRow("POP3 -ERR [SYS/TEMP]") << pop << command << "-ERR [SYS/TEMP] try later"
        << r.arg("El servidor tiene un problema pasajero; puede intentarse más tarde.", "-ERR [SYS/TEMP] try later");
    // A bare -ERR outside Login gives the general refused-command sentence.
    QTest::newRow("POP3 -ERR on another command") << pop << command << "-ERR no such message"
        << r.arg("El servidor rechazó la orden.", "-ERR no such message");

    // Nothing that is a code: the reply alone.
    QTest::newRow("SMTP without a code") << smtp << command << "something odd" << "something odd";
    // +OK is no refusal, so no sentence or label is added, even during Login.
    QTest::newRow("POP3 +OK") << pop << login << "+OK fine" << "+OK fine";
    QTest::newRow("IMAP without a status") << imap << command << "garbage line" << "garbage line";
}

void TestServerReply::sentenceFirstThenTheReply()
{
    QFETCH(TMailProtocol, protocol);
    QFETCH(TReplyStep, step);
    QFETCH(QString, reply);
    QFETCH(QString, shown);
    // Without a server name, the label reads "Respuesta del servidor:".
    QCOMPARE(mail::serverReplyText(protocol, reply, step), shown);
    // Named server: the same, with the server in place of "del servidor".
    const QString named = mail::serverReplyText(protocol, reply, step, QStringLiteral("mx.x.es:25"));
    // Rows shown without a sentence have no label to rename, so the named call must also return
    // the reply unchanged.
    if (shown == reply)
        QCOMPARE(named, reply);
    else
        QCOMPARE(named, QString(shown).replace(QStringLiteral("Respuesta del servidor:"),
                                               QStringLiteral("Respuesta de mx.x.es:25:")));
}

// QTEST_GUILESS_MAIN builds main() around a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestServerReply)
#include "tst_serverreply.moc"
