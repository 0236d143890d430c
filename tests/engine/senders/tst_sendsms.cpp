/*
 * Checks the SMS campaign sender against a `TFakePhoneLink` whose fields script the phone: whether
 * it is there, what it reports for each number, its clock and what happens after each text. Each
 * test builds a campaign on an internal list and runs it through the shared `m_control`. It then
 * compares the MAILINGS row, the stored and live logs, and the texts the fake phone received.
 * Settings changes take effect only after `OpenQueries`. The report timeout is reset in `init`
 * because one test lowers it. The last test checks `TSmsPace`'s thirty-a-minute rule on its own.
 */
#include "core/errors.h"
#include "engine/senders/sendsms.h"
#include "engine/senders/startcampaign.h"
#include "fakephonelink.h"
#include "runharness.h"
#include "support/testapp.h"

#include <QElapsedTimer>
#include <QtTest>

// The SMS sender against a phone link whose phone the test scripts.
class TestSendSms : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void handsEveryTextOverOneNumberEach();
    void phoneReportDecides_data();
    void phoneReportDecides();
    void pausesAndResumes();
    void emptyMobileIsSkipped();
    void noPhoneInterruptsWithoutCounting_data();
    void noPhoneInterruptsWithoutCounting();
    void phoneGoneResumesWithNothingSentTwice();
    void textsGoToTheChosenPhoneOnly();
    void stopKeepsThePosition();
    void listThatCannotBeOpenedStopsTheStart();
    void listWithoutMobileColumnStopsTheStart();
    void textIsRecordedBeforeThePause();
    void paceKeepsThirtyTextsAMinute_data();
    void paceKeepsThirtyTextsAMinute();

private:
    // A campaign on an internal list with the given (mobile, name) rows.
    int campaign(const QList<QPair<QString, QString>> &rows, const QString &text);
    // Sets Start and clears Pause, runs the SMS sender and waits for the end. Unlike the email
    // harness, it does not check the control's failures.
    void run(int id);
    // The numbers handed to the fake phone, in the order the sender handed them over.
    QStringList addresses() const;

    // Rebuilt in every `init`, along with the phone and the control, so no test sees another's
    // campaigns or texts.
    std::unique_ptr<TTestApp> m_app;
    std::unique_ptr<TFakePhoneLink> m_phone;
    // Shared by `run`, the direct `Create` calls and `startCampaign`. Its `phone`, `phoneId`,
    // `stop` and `onLog` fields are how tests steer a run.
    TTestRunControl m_control;
};

void TestSendSms::init()
{
    m_app = std::make_unique<TTestApp>();
    m_app->ui.messages.clear();
    // No delay between texts and no pauses, unless a test sets them. `OpenQueries` reloads the
    // settings so the sender sees the change.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    m_app->dm->OpenQueries();
    m_control = TTestRunControl();
    m_phone = std::make_unique<TFakePhoneLink>();
    m_control.phone = m_phone.get();
    // A 90-second wait for the phone's report. `phoneReportDecides` lowers it to 500 ms so its
    // silent cases end quickly, and setting it here returns it to 90 s for the next test.
    TQSendSMS::SetReportTimeout(90000);
}

void TestSendSms::cleanup()
{
    // The phone is destroyed before the app, and `init` points `m_control.phone` at a new one.
    m_phone.reset();
    m_app.reset();
}

int TestSendSms::campaign(const QList<QPair<QString, QString>> &rows, const QString &text)
{
    return createSmsCampaign(*m_app->dm, rows, text);
}

void TestSendSms::run(int id)
{
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?"), {id});
    TQSendSMS::Create(*m_app->dm, id, m_control);
    m_control.started();
    QVERIFY(m_control.waitDone());
}

QStringList TestSendSms::addresses() const
{
    QStringList list;
    for (const auto &t : m_phone->texts)
        list << t.address;
    return list;
}

void TestSendSms::handsEveryTextOverOneNumberEach()
{
    // A text with a known placeholder, quotes and an unknown placeholder, sent to three contacts,
    // one of them a number made of letters.
    const int id = campaign({{"600111222", "Ana"}, {"600333444", "José"}, {"letras", "Zoë"}},
                            QStringLiteral("Hola [[Nombre]], \"oferta\" [[Desconocido]]"));
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 1"));
    m_app->dm->OpenQueries();

    QElapsedTimer clock;
    clock.start();
    run(id);
    // With DelayMobile 1, the three texts take at least three seconds in all.
    QVERIFY(clock.elapsed() >= 3000);  // one second after each of the three texts

    QCOMPARE(addresses(), (QStringList{"600111222", "600333444", "letras"}));
    // Only the known placeholder is filled in. Quotes and the unknown placeholder go out as
    // written.
    QCOMPARE(m_phone->texts.at(0).text, QStringLiteral("Hola Ana, \"oferta\" [[Desconocido]]"));
    QCOMPARE(m_phone->texts.at(1).text, QStringLiteral("Hola José, \"oferta\" [[Desconocido]]"));
    QCOMPARE(m_phone->texts.at(2).text, QStringLiteral("Hola Zoë, \"oferta\" [[Desconocido]]"));
    QCOMPARE(m_phone->texts.at(0).device, QStringLiteral("fake"));
    const QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("Completed").toInt(), 3);
    QCOMPARE(row.value("Failed").toInt(), 0);
    QCOMPARE(row.value("RecNo").toInt(), 3);
    QCOMPARE(row.value("Finished").toInt(), 1);
    QCOMPARE(row.value("Start").toInt(), 0);
    // The stored log: connection rows, one SMSSend row per number with 0 for success, then the
    // closing rows.
    QCOMPARE(storedLog(*m_app->dm, id),
             (QStringList{"SMSServer:0:Estableciendo conexión..", "SMSServer:0:Conexión establecida.",
                          "SMSSend:0:600111222", "SMSSend:0:600333444", "SMSSend:0:letras",
                          "SMSServer:0:Cerrando conexiones..", "SMSServer:0:Tarea finalizada."}));
    QCOMPARE(m_control.log.size(), 7);  // the live log saw every row
}

void TestSendSms::phoneReportDecides_data()
{
    // Each row scripts the phone's answer for the second of three texts. A report the sender
    // cannot tie to this hand-over ends the run after the first text: RecNo 1, two texts handed
    // over, the second counted neither sent nor failed. A refusal stops the hand-over itself. Only
    // a failure report counts that contact as failed, and the run then goes on to the third.
    QTest::addColumn<QString>("second");  // what the phone does with the second of three texts
    QTest::addColumn<int>("completed");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("recNo");
    QTest::addColumn<int>("handed");
    QTest::addColumn<QStringList>("errors");  // SMSSendError rows

    const QString lost = QStringLiteral("El teléfono no ha dicho a tiempo si ha enviado el SMS.");
    QTest::newRow("sent") << "sent" << 3 << 0 << 3 << 3 << QStringList();
    QTest::newRow("queued, then sent") << "outbox" << 3 << 0 << 3 << 3 << QStringList();
    QTest::newRow("number as the phone writes it") << "formatted" << 3 << 0 << 3 << 3 << QStringList();
    QTest::newRow("failed: that recipient only")
        << "failed" << 2 << 1 << 3 << 3 << QStringList{"El teléfono no ha podido enviar el SMS a 600000002."};
    QTest::newRow("phone gone: run ends before it") << "gone" << 1 << 0 << 1 << 2 << QStringList{TPhoneLink::phoneGoneText()};
    QTest::newRow("no report in time") << "silent" << 1 << 0 << 1 << 2 << QStringList{lost};
    QTest::newRow("another text reported") << "other" << 1 << 0 << 1 << 2 << QStringList{lost};
    QTest::newRow("only the same text of a week ago reported") << "earlier" << 1 << 0 << 1 << 2 << QStringList{lost};
    // Only a report dated after the hand-over, by this computer's clock and by the
    // phone's own, is the text's fate.
    QTest::newRow("only the same text of five minutes ago reported") << "recent" << 1 << 0 << 1 << 2 << QStringList{lost};
    QTest::newRow("the same text of five minutes ago by a phone whose clock runs ten ahead")
        << "stale" << 1 << 0 << 1 << 2 << QStringList{lost};
    // The number compared whole: the same last nine digits of another country are
    // another number; the same number written with its country prefix is this one.
    QTest::newRow("another country's number with the same last nine digits")
        << "foreign" << 1 << 0 << 1 << 2 << QStringList{lost};
    // The same number with 0034 in front counts as a report for this text, and all three are sent.
    QTest::newRow("the number written with 0034") << "international" << 3 << 0 << 3 << 3 << QStringList();
    QTest::newRow("not handed over") << "refuse" << 1 << 0 << 1 << 1 << QStringList{"El teléfono no acepta SMS: rechazado"};
}

void TestSendSms::phoneReportDecides()
{
    QFETCH(QString, second);
    QFETCH(int, completed);
    QFETCH(int, failed);
    QFETCH(int, recNo);
    QFETCH(int, handed);
    QFETCH(QStringList, errors);
    const int id = campaign({{"600000001", "a"}, {"600000002", "b"}, {"600000003", "c"}}, QStringLiteral("x"));
    m_phone->outcome.insert(QStringLiteral("600000002"), second);
    // With the phone's clock 10 minutes ahead, a report made 5 minutes ago carries a time 5
    // minutes after the hand-over by this computer's clock. By the phone's own clock it is still
    // earlier, so it must not count.
    if (second == QLatin1String("stale"))
        m_phone->clockAheadMs = 10 * 60000;
    TQSendSMS::SetReportTimeout(500);
    run(id);
    const QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("Completed").toInt(), completed);
    QCOMPARE(row.value("Failed").toInt(), failed);
    QCOMPARE(row.value("RecNo").toInt(), recNo);
    // Finished and Pause mirror each other: a run that reaches RecNo 3 finishes unpaused, and any
    // shorter run stays paused.
    QCOMPARE(row.value("Finished").toInt(), recNo == 3 ? 1 : 0);
    QCOMPARE(row.value("Pause").toInt(), recNo == 3 ? 0 : 1);
    QCOMPARE(int(m_phone->texts.size()), handed);
    QCOMPARE(m_control.logOf(QStringLiteral("SMSSendError")), errors);
    // When a contact fails, its SMSSend row carries 1 and the run still logs the third number.
    if (failed)
        QCOMPARE(storedLog(*m_app->dm, id).filter(QStringLiteral("SMSSend:")),
                 (QStringList{"SMSSend:0:600000001", "SMSSend:1:600000002", "SMSSend:0:600000003"}));
}

// With a pause every 2 texts of 30 minutes, 5 contacts take three runs: 2, then 2, then 1. The
// last run clears ScheduleStart.
void TestSendSms::pausesAndResumes()
{
    const int id = campaign({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}, QStringLiteral("[[Nombre]]"));
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET PauseMessagesMobile = 2, PauseTimeMobile = 30"));
    m_app->dm->OpenQueries();

    const QDateTime before = QDateTime::currentDateTime();
    run(id);
    QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("RecNo").toInt(), 2);
    QCOMPARE(row.value("Pause").toInt(), 1);
    QCOMPARE(row.value("Finished").toInt(), 0);
    // Stored to the minute, so the resume time may be up to 61 s away from exactly 30 minutes
    // after the start.
    const QDateTime resume = QDateTime::fromString(row.value("ScheduleStart").toString(), QStringLiteral("yyyy-MM-dd HH:mm"));
    QVERIFY(resume.isValid());
    QVERIFY(qAbs(before.secsTo(resume) - 30 * 60) <= 61);
    QCOMPARE(addresses(), (QStringList{"1", "2"}));

    // `run` sets Start itself, so these resumes do not wait for the stored time.
    run(id);
    run(id);
    row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("RecNo").toInt(), 5);
    QCOMPARE(row.value("Completed").toInt(), 5);
    QCOMPARE(row.value("Finished").toInt(), 1);
    QCOMPARE(row.value("ScheduleStart").toString(), QString());
    QCOMPARE(addresses(), (QStringList{"1", "2", "3", "4", "5"}));
}

// An empty mobile is passed over: RecNo counts it, so it reads 2, but Completed and Failed do not,
// and a Skip row explains it.
void TestSendSms::emptyMobileIsSkipped()
{
    const int id = campaign({{"", "sin"}, {"600", "con"}}, QStringLiteral("x"));
    run(id);
    const QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("Completed").toInt(), 1);
    QCOMPARE(row.value("Failed").toInt(), 0);
    QCOMPARE(row.value("RecNo").toInt(), 2);
    QCOMPARE(m_control.logOf(QStringLiteral("Skip")), QStringList{"Candidato sin móvil"});
    QCOMPARE(addresses(), QStringList{"600"});
}

// 0 removes the link from the control, 1 makes the phone unavailable and 2 makes it not ready.
// Each must pause before the first text, with nothing counted.
void TestSendSms::noPhoneInterruptsWithoutCounting_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("no link") << 0;
    QTest::newRow("no daemon") << 1;
    QTest::newRow("phone not reachable") << 2;
}

void TestSendSms::noPhoneInterruptsWithoutCounting()
{
    QFETCH(int, how);
    const int id = campaign({{"600", "a"}, {"601", "b"}}, QStringLiteral("x"));
    if (how == 0)
        m_control.phone = nullptr;
    m_phone->available = how != 1;
    m_phone->ready = how != 2;
    run(id);
    const QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("Completed").toInt(), 0);
    QCOMPARE(row.value("Failed").toInt(), 0);
    QCOMPARE(row.value("RecNo").toInt(), 0);
    QCOMPARE(row.value("Pause").toInt(), 1);
    QCOMPARE(row.value("Finished").toInt(), 0);
    // One error row with the link's no-phone text, and no SMSSend row at all.
    QCOMPARE(m_control.logOf(QStringLiteral("SMSSendError")), QStringList{TPhoneLink::noPhoneText()});
    QVERIFY(m_control.logOf(QStringLiteral("SMSSend")).isEmpty());

    // Once a phone is there, the run resumes with the first recipient.
    m_control.phone = m_phone.get();
    m_phone->available = m_phone->ready = true;
    run(id);
    QCOMPARE(campaignRow(*m_app->dm, id).value("Completed").toInt(), 2);
    QCOMPARE(addresses(), (QStringList{"600", "601"}));
}

// With the phone the user chose out of reach, nothing goes out from another
// paired phone: the run waits for the chosen one.
void TestSendSms::textsGoToTheChosenPhoneOnly()
{
    const int id = campaign({{"600", "a"}, {"601", "b"}}, QStringLiteral("x"));
    m_phone->otherPhone = true;
    m_control.phoneId = QStringLiteral("fake");
    m_phone->ready = false;
    run(id);
    QVERIFY(m_phone->texts.isEmpty());
    const QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("Completed").toInt(), 0);
    QCOMPARE(row.value("RecNo").toInt(), 0);
    QCOMPARE(row.value("Pause").toInt(), 1);
    QCOMPARE(m_control.logOf(QStringLiteral("SMSSendError")), QStringList{TPhoneLink::noPhoneText()});

    // Back in reach: every text from it.
    m_phone->ready = true;
    run(id);
    QCOMPARE(campaignRow(*m_app->dm, id).value("Completed").toInt(), 2);
    QCOMPARE(m_phone->texts.size(), 2);
    for (const auto &t : m_phone->texts)
        QCOMPARE(t.device, QStringLiteral("fake"));
}

// The phone goes away right after confirming the second text. The sender must keep RecNo at 2,
// pause, and on resume hand over only contacts 3 to 5.
void TestSendSms::phoneGoneResumesWithNothingSentTwice()
{
    const int id = campaign({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}, QStringLiteral("x"));
    // The phone leaves right after confirming the second text.
    m_phone->afterText = [this](int n) {
        if (n == 2) {
            m_phone->ready = false;
            // The signal tells the sender the device list changed, so it learns of the loss
            // between texts rather than at the next hand-over.
            emit m_phone->devicesChanged();
        }
    };
    run(id);
    QCOMPARE(campaignRow(*m_app->dm, id).value("RecNo").toInt(), 2);
    QCOMPARE(campaignRow(*m_app->dm, id).value("Pause").toInt(), 1);
    m_phone->afterText = nullptr;
    m_phone->ready = true;
    run(id);
    const QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("Completed").toInt(), 5);
    QCOMPARE(row.value("Finished").toInt(), 1);
    QCOMPARE(addresses(), (QStringList{"1", "2", "3", "4", "5"}));
}

// A stop asked for when the log shows the second text sent takes effect before the third, with
// RecNo kept at 2 for the resume.
void TestSendSms::stopKeepsThePosition()
{
    const int id = campaign({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}, QStringLiteral("x"));
    m_control.onLog = [this](const TLogRow &row) {
        if (row.logType == QLatin1String("SMSSend") && row.logText == QLatin1String("2"))
            m_control.stop = true;
    };
    run(id);
    QSqlRecord row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("RecNo").toInt(), 2);
    QCOMPARE(row.value("Pause").toInt(), 1);
    // Both the flag and the hook are cleared, or the resume would stop again when its log rows
    // arrive.
    m_control.stop = false;
    m_control.onLog = nullptr;
    run(id);
    row = campaignRow(*m_app->dm, id);
    QCOMPARE(row.value("Completed").toInt(), 4);
    QCOMPARE(addresses(), (QStringList{"1", "2", "3", "4"}));
}

// A list whose query names a table that does not exist makes `Create` throw before anything is
// logged.
void TestSendSms::listThatCannotBeOpenedStopsTheStart()
{
    const int id = campaign({{"1", "a"}}, QStringLiteral("x"));
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILLISTS SET SQLText = 'SELECT * FROM NO_EXISTE'"));
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, TQSendSMS::Create(*m_app->dm, id, m_control));
    QVERIFY(storedLog(*m_app->dm, id).isEmpty());
}

// A list with no mobile column is refused by `startCampaign`. Start stays 0, the user gets one
// message naming the list, and no log row or text is made.
void TestSendSms::listWithoutMobileColumnStopsTheStart()
{
    const int id = campaign({{"600", "a"}}, QStringLiteral("x"));
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILLISTS SET MobileField = ''"));
    QVERIFY(!engine::startCampaign(*m_app->dm, m_control, id));
    QCOMPARE(campaignRow(*m_app->dm, id).value("Start").toInt(), 0);
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().text,
             QStringLiteral("La lista de contactos \"Móviles\" no indica qué columna tiene el móvil."));
    QVERIFY(storedLog(*m_app->dm, id).isEmpty());
    QVERIFY(m_phone->texts.isEmpty());
}

// The sender is started here without `run` so the test can look at the row while the worker waits
// between texts.
void TestSendSms::textIsRecordedBeforeThePause()
{
    const int id = campaign({{"600111222", "Ana"}, {"600333444", "José"}}, QStringLiteral("Hola [[Nombre]]"));
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 4"));
    m_app->dm->OpenQueries();
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?"), {id});
    TQSendSMS::Create(*m_app->dm, id, m_control);
    m_control.started();

    // The phone confirmed the first text and the worker waits four seconds before
    // the next: the text is already counted, so a crash now would not send it again.
    QTRY_COMPARE_WITH_TIMEOUT(m_phone->texts.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(campaignRow(*m_app->dm, id).value("RecNo").toInt(), 1, 1500);
    QCOMPARE(campaignRow(*m_app->dm, id).value("Completed").toInt(), 1);
    QCOMPARE(storedLog(*m_app->dm, id).filter(QStringLiteral("SMSSend:")), QStringList{"SMSSend:0:600111222"});

    QVERIFY(m_control.waitDone());
    QCOMPARE(campaignRow(*m_app->dm, id).value("Completed").toInt(), 2);
    QCOMPARE(campaignRow(*m_app->dm, id).value("Finished").toInt(), 1);
}

// Each row hands over `count` texts `every` ms apart and asks how long the next, due at `now`,
// must wait. The expected waits match waiting until the 30th most recent text is a minute old. For
// example, with 100 texts 1 s apart and `now` 100000, the 30th most recent went at 70000: 70000 +
// 60000 − 100000 = 30000.
void TestSendSms::paceKeepsThirtyTextsAMinute_data()
{
    QTest::addColumn<int>("count");    // texts sent so far
    QTest::addColumn<int>("every");    // ms between them, the first at 0
    QTest::addColumn<qint64>("now");   // when the next one is due
    QTest::addColumn<qint64>("wait");  // how long it must wait
    QTest::newRow("29 at once") << 29 << 0 << qint64(0) << qint64(0);
    // 30 texts at 0 ms: the 30th most recent went at 0, so the wait is 60000 − 0 = 60000.
    QTest::newRow("30 at once") << 30 << 0 << qint64(0) << qint64(60000);
    QTest::newRow("30 in 29 s") << 30 << 1000 << qint64(30000) << qint64(30000);
    QTest::newRow("a minute after the 30th's first") << 30 << 1000 << qint64(60000) << qint64(0);
    // 100 texts 3 s apart: the 30th most recent went at 210000 and is over a minute old at 300000,
    // so there is no wait.
    QTest::newRow("DelayMobile 3 s keeps it") << 100 << 3000 << qint64(300000) << qint64(0);
    QTest::newRow("DelayMobile 1 s does not") << 100 << 1000 << qint64(100000) << qint64(30000);
}

void TestSendSms::paceKeepsThirtyTextsAMinute()
{
    QFETCH(int, count);
    QFETCH(int, every);
    QFETCH(qint64, now);
    QFETCH(qint64, wait);
    TSmsPace pace;
    for (int i = 0; i < count; ++i)
        pace.sent(qint64(i) * every);
    // `waitBefore` takes the same millisecond scale that `sent` was fed.
    QCOMPARE(pace.waitBefore(now), wait);
}

// Runs the tests without a GUI application, with the .moc include for this file's Q_OBJECT class.
QTEST_GUILESS_MAIN(TestSendSms)
#include "tst_sendsms.moc"
