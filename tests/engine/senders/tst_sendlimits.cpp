/*
 * Checks that the email campaign sender turns provider limits, greylisting and its own per-account
 * windows into pauses rather than failures. It drives the sender against a scripted SMTP server
 * while the sender's clock reads `m_now`. Each test gets a fresh `TTestApp` from `init`. `run()`
 * starts the campaign and waits for it to end. The test then reads the MAILINGS row, the
 * DEFERRED_RECIPIENTS count, the stored log and the server's deliveries. Resuming is simulated by
 * moving `m_now` to the stored ScheduleStart and running again. Two tests kill a separate runner
 * process to check the saved state, and the last tests call `TSendWindows` and `proposedLimits`
 * directly.
 */
#include "runharness.h"
#include "core/formats.h"
#include "engine/senders/campaignscheduler.h"
#include "engine/senders/sendcampaign.h"
#include "engine/senders/sendlimits.h"
#include "support/campaignfixture.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>
#include <csignal>

// A provider's limits pause a campaign, they never ruin it: scripted servers
// answering with the providers' own replies, the sender's clock set by the test.
class TestSendLimits : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void providersLimitsPauseAndNobodyIsLost_data();
    void providersLimitsPauseAndNobodyIsLost();
    void deferredRecipientFailsAfterADayWithTheLastReply();
    void killedWhilePausedLosesNobody();
    void killedWithRecipientsDeferredLosesNobody();
    void twoCampaignsShareTheAccountsHourlyWindow();
    void windowsAreCountedOverSlidingTimes();
    void proposalsForKnownProviders_data();
    void proposalsForKnownProviders();

private:
    // Marks campaign `id` as started and unpaused, runs the sender to the end, and fails the test
    // if the run control reports any failure. Tests call it again to resume a paused campaign.
    void run(int id = 1);
    // The campaign's MAILINGS row as it is stored now. Tests read it again after each run because
    // the sender rewrites it.
    QSqlRecord row(int id = 1) { return campaignRow(*m_app->dm, id); }
    // Rows left in DEFERRED_RECIPIENTS, or -1 if the count query gives no row, which no expected
    // count matches.
    int deferredCount();
    // Each address delivered, by its first envelope recipient.
    static QStringList firstRecipients(const QStringList &deliveries);
    // Recreated in `init` and destroyed in `cleanup`, so no database state passes from one test to
    // the next.
    std::unique_ptr<TTestApp> m_app;
    // The time the sending clock reports. Tests move it forward by hand to reach stored resume
    // times.
    QDateTime m_now;
};

namespace {

// A multiline 550 5.4.5 reply, its lines joined by backslash-n sequences in the rule text.
const QString kGmail = QStringLiteral("550-5.4.5 Daily user sending limit exceeded. For more information on Gmail\\n"
                                      "550-5.4.5 sending limits go to\\n"
                                      "550 5.4.5  https://support.google.com/a/answer/166852 a1si - gsmtp");
// A 554 reply with a permanent code, yet the test data expects it to pause the campaign like the
// 4xx limits, with nobody counted failed.
const QString kMicrosoft = QStringLiteral("554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException; "
                                          "Failed to process message due to a permanent exception with message "
                                          "Cannot submit message.");

QStringList addresses(int n)
{
    QStringList rows;
    for (int i = 1; i <= n; ++i)
        rows << QStringLiteral("r%1@x.es,R%1").arg(i);
    return rows;
}

}  // namespace

// Installs a clock lambda that reads `m_now` on every call, so a test changes what the sender sees
// just by assigning `m_now`.
void TestSendLimits::init()
{
    m_app = std::make_unique<TTestApp>();
    // A fixed starting time, so expected ScheduleStart strings can be computed from it.
    m_now = QDateTime(QDate(2026, 3, 2), QTime(9, 0));
    engine::setSendingClock([this] { return m_now; });
}

void TestSendLimits::cleanup()
{
    // Removes the test's clock before the app goes away, so nothing after this test keeps reading
    // `m_now`.
    engine::setSendingClock({});
    m_app.reset();
}

void TestSendLimits::run(int id)
{
    // Setting Pause back to 0 is what lets a campaign paused by an earlier run go on from its
    // stored position.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = %1").arg(id));
    TTestRunControl control;
    TQSendCampaign::Create(*m_app->dm, id, control);
    control.started();
    QVERIFY(control.waitDone());
    QVERIFY2(control.failures.isEmpty(), qPrintable(control.failures.join(u'\n')));
}

int TestSendLimits::deferredCount()
{
    QSqlQuery q(m_app->dm->Connection());
    q.exec(QStringLiteral("SELECT count(*) FROM DEFERRED_RECIPIENTS"));
    // A failed or empty query returns -1 rather than 0, so it cannot pass as "nothing deferred".
    return q.next() ? q.value(0).toInt() : -1;
}

QStringList TestSendLimits::firstRecipients(const QStringList &deliveries)
{
    QStringList out;
    for (const QString &d : deliveries)
        out << d.section(u'|', 0, 0).section(u';', 0, 0);
    return out;
}

// Each row scripts the server and states what the first run must leave. For example, "Gmail daily
// quota at MAIL after 15" has 40 contacts: 15 are sent, then the campaign pauses with nobody
// deferred or failed and the reply's words in the last error row.
void TestSendLimits::providersLimitsPauseAndNobodyIsLost_data()
{
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("firstCompleted");  // sent by the first run
    QTest::addColumn<bool>("limited");        // the first run pauses for a limit
    QTest::addColumn<int>("deferred");        // recipients kept for later by the first run
    QTest::addColumn<QStringList>("failed");  // refused for good
    QTest::addColumn<QString>("words");       // in the "MailSendError" row of the pause

    QTest::newRow("Gmail daily quota at MAIL after 15")
        << QStringList{"limit-mail=15:" + kGmail} << 40 << 15 << true << 0 << QStringList() << "5.4.5 Daily user sending limit exceeded";
    QTest::newRow("Gmail daily quota at MAIL after 15, one command at a time")
        << QStringList{"no-pipelining", "limit-mail=15:" + kGmail} << 40 << 15 << true << 0 << QStringList()
        << "5.4.5 Daily user sending limit exceeded";
    QTest::newRow("Microsoft 365 quota after DATA after 10")
        << QStringList{"limit-dot=10:" + kMicrosoft} << 30 << 10 << true << 0 << QStringList() << "SubmissionQuotaExceeded";
    QTest::newRow("Microsoft 365 quota after DATA after 10, one command at a time")
        << QStringList{"no-pipelining", "limit-dot=10:" + kMicrosoft} << 30 << 10 << true << 0 << QStringList()
        << "SubmissionQuotaExceeded";
    // A 4xx limit at MAIL after 12 messages: 12 are sent, then the campaign pauses.
    QTest::newRow("450 at MAIL after 12") << QStringList{"limit-mail=12:450 4.7.0 Mail send limit exceeded"} << 30 << 12
                                          << true << 0 << QStringList() << "Mail send limit exceeded";
    // The server refuses the connection at greeting, so the first run sends nothing and still only
    // pauses.
    QTest::newRow("421 at connect") << QStringList{"greeting=421 4.7.0 Try again later, closing connection."} << 10 << 0
                                    << true << 0 << QStringList() << "Try again later";
    // Only 1 of the 5 contacts goes out before the refusal. The pause must carry the sender's own
    // error text.
    QTest::newRow("sender refused once at MAIL")
        << QStringList{"refuse-mail=2"} << 5 << 1 << true << 0 << QStringList() << "Remitente rechazado";
    // Three of 20 contacts answered with 4xx greylisting replies, one of them multiline. The other
    // 17 go out, the 3 wait in DEFERRED_RECIPIENTS, and there is no limit pause.
    QTest::newRow("three greylisted recipients accepted on the second try")
        << QStringList{"defer-rcpt=r3@x.es:451 4.7.1 <r3@x.es>: Recipient address rejected: Greylisted, try again later",
                       "defer-rcpt=r9@x.es:450-4.2.0 Greylisted\\n450 4.2.0 see http://postgrey.example/",
                       "defer-rcpt=r20@x.es:451 4.7.1 Greylisting in action, please come back later"}
        << 20 << 17 << false << 3 << QStringList() << QString();
    QTest::newRow("greylisted, one command at a time")
        << QStringList{"no-pipelining", "defer-rcpt=r3@x.es:451 4.7.1 Greylisted, try again later"} << 6 << 5 << false
        << 1 << QStringList() << QString();
    // A refused recipient is the only case counted as failed. The other 7 are sent and the
    // campaign finishes in one run.
    QTest::newRow("recipient unknown, still failed")
        << QStringList{"refuse-rcpt=r4@x.es"} << 8 << 7 << false << 0 << QStringList{"r4@x.es"} << QString();
}

void TestSendLimits::providersLimitsPauseAndNobodyIsLost()
{
    QFETCH(QStringList, rules);
    QFETCH(int, total);
    QFETCH(int, firstCompleted);
    QFETCH(bool, limited);
    QFETCH(int, deferred);
    QFETCH(QStringList, failed);
    QFETCH(QString, words);
    TScriptedSmtpServer server;
    QVERIFY2(server.start(rules), qPrintable(server.errorString()));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), addresses(total), server.port());

    run();
    QSqlRecord r = row();
    // Nobody is counted failed for a limit or a deferral.
    QCOMPARE(r.value("Completed").toInt(), firstCompleted);
    QCOMPARE(r.value("Failed").toInt(), int(failed.size()));
    QCOMPARE(deferredCount(), deferred);
    QCOMPARE(int(storedLog(*m_app->dm, 1).filter(QStringLiteral("MailSend:1:")).size()), int(failed.size()));
    // The campaign finishes in the first run only when everyone not sent failed. For the
    // unknown-recipient row, 8 − 7 = 1 = failed, so Finished is 1. For the 40-contact quota row,
    // 40 − 15 = 25 ≠ 0, so it is 0.
    QCOMPARE(r.value("Finished").toInt(), failed.size() == total - firstCompleted ? 1 : 0);
    if (limited) {
        QCOMPARE(r.value("Pause").toInt(), 1);
        // The first limit pause waits 15 minutes, stored both as LimitWait and as ScheduleStart =
        // `m_now` + 15 min.
        QCOMPARE(r.value("LimitWait").toInt(), 15);
        QCOMPARE(r.value("ScheduleStart").toString(), core::formatSchedule(m_now.addSecs(15 * 60)));
        // RecNo stays at the number sent, so the resume starts with the first contact not yet
        // reached.
        QCOMPARE(r.value("RecNo").toInt(), firstCompleted);
        const QStringList errors = storedLog(*m_app->dm, 1).filter(QStringLiteral("MailSendError:1:"));
        QVERIFY2(!errors.isEmpty() && errors.last().contains(words), qPrintable(errors.join(u'\n')));
        // The scheduler starts it on time, not before.
        TCampaignScheduler scheduler(*m_app->dm);
        // At 14 minutes the campaign is not due yet, and at exactly 15 it is.
        QVERIFY(scheduler.DueCampaigns(m_now.addSecs(14 * 60)).isEmpty());
        QCOMPARE(scheduler.DueCampaigns(m_now.addSecs(15 * 60)).size(), 1);
        // The sender-refused row is left out here. Its row name says the refusal happens once, so
        // a second run would not meet it.
        if (!rules.contains(QStringLiteral("refuse-mail=2"))) {
            // While the limit holds the wait doubles, and nobody is counted.
            m_now = m_now.addSecs(15 * 60);
            run();
            r = row();
            QCOMPARE(r.value("Completed").toInt(), firstCompleted);
            QCOMPARE(r.value("Failed").toInt(), 0);
            // A second run that meets the same limit doubles the wait from 15 to 30 minutes and
            // still counts nobody.
            QCOMPARE(r.value("LimitWait").toInt(), 30);
            QCOMPARE(r.value("ScheduleStart").toString(), core::formatSchedule(m_now.addSecs(30 * 60)));
        }
    } else if (deferred > 0) {
        QCOMPARE(r.value("Pause").toInt(), 1);
        // A deferral-only pause has already passed the whole list: RecNo is `total` and only the
        // deferred contacts remain for the resume.
        QCOMPARE(r.value("RecNo").toInt(), total);
        QCOMPARE(r.value("ScheduleStart").toString(), core::formatSchedule(m_now.addSecs(15 * 60)));
        QCOMPARE(int(storedLog(*m_app->dm, 1).filter(QStringLiteral("MailDeferred:0:")).size()), deferred);
    }

    // The limit is lifted; the campaign goes on at its times until it is done.
    QVERIFY(server.lift());
    // At most four resumes. Each parses the stored ScheduleStart, checks it is valid and jumps the
    // clock there.
    for (int runs = 0; row().value("Finished").toInt() == 0 && runs < 4; ++runs) {
        m_now = QDateTime::fromString(row().value("ScheduleStart").toString(), Formats::DateTime);
        QVERIFY(m_now.isValid());
        run();
    }
    r = row();
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(r.value("Completed").toInt(), total - int(failed.size()));
    QCOMPARE(r.value("Failed").toInt(), int(failed.size()));
    // After a clean finish the limit wait is back to 0 and no deferred row is left.
    QCOMPARE(r.value("LimitWait").toInt(), 0);
    QCOMPARE(deferredCount(), 0);
    // Everyone received exactly once.
    QStringList expected;
    for (int i = 1; i <= total; ++i)
        if (!failed.contains(QStringLiteral("r%1@x.es").arg(i)))
            expected << QStringLiteral("r%1@x.es").arg(i);
    // Sorted before comparing, because deferred contacts are delivered in later runs, after
    // contacts further down the list.
    QStringList got = firstRecipients(server.deliveries());
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
}

// A contact that gets the same 450 reply on every try. The other two are sent, and this one is
// marked failed once a day has passed since the first run, with the server's last reply in its
// error row.
void TestSendLimits::deferredRecipientFailsAfterADayWithTheLastReply()
{
    TScriptedSmtpServer server;
    QVERIFY(server.start({QStringLiteral("always-rcpt=r2@x.es:450 4.2.1 Mailbox busy, try later")}));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), addresses(3), server.port());
    const QDateTime first = m_now;
    run();
    QList<qint64> waits;
    QDateTime last = m_now;
    // Up to 20 resumes. Each records the wait in minutes since the previous run time.
    for (int runs = 0; row().value("Finished").toInt() == 0 && runs < 20; ++runs) {
        m_now = QDateTime::fromString(row().value("ScheduleStart").toString(), Formats::DateTime);
        waits << last.secsTo(m_now) / 60;
        last = m_now;
        run();
    }
    const QSqlRecord r = row();
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(r.value("Completed").toInt(), 2);
    QCOMPARE(r.value("Failed").toInt(), 1);
    QCOMPARE(deferredCount(), 0);
    // At least 15 minutes apart, growing, for a day.
    QCOMPARE(waits.first(), 15);
    for (int i = 1; i < waits.size() - 1; ++i)
        QVERIFY2(waits.at(i) > waits.at(i - 1), qPrintable(QString::number(waits.at(i))));
    QVERIFY(waits.last() >= 15);
    // The whole retry span must be at least 24 hours and at most one minute over.
    QVERIFY(first.secsTo(m_now) >= 24 * 3600);
    QVERIFY(first.secsTo(m_now) <= 24 * 3600 + 60);
    const QStringList log = storedLog(*m_app->dm, 1);
    QVERIFY(log.contains(QStringLiteral("MailSend:1:r2@x.es")));
    QVERIFY2(log.filter(QStringLiteral("MailSendError:1:")).last().contains(QLatin1String("Mailbox busy")),
             qPrintable(log.join(u'\n')));
}

// Checks that a runner process killed during a limit pause leaves the 7 sent, the 15-minute wait
// and a resume time saved. It also checks that resuming delivers each of the 20 contacts once.
void TestSendLimits::killedWhilePausedLosesNobody()
{
    TScriptedSmtpServer server;
    QVERIFY(server.start({QStringLiteral("limit-mail=7:") + kGmail}));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), addresses(20), server.port());
    m_app->dm.reset();  // the runner owns the folder now
    QProcess runner;
    runner.setProcessChannelMode(QProcess::ForwardedChannels);
    // "linger": the runner stays up after the run, as the application waits
    // for the schedule, and is killed there.
    runner.start(QStringLiteral(PELLIMORE_CAMPAIGN_RUNNER),
                 {m_app->folder.path(), QStringLiteral("1"), QStringLiteral("linger")});
    QVERIFY(runner.waitForStarted());
    // The runner is killed only after the "ran" file appears in the campaign folder, waiting up to
    // a minute for it.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(m_app->folder.filePath(QStringLiteral("ran"))); }, 60000));
    ::kill(pid_t(runner.processId()), SIGKILL);
    QVERIFY(runner.waitForFinished(10000));

    // Reopens the database the killed process left, so the row below is what was saved before the
    // kill.
    m_app->restart();
    QSqlRecord r = row();
    QCOMPARE(r.value("Completed").toInt(), 7);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(r.value("LimitWait").toInt(), 15);
    QVERIFY(!r.value("ScheduleStart").toString().isEmpty());
    QVERIFY(server.lift());
    // The runner stored its resume time by the real clock, not by `m_now`, so the test clock
    // starts from the real time plus 16 minutes, past the 15-minute wait.
    m_now = QDateTime::currentDateTime().addSecs(16 * 60);
    run();
    r = row();
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(r.value("Completed").toInt(), 20);
    QStringList got = firstRecipients(server.deliveries());
    // 20 deliveries before and after removing duplicates means every contact got exactly one
    // message.
    QCOMPARE(int(got.size()), 20);
    got.removeDuplicates();
    QCOMPARE(int(got.size()), 20);
}

// Ten distinct random contacts out of 150 are greylisted, and the runner is killed after a random
// number of deliveries. The resumed campaign must still reach every contact, duplicating at most
// the message in flight.
void TestSendLimits::killedWithRecipientsDeferredLosesNobody()
{
    const int total = 150;
    QStringList rules;
    QSet<int> greylisted;
    // The set makes repeated draws collapse, so the loop goes on until there are ten different
    // contact numbers.
    while (greylisted.size() < 10)
        greylisted.insert(QRandomGenerator::global()->bounded(1, total + 1));
    for (const int i : std::as_const(greylisted))
        rules << QStringLiteral("defer-rcpt=r%1@x.es:451 4.7.1 Greylisted, try again later").arg(i);
    TScriptedSmtpServer server;
    QVERIFY(server.start(rules));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), addresses(total), server.port());
    m_app->dm.reset();
    // Between 20 and 119 deliveries, so the kill lands partway through the 150 contacts.
    const int killAt = QRandomGenerator::global()->bounded(20, 120);
    QProcess runner;
    runner.setProcessChannelMode(QProcess::ForwardedChannels);
    runner.start(QStringLiteral(PELLIMORE_CAMPAIGN_RUNNER), {m_app->folder.path(), QStringLiteral("1")});
    QVERIFY(runner.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return server.deliveries().size() >= killAt; }, 60000));
    ::kill(pid_t(runner.processId()), SIGKILL);
    QVERIFY(runner.waitForFinished(10000));

    m_app->restart();
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 0"));
    // Resume times saved by the killed runner follow the real clock, so `m_now` starts from it.
    m_now = QDateTime::currentDateTime();
    run();
    for (int runs = 0; row().value("Finished").toInt() == 0 && runs < 4; ++runs) {
        m_now = QDateTime::fromString(row().value("ScheduleStart").toString(), Formats::DateTime);
        run();
    }
    const QSqlRecord r = row();
    QCOMPARE(r.value("Finished").toInt(), 1);
    QCOMPARE(r.value("Completed").toInt(), total);
    QCOMPARE(r.value("Failed").toInt(), 0);
    QCOMPARE(deferredCount(), 0);
    const QStringList to = firstRecipients(server.deliveries());
    QSet<QString> distinct(to.begin(), to.end());
    QCOMPARE(int(distinct.size()), total);                                     // nobody lost
    QVERIFY2(to.size() - total <= 1, qPrintable(QString::number(to.size())));  // at most the one in flight twice
}

// Two campaigns on one account with MaxPerHour 20 and a Bcc copy on each message. Each of the 28
// messages counts two recipients against the shared hourly window.
void TestSendLimits::twoCampaignsShareTheAccountsHourlyWindow()
{
    TScriptedSmtpServer server;
    QVERIFY(server.start({}));
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), addresses(14), server.port());
    // Campaign 2 is copied from campaign 1's account, list and message, so both draw on the same
    // window and the same 14 contacts.
    execOrFail(*m_app->dm, QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, "
                                          "ID_MAILLISTS, Message, MessageTxt, IsPlainText, SendVia) SELECT 2, 'Invierno', "
                                          "'Adiós [[Nombre]]', ID_ACCOUNTS, ID_MAILLISTS, Message, MessageTxt, IsPlainText, "
                                          "SendVia FROM MAILINGS WHERE ID_MAILINGS = 1"));
    execOrFail(*m_app->dm, QStringLiteral("UPDATE ACCOUNTS SET MaxPerHour = 20"));
    // Every message also goes to the settings' Bcc: two envelope recipients.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE SETTINGS SET BCC = 'copia@x.es'"));
    // Reloads the settings query so the sender picks up the new Bcc.
    m_app->dm->QueryConfiguracion->select();

    const QDateTime start = m_now;
    // Up to 12 rounds. Each round runs every unfinished campaign whose resume time has come, then
    // moves the clock to the earliest stored resume time.
    for (int rounds = 0; rounds < 12; ++rounds) {
        if (row(1).value("Finished").toInt() && row(2).value("Finished").toInt())
            break;
        for (int id : {1, 2}) {
            const QSqlRecord r = row(id);
            if (r.value("Finished").toInt())
                continue;
            const QString at = r.value("ScheduleStart").toString();
            if (!at.isEmpty() && QDateTime::fromString(at, Formats::DateTime) > m_now)
                continue;
            run(id);
            const QSqlRecord after = row(id);
            if (!after.value("Finished").toInt()) {
                // A pause for the account's own window leaves LimitWait at -1, unlike the
                // 15-minute provider pauses, and fails nobody.
                QCOMPARE(after.value("LimitWait").toInt(), -1);
                QCOMPARE(after.value("Failed").toInt(), 0);
            }
        }
        // The clock goes to the first resume time.
        QDateTime next;
        for (int id : {1, 2}) {
            const QDateTime at = QDateTime::fromString(row(id).value("ScheduleStart").toString(), Formats::DateTime);
            if (at.isValid() && (!next.isValid() || at < next))
                next = at;
        }
        if (next.isValid() && next > m_now)
            m_now = next;
    }
    QCOMPARE(row(1).value("Finished").toInt(), 1);
    QCOMPARE(row(2).value("Finished").toInt(), 1);
    QCOMPARE(row(1).value("Completed").toInt() + row(2).value("Completed").toInt(), 28);
    // 28 messages of two recipients, 20 an hour: at least two full hours.
    QVERIFY(start.secsTo(m_now) >= 2 * 3600);

    // Never more than 20 recipients in any 60 minutes, copies counted.
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT SentAt, Recipients FROM SENT_RECIPIENTS ORDER BY SentAt")));
    QList<QPair<QDateTime, int>> sent;
    int recipients = 0;
    while (q.next()) {
        sent << qMakePair(engine::fromStoredTime(q.value(0).toString()), q.value(1).toInt());
        recipients += q.value(1).toInt();
    }
    QCOMPARE(recipients, 56);
    // For each send, adds the recipients of all sends in the 60 minutes up to and including it. No
    // such sum may exceed 20.
    for (const auto &s : sent) {
        int inWindow = 0;
        for (const auto &t : sent)
            if (t.first > s.first.addSecs(-3600) && t.first <= s.first)
                inWindow += t.second;
        QVERIFY2(inWindow <= 20, qPrintable(s.first.toString() + QStringLiteral(": ") + QString::number(inWindow)));
    }
    // Each contact received each campaign exactly once, with its copy.
    QStringList got = server.deliveries();
    QCOMPARE(int(got.size()), 28);
    // Each envelope ends with the Bcc address as its second recipient.
    for (const QString &d : got)
        QVERIFY2(d.section(u'|', 0, 0).endsWith(QLatin1String(";copia@x.es")), qPrintable(d));
    // The two campaigns differ in name and subject, so any repeated delivery string would mean one
    // contact got the same campaign twice.
    got.removeDuplicates();
    QCOMPARE(int(got.size()), 28);
}

// Calls the send windows directly for account 7 with limit values 3, 10 and 0: three in a minute
// and ten in an hour. `roomAt` returns an invalid time when the count fits now, or else the time
// it will fit.
void TestSendLimits::windowsAreCountedOverSlidingTimes()
{
    TTestApp &app = *m_app;
    QSqlDatabase db = app.dm->Connection();
    engine::TSendWindows windows(db, 7, {3, 10, 0});
    const QDateTime t0(QDate(2026, 3, 2), QTime(10, 0));
    // An empty window: 3 fit at once.
    QVERIFY(!windows.roomAt(t0, 3).isValid());
    windows.record(t0, 2);
    // Two in this minute: one more fits, two do not until the first leaves.
    QVERIFY(!windows.roomAt(t0.addSecs(10), 1).isValid());
    // 2 recorded plus 2 asked is 4 > 3, so room comes at t0 + 61 s, just after the minute of the
    // first two.
    QCOMPARE(windows.roomAt(t0.addSecs(10), 2), t0.addSecs(61));
    // The ones in flight count too.
    QCOMPARE(windows.roomAt(t0.addSecs(10), 1, 1), t0.addSecs(61));
    for (int m = 1; m <= 4; ++m)
        windows.record(t0.addSecs(m * 60), 2);
    // Ten in the hour: full until the oldest leaves, an hour after it went.
    QCOMPARE(windows.roomAt(t0.addSecs(5 * 60), 1), t0.addSecs(3601));
    QCOMPARE(windows.roomAt(t0.addSecs(3601), 2), QDateTime());
    // Three limit values give two states here, so the zero value adds none. At t0 + 5 min the
    // minute window is empty and the hour holds 10.
    const QList<engine::TWindowState> states = windows.states(t0.addSecs(5 * 60));
    QCOMPARE(states.size(), 2);
    QCOMPARE(states.at(0).used, 0);
    QCOMPARE(states.at(1).used, 10);
    // Another account's are its own.
    QVERIFY(!engine::TSendWindows(db, 8, {3, 10, 0}).roomAt(t0.addSecs(5 * 60), 3).isValid());
}

// Limits proposed from the server name and the email. The same server with a non-gmail.com address
// gives a different provider. Case and surrounding blanks in the server name are ignored. An
// unknown server, or one that only starts with a known name, gets no provider and all zeros.
void TestSendLimits::proposalsForKnownProviders_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<int>("perMinute");
    QTest::addColumn<int>("perHour");
    QTest::addColumn<int>("perDay");
    QTest::newRow("Gmail") << "smtp.gmail.com" << "ana@gmail.com" << "Gmail" << 0 << 0 << 500;
    QTest::newRow("Google Workspace") << "smtp.gmail.com" << "ana@asociacion.es" << "Google Workspace" << 0 << 0 << 2000;
    QTest::newRow("Microsoft 365") << "smtp.office365.com" << "ana@asociacion.es" << "Microsoft 365" << 30 << 0 << 10000;
    QTest::newRow("Outlook.com") << "smtp-mail.outlook.com" << "ana@outlook.com" << "Outlook.com" << 0 << 0 << 5000;
    QTest::newRow("IONOS") << "smtp.ionos.es" << "ana@asociacion.es" << "IONOS" << 0 << 50 << 0;
    QTest::newRow("SiteGround") << "mail.asociacion.es.siteground.com" << "" << "SiteGround" << 0 << 400 << 0;
    QTest::newRow("upper case and blanks") << " SMTP.Gmail.com " << "" << "Gmail" << 0 << 0 << 500;
    QTest::newRow("any other server") << "mail.asociacion.es" << "ana@asociacion.es" << "" << 0 << 0 << 0;
    QTest::newRow("a look-alike") << "smtp.gmail.com.evil.es" << "" << "" << 0 << 0 << 0;
}

void TestSendLimits::proposalsForKnownProviders()
{
    QFETCH(QString, server);
    QFETCH(QString, email);
    QFETCH(QString, provider);
    QFETCH(int, perMinute);
    QFETCH(int, perHour);
    QFETCH(int, perDay);
    const engine::TProposedLimits p = engine::proposedLimits(server, email);
    QCOMPARE(p.provider, provider);
    QCOMPARE(p.limits.perMinute, perMinute);
    QCOMPARE(p.limits.perHour, perHour);
    QCOMPARE(p.limits.perDay, perDay);
}

// Runs the tests without a GUI application. The .moc include supplies the meta-object code of the
// Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestSendLimits)
#include "tst_sendlimits.moc"
