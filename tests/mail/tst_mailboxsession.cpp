// Mailbox sessions against Dovecot: IMAP, IMAPS, POP3 and POP3S logins, header
// fetches that leave messages unread, deletions, folders and failures.
#include "mail/wire/mailboxsession.h"
#include "mail/incoming/bouncereader.h"
#include "core/errors.h"
#include "support/mail/mailtestservers.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

// The password holds a non-ASCII letter. The failures test checks that neither it nor "mala" ever
// appears in an error text.
const QString kUser = QStringLiteral("buzon");
const QString kPassword = QStringLiteral("Clave-Buzón-9");

// Runs connect, then openInbox. It returns the message of the first EPellimoreError, or an empty
// string when both succeed.
QString connectError(TMailboxSession &s)
{
    try {
        s.connect();
        s.openInbox();
    } catch (const EPellimoreError &e) {
        return e.message();
    }
    return {};
}

}  // namespace

class TestMailboxSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup()
    {
        // On failure the last 3000 characters of the Dovecot log are printed, to show the server's
        // side.
        if (QTest::currentTestFailed())
            qWarning().noquote() << m_dovecot.log().right(3000);
    }

    void login_data();
    void login();
    void headersWithoutMarkingRead_data();
    void headersWithoutMarkingRead();
    void pop3DeletionIsCommittedOnClose();
    void imapRemovesOnlyWhatItFlagged();
    void imapFolderNameAsWritten_data();
    void imapFolderNameAsWritten();
    void batchHeadersAndPeekedBodies_data();
    void batchHeadersAndPeekedBodies();
    void pop3HeadersArePipelinedInStep();
    void headerFieldsReadAsVmimeReadsThem_data();
    void headerFieldsReadAsVmimeReadsThem();
    void imapFolderFromAccount();
    void failures_data();
    void failures();
    void refusedLoginTextHoldsNoPartOfAShortPassword_data();
    void refusedLoginTextHoldsNoPartOfAShortPassword();
    void inboxThatCannotBeOpenedReadOnly();
    void untrustedCertificate();

private:
    TMailAccount account(const QString &type, bool ssl) const;

    TTestCertificates m_certs;
    TDovecotServer m_dovecot;
};

// One Dovecot server serves most cases of the class. "Rebotes" is created once here for
// imapFolderFromAccount.
void TestMailboxSession::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
    QVERIFY2(m_dovecot.start(m_certs, {{kUser, kPassword}}), qPrintable(m_dovecot.errorString()));
    m_dovecot.createFolder(kUser, QStringLiteral("Rebotes"));
}

// Runs before every case. Only inbox files are removed; messages delivered into other folders
// stay.
void TestMailboxSession::init()
{
    // Empty the inbox between cases.
    for (const QString &f : m_dovecot.inboxFiles(kUser))
        QFile::remove(m_dovecot.maildir(kUser) + u'/' + f);
}

// Picks one of the four ports from type and ssl. Any type other than "POP3" gets an IMAP port,
// matching the rule the login rows test.
TMailAccount TestMailboxSession::account(const QString &type, bool ssl) const
{
    TMailAccount a;
    a.AccountType = type;
    a.POP3UseSSL = ssl;
    a.POP3Server = QStringLiteral("127.0.0.1");
    const bool pop = type == QLatin1String("POP3");
    a.POP3Port = pop ? (ssl ? m_dovecot.pop3sPort() : m_dovecot.pop3Port())
                     : (ssl ? m_dovecot.imapsPort() : m_dovecot.imapPort());
    a.POP3UserName = kUser;
    a.POP3Password = kPassword;
    return a;
}

// Every protocol choice of an account: "POP3" is POP3, anything else IMAP.
void TestMailboxSession::login_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("ssl");
    QTest::addColumn<bool>("pop3");
    QTest::newRow("POP3") << "POP3" << false << true;
    QTest::newRow("POP3S") << "POP3" << true << true;
    QTest::newRow("IMAP") << "IMAP" << false << false;
    QTest::newRow("IMAPS") << "IMAP" << true << false;
    // Exchange with ssl gets the IMAPS port, so it must log in over IMAP with TLS.
    QTest::newRow("Microsoft Exchange is IMAP") << "Microsoft Exchange" << true << false;
    QTest::newRow("empty type is IMAP") << "" << false << false;
}

void TestMailboxSession::login()
{
    QFETCH(QString, type);
    QFETCH(bool, ssl);
    QFETCH(bool, pop3);
    m_dovecot.deliver(kUser, testMessage("a@pellimore.test", "uno"));
    m_dovecot.deliver(kUser, testMessage("b@pellimore.test", "dos"), true);
    TMailboxSession s(account(type, ssl));
    QCOMPARE(s.isPop3(), pop3);
    // Records how far the session got before an exception: 0 means connect failed, 1 openInbox, 2
    // the count, 3 the header fetch. It is printed with the server log.
    int step = 0;
    try {
        s.connect();
        step = 1;
        s.openInbox();
        step = 2;
        QCOMPARE(s.messageCount(), 2);
        step = 3;
        // Message numbers start at 1, so 2 is the second delivery.
        QCOMPARE(s.fetchHeader(2).subject, QStringLiteral("dos"));
        s.close();
    } catch (const EPellimoreError &e) {
        qWarning().noquote() << step << m_dovecot.log().right(2000);
        QFAIL(qPrintable(e.message()));
    }
}

void TestMailboxSession::headersWithoutMarkingRead_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("IMAP") << "IMAP";
    QTest::newRow("POP3") << "POP3";
}

// The header, decoded, and nothing else: the messages stay unread.
void TestMailboxSession::headersWithoutMarkingRead()
{
    QFETCH(QString, type);
    m_dovecot.deliver(kUser, testMessage("Ana Pérez <ana@pellimore.test>", "Baja de la lista, señor"));
    m_dovecot.deliver(kUser, testMessage("MAILER-DAEMON@pellimore.test", "Undelivered Mail Returned to Sender",
                                         {{"X-Failed-Recipients", "uno@pellimore.test, dos@pellimore.test"}}));
    {
        // Both protocols run over TLS here.
        TMailboxSession s(account(type, true));
        s.connect();
        s.openInbox();
        QCOMPARE(s.messageCount(), 2);
        const TMailHeader first = s.fetchHeader(1);
        QCOMPARE(first.subject, QStringLiteral("Baja de la lista, señor"));
        QCOMPARE(first.fromAddress, QStringLiteral("ana@pellimore.test"));
        QCOMPARE(first.fromName, QStringLiteral("Ana Pérez"));
        QVERIFY(!first.hasFailedRecipients);
        QVERIFY(first.failedRecipients.isEmpty());
        QVERIFY(first.raw.contains("Subject:"));
        // raw holds the header text only. The test message's body line must be absent.
        QVERIFY(!first.raw.contains("Hola."));  // the body did not travel
        const TMailHeader bounce = s.fetchHeader(2);
        QVERIFY(bounce.hasFailedRecipients);
        QCOMPARE(bounce.failedRecipients, QStringLiteral("uno@pellimore.test, dos@pellimore.test"));
        s.close();
    }
    // Maildir file names carry their flags after ":2,". For "name:2,ST" the section is "ST", and
    // an S there would mean seen.
    const QStringList files = m_dovecot.inboxFiles(kUser);
    QCOMPARE(files.size(), 2);
    for (const QString &f : files) {
        const QString flags = f.section(QStringLiteral(":2,"), 1);
        QVERIFY2(!flags.contains(u'S'), qPrintable(f));
    }
}

// DELE, then a close that commits (not RSET): the message is gone afterwards.
void TestMailboxSession::pop3DeletionIsCommittedOnClose()
{
    for (const char *subject : {"uno", "dos", "tres"})
        m_dovecot.deliver(kUser, testMessage("a@pellimore.test", QLatin1String(subject)));
    TMailboxSession s(account("POP3", false));
    s.connect();
    s.openInbox();
    QCOMPARE(s.messageCount(), 3);
    // Only message 2 is marked. Fetching 3 still gives "tres", so numbers do not shift within the
    // session.
    s.deleteMessage(2);
    QCOMPARE(s.fetchHeader(3).subject, QStringLiteral("tres"));  // numbers stay valid
    // Closing commits the deletion. The second session then sees two messages, renumbered 1 and 2.
    s.close();
    TMailboxSession again(account("POP3", false));
    again.connect();
    again.openInbox();
    QCOMPARE(again.messageCount(), 2);
    QCOMPARE(again.fetchHeader(1).subject, QStringLiteral("uno"));
    QCOMPARE(again.fetchHeader(2).subject, QStringLiteral("tres"));
    again.close();
}

// The session removes only the messages it flagged itself (UID EXPUNGE): a
// message another mail program had flagged deleted survives, and a session
// that flagged nothing removes nothing.
void TestMailboxSession::imapRemovesOnlyWhatItFlagged()
{
    m_dovecot.deliver(kUser, testMessage("a@pellimore.test", "uno"));
    m_dovecot.deliver(kUser, testMessage("a@pellimore.test", "dos"));
    m_dovecot.deliver(kUser, testMessage("a@pellimore.test", "tres"));
    {
        TMailboxSession other(account("IMAP", false));  // another mail program
        other.connect();
        other.openInbox();
        other.deleteMessage(1);
        // close(false) leaves the deleted flag set without removing anything. On disk that shows
        // as a T among the Maildir flags, which the regular expression matches.
        other.close(false);  // flagged only
    }
    QStringList files = m_dovecot.inboxFiles(kUser);
    QCOMPARE(files.size(), 3);
    QVERIFY2(files.filter(QRegularExpression(":2,[A-Z]*T")).size() == 1, qPrintable(files.join(' ')));
    {
        TMailboxSession s(account("IMAP", false));
        s.connect();
        s.openInbox();
        QCOMPARE(s.messageCount(), 3);
        // Message 1 reports the flag set by the other session.
        QVERIFY(s.fetchHeader(1).deletedFlag);
        QVERIFY(!s.fetchHeader(2).deletedFlag);
        // close(true) removes only what this session flagged, which is nothing, so the file
        // flagged by the other session stays.
        s.close(true);  // flagged nothing: removes nothing
    }
    QCOMPARE(m_dovecot.inboxFiles(kUser).size(), 3);
    {
        TMailboxSession s(account("IMAP", false));
        s.connect();
        s.openInbox();
        s.deleteMessage(2);
        // Only the UID of message 2 was flagged by this session.
        QCOMPARE(s.flaggedUids().size(), 1);
        s.close(true);
    }
    files = m_dovecot.inboxFiles(kUser);
    QCOMPARE(files.size(), 2);  // "dos" gone, the other program's "uno" still there, flagged
    QVERIFY2(files.filter(QRegularExpression(":2,[A-Z]*T")).size() == 1, qPrintable(files.join(' ')));
    TMailboxSession s(account("IMAP", false));
    s.connect();
    s.openInbox();
    QCOMPARE(s.fetchHeader(1).subject, QStringLiteral("uno"));
    QCOMPARE(s.fetchHeader(2).subject, QStringLiteral("tres"));
    s.close();
}

// ImapInBox reaches the server as the user wrote it: on a server whose separator
// is "." the name "INBOX.Rebotes" is a folder path, not one name with an encoded
// dot; non-ASCII levels go in modified UTF-7; the same on a "/" server.
void TestMailboxSession::imapFolderNameAsWritten_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("maildirFolder");
    // maildirFolder is the on-disk Maildir name. Its levels are joined by "." in every row,
    // including the "/" server rows.
    const QString dotted = QStringLiteral("namespace inbox {\n  inbox = yes\n  separator = .\n  prefix = INBOX.\n}\n");
    const QString slashed = QStringLiteral("namespace inbox {\n  inbox = yes\n  separator = /\n}\n");
    QTest::newRow(". separator") << dotted << "INBOX.Rebotes" << "Rebotes";
    // The accented level is written on disk in its encoded form, while the account holds the name
    // as the user wrote it.
    QTest::newRow(". separator, accented level") << dotted << "INBOX.Devoluciones.Año" << "Devoluciones.A&APE-o";
    QTest::newRow("/ separator") << slashed << "Rebotes" << "Rebotes";
    QTest::newRow("/ separator, accented level") << slashed << "Devoluciones/Año" << "Devoluciones.A&APE-o";
}

void TestMailboxSession::imapFolderNameAsWritten()
{
    QFETCH(QString, config);
    QFETCH(QString, folder);
    QFETCH(QString, maildirFolder);
    // A server of its own, since each row needs a different namespace configuration.
    TDovecotServer dovecot;
    dovecot.extraConfig = config;
    QVERIFY2(dovecot.start(m_certs, {{kUser, kPassword}}), qPrintable(dovecot.errorString()));
    dovecot.createFolder(kUser, maildirFolder);
    dovecot.deliver(kUser, testMessage("a@pellimore.test", "en la bandeja"));
    dovecot.deliver(kUser, testMessage("a@pellimore.test", "rebote"), false, maildirFolder);
    TMailAccount a = account("IMAP", false);
    // Points at this row's server, not at the shared one.
    a.POP3Port = dovecot.imapPort();
    a.ImapInBox = folder;
    TMailboxSession s(a);
    try {
        s.connect();
        s.openInbox();
        QCOMPARE(s.messageCount(), 1);
        // Both the inbox and the folder hold one message, so the subject is what proves the
        // written folder was opened.
        QCOMPARE(s.fetchHeader(1).subject, QStringLiteral("rebote"));
    } catch (const EPellimoreError &e) {
        qWarning().noquote() << dovecot.log().right(2000);
        QFAIL(qPrintable(e.message()));
    }
    s.close();
}

// Headers of a range in one request; a whole message read with a size cap; the
// messages stay unread.
void TestMailboxSession::batchHeadersAndPeekedBodies_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("IMAP") << "IMAP";
    QTest::newRow("POP3") << "POP3";
}

void TestMailboxSession::batchHeadersAndPeekedBodies()
{
    QFETCH(QString, type);
    // Each body is over 4000 bytes. A size above 4000 with no "Cuerpo" in raw shows that size
    // counts the whole message while raw holds only the header.
    for (const char *subject : {"uno", "dos", "tres", "cuatro"})
        m_dovecot.deliver(kUser, testMessage("a@pellimore.test", QLatin1String(subject), {},
                                             "Cuerpo " + QByteArray(subject) + "\r\n" + QByteArray(4000, 'x') + "\r\n"));
    {
        TMailboxSession s(account(type, false));
        s.connect();
        s.openInbox();
        // The range is inclusive: 2 to 4 gives three headers.
        const QList<TMailHeader> headers = s.fetchHeaders(2, 4);
        QCOMPARE(headers.size(), 3);
        QStringList subjects;
        for (const TMailHeader &h : headers) {
            subjects << h.subject;
            QVERIFY(h.size > 4000);
            QVERIFY(!h.raw.contains("Cuerpo"));
        }
        QCOMPARE(subjects, (QStringList{"dos", "tres", "cuatro"}));
        // number keeps the server's numbering, so the first header of the range is 2.
        QCOMPARE(headers.first().number, 2);
        if (type == QLatin1String("IMAP"))
            QVERIFY(!headers.first().uid.isEmpty());
        const QByteArray whole = s.fetchMessage(3, 1 << 20);
        QVERIFY(whole.contains("Subject: tres"));
        QVERIFY(whole.contains("Cuerpo tres"));
        // A 600-byte cap cuts the message to exactly 600 bytes, which must be the start of the
        // whole message.
        const QByteArray capped = s.fetchMessage(3, 600);
        QCOMPARE(capped.size(), 600);
        QVERIFY(whole.startsWith(capped));
        // Several bodies in one request, each as fetchMessage gives it.
        const QHash<int, QByteArray> bodies = s.fetchMessages({4, 2}, 600);
        QCOMPARE(bodies.size(), 2);
        QCOMPARE(bodies.value(2), s.fetchMessage(2, 600));
        QVERIFY(bodies.value(4).contains("Subject: cuatro"));
        QCOMPARE(bodies.value(4).size(), 600);
        s.close();
    }
    // IMAP leaves them unread; POP3 reads bodies with RETR, which has no peek form
    // (the server may note them as seen, POP3 itself keeps no read state).
    if (type == QLatin1String("IMAP"))
        for (const QString &f : m_dovecot.inboxFiles(kUser))
            QVERIFY2(!f.section(QStringLiteral(":2,"), 1).contains(u'S'), qPrintable(f));
}

// POP3 headers are asked for many at a time (the test server pipelines): every
// message comes back in order across windows of commands, a refused command
// fails the call, and the connection stays in step for what follows.
void TestMailboxSession::pop3HeadersArePipelinedInStep()
{
    const int count = 230;
    // Each message gets the subject "mensaje N", with N counting from 1, so order and numbering
    // can be checked one by one.
    for (int i = 1; i <= count; ++i)
        m_dovecot.deliver(kUser, testMessage("a@pellimore.test", "mensaje " + QByteArray::number(i)));
    {
        TMailboxSession s(account(QStringLiteral("POP3"), false));
        s.connect();
        s.openInbox();
        QCOMPARE(s.messageCount(), count);
        const QList<TMailHeader> headers = s.fetchHeaders(1, count);
        QCOMPARE(headers.size(), count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(headers.at(i).number, i + 1);
            QCOMPARE(headers.at(i).subject, QStringLiteral("mensaje %1").arg(i + 1));
            QVERIFY(headers.at(i).size > 0);
        }
        // The range 229 to 232 runs past the 230 messages, so commands for the last two are
        // refused and the whole call throws.
        QVERIFY_THROWS_EXCEPTION(EPellimoreError, s.fetchHeaders(count - 1, count + 2));
        // After the failed batch, single fetches still get their own answers, so no reply from
        // that batch was left unread.
        QCOMPARE(s.fetchHeader(7).subject, QStringLiteral("mensaje 7"));
        QVERIFY(s.fetchMessage(8, 1 << 20).contains("Subject: mensaje 8"));
        // Message 5 is deleted and the deletion committed on close. The next session sees 229
        // messages, and number 5 is now "mensaje 6".
        s.deleteMessage(5);
        s.close();
    }
    TMailboxSession again(account(QStringLiteral("POP3"), false));
    again.connect();
    again.openInbox();
    QCOMPARE(again.messageCount(), count - 1);
    QCOMPARE(again.fetchHeader(5).subject, QStringLiteral("mensaje 6"));
    again.close();
}

// IMAP fetches only the telling fields; POP3 fetches the whole header. Both give the same decoded values, whatever
// the letter case, folding or encoding, and with fields missing.
void TestMailboxSession::headerFieldsReadAsVmimeReadsThem_data()
{
    // Each row gives only the header fields. The test adds a Message-ID and a body.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("fromName");
    QTest::addColumn<QString>("fromAddress");
    QTest::addColumn<bool>("failed");

    QTest::newRow("folded encoded words")
        << QByteArray("From: =?ISO-8859-1?Q?Jos=E9_Mar=EDa?= <jose@pellimore.test>\r\n"
                      "Subject: =?UTF-8?Q?Devoluci=C3=B3n_de?=\r\n =?UTF-8?Q?_correo_no_entregado?=\r\n")
        << "Devolución de correo no entregado" << "José María" << "jose@pellimore.test" << false;
    // This row has only a Date field. Expecting an empty IMAP raw shows that Date is not one of
    // the fields IMAP fetches.
    QTest::newRow("no subject, no sender") << QByteArray("Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n") << ""
                                           << "" << "" << false;
    QTest::newRow("letter case, folded X-Failed-Recipients")
        << QByteArray("fROM: MAILER-DAEMON@pellimore.test\r\nSUBJECT: Mail delivery failed\r\n"
                      "x-failed-recipients: uno@pellimore.test,\r\n\tdos@pellimore.test\r\n")
        << "Mail delivery failed" << "" << "MAILER-DAEMON@pellimore.test" << true;
    QTest::newRow("plain ASCII")
        << QByteArray("From: Cliente 12 <cliente.12@pellimore.test>\r\nSubject: Pedido numero 12, de hoy\r\n")
        << "Pedido numero 12, de hoy" << "Cliente 12" << "cliente.12@pellimore.test" << false;
    // Outer whitespace is trimmed and inner runs are kept: "Pedido  doce  " becomes "Pedido
    // doce".
    QTest::newRow("plain ASCII, odd spacing")
        << QByteArray("From:   Cliente  Doce<doce@pellimore.test>  \r\nSubject:Pedido  doce  \r\n")
        << "Pedido  doce" << "Cliente  Doce" << "doce@pellimore.test" << false;
    QTest::newRow("angle address only") << QByteArray("From: <ana@pellimore.test>\r\nSubject: =?utf-8?b?w5E=?=\r\n")
                                        << "Ñ" << "" << "ana@pellimore.test" << false;
    QTest::newRow("quoted name, comment")
        << QByteArray("From: \"Doce, S.A.\" <doce@pellimore.test> (ventas)\r\nSubject: Pedido\r\n")
        << "Pedido" << "Doce, S.A." << "doce@pellimore.test" << false;
    // The 40 Received lines make the POP3 header long. IMAP fetches none of them.
    QTest::newRow("raw UTF-8, long trace fields")
        << (QByteArray("Received: from a by b; Mon, 14 Dec 2026 10:00:00 +0000\r\n").repeated(40)
            + "From: \"Pérez, Ana\" <ana@pellimore.test>\r\nSubject: Pedido número 7\r\n")
        << "Pedido número 7" << "Pérez, Ana" << "ana@pellimore.test" << false;
}

void TestMailboxSession::headerFieldsReadAsVmimeReadsThem()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, subject);
    QFETCH(QString, fromName);
    QFETCH(QString, fromAddress);
    QFETCH(bool, failed);
    // Every row gets the same Message-ID, then the header, a blank line and a one-line body.
    m_dovecot.deliver(kUser, "Message-ID: <1@pellimore.test>\r\n" + header + "\r\nCuerpo.\r\n");
    TMailHeader got[2];
    const char *types[] = {"IMAP", "POP3"};
    for (int i = 0; i < 2; ++i) {
        TMailboxSession s(account(QLatin1String(types[i]), false));
        s.connect();
        s.openInbox();
        // value(0) gives an empty default header if nothing came back, so the comparisons fail
        // instead of reading out of range.
        got[i] = s.fetchHeaders(1, 1).value(0);
        s.close();
    }
    const TMailHeader &imap = got[0], &pop = got[1];
    QCOMPARE(imap.number, 1);
    QCOMPARE(imap.subject, subject);
    QCOMPARE(imap.fromName, fromName);
    QCOMPARE(imap.fromAddress, fromAddress);
    QCOMPARE(imap.hasFailedRecipients, failed);
    QCOMPARE(imap.subject, pop.subject);
    QCOMPARE(imap.fromName, pop.fromName);
    QCOMPARE(imap.fromAddress, pop.fromAddress);
    QCOMPARE(imap.failedRecipients, pop.failedRecipients);
    QCOMPARE(imap.hasFailedRecipients, pop.hasFailedRecipients);
    // The IMAP raw holds only the requested fields, so trace fields, Message-ID and body are all
    // absent.
    QVERIFY(!imap.raw.contains("Received") && !imap.raw.contains("Message-ID") && !imap.raw.contains("Cuerpo"));
    QCOMPARE(imap.raw.isEmpty(), subject.isEmpty() && fromAddress.isEmpty());
    // Bounce classification must come out the same from the reduced IMAP header and from the full
    // POP3 header.
    const mail::bouncereader::THeaderClass imapClass = mail::bouncereader::classifyHeader(imap.raw);
    const mail::bouncereader::THeaderClass popClass = mail::bouncereader::classifyHeader(pop.raw);
    QCOMPARE(imapClass.candidate, popClass.candidate);
    QCOMPARE(imapClass.autoReply, popClass.autoReply);
    // Nothing was marked read.
    for (const QString &f : m_dovecot.inboxFiles(kUser))
        QVERIFY2(!f.section(QStringLiteral(":2,"), 1).contains(u'S'), qPrintable(f));
}

void TestMailboxSession::imapFolderFromAccount()
{
    m_dovecot.deliver(kUser, testMessage("a@pellimore.test", "en la bandeja"));
    m_dovecot.deliver(kUser, testMessage("a@pellimore.test", "rebote"), false, QStringLiteral("Rebotes"));
    TMailAccount a = account("IMAP", true);
    a.ImapInBox = QStringLiteral("Rebotes");
    TMailboxSession s(a);
    s.connect();
    s.openInbox();
    QCOMPARE(s.messageCount(), 1);
    QCOMPARE(s.fetchHeader(1).subject, QStringLiteral("rebote"));
    s.close();

    // A folder that does not exist must fail in connect or openInbox.
    a.ImapInBox = QStringLiteral("NoExiste");
    TMailboxSession missing(a);
    const QString error = connectError(missing);
    QVERIFY2(!error.isEmpty(), "a folder that does not exist opened");
}

void TestMailboxSession::failures_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("ssl");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");  // -1: the account's own, -2: a closed port, -3: a silent server
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("IMAP wrong password") << "IMAP" << true << "127.0.0.1" << -1 << "mala" << "rechazó el usuario";
    QTest::newRow("POP3 wrong password") << "POP3" << false << "127.0.0.1" << -1 << "mala" << "rechazó el usuario";
    QTest::newRow("POP3S wrong password") << "POP3" << true << "127.0.0.1" << -1 << "mala" << "rechazó el usuario";
    QTest::newRow("unknown host") << "IMAP" << false << "no-existe.invalid" << -1 << kPassword << "No se encuentra el servidor";
    QTest::newRow("refused") << "POP3" << false << "127.0.0.1" << -2 << kPassword << "rechazó la conexión";
    QTest::newRow("silent") << "IMAP" << false << "127.0.0.1" << -3 << kPassword << "no responde";
    // An empty expected text matches any message, so this row checks only that an error occurs and
    // that it holds no password.
    QTest::newRow("TLS to a clear port") << "IMAP" << true << "127.0.0.1" << int(-4) << kPassword << "";
    QTest::newRow("empty host") << "POP3" << false << "" << -1 << kPassword << "no indica el servidor POP3";
    QTest::newRow("empty port") << "IMAP" << false << "127.0.0.1" << 0 << kPassword << "no indica un puerto";
}

void TestMailboxSession::failures()
{
    QFETCH(QString, type);
    QFETCH(bool, ssl);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    // Built for every row but started only for the silent case, where it accepts connections and
    // never answers.
    TSmtpTestServer silent;
    TMailAccount a = account(type, ssl);
    a.POP3Server = host;
    a.POP3Password = password;
    if (port == -2) {
        // A free port has nothing listening on it, so the connection is refused.
        a.POP3Port = TServerProcess::freePort();
    } else if (port == -3) {
        const auto o = TSmtpTestServer::Options::neverAnswering();
        QVERIFY2(silent.start(m_certs, o), qPrintable(silent.errorString()));
        a.POP3Port = silent.port();
    } else if (port == -4) {
        a.POP3Port = m_dovecot.imapPort();  // TLS hello to a server that waits to greet in clear
    } else if (port >= 0) {
        a.POP3Port = port;
    }
    // The silent and clear-port rows can only end by time-out, so they get 1.5 s. The others get
    // 10 s.
    TMailboxSession s(a, nullptr, port == -3 || port == -4 ? 1500 : 10000);
    const QString error = connectError(s);
    QVERIFY2(!error.isEmpty(), "connected");
    QVERIFY2(error.contains(expected), qPrintable(error));
    QVERIFY2(!error.contains(kPassword) && !error.contains(QStringLiteral("mala")), qPrintable(error));
}

// A refused login says so in Spanish, then what the server replied: a text of
// our own and the server's words only, never a command that was sent (the login
// carries the password). Short passwords made the old search-and-replace blank
// their letters wherever they stood ("El s********rvidor").
void TestMailboxSession::refusedLoginTextHoldsNoPartOfAShortPassword_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("ssl");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("reply");
    // The exact replies Dovecot gives. They must appear whole after the Spanish text.
    const QString imap = QStringLiteral("NO [AUTHENTICATIONFAILED] Authentication failed.");
    const QString pop = QStringLiteral("-ERR [AUTH] Authentication failed.");
    // "e" and "rv" occur inside "servidor". Any masking of the password's letters in the text
    // would change it and fail the exact comparison.
    QTest::newRow("IMAP, one letter") << "IMAP" << false << "e" << imap;
    QTest::newRow("IMAPS, letters of \"servidor\"") << "IMAP" << true << "rv" << imap;
    QTest::newRow("POP3, two letters of its own") << "POP3" << false << "Qz" << pop;
}

void TestMailboxSession::refusedLoginTextHoldsNoPartOfAShortPassword()
{
    QFETCH(QString, type);
    QFETCH(bool, ssl);
    QFETCH(QString, password);
    QFETCH(QString, reply);
    // A server of its own: Dovecot delays its answers to an address more with
    // each refused login it saw from it (and vmime tries each mechanism).
    TDovecotServer dovecot;
    QVERIFY2(dovecot.start(m_certs, {{kUser, kPassword}}), qPrintable(dovecot.errorString()));
    TMailAccount a = account(type, ssl);
    const bool pop = type == QLatin1String("POP3");
    a.POP3Port = pop ? (ssl ? dovecot.pop3sPort() : dovecot.pop3Port()) : (ssl ? dovecot.imapsPort() : dovecot.imapPort());
    a.POP3Password = password;
    // The long time-out absorbs Dovecot's growing delay after refused logins.
    TMailboxSession s(a, nullptr, 20000);
    const QString error = connectError(s);
    QCOMPARE(error, QStringLiteral("El servidor rechazó el usuario o la contraseña. Respuesta de 127.0.0.1:%1: %2")
                        .arg(a.POP3Port)
                        .arg(reply));
    QVERIFY(!error.contains(u'*'));
    // Only "Qz" is checked absent, because "e" and "rv" occur in the expected text anyway.
    if (password == QLatin1String("Qz"))
        QVERIFY(!error.contains(password));
    // Nor the login as it travels (SASL PLAIN, base64).
    QVERIFY(!error.contains(QString::fromLatin1(QByteArray(QByteArray(1, '\0') + kUser.toUtf8() + '\0' + password.toUtf8()).toBase64())));
}

// The mailbox opened read-only (EXAMINE, as the verification opens it): a folder
// that does not exist is refused with the server's reason, in Spanish first.
void TestMailboxSession::inboxThatCannotBeOpenedReadOnly()
{
    TMailAccount a = account("IMAP", false);
    a.ImapInBox = QStringLiteral("NoExiste");
    TMailboxSession s(a, nullptr, 10000);
    s.connect();
    try {
        // true asks for a read-only open. The error must start with the Spanish text, then the
        // server address and its reply beginning with "NO ".
        s.openInbox(true);
        QFAIL("a folder that does not exist opened");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("El servidor no deja abrir la carpeta (puede que no exista). "
                                                       "Respuesta de 127.0.0.1:%1: NO ")
                                            .arg(a.POP3Port)),
                 qPrintable(e.message()));
    }
    s.close();
    // With no folder set, the session opens the inbox, which init has emptied, so the count is 0.
    a.ImapInBox.clear();
    TMailboxSession inbox(a, nullptr, 10000);
    inbox.connect();
    inbox.openInbox(true);
    QCOMPARE(inbox.messageCount(), 0);
    inbox.close();
}

void TestMailboxSession::untrustedCertificate()
{
    TDovecotServer other;
    // The server presents a WrongHost certificate. Both IMAPS and POP3S must refuse it with a text
    // saying it does not match.
    QVERIFY2(other.start(m_certs, {{kUser, kPassword}}, TTestCertificates::WrongHost), qPrintable(other.errorString()));
    TMailAccount a = account("IMAP", true);
    a.POP3Port = other.imapsPort();
    TMailboxSession s(a, nullptr, 5000);
    const QString error = connectError(s);
    QVERIFY2(error.contains(QStringLiteral("no corresponde")), qPrintable(error));
    a.AccountType = QStringLiteral("POP3");
    a.POP3Port = other.pop3sPort();
    TMailboxSession pop(a, nullptr, 5000);
    const QString popError = connectError(pop);
    QVERIFY2(popError.contains(QStringLiteral("no corresponde")), qPrintable(popError));
}

QTEST_GUILESS_MAIN(TestMailboxSession)
#include "tst_mailboxsession.moc"
