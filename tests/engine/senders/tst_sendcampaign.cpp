#include "runharness.h"
#include "core/errors.h"
#include "engine/senders/sendcampaign.h"
#include "engine/senders/startcampaign.h"
#include "support/campaignfixture.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"

#include "engine/senders/worker.h"
#include "mail/mailidentity.h"

#include <QRandomGenerator>
#include <QtTest>
#include <csignal>

// The e-mail campaign sender end to end: a CSV list, the real SMTP test server.
class TestSendCampaign : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendsEveryRecipientItsOwnMessage();
    void pausesAfterTheAccountsCountAndResumes();
    void skipsBlockedEmptyAndImplausibleAddresses();
    void refusedRecipientFailsAloneAndTheRunGoesOn();
    void refusedRowsBesideACopyKeepTheOthersInStep();
    void pipelinedGroupsStayInStep_data();
    void pipelinedGroupsStayInStep();
    void refusedCopyLeavesTheRowsSent();
    void stopKeepsThePositionAndResumeContinues();
    void stopWhileTheServerConfirmsAMessageCountsIt_data();
    void stopWhileTheServerConfirmsAMessageCountsIt();
    void stopEndsTheRunWhileTheServerTrickles_data();
    void stopEndsTheRunWhileTheServerTrickles();
    void droppedConnectionIsResumedOnce();
    void connectionThatStaysDownInterruptsTheRun();
    void oneRowListIsSentAgainAfterAStop();
    void serverDownEndsTheRunBeforeAnyRecipient();
    void messageThatCannotGoFailsItsRecipientOnly_data();
    void messageThatCannotGoFailsItsRecipientOnly();
    void accountWithoutAddressStopsTheStart();
    void failedStartIsShownAndResetsTheRow();
    void listWithoutAddressColumnStopsTheStart();
    void lockedDatabaseEndsTheRunAsInterruptedAndIsShown_data();
    void lockedDatabaseEndsTheRunAsInterruptedAndIsShown();
    void killedMidRunLosesNobody();

private:
    bool startSmtp(const TSmtpTestServer::Options &options = {});
    void run(TTestRunControl &control);
    QSqlRecord row() { return campaignRow(*m_app->dm, 1); }
    QStringList received();
    static bool isOwnerOnly(const QString &file)
    {
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                | QFileDevice::WriteOther | QFileDevice::ExeOther;
        return (QFile::permissions(file) & others) == 0;
    }
    TTestCertificates m_certs;
    std::unique_ptr<TTestApp> m_app;
    std::unique_ptr<TSmtpTestServer> m_smtp;
};

void TestSendCampaign::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
}

void TestSendCampaign::init()
{
    m_app = std::make_unique<TTestApp>();
    m_app->ui.messages.clear();
}

void TestSendCampaign::cleanup()
{
    m_smtp.reset();
    m_app.reset();
}

bool TestSendCampaign::startSmtp(const TSmtpTestServer::Options &options)
{
    m_smtp = std::make_unique<TSmtpTestServer>();
    if (!m_smtp->start(m_certs, options)) {
        qWarning("%s", qPrintable(m_smtp->errorString()));
        return false;
    }
    return true;
}

void TestSendCampaign::run(TTestRunControl &control)
{
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = 1"));
    TQSendCampaign::Create(*m_app->dm, 1, control);
    control.started();
    QVERIFY(control.waitDone());
}

QStringList TestSendCampaign::received()
{
    QStringList to;
    for (const TReceivedMail &m : m_smtp->messages())
        to << m.rcptTos.join(u';');
    return to;
}

void TestSendCampaign::sendsEveryRecipientItsOwnMessage()
{
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(),
                             {"ana@example.com,Ana García", "jose@example.org,José Núñez", "zoe@example.net,Zoë"},
                             m_smtp->port());
    const QStringList connections = QSqlDatabase::connectionNames();
    TTestRunControl control;
    run(control);
    // By the time the worker says it has ended it has let go of its connection
    // (the application may close at once).
    QCOMPARE(QSqlDatabase::connectionNames(), connections);

    QCOMPARE(received(), (QStringList{"ana@example.com", "jose@example.org", "zoe@example.net"}));
    const QList<TReceivedMail> mails = m_smtp->messages();
    QCOMPARE(mails.at(1).header(QStringLiteral("Subject")), QStringLiteral("Hola José Núñez"));
    QCOMPARE(mails.at(1).header(QStringLiteral("To")), QStringLiteral("jose@example.org"));
    QCOMPARE(mails.at(1).mailFrom, QStringLiteral("boletin@example.com"));
    const QJsonObject tree = mails.at(1).tree;
    QCOMPARE(tree.value("type").toString(), QStringLiteral("multipart/alternative"));
    const QJsonArray parts = tree.value("parts").toArray();
    QCOMPARE(parts.size(), 2);
    QVERIFY(parts.at(0).toObject().value("text").toString().contains(QStringLiteral("Querido/a José Núñez")));
    QVERIFY(parts.at(1).toObject().value("text").toString().contains(QStringLiteral("<b>José Núñez</b>")));
    // Each message carries its own sealed identification, naming its recipient,
    // in its Message-ID and in X-Pellimore-ID.
    const TMailIdentity identity(mail::mailIdentitySecret(m_app->dm->Connection(), false));
    QStringList ids;
    for (const TReceivedMail &m : mails) {
        const QString id = m.header(QStringLiteral("X-Pellimore-ID"));
        TMailIdentity::TNamed named;
        QVERIFY2(identity.verify(id, &named), qPrintable(id));
        QCOMPARE(named.recipient, m.rcptTos.first());
        QCOMPARE(named.campaign, 1);
        QCOMPARE(m.header(QStringLiteral("Message-ID")), u'<' + id + QStringLiteral("@example.com>"));
        ids << id;
    }
    ids.removeDuplicates();
    QCOMPARE(ids.size(), 3);

    const QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), 3);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("RecNo").toInt(), 3);
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(r.value("Start").toInt(), 0);
    QCOMPARE(storedLog(*m_app->dm, 1),
             (QStringList{"SMTPServer:0:Estableciendo conexión..", "SMTPServer:0:Conexión establecida.",
                          "MailSend:0:ana@example.com", "MailSend:0:jose@example.org", "MailSend:0:zoe@example.net",
                          "SMTPServer:0:Cerrando conexiones..", "SMTPServer:0:Tarea finalizada."}));
    QCOMPARE(control.log.size(), 7);
    QVERIFY(control.refreshes > 0);
}

void TestSendCampaign::pausesAfterTheAccountsCountAndResumes()
{
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(),
                             {"a@x.es,A", "b@x.es,B", "c@x.es,C", "d@x.es,D", "e@x.es,E"}, m_smtp->port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET PauseMessages = 2, PauseTime = 1"));

    const QList<int> recNos{2, 4, 5};
    for (int i = 0; i < 3; ++i) {
        const QDateTime before = QDateTime::currentDateTime();
        TTestRunControl control;
        run(control);
        const QSqlRecord r = row();
        QCOMPARE(r.value("RecNo").toInt(), recNos.at(i));
        QCOMPARE(m_smtp->messageCount(), recNos.at(i));
        if (i < 2) {
            QCOMPARE(r.value("Pause").toInt(), 1);
            QCOMPARE(r.value("Finished").toInt(), 0);
            const QDateTime resume = QDateTime::fromString(r.value("ScheduleStart").toString(), QStringLiteral("yyyy-MM-dd HH:mm"));
            QVERIFY(qAbs(before.secsTo(resume) - 60) <= 61);
        } else {
            QCOMPARE(r.value("Finished").toInt(), 1);
            QCOMPARE(r.value("ScheduleStart").toString(), QString());
        }
    }
    QCOMPARE(row().value("Completed").toInt(), 5);
}

void TestSendCampaign::skipsBlockedEmptyAndImplausibleAddresses()
{
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(),
                             {",Sin correo", "palabra,Sin arroba", "baja@x.es,Bloqueada", "BAJA@x.es,Otra caja",
                              "ana@x.es,Ana", "rebote@x.es,Rebotada", "Rebote@X.ES,Rebotada en mayúsculas",
                              "uno@x.es;dos@x.es,Dos a la vez", "Último@x.es,Acento"},
                             m_smtp->port());
    // Blocking ignores letter case (an unsubscription from Ana@X.es blocks ana@x.es);
    // a subscription blocks nobody.
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogType, Error, LogText) VALUES "
                                      "(0, 'UnSubscribe', 0, 'baja@x.es'), (0, 'UnSubscribe', 0, 'Ana@X.es'), "
                                      "(0, 'BouncedFailed', 1, 'rebote@x.es'), (0, 'UnSubscribe', 0, 'úLTIMO@x.es'), "
                                      "(0, 'Subscribe', 0, 'uno@x.es;dos@x.es')"));
    TTestRunControl control;
    run(control);

    QCOMPARE(received(), (QStringList{"uno@x.es;dos@x.es"}));
    QCOMPARE(m_smtp->messages().at(0).header(QStringLiteral("To")), QStringLiteral("uno@x.es, dos@x.es"));
    const QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), 1);
    QCOMPARE(r.value("Failed").toInt(), 1);
    QCOMPARE(r.value("RecNo").toInt(), 9);
    QCOMPARE(control.logOf(QStringLiteral("Skip")).size(), 7);
    QCOMPARE(control.logOf(QStringLiteral("Skip")).first(), QStringLiteral("Candidato sin cuenta de correo."));
    QVERIFY(storedLog(*m_app->dm, 1).contains(QStringLiteral("MailSend:1:palabra")));
    QVERIFY(control.logOf(QStringLiteral("MailSendError")).isEmpty());
}

void TestSendCampaign::refusedRecipientFailsAloneAndTheRunGoesOn()
{
    TSmtpTestServer::Options options;
    options.refuse = {QStringLiteral("no@x.es")};
    QVERIFY(startSmtp(options));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"si@x.es,A", "no@x.es,B", "tambien@x.es,C"}, m_smtp->port());
    // An error.txt left readable by others by an older version.
    QFile old(m_app->folder.filePath(QStringLiteral("error.txt")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    QVERIFY(old.setPermissions(old.permissions() | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    TTestRunControl control;
    run(control);

    QCOMPARE(received(), (QStringList{"si@x.es", "tambien@x.es"}));
    const QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), 2);
    QCOMPARE(r.value("Failed").toInt(), 1);
    QCOMPARE(r.value("Finished").toInt(), 1);
    const QStringList errors = control.logOf(QStringLiteral("MailSendError"));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains(QLatin1String("550")), qPrintable(errors.first()));
    QVERIFY(storedLog(*m_app->dm, 1).contains(QStringLiteral("MailSend:1:no@x.es")));
    QFile errorFile(m_app->folder.filePath(QStringLiteral("error.txt")));
    QVERIFY(errorFile.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(errorFile.readAll()), errors.first());
    QVERIFY(isOwnerOnly(errorFile.fileName()));
    QVERIFY(control.failures.isEmpty());  // a refused recipient is no failure of the run
}

// The server offers PIPELINING and every message also goes to the settings'
// Bcc: a refused row fails alone (its copy still goes to the Bcc the server
// took), and every other row is delivered exactly once, to its own address and
// the copy, and counted.
void TestSendCampaign::refusedRowsBesideACopyKeepTheOthersInStep()
{
    TSmtpTestServer::Options options;
    options.refuse = {QStringLiteral("no1@x.es"), QStringLiteral("no2@x.es")};
    QVERIFY(startSmtp(options));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(),
                             {"a@x.es,A", "no1@x.es,N1", "b@x.es,B", "c@x.es,C", "no2@x.es,N2", "d@x.es,D"},
                             m_smtp->port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET BCC = 'copia@x.es'"));
    m_app->dm->QueryConfiguracion->select();
    TTestRunControl control;
    run(control);

    QCOMPARE(received().join(u' '), QStringLiteral("a@x.es;copia@x.es copia@x.es b@x.es;copia@x.es c@x.es;copia@x.es "
                                                   "copia@x.es d@x.es;copia@x.es"));
    for (const TReceivedMail &m : m_smtp->messages())
        QVERIFY2(m.header(QStringLiteral("Subject")).startsWith(QStringLiteral("Hola ")), m.raw.constData());
    const QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), 4);
    QCOMPARE(r.value("Failed").toInt(), 2);
    QCOMPARE(r.value("RecNo").toInt(), 6);
    QCOMPARE(r.value("Finished").toInt(), 1);
    const QStringList stored = storedLog(*m_app->dm, 1);
    for (const char *sent : {"a@x.es", "b@x.es", "c@x.es", "d@x.es"})
        QVERIFY2(stored.contains(QStringLiteral("MailSend:0:") + QLatin1String(sent)), sent);
    for (const char *failed : {"no1@x.es", "no2@x.es"})
        QVERIFY2(stored.contains(QStringLiteral("MailSend:1:") + QLatin1String(failed)), failed);
    const QStringList errors = control.logOf(QStringLiteral("MailSendError"));
    QCOMPARE(errors.size(), 2);
    for (const QString &e : errors)
        QVERIFY2(e.contains(QLatin1String("550")), qPrintable(e));
}

// What a server may answer inside a group of pipelined commands (the content
// and final dot of one message, then MAIL, RCPT and DATA of the next), from the
// scripted server: every reply is matched to its command, so the right rows are
// Completed and Failed, nobody is skipped or sent twice, and each message goes
// to its own row's address. Without PIPELINING the same, one command at a time.
void TestSendCampaign::pipelinedGroupsStayInStep_data()
{
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<QString>("bcc");
    QTest::addColumn<QStringList>("delivered");
    QTest::addColumn<QStringList>("failed");  // address:the reply's code
    const QStringList all{"a@x.es|Hola A", "b@x.es|Hola B", "c@x.es|Hola C", "d@x.es|Hola D", "e@x.es|Hola E"};
    const QStringList withoutB{"a@x.es|Hola A", "c@x.es|Hola C", "d@x.es|Hola D", "e@x.es|Hola E"};
    QTest::newRow("refused recipient beside a settings Bcc")
        << QStringList{"refuse-rcpt=b@x.es"} << "copia@x.es"
        << QStringList{"a@x.es;copia@x.es|Hola A", "copia@x.es|Hola B", "c@x.es;copia@x.es|Hola C",
                       "d@x.es;copia@x.es|Hola D", "e@x.es;copia@x.es|Hola E"}
        << QStringList{"b@x.es:550"};
    QTest::newRow("every recipient refused, DATA refused")
        << QStringList{"refuse-rcpt=b@x.es"} << "" << withoutB << QStringList{"b@x.es:550"};
    QTest::newRow("every recipient refused, DATA accepted all the same")
        << QStringList{"refuse-rcpt=b@x.es", "data-anyway"} << "" << withoutB << QStringList{"b@x.es:550"};
    QTest::newRow("refused MAIL") << QStringList{"refuse-mail=2"} << "" << withoutB << QStringList{"b@x.es:550"};
    QTest::newRow("552 to the final dot") << QStringList{"refuse-dot=b@x.es"} << "" << withoutB
                                          << QStringList{"b@x.es:552"};
    QTest::newRow("421 after the second command of a group")
        << QStringList{"close-at-rcpt=c@x.es"} << "" << all << QStringList();
    QTest::newRow("connection dropped between groups")
        << QStringList{"drop-after-data=c@x.es"} << "" << all << QStringList();
    QTest::newRow("no PIPELINING, refused recipient beside a Bcc")
        << QStringList{"no-pipelining", "refuse-rcpt=b@x.es"} << "copia@x.es"
        << QStringList{"a@x.es;copia@x.es|Hola A", "copia@x.es|Hola B", "c@x.es;copia@x.es|Hola C",
                       "d@x.es;copia@x.es|Hola D", "e@x.es;copia@x.es|Hola E"}
        << QStringList{"b@x.es:550"};
    QTest::newRow("no PIPELINING, 421 to a recipient")
        << QStringList{"no-pipelining", "close-at-rcpt=c@x.es"} << "" << all << QStringList();
}

void TestSendCampaign::pipelinedGroupsStayInStep()
{
    QFETCH(QStringList, rules);
    QFETCH(QString, bcc);
    QFETCH(QStringList, delivered);
    QFETCH(QStringList, failed);
    TScriptedSmtpServer server;
    QVERIFY2(server.start(rules), qPrintable(server.errorString()));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A", "b@x.es,B", "c@x.es,C", "d@x.es,D", "e@x.es,E"},
                             server.port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET BCC = '%1'").arg(bcc));
    m_app->dm->QueryConfiguracion->select();
    TTestRunControl control;
    run(control);

    QCOMPARE(server.deliveries(), delivered);
    const QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), 5 - int(failed.size()));
    QCOMPARE(r.value("Failed").toInt(), int(failed.size()));
    QCOMPARE(r.value("RecNo").toInt(), 5);
    QCOMPARE(r.value("Finished").toInt(), 1);
    const QStringList stored = storedLog(*m_app->dm, 1);
    QCOMPARE(int(stored.filter(QStringLiteral("MailSend:0:")).size()), 5 - int(failed.size()));
    const QStringList errors = control.logOf(QStringLiteral("MailSendError"));
    QCOMPARE(errors.size(), failed.size());
    for (int i = 0; i < failed.size(); ++i) {
        const QString address = failed.at(i).section(u':', 0, 0);
        QVERIFY2(stored.contains(QStringLiteral("MailSend:1:") + address), qPrintable(address));
        // A Spanish sentence, then the server's reply with its code.
        QVERIFY2(!errors.at(i).startsWith(failed.at(i).section(u':', 1))
                     && errors.at(i).contains(QStringLiteral(". Respuesta del servidor: ") + failed.at(i).section(u':', 1)),
                 qPrintable(errors.at(i)));
    }
    // With PIPELINING each message's final dot and the next envelope leave in
    // one write (only where the connection was not broken between them).
    if (rules.contains(QStringLiteral("no-pipelining")))
        QCOMPARE(server.sharedWrites(), 0);
    else
        QVERIFY2(server.sharedWrites() >= 3, qPrintable(QString::number(server.sharedWrites())));
}

void TestSendCampaign::stopKeepsThePositionAndResumeContinues()
{
    // The window sees the log in batches, so the stop asked when it sees the
    // seventh row takes effect some rows later: the list is long enough for it
    // to land in the middle.
    QVERIFY(startSmtp());
    constexpr int total = 400;
    QStringList rows, everyone;
    for (int i = 1; i <= total; ++i) {
        rows << QStringLiteral("c%1@x.es,C%1").arg(i);
        everyone << QStringLiteral("c%1@x.es").arg(i);
    }
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), rows, m_smtp->port());
    TTestRunControl control;
    control.onLog = [&](const TLogRow &log) {
        if (log.logText == QLatin1String("c7@x.es"))
            control.stop = true;
    };
    run(control);
    QSqlRecord r = row();
    const int stoppedAt = r.value("RecNo").toInt();
    QVERIFY2(stoppedAt >= 7 && stoppedAt < total, qPrintable(QString::number(stoppedAt)));
    QCOMPARE(r.value("Completed").toInt(), stoppedAt);
    QCOMPARE(r.value("Pause").toInt(), 1);
    QCOMPARE(r.value("Start").toInt(), 0);
    QCOMPARE(m_smtp->messageCount(), stoppedAt);
    QCOMPARE(received(), everyone.mid(0, stoppedAt));

    TTestRunControl again;
    run(again);
    r = row();
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(r.value("Completed").toInt(), total);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(received(), everyone);  // each once, in order
}

// A server that answers the end of a message with a "250-" line every 0.3 s and
// never finishes: the stop ends the run within two seconds, and the message that
// was being sent counts as nothing (the next run starts with it).
// The settings' Bcc refused while every contact's own address is accepted: the
// contacts got their messages, so their rows are sent; the refused copy is said
// once per message.
void TestSendCampaign::refusedCopyLeavesTheRowsSent()
{
    TScriptedSmtpServer server;
    QVERIFY2(server.start({QStringLiteral("refuse-rcpt=copia@x.es")}), qPrintable(server.errorString()));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A", "b@x.es,B"}, server.port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET BCC = 'copia@x.es'"));
    m_app->dm->QueryConfiguracion->select();
    TTestRunControl control;
    run(control);

    QCOMPARE(server.deliveries(), (QStringList{"a@x.es|Hola A", "b@x.es|Hola B"}));
    const QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), 2);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("Finished").toInt(), 1);
    const QStringList stored = storedLog(*m_app->dm, 1);
    QVERIFY(stored.contains(QStringLiteral("MailSend:0:a@x.es")));
    QVERIFY(stored.contains(QStringLiteral("MailSend:0:b@x.es")));
    const QStringList errors = control.logOf(QStringLiteral("MailSendError"));
    QCOMPARE(errors.size(), 2);
    for (const QString &e : errors)
        QVERIFY2(e.startsWith(QStringLiteral("Copia no entregada a copia@x.es: La dirección del destinatario no existe en "
                                             "su servidor de correo. Respuesta del servidor: 550")),
                 qPrintable(e));
}

// A stop that arrives after the server took a message but before its reply to
// the final dot: the reply is still awaited a moment, so the message counts as
// sent and the next run does not send it again.
void TestSendCampaign::stopWhileTheServerConfirmsAMessageCountsIt_data()
{
    QTest::addColumn<QStringList>("rules");
    QTest::newRow("pipelined") << QStringList{QStringLiteral("slow-dot=b@x.es")};
    QTest::newRow("one command at a time")
        << QStringList{QStringLiteral("slow-dot=b@x.es"), QStringLiteral("no-pipelining")};
}

void TestSendCampaign::stopWhileTheServerConfirmsAMessageCountsIt()
{
    QFETCH(QStringList, rules);
    TScriptedSmtpServer server;
    QVERIFY2(server.start(rules), qPrintable(server.errorString()));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A", "b@x.es,B", "c@x.es,C"}, server.port());
    TTestRunControl control;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (server.deliveries().contains(QStringLiteral("b@x.es|Hola B")))
            control.stop = true;  // b is in; its confirmation comes 0.6 s later
    });
    watch.start(10);
    run(control);
    watch.stop();
    QSqlRecord r = row();
    QCOMPARE(r.value("RecNo").toInt(), 2);
    QCOMPARE(r.value("Completed").toInt(), 2);
    QCOMPARE(r.value("Pause").toInt(), 1);

    TTestRunControl again;
    run(again);
    QCOMPARE(server.deliveries(), (QStringList{"a@x.es|Hola A", "b@x.es|Hola B", "c@x.es|Hola C"}));
    r = row();
    QCOMPARE(r.value("Completed").toInt(), 3);
    QCOMPARE(r.value("Finished").toInt(), 1);
}

void TestSendCampaign::stopEndsTheRunWhileTheServerTrickles_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("one command at a time") << QStringLiteral("trickle");
    QTest::newRow("pipelined") << QStringLiteral("pipetrickle");
}

void TestSendCampaign::stopEndsTheRunWhileTheServerTrickles()
{
    QFETCH(QString, scenario);
    THostileServer server;
    QVERIFY2(server.start(QStringLiteral("smtp"), scenario), qPrintable(server.errorString()));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"ana@x.es,Ana", "luis@x.es,Luis"}, server.port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = 1"));
    TTestRunControl control;
    TQSendCampaign::Create(*m_app->dm, 1, control);
    control.started();
    QTest::qWait(1000);  // the first message is out; its answer trickles
    QCOMPARE(control.threadCount, 1);
    QElapsedTimer clock;
    clock.start();
    control.stop = true;
    QVERIFY(control.waitDone(10000));
    qInfo("The campaign ended %lld ms after the stop", clock.elapsed());
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    const QSqlRecord r = row();
    QCOMPARE(r.value("RecNo").toInt(), 0);
    QCOMPARE(r.value("Completed").toInt(), 0);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("Start").toInt(), 0);
    QVERIFY(!QFile::exists(m_app->folder.filePath(QStringLiteral("error.txt"))));
}

void TestSendCampaign::droppedConnectionIsResumedOnce()
{
    TSmtpTestServer::Options options;
    options.dropOnce = {QStringLiteral("b@x.es")};
    QVERIFY(startSmtp(options));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A", "b@x.es,B", "c@x.es,C"}, m_smtp->port());
    TTestRunControl control;
    run(control);
    QCOMPARE(received(), (QStringList{"a@x.es", "b@x.es", "c@x.es"}));
    QCOMPARE(row().value("Completed").toInt(), 3);
    QCOMPARE(row().value("Failed").toInt(), 0);
    QCOMPARE(row().value("Finished").toInt(), 1);
}

void TestSendCampaign::connectionThatStaysDownInterruptsTheRun()
{
    TSmtpTestServer::Options options;
    options.drop = {QStringLiteral("b@x.es")};
    QVERIFY(startSmtp(options));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A", "b@x.es,B", "c@x.es,C"}, m_smtp->port());
    TTestRunControl control;
    run(control);
    const QSqlRecord r = row();
    QCOMPARE(r.value("RecNo").toInt(), 1);  // b was never counted: the next run starts with it
    QCOMPARE(r.value("Completed").toInt(), 1);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("Pause").toInt(), 1);
    QCOMPARE(r.value("Finished").toInt(), 0);
    QCOMPARE(control.logOf(QStringLiteral("MailSendError")).size(), 1);
    QCOMPARE(received(), QStringList{"a@x.es"});
}

void TestSendCampaign::oneRowListIsSentAgainAfterAStop()
{
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"solo@x.es,Solo"}, m_smtp->port());
    TTestRunControl control;
    control.onLog = [&](const TLogRow &log) {
        if (log.logType == QLatin1String("MailSend"))
            control.stop = true;
    };
    run(control);
    QCOMPARE(row().value("RecNo").toInt(), 1);
    QCOMPARE(row().value("Pause").toInt(), 1);
    TTestRunControl again;
    run(again);
    QCOMPARE(received(), (QStringList{"solo@x.es", "solo@x.es"}));
    QCOMPARE(row().value("Finished").toInt(), 1);
}

void TestSendCampaign::serverDownEndsTheRunBeforeAnyRecipient()
{
    // The server is connected to on the worker's thread: a server that is down
    // ends the run at once as interrupted, before any recipient, and the error is
    // handed over once to be shown.
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A"}, TServerProcess::freePort());
    TTestRunControl control;
    run(control);
    QCOMPARE(control.failures.size(), 1);
    QVERIFY(control.failureInOrder);
    QVERIFY2(control.failures.first().startsWith(QStringLiteral("La campaña \"")), qPrintable(control.failures.first()));
    const QStringList server = control.logOf(QStringLiteral("SMTPServer"));
    QVERIFY(!server.contains(QStringLiteral("Conexión establecida.")));
    QVERIFY(server.contains(QStringLiteral("Estableciendo conexión..")));
    QCOMPARE(row().value("Completed").toInt(), 0);
    QCOMPARE(row().value("Failed").toInt(), 0);
    QCOMPARE(row().value("RecNo").toInt(), 0);
    QCOMPARE(row().value("Start").toInt(), 0);
    QCOMPARE(row().value("Pause").toInt(), 1);
}

// A message that cannot go to its recipient for a reason of its own (no
// envelope recipient, a file that cannot be read) is that recipient's failure:
// logged, counted, and the run goes on to the end instead of reconnecting and
// stopping at the same row run after run.
void TestSendCampaign::messageThatCannotGoFailsItsRecipientOnly_data()
{
    QTest::addColumn<QString>("sendVia");
    QTest::addColumn<QString>("attachment");
    QTest::addColumn<QString>("error");
    QTest::newRow("no envelope recipient") << "to" << QString() << "no tiene ningún destinatario";
    QTest::newRow("attachment that cannot be read") << "TO" << "no-existe.pdf" << "No se puede leer el archivo";
}

void TestSendCampaign::messageThatCannotGoFailsItsRecipientOnly()
{
    QFETCH(QString, sendVia);
    QFETCH(QString, attachment);
    QFETCH(QString, error);
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A", "b@x.es,B", "c@x.es,C"}, m_smtp->port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET SendVia = ?, Attachment = ?"),
               {sendVia, attachment.isEmpty() ? QString() : m_app->folder.filePath(attachment)});
    TTestRunControl control;
    run(control);
    const QSqlRecord r = row();
    QCOMPARE(r.value("Failed").toInt(), 3);
    QCOMPARE(r.value("Completed").toInt(), 0);
    QCOMPARE(r.value("RecNo").toInt(), 3);
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(r.value("Pause").toInt(), 0);
    const QStringList errors = control.logOf(QStringLiteral("MailSendError"));
    QCOMPARE(errors.size(), 3);
    for (const QString &e : errors)
        QVERIFY2(e.contains(error), qPrintable(e));
    for (const char *address : {"a@x.es", "b@x.es", "c@x.es"})
        QVERIFY(storedLog(*m_app->dm, 1).contains(QStringLiteral("MailSend:1:") + QLatin1String(address)));
    QCOMPARE(m_smtp->messageCount(), 0);
}

// An account with no address of its own cannot send anything: the start fails
// with the reason, before any row is touched.
void TestSendCampaign::accountWithoutAddressStopsTheStart()
{
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A", "b@x.es,B"}, m_smtp->port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET Email = ' '"));
    TTestRunControl control;
    QVERIFY(!engine::startCampaign(*m_app->dm, control, 1));
    QCOMPARE(control.threadCount, 0);
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
    QVERIFY2(m_app->ui.messages.first().text.contains(QStringLiteral("no tiene dirección de correo")),
             qPrintable(m_app->ui.messages.first().text));
    const QSqlRecord r = row();
    QCOMPARE(r.value("Start").toInt(), 0);
    QCOMPARE(r.value("RecNo").toInt(), 0);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QVERIFY(storedLog(*m_app->dm, 1).isEmpty());
    QCOMPARE(m_smtp->messageCount(), 0);
}

void TestSendCampaign::failedStartIsShownAndResetsTheRow()
{
    // A worker that cannot be created (its list is gone): shown, Start back to 0.
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A"}, m_smtp->port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET ID_MAILLISTS = 99, ScheduleStart = '2020-01-01 10:00'"));
    TTestRunControl control;
    QVERIFY(!engine::startCampaign(*m_app->dm, control, 1));
    QCOMPARE(row().value("Start").toInt(), 0);
    QCOMPARE(row().value("ScheduleStart").toString(), QStringLiteral("2020-01-01 10:00"));
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
    QVERIFY(storedLog(*m_app->dm, 1).isEmpty());

    // The scheduler's start that fails also leaves it Idle with its schedule
    // emptied, and logs why.
    QVERIFY(!engine::startCampaign(*m_app->dm, control, 1, TStartKind::Scheduler));
    QCOMPARE(row().value("Start").toInt(), 0);
    QCOMPARE(row().value("Pause").toInt(), 1);
    QCOMPARE(row().value("ScheduleStart").toString(), QString());
    QCOMPARE(m_app->ui.messages.size(), 2);
    QVERIFY2(m_app->ui.messages.last().text.startsWith(QStringLiteral("La campaña programada \"")),
             qPrintable(m_app->ui.messages.last().text));
    QCOMPARE(storedLog(*m_app->dm, 1).size(), 1);
    QCOMPARE(control.logOf(QStringLiteral("SMTPServer")).size(), 1);

    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET ID_MAILLISTS = 1"));
    QVERIFY(engine::startCampaign(*m_app->dm, control, 1));
    control.started();
    QVERIFY(control.waitDone());
    QCOMPARE(row().value("Finished").toInt(), 1);
}

void TestSendCampaign::listWithoutAddressColumnStopsTheStart()
{
    QVERIFY(startSmtp());
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"a@x.es,A"}, m_smtp->port());
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILLISTS SET EmailField = ''"));
    TTestRunControl control;
    QVERIFY(!engine::startCampaign(*m_app->dm, control, 1));
    QCOMPARE(row().value("Start").toInt(), 0);
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
    QCOMPARE(m_app->ui.messages.first().text,
             QStringLiteral("La lista de contactos \"Clientes\" no indica qué columna tiene el correo electrónico."));
    QVERIFY(storedLog(*m_app->dm, 1).isEmpty());
    QCOMPARE(m_smtp->messageCount(), 0);
}

void TestSendCampaign::lockedDatabaseEndsTheRunAsInterruptedAndIsShown_data()
{
    QTest::addColumn<bool>("released");
    QTest::newRow("lock released after the failure") << true;
    QTest::newRow("lock held until the worker ends") << false;
}

void TestSendCampaign::lockedDatabaseEndsTheRunAsInterruptedAndIsShown()
{
    QFETCH(bool, released);
    QVERIFY(startSmtp());
    // The window sees the log in batches: the lock is taken when it sees the
    // first recipient's row, some rows into a list long enough for that.
    constexpr int total = 200;
    QStringList rows, everyone;
    for (int i = 1; i <= total; ++i) {
        rows << QStringLiteral("c%1@x.es,C%1").arg(i);
        everyone << QStringLiteral("c%1@x.es").arg(i);
    }
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), rows, m_smtp->port());
    const QString errorFile = m_app->folder.filePath(QStringLiteral("error.txt"));
    TQWorker::SetLockTimeout(200);
    auto restoreTimeout = qScopeGuard([] { TQWorker::SetLockTimeout(0); });

    // Another connection (another program, a long maintenance task) takes the
    // write lock once the first recipient is recorded and keeps it past the wait.
    QSqlDatabase other = TDataModuleMain::OpenConnection(m_app->folder.dbFile(), QStringLiteral("other"));
    auto removeOther = qScopeGuard([&] {
        other.close();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
    });
    bool locked = false;
    const auto unlock = [&] {
        if (locked)
            QSqlQuery(other).exec(QStringLiteral("ROLLBACK"));
        locked = false;
    };
    TTestRunControl control;
    control.onLog = [&](const TLogRow &log) {
        if (log.logText == QLatin1String("c1@x.es"))
            locked = QSqlQuery(other).exec(QStringLiteral("BEGIN IMMEDIATE"));
    };
    // Released as soon as the worker has given up on the second recipient's progress.
    QTimer release;
    connect(&release, &QTimer::timeout, this, [&] {
        if (released && QFile::exists(errorFile))
            unlock();
    });
    release.start(10);
    run(control);
    QVERIFY(locked || released);
    unlock();

    // The run ended and said why, on the user-interface thread, before it ended.
    QCOMPARE(control.failures.size(), 1);
    QVERIFY(control.failureInOrder);
    QVERIFY2(control.failures.first().startsWith(QStringLiteral("La campaña \"Otoño\" se ha interrumpido: ")),
             qPrintable(control.failures.first()));
    QVERIFY2(control.failures.first().contains(QLatin1String("database is locked")),
             qPrintable(control.failures.first()));
    QFile file(errorFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString error = QString::fromUtf8(file.readAll());
    QVERIFY2(error.contains(QLatin1String("database is locked")), qPrintable(error));
    QVERIFY(isOwnerOnly(errorFile));
    // Nothing after the failure was sent; the recipient after the last recorded
    // one went out but its progress was not recorded.
    QSqlRecord r = row();
    const int recorded = r.value("RecNo").toInt();
    QVERIFY2(recorded >= 1 && recorded < total - 1, qPrintable(QString::number(recorded)));
    QCOMPARE(received(), everyone.mid(0, recorded + 1));
    QCOMPARE(r.value("Completed").toInt(), recorded);
    QCOMPARE(r.value("Finished").toInt(), 0);
    if (!released)
        return;  // the database took nothing more; the next start of the application resets Start

    // Ended as interrupted, with the error in the campaign's log.
    QCOMPARE(r.value("Start").toInt(), 0);
    QCOMPARE(r.value("Pause").toInt(), 1);
    QVERIFY(storedLog(*m_app->dm, 1).contains(QStringLiteral("SMTPServer:1:") + error));
    QVERIFY(control.logOf(QStringLiteral("SMTPServer")).contains(error));

    // Started again, it resumes with the recipient whose progress was lost.
    TTestRunControl again;
    run(again);
    QVERIFY(again.failures.isEmpty());
    QCOMPARE(received(), everyone.mid(0, recorded + 1) + everyone.mid(recorded));
    r = row();
    QCOMPARE(r.value("Completed").toInt(), total);
    QCOMPARE(r.value("Finished").toInt(), 1);
}

void TestSendCampaign::killedMidRunLosesNobody()
{
    QVERIFY(startSmtp());
    {
        // The server pipelines: the run is killed with a message in flight.
        TMailAccount probe;
        probe.SMTPServer = QStringLiteral("127.0.0.1");
        probe.SMTPPort = m_smtp->port();
        probe.Email = QStringLiteral("boletin@x.es");
        TSmtpSession session(probe);
        session.connect();
        QVERIFY(session.pipelining());
    }
    const int total = 150;
    QStringList rows;
    for (int i = 1; i <= total; ++i)
        rows << QStringLiteral("r%1@x.es,R%1").arg(i);
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), rows, m_smtp->port());
    m_app->dm.reset();  // the runner owns the folder now

    const int killAt = QRandomGenerator::global()->bounded(10, 120);
    QProcess runner;
    runner.setProcessChannelMode(QProcess::ForwardedChannels);
    runner.start(QStringLiteral(PELLIMORE_CAMPAIGN_RUNNER), {m_app->folder.path(), QStringLiteral("1")});
    QVERIFY(runner.waitForStarted());
    QVERIFY(m_smtp->waitForMessages(killAt, 60000));
    ::kill(pid_t(runner.processId()), SIGKILL);
    QVERIFY(runner.waitForFinished(10000));

    // The application starts again: the campaign is resumed.
    m_app->restart();
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0"));
    m_app->dm.reset();
    QProcess resume;
    resume.setProcessChannelMode(QProcess::ForwardedChannels);
    resume.start(QStringLiteral(PELLIMORE_CAMPAIGN_RUNNER), {m_app->folder.path(), QStringLiteral("1")});
    QVERIFY(resume.waitForFinished(120000));
    QCOMPARE(resume.exitCode(), 0);
    m_app->restart();

    const QStringList to = received();
    QSet<QString> distinct(to.begin(), to.end());
    QCOMPARE(int(distinct.size()), total);             // nobody lost
    QVERIFY2(to.size() - total <= 1, qPrintable(QString::number(to.size())));  // at most one twice
    const QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), total);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(storedLog(*m_app->dm, 1).filter(QStringLiteral("MailSend:0:")).size(), total);
}

QTEST_GUILESS_MAIN(TestSendCampaign)
#include "tst_sendcampaign.moc"
