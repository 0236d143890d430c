// The run control's reads and writes of the campaign table, without a window:
// which campaigns are due, leaving a stopped one Idle, the rows left running,
// and a start that hands the worker the row it was given.
#include "engine/senders/campaignscheduler.h"
#include "fakephonelink.h"
#include "runharness.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QtTest>

// Each test builds a fresh temporary application folder and a data module started with the
// recording interface. Messages are cleared after start-up so only those raised by the test are
// counted.
class TestCampaignScheduler : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void dueCampaigns_data();
    void dueCampaigns();
    void leaveIdleKeepsFinishedOnes();
    void resetAndRunning();
    void startHandsTheWorkerTheRowItWasGiven();
    void startOfAGoneCampaignFailsAndSaysSo();

private:
    void add(int id, const QString &schedule, int start = 0, int finished = 0,
             const QString &sendVia = QStringLiteral("TO"));

    std::unique_ptr<TTempAppFolder> m_folder;
    TRecordingUserInterface m_ui;
    std::unique_ptr<TDataModuleMain> m_dm;
};

void TestCampaignScheduler::init()
{
    m_folder = std::make_unique<TTempAppFolder>();
    m_dm = m_folder->start(m_ui);
    m_ui.messages.clear();
}

void TestCampaignScheduler::cleanup()
{
    // The data module the folder started is released before the folder itself.
    m_dm.reset();
    m_folder.reset();
}

// Inserts a MAILINGS row named "Campaña <id>" with Pause 0. By default it is not started, not
// finished and sent via TO; other columns are left to the table.
void TestCampaignScheduler::add(int id, const QString &schedule, int start, int finished, const QString &sendVia)
{
    execOrFail(*m_dm,
               QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, SendVia, ScheduleStart, Start, "
                              "Finished, Pause) VALUES (?, ?, ?, ?, ?, ?, 0)"),
               {id, QStringLiteral("Campaña %1").arg(id), sendVia, schedule, start, finished});
}

void TestCampaignScheduler::dueCampaigns_data()
{
    // Each row is "id|schedule|start|finished|sendVia"; an empty schedule, as in "3||0|0|TO",
    // means unscheduled.
    QTest::addColumn<QStringList>("rows");  // "id|schedule|start|finished|sendVia"
    QTest::addColumn<QString>("now");
    QTest::addColumn<QList<int>>("due");
    QTest::addColumn<QList<bool>>("sms");

    // At 10:30:59 a campaign scheduled for 10:30 is due but one for 10:31 is not, so the
    // comparison works by the minute.
    QTest::newRow("at the minute, not before")
        << QStringList{"1|2020-06-01 10:30|0|0|TO", "2|2020-06-01 10:31|0|0|TO"} << QStringLiteral("2020-06-01 10:30:59")
        << QList<int>{1} << QList<bool>{false};
    // Rows 1 and 2 are excluded by Start = 1 and Finished = 1, and row 3 by its empty schedule.
    // Only row 4 is due, and its SMS sendVia shows up as sms true.
    QTest::newRow("running, finished and unscheduled ones are not due")
        << QStringList{"1|2020-06-01 10:00|1|0|TO", "2|2020-06-01 10:00|0|1|TO", "3||0|0|TO",
                       "4|2020-06-01 09:00|0|0|SMS"}
        << QStringLiteral("2020-06-01 11:00:00") << QList<int>{4} << QList<bool>{true};
    // Expected order 9, 3, 5: 9's earlier schedule puts it first, then equal schedules go by
    // ascending id. A schedule equal to now counts as due.
    QTest::newRow("earliest first, then by key")
        << QStringList{"5|2020-06-01 10:00|0|0|TO", "3|2020-06-01 10:00|0|0|SMS", "9|2020-05-31 23:59|0|0|TO"}
        << QStringLiteral("2020-06-01 10:00:00") << QList<int>{9, 3, 5} << QList<bool>{false, true, false};
    QTest::newRow("nothing due") << QStringList{"1|2099-01-01 00:00|0|0|TO"} << QStringLiteral("2020-06-01 10:00:00")
                                 << QList<int>{} << QList<bool>{};
}

void TestCampaignScheduler::dueCampaigns()
{
    QFETCH(QStringList, rows);
    QFETCH(QString, now);
    QFETCH(QList<int>, due);
    QFETCH(QList<bool>, sms);
    for (const QString &row : rows) {
        // The split keeps empty fields, so c[1] is an empty schedule rather than a missing column.
        const QStringList c = row.split(u'|');
        add(c[0].toInt(), c[1], c[2].toInt(), c[3].toInt(), c[4]);
    }
    TCampaignScheduler scheduler(*m_dm);
    const QList<TCampaignRow> found =
        scheduler.DueCampaigns(QDateTime::fromString(now, QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QList<int> ids;
    QList<bool> kinds;
    for (const TCampaignRow &c : found) {
        ids << c.id;
        kinds << c.sms;
        QCOMPARE(c.name, QStringLiteral("Campaña %1").arg(c.id));
        // The whole row, for the worker.
        QCOMPARE(c.record.value(QStringLiteral("ID_MAILINGS")).toInt(), c.id);
        // The record holds the whole row, including Message, a column add() never sets.
        QVERIFY(c.record.indexOf(QStringLiteral("Message")) >= 0);
    }
    QCOMPARE(ids, due);
    QCOMPARE(kinds, sms);
}

// LeaveIdle on an unfinished running row pauses it and empties its schedule. On a finished row it
// keeps Pause 0 and the schedule as it was.
void TestCampaignScheduler::leaveIdleKeepsFinishedOnes()
{
    add(1, QStringLiteral("2020-06-01 10:00"), 1, 0);
    add(2, QStringLiteral("2020-06-01 10:00"), 1, 1);
    TCampaignScheduler scheduler(*m_dm);
    scheduler.LeaveIdle(1);
    scheduler.LeaveIdle(2);
    QSqlRecord row = campaignRow(*m_dm, 1);
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("ScheduleStart")).toString(), QString());
    row = campaignRow(*m_dm, 2);
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("ScheduleStart")).toString(), QStringLiteral("2020-06-01 10:00"));
}

// RunningCampaigns lists the Start = 1 ids in ascending order. ClearStaleRunning empties that
// list, and after every row is set running again, ResetRunning empties it as well.
void TestCampaignScheduler::resetAndRunning()
{
    add(1, {}, 1);
    add(2, {}, 0);
    add(3, {}, 1);
    TCampaignScheduler scheduler(*m_dm);
    QCOMPARE(scheduler.RunningCampaigns(), (QList<int>{1, 3}));
    scheduler.ClearStaleRunning();
    QVERIFY(scheduler.RunningCampaigns().isEmpty());
    execOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Start = 1"));
    scheduler.ResetRunning();
    QVERIFY(scheduler.RunningCampaigns().isEmpty());
}

void TestCampaignScheduler::startHandsTheWorkerTheRowItWasGiven()
{
    // Both mobile settings are zeroed before the queries are opened, so the run reads them as 0.
    execOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    m_dm->OpenQueries();
    const int id = createSmsCampaign(*m_dm, {{QStringLiteral("600000001"), QStringLiteral("Ana")}},
                                     QStringLiteral("Hola [[Nombre]]"));
    execOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Start = 0"));
    TCampaignScheduler scheduler(*m_dm);
    const TCampaignRow campaign = scheduler.Campaign(id);
    QVERIFY(campaign.sms);
    // The row changes after it was read: the run goes by the row it was given.
    execOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Message = 'Otro texto [[Nombre]]'"));
    TFakePhoneLink phone;
    TTestRunControl control;
    control.phone = &phone;
    QVERIFY(scheduler.Start(campaign, control, TStartKind::User));
    control.started();
    QVERIFY(control.waitDone());
    QCOMPARE(phone.texts.size(), 1);
    QCOMPARE(phone.texts.first().text, QStringLiteral("Hola Ana"));
    QCOMPARE(campaignRow(*m_dm, id).value(QStringLiteral("Finished")).toInt(), 1);
}

void TestCampaignScheduler::startOfAGoneCampaignFailsAndSaysSo()
{
    TCampaignScheduler scheduler(*m_dm);
    // A missing id makes Campaign throw EPellimoreError. startCampaign instead returns false and
    // shows exactly one message naming the id.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, scheduler.Campaign(42));
    TTestRunControl control;
    QVERIFY(!engine::startCampaign(*m_dm, control, 42));
    QCOMPARE(m_ui.messages.size(), 1);
    QCOMPARE(m_ui.messages.first().text, QStringLiteral("La campaña 42 no existe."));
}

QTEST_GUILESS_MAIN(TestCampaignScheduler)
#include "tst_campaignscheduler.moc"
