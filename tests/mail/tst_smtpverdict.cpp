/*
 * Checks how SMTP replies become campaign verdicts, first by calling the classifier directly on
 * reply texts and then through a live session against a scripted test server. Each table row pairs
 * a protocol step with a reply and the expected verdict, and the same reply can give different
 * verdicts at different steps. Each session row runs twice, once with pipelining offered and once
 * with it switched off, and both runs must agree on status, verdict, refused and deferred
 * recipients and deliveries. A refused greeting must raise a limit exception and leave the session
 * able to connect again.
 */
#include "mail/wire/smtpsession.h"
#include "mail/wire/smtpverdict.h"
#include "mailtestutil.h"
#include "support/mail/mailtestservers.h"

#include <QtTest>

using mail::TSmtpStep;
using mail::TSmtpVerdict;

// Registers both enums with the meta-type system, which QTest::addColumn and QFETCH need in order
// to store them in data rows and read them back.
Q_DECLARE_METATYPE(TSmtpStep)
Q_DECLARE_METATYPE(TSmtpVerdict)

// What a refusal means for a campaign, from the replies real servers send.
class TestSmtpVerdict : public QObject
{
    Q_OBJECT
private slots:
    // Each slot ending in _data fills the table that QtTest feeds, one row at a time, to the slot
    // of the same name without that suffix.
    void providersReplies_data();
    void providersReplies();
    void longHostileReplyIsCutAndQuick();
    void sessionSaysTheSameOneCommandAtATimeAndPipelined_data();
    void sessionSaysTheSameOneCommandAtATimeAndPipelined();
    void greetingWith421IsALimitNotAFailure();
};

void TestSmtpVerdict::providersReplies_data()
{
    QTest::addColumn<TSmtpStep>("step");
    QTest::addColumn<QString>("reply");  // lines joined as the reader joins them
    QTest::addColumn<TSmtpVerdict>("verdict");
    // Adds one named row; every reply is read as UTF-8, so all rows build their QString the same
    // way.
    const auto row = [](const char *name, TSmtpStep step, const char *reply, TSmtpVerdict verdict) {
        QTest::newRow(name) << step << QString::fromUtf8(reply) << verdict;
    };
    using S = TSmtpStep;
    using V = TSmtpVerdict;
    // The sender's limits, in the providers' own words.
    row("Gmail daily limit at MAIL (multi-line)", S::Mail,
        "550 5.4.5 Daily user sending limit exceeded. For more information on Gmail 5.4.5 sending limits go to "
        "5.4.5  https://support.google.com/a/answer/166852 a1-20020a05 - gsmtp",
        V::SenderLimited);
    // The same daily-limit reply gives SenderLimited at MAIL, at RCPT and after the final dot, so
    // the step does not change this verdict.
    row("Gmail daily limit at RCPT", S::Rcpt,
        "550 5.4.5 Daily user sending limit exceeded. For more information on Gmail 5.4.5 sending limits go to "
        "5.4.5  https://support.google.com/a/answer/166852 - gsmtp",
        V::SenderLimited);
    row("Gmail daily limit after DATA", S::Dot, "550 5.4.5 Daily user sending limit exceeded. - gsmtp",
        V::SenderLimited);
    row("Microsoft 365 submission quota after DATA", S::Dot,
        "554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException; Failed to process message due "
        "to a permanent exception with message Cannot submit message.",
        V::SenderLimited);
    // On its own, enhanced code 5.2.2 is a full mailbox, and as a 552 at RCPT further down it
    // gives RecipientRefused. Here the submission-quota text in the same reply makes it
    // SenderLimited instead.
    row("Exchange submission quota with the code of a full mailbox", S::Dot,
        "554 5.2.2 mailbox full; STOREDRV.Submission.Exception:SubmissionQuotaExceededException", V::SenderLimited);
    row("IONOS hourly limit at MAIL", S::Mail, "450 4.7.0 Mail send limit exceeded", V::SenderLimited);
    row("IONOS hourly limit at RCPT", S::Rcpt, "450 Mail send limit exceeded", V::SenderLimited);
    // A 451 that names rate limiting counts against the sender, not the recipient, even though it
    // arrives in answer to RCPT.
    row("Microsoft rate limited at RCPT", S::Rcpt,
        "451 4.7.650 The mail server [203.0.113.7] has been temporarily rate limited due to IP reputation.",
        V::SenderLimited);
    row("cPanel/Exim hourly limit (SiteGround)", S::Rcpt,
        "550 Domain example.com has exceeded the max emails per hour (400/400 (100%)) allowed. Message discarded.",
        V::SenderLimited);
    row("Postfix rate policy", S::Rcpt, "450 4.7.1 <ana@x.es>: Recipient address rejected: Rate limit exceeded",
        V::SenderLimited);
    row("Zoho unusual activity", S::Mail, "550 5.4.6 Unusual sending activity detected. Please try after sometime.",
        V::SenderLimited);
    row("too many messages in this connection", S::Mail, "452 4.7.1 Too many messages, try again later",
        V::SenderLimited);
    row("4.7.0 try again later after DATA", S::Dot, "451 4.7.0 Temporary server error. Please try again later",
        V::SenderLimited);
    // A 421 that closes the connection at RCPT or MAIL is a sender limit, and so are the 421 and
    // 454 replies at the greeting, before any recipient is named.
    row("Gmail 421 closing at RCPT", S::Rcpt,
        "421 4.7.0 Try again later, closing connection. (MAIL) a1-20020a05 - gsmtp", V::SenderLimited);
    row("Yahoo 421 deferred for volume", S::Mail,
        "421 4.7.0 [TSS04] Messages from 203.0.113.7 temporarily deferred due to unexpected volume or user complaints",
        V::SenderLimited);
    row("421 at connect", S::Greeting, "421 4.3.2 Service not available, closing transmission channel",
        V::SenderLimited);
    row("too many connections at connect", S::Greeting, "421 Too many concurrent SMTP connections; please try again later.",
        V::SenderLimited);
    row("login throttled", S::Greeting, "454 4.7.0 Too many login attempts, please try again later.",
        V::SenderLimited);
    row("queue full at RCPT", S::Rcpt, "452 4.3.1 Insufficient system storage", V::SenderLimited);
    row("queue file write error after DATA", S::Dot, "451 4.3.0 Error: queue file write error", V::SenderLimited);
    // A sender refused at MAIL, with or without an enhanced code, is expected as SenderLimited,
    // while the 553 replies to RCPT further down give RecipientRefused.
    row("sender refused for good at MAIL", S::Mail, "553 5.7.1 <envios@x.es>: Sender address rejected: not owned by user",
        V::SenderLimited);
    row("sender refused, no enhanced code", S::Mail, "550 Remitente rechazado", V::SenderLimited);

    // Recipients to try again later.
    row("Postgrey greylisting", S::Rcpt,
        "450 4.2.0 <ana@x.es>: Recipient address rejected: Greylisted, see http://postgrey.schweikert.ch/help/x.es.html",
        V::RecipientDeferred);
    // Greylisting replies to RCPT are RecipientDeferred, whether they come as 450 or 451 and with
    // 4.2.0 or 4.7.1.
    row("greylisting 451 4.7.1", S::Rcpt, "451 4.7.1 Greylisting in action, please come back later",
        V::RecipientDeferred);
    row("greylisted, try again later", S::Rcpt, "451 4.7.1 <ana@x.es>: Recipient address rejected: Greylisted, try again later",
        V::RecipientDeferred);
    row("mailbox busy", S::Rcpt, "450 4.2.1 The user you are trying to contact is receiving mail at a rate that "
                                 "prevents additional messages from being delivered.",
        V::RecipientDeferred);
    // Too many recipients is RecipientDeferred even as a 552, while 552 5.2.2 further down is
    // RecipientRefused, so the first digit alone does not decide the verdict.
    row("too many recipients 452 4.5.3", S::Rcpt, "452 4.5.3 Error: too many recipients", V::RecipientDeferred);
    row("recipient limit exceeded 452 4.5.3", S::Rcpt, "452 4.5.3 Recipient limit exceeded", V::RecipientDeferred);
    row("too many recipients as a 5xx", S::Rcpt, "552 5.5.3 Too many recipients", V::RecipientDeferred);
    // An over-quota mailbox is a deferral as 452 4.2.2 and a refusal as 552 5.2.2.
    row("full mailbox, for now", S::Rcpt, "452 4.2.2 The email account that you tried to reach is over quota.",
        V::RecipientDeferred);
    row("temporary lookup failure", S::Rcpt, "451 4.3.0 <ana@x.es>: Temporary lookup failure", V::RecipientDeferred);
    row("domain not found for now", S::Rcpt, "450 4.1.2 <ana@nohay.es>: Recipient address rejected: Domain not found",
        V::RecipientDeferred);

    // Recipients refused for good.
    row("user unknown", S::Rcpt, "550 5.1.1 <nadie@x.es>: Recipient address rejected: User unknown in virtual mailbox table",
        V::RecipientRefused);
    row("Gmail no such user (multi-line)", S::Rcpt,
        "550 5.1.1 The email account that you tried to reach does not exist. Please try 5.1.1 double-checking the "
        "recipient's email address for typos or 5.1.1 unnecessary spaces. - gsmtp",
        V::RecipientRefused);
    row("Microsoft recipient not found", S::Rcpt,
        "550 5.4.1 Recipient address rejected: Access denied. AS(201806281) [x.prod.outlook.com]",
        V::RecipientRefused);
    row("553 mailbox name not allowed", S::Rcpt, "553 5.1.3 <ana@@x.es>: Recipient address rejected: bad address syntax",
        V::RecipientRefused);
    row("553 without enhanced code", S::Rcpt, "553 sorry, that domain isn't in my list of allowed rcpthosts",
        V::RecipientRefused);
    row("relay denied", S::Rcpt, "554 5.7.1 <ana@x.es>: Relay access denied", V::RecipientRefused);
    row("full mailbox for good, over quota", S::Rcpt, "552 5.2.2 Mailbox full: quota exceeded", V::RecipientRefused);
    row("mailbox disabled", S::Rcpt, "550 5.2.1 The email account that you tried to reach is disabled.",
        V::RecipientRefused);

    // Messages.
    row("message too large after DATA", S::Dot, "552 5.3.4 Message size exceeds fixed limit", V::MessageRefused);
    row("message too large, size limit exceeded", S::Dot, "552 5.3.4 Message size limit exceeded",
        V::MessageRefused);
    row("message too large at MAIL (SIZE)", S::Mail, "552 5.3.4 Message size exceeds fixed maximum message size",
        V::MessageRefused);
    row("spam content", S::Dot, "554 5.7.1 Message rejected as spam by Content Filtering.", V::MessageRefused);
    // The greylisting reply that gives RecipientDeferred at RCPT gives MessageDeferred after the
    // final dot, where it answers for the whole message.
    row("greylisting after DATA", S::Dot, "451 4.7.1 Greylisting in action, please come back later",
        V::MessageDeferred);
    row("no valid recipients at DATA", S::Data, "554 5.5.1 Error: no valid recipients", V::MessageRefused);
    // A 535 login refusal at the greeting step is MessageRefused, unlike the 421 and 454 replies
    // at that step, which are SenderLimited.
    row("password refused at login", S::Greeting, "535 5.7.8 Username and Password not accepted.", V::MessageRefused);

    // Positive replies, 250 and the 354 go-ahead to DATA, give Accepted.
    row("accepted", S::Rcpt, "250 2.1.5 OK", V::Accepted);
    row("DATA go ahead", S::Data, "354 End data with <CR><LF>.<CR><LF>", V::Accepted);
}

void TestSmtpVerdict::providersReplies()
{
    QFETCH(TSmtpStep, step);
    QFETCH(QString, reply);
    QFETCH(TSmtpVerdict, verdict);
    QCOMPARE(mail::classifySmtpReply(step, reply), verdict);
    // The code and the text apart give the same.
    QCOMPARE(mail::classifySmtpReply(step, reply.left(3).toInt(), reply.mid(4)), verdict);
}

void TestSmtpVerdict::longHostileReplyIsCutAndQuick()
{
    // A stated limit far down a reply the server made long is not looked for,
    // and looking takes no time however long the reply is.
    const QString padding(1 << 20, u'a');
    QElapsedTimer clock;
    clock.start();
    // The limit phrase at the end is not reached, so the verdict stays the RecipientRefused of a
    // 550 at RCPT rather than SenderLimited.
    QCOMPARE(mail::classifySmtpReply(TSmtpStep::Rcpt, QStringLiteral("550 5.7.1 ") + padding
                                                           + QStringLiteral(" sending limit exceeded")),
             TSmtpVerdict::RecipientRefused);
    // A reply whose text is a two-letter fragment followed by 5000 spaces also stays
    // RecipientRefused.
    QCOMPARE(mail::classifySmtpReply(TSmtpStep::Rcpt, QStringLiteral("550 5.7.1 gr") + QString(5000, u' ')),
             TSmtpVerdict::RecipientRefused);
    // Both classifications together must finish within one second of the timer started above.
    QVERIFY(clock.elapsed() < 1000);
}

void TestSmtpVerdict::sessionSaysTheSameOneCommandAtATimeAndPipelined_data()
{
    // Rules for the scripted server; then the status, verdict and refused and deferred recipient
    // lists expected of the second send; then the recipients that must receive a copy from it.
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<TSendStatus>("status");
    QTest::addColumn<TSmtpVerdict>("verdict");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("deferred");
    QTest::addColumn<QStringList>("delivered");
    // The rule text has a backslash and an n between lines, not a newline, and uses SMTP
    // multi-line form, where a hyphen after the code marks more lines to come and a space marks
    // the last line.
    const QString gmail = QStringLiteral("550-5.4.5 Daily user sending limit exceeded. For more information on Gmail\\n"
                                         "550-5.4.5 sending limits go to\\n"
                                         "550 5.4.5  https://support.google.com/a/answer/166852 - gsmtp");
    const QString microsoft = QStringLiteral("554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException;"
                                             " Failed to process message due to a permanent exception");
    QTest::newRow("Gmail daily limit at MAIL")
        << QStringList{"limit-mail=0:" + gmail} << TSendStatus::Failed << TSmtpVerdict::SenderLimited << QStringList()
        << QStringList() << QStringList();
    QTest::newRow("Microsoft quota after DATA")
        << QStringList{"limit-dot=0:" + microsoft} << TSendStatus::Failed << TSmtpVerdict::SenderLimited
        << QStringList() << QStringList() << QStringList();
    QTest::newRow("450 at MAIL") << QStringList{"limit-mail=0:450 4.7.0 Mail send limit exceeded"}
                                 << TSendStatus::Failed << TSmtpVerdict::SenderLimited << QStringList()
                                 << QStringList() << QStringList();
    // The limit is stated only to the second recipient and the first is accepted, yet nothing is
    // delivered and no one is listed as refused or deferred: a sender limit at any recipient stops
    // the whole message.
    QTest::newRow("limit stated to one RCPT, another accepted: nothing delivered")
        << QStringList{"always-rcpt=b@x.es:450 Mail send limit exceeded"} << TSendStatus::Failed
        << TSmtpVerdict::SenderLimited << QStringList() << QStringList() << QStringList();
    // A greylisted first recipient does not stop the second, which still gets its copy, while the
    // send as a whole is reported Failed with the first recipient deferred.
    QTest::newRow("greylisted contact, copy delivered")
        << QStringList{"defer-rcpt=ana@x.es:451-4.7.1 Greylisted\\n451 4.7.1 try again later"} << TSendStatus::Failed
        << TSmtpVerdict::RecipientDeferred << QStringList() << QStringList{"ana@x.es"} << QStringList{"b@x.es"};
    QTest::newRow("every recipient greylisted")
        << QStringList{"defer-rcpt=ana@x.es:450 4.2.0 Greylisted", "defer-rcpt=b@x.es:450 4.2.1 Mailbox busy"}
        << TSendStatus::Failed << TSmtpVerdict::RecipientDeferred << QStringList()
        << QStringList{"ana@x.es", "b@x.es"} << QStringList();
    // With one recipient refused and the other deferred, the row expects RecipientRefused as the
    // verdict and each address in its own list.
    QTest::newRow("unknown user beside a greylisted one")
        << QStringList{"refuse-rcpt=ana@x.es", "defer-rcpt=b@x.es:452 4.5.3 Too many recipients"}
        << TSendStatus::Failed << TSmtpVerdict::RecipientRefused << QStringList{"ana@x.es"}
        << QStringList{"b@x.es"} << QStringList();
    // A connection closed with 421 at RCPT gives ConnectionLost as the status while the verdict is
    // still SenderLimited.
    QTest::newRow("421 at RCPT") << QStringList{"close-at-rcpt=b@x.es"} << TSendStatus::ConnectionLost
                                 << TSmtpVerdict::SenderLimited << QStringList() << QStringList() << QStringList();
}

void TestSmtpVerdict::sessionSaysTheSameOneCommandAtATimeAndPipelined()
{
    QFETCH(QStringList, rules);
    QFETCH(TSendStatus, status);
    QFETCH(TSmtpVerdict, verdict);
    QFETCH(QStringList, refused);
    QFETCH(QStringList, deferred);
    QFETCH(QStringList, delivered);
    // Each row runs twice. Appending no-pipelining to the rules makes the server not offer
    // pipelining, and the session must notice this on connect.
    for (const bool pipelined : {true, false}) {
        TScriptedSmtpServer server;
        // If the server fails to start, the message shows the server's own error text.
        QVERIFY2(server.start(pipelined ? rules : rules + QStringList{"no-pipelining"}),
                 qPrintable(server.errorString()));
        TSmtpSession session(smtpTestAccount(server.port(), QString()));
        session.connect();
        QCOMPARE(session.pipelining(), pipelined);
        const QString label = pipelined ? QStringLiteral("pipelined") : QStringLiteral("one at a time");
        // One message delivered first, so that the one that matters goes in the
        // same write as the content before it when pipelining.
        QVERIFY(session.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("antes@x.es")},
                             simpleTestMessage())
                    .ok()
                || rules.first().startsWith(QLatin1String("limit-")));
        // Deliveries already made, such as the first message's, are recorded here so that only
        // those of the second send are compared below.
        const QStringList deliveredBefore = server.deliveries();
        const TSendResult r = session.send(QStringLiteral("envios@pellimore.test"),
                                           {QStringLiteral("ana@x.es"), QStringLiteral("b@x.es")}, simpleTestMessage());
        QVERIFY2(r.status == status, qPrintable(label + u' ' + r.error));
        QVERIFY2(r.verdict == verdict, qPrintable(label + u' ' + r.error));
        QCOMPARE(r.refused, refused);
        QCOMPARE(r.deferred, deferred);
        QStringList now = server.deliveries();
        // removeOne drops one matching entry for each earlier delivery, so a second delivery to
        // the same address still counts as new.
        for (const QString &d : deliveredBefore)
            now.removeOne(d);
        // Only the part before the first '|' of each delivery is kept, which is compared with the
        // expected recipient addresses.
        for (QString &d : now)
            d = d.section(u'|', 0, 0);
        QVERIFY2(now == delivered, qPrintable(label + u' ' + now.join(u',')));
        // The server's own words reach the user.
        if (status == TSendStatus::Failed)
            QVERIFY2(r.error.contains(QLatin1String("Respuesta del servidor: ")), qPrintable(r.error));
    }
}

void TestSmtpVerdict::greetingWith421IsALimitNotAFailure()
{
    TScriptedSmtpServer server;
    // The scripted server answers connections with this 421 greeting until lift() is called.
    QVERIFY(server.start({QStringLiteral("greeting=421 4.7.0 Too many connections, try again later")}));
    TSmtpSession session(smtpTestAccount(server.port(), QString()));
    // connect() must throw ESmtpLimited carrying the server's text; reaching QFAIL would mean the
    // refused greeting was taken as a working connection.
    try {
        session.connect();
        QFAIL("connected");
    } catch (const mail::ESmtpLimited &e) {
        QVERIFY2(e.message().contains(QLatin1String("Too many connections")), qPrintable(e.message()));
    }
    // After lift() the same session object connects and sends, so the refused greeting left it fit
    // to use again.
    QVERIFY(server.lift());
    session.connect();
    QVERIFY(session.send(QStringLiteral("envios@pellimore.test"), {QStringLiteral("ana@x.es")}, simpleTestMessage()).ok());
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, and the .moc include is needed
// because the Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestSmtpVerdict)
#include "tst_smtpverdict.moc"
