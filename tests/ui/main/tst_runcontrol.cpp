// The run control inside the real main window: the scheduler on a test clock,
// the user's start and stop, the monitor timer, the start steps and the enabled
// rules of the ribbon, with real workers sending to the test SMTP server.
#include "mainformfixture.h"
#include "support/mail/mailtestservers.h"
#include "support/serverprocess.h"
#include "support/kdeconnectsession.h"
#include "support/stallmeter.h"
#include "engine/phone/kdeconnectlink.h"
#include "engine/phone/phonelinkhost.h"
#include "engine/lists/listdefinition.h"
#include "engine/senders/worker.h"
#include "ui/main/livelogmodel.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <csignal>

// Qt Test case class. QTEST_MAIN runs each private slot in declaration order, with initTestCase
// once before all of them and init before every test function and data row. All tests share the
// single SMTP server started in initTestCase, so their message counts depend on init emptying it
// first.
class TestRunControl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void schedulerStartsAtFirstTickAtOrAfterDueTime();
    void finishedCampaignNeverStarts();
    void twoDueCampaignsStartOneAfterTheOther();
    void nothingStartsWhileAnotherWindowIsOpen();
    void passwordNoticeHoldsNothingUp();
    void nothingStartsWhileTheEditorIsOpen();
    void schedulerRunsWhileTheApplicationIsInTheBackground();
    // A slot with the _data suffix fills a table of rows, and QtTest runs the matching slot once
    // per row. init runs before each row, so every row starts with an empty server.
    void stopLeavesTheCampaignIdleAndItResumes_data();
    void stopLeavesTheCampaignIdleAndItResumes();
    void closingWaitsForWorkersAndKeepsTheSchedule();
    void restartAfterCrashMakesRunningRowsStartable();
    void monitorTimerFollowsCheckBounceTime_data();
    void monitorTimerFollowsCheckBounceTime();
    void monitorTickStartsTheMonitorOnlyWhenNothingRuns();
    void startAsksAndChecks_data();
    void startAsksAndChecks();
    void workerThatCannotBeCreatedLeavesTheCampaignIdle();
    void scheduledStartThatFailsIsShownOnceAndLeftIdle_data();
    void scheduledStartThatFailsIsShownOnceAndLeftIdle();
    void dueSmsCampaignWithoutPhoneWaitsAndOthersGoOn();
    void hungPhoneDaemonHoldsNothingUp();
    void workerFailureIsShownOnceItHasEnded();
    void actionsFollowTheirRules_data();
    void actionsFollowTheirRules();
    void whileACampaignRuns();
    void ribbonWindowsOpenAndPagesOpenOnce();

private:
    // Parses the fixed-format timestamps the tests write. Text without the seconds part does not
    // match the format and gives an invalid QDateTime, so every call passes full seconds, as in
    // 10:29:55.
    QDateTime at(const QString &text) { return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss")); }
    // Distinct recipients the server received.
    int distinctRecipients() const;

    // Must outlive m_certs and m_smtp. Members are destroyed in reverse order of declaration, so
    // the server and the certificates go before the folder that holds their files.
    QTemporaryDir m_certDir;
    TTestCertificates m_certs;
    // One server for the whole run, created in initTestCase. Every account from addAccount points
    // at its port, and checks on messageCount or waitForMessages only see the current test's mail
    // because init clears it.
    std::unique_ptr<TSmtpTestServer> m_smtp;
};

void TestRunControl::initTestCase()
{
    // The certificates are created and trusted for this process before the server starts, because
    // start takes them as an argument even with both TLS modes turned off below.
    QVERIFY2(m_certs.create(m_certDir.path()), qPrintable(m_certs.errorString()));
    m_certs.trustForThisProcess();
    m_smtp = std::make_unique<TSmtpTestServer>();
    TSmtpTestServer::Options options;
    // Neither STARTTLS nor an implicit-TLS port, so the workers speak plain SMTP to the single
    // port that m_smtp->port() returns.
    options.starttls = false;
    options.implicitTlsPort = false;
    QVERIFY2(m_smtp->start(m_certs, options), qPrintable(m_smtp->errorString()));
}

void TestRunControl::init()
{
    // Runs before every test function and every data row, so counts such as distinctRecipients
    // cover only the mail of the current row.
    m_smtp->clearMessages();
}

// Collects every RCPT TO address of every received message, lower-cased. The same address in
// another case, or sent twice, counts once. This is how a test checks that 400 different people
// got mail, not merely that 400 messages arrived.
int TestRunControl::distinctRecipients() const
{
    QSet<QString> all;
    for (const TReceivedMail &m : m_smtp->messages())
        for (const QString &r : m.rcptTos)
            all.insert(r.toLower());
    // QSet::size returns qsizetype. It is narrowed to int so QCOMPARE can compare it with int
    // literals such as 400.
    return int(all.size());
}

void TestRunControl::schedulerStartsAtFirstTickAtOrAfterDueTime()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 3);
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    f.show();
    // The clock lambda captures now by reference. Reassigning now below moves the scheduler's time
    // without installing a new clock. At five seconds before the due time the tick must start
    // nothing.
    QDateTime now = at(QStringLiteral("2020-06-01 10:29:55"));
    f.run().clock = [&now] { return now; };

    // The scheduler slot is called directly rather than waiting on its 10-second timer, so each
    // call is exactly one tick and the checks after it are synchronous.
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 0);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Start")).toInt(), 0);

    // 10:30:04 is the first tick at or after 10:30, so this one must start the run. The worker
    // count is already 1 when the call returns, so the start happens inside the tick itself.
    now = at(QStringLiteral("2020-06-01 10:30:04"));
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    auto *status = f.form->findChild<QLabel *>(QStringLiteral("LabelStatus"));
    QCOMPARE(status->text(), QStringLiteral("Enviando campaña Otoño..."));
    QVERIFY(status->isVisible());
    QVERIFY(f.form->findChild<QProgressBar *>(QStringLiteral("AniIndicator"))->isVisible());
    // waitIdle returns once the worker has ended. By then the status label and the progress
    // animation must be hidden again. The server's three messages are awaited separately, with
    // waitForMessages.
    QVERIFY(f.waitIdle());
    QVERIFY(!status->isVisible());
    QVERIFY(m_smtp->waitForMessages(3));
    const QSqlRecord row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Finished")).toInt(), 1);
    // A scheduled run that finishes has its ScheduleStart cleared, so later ticks cannot find it
    // due again.
    QCOMPARE(row.value(QStringLiteral("ScheduleStart")).toString(), QString());
    QCOMPARE(row.value(QStringLiteral("Completed")).toInt(), 3);
    // The grid shows it finished.
    const int gridRow = f.form->QueryMailings()->rowOfKey(1);
    QCOMPARE(f.form->QueryMailings()->rowAt(gridRow)->estado, QStringLiteral("   "));
}

void TestRunControl::finishedCampaignNeverStarts()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 3);
    // The fourth argument 1 creates the campaign already finished. The finished row of
    // actionsFollowTheirRules builds its campaign the same way.
    f.addCampaign(1, QStringLiteral("Hecha"), QStringLiteral("2020-06-01 10:30"), 1);
    f.show();
    // A clock years past the due time over three ticks. Being late alone must never start a
    // finished campaign, and the server must get nothing.
    f.run().clock = [] { return QDateTime(QDate(2030, 1, 1), QTime(0, 0)); };
    for (int i = 0; i < 3; ++i)
        f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 0);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(m_smtp->messageCount(), 0);
}

void TestRunControl::twoDueCampaignsStartOneAfterTheOther()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    // Two lists of 200. The second is built with an extra argument so its addresses differ from
    // the first's. The final check of 400 distinct recipients depends on that.
    f.addList(1, 200);
    f.addList(2, 200, QStringLiteral("luis"));
    f.addCampaign(1, QStringLiteral("Primera"), QStringLiteral("2020-06-01 10:30"));
    // The trailing arguments give kind TO, account 1 and list 2. startAsksAndChecks passes 9 in
    // the same places to mean a missing account or list.
    f.addCampaign(2, QStringLiteral("Segunda"), QStringLiteral("2020-06-01 10:30"), 0, QStringLiteral("TO"), 1, 2);
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(10, 31)); };

    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    // The test does not fix which of the two due campaigns goes first. The one with Start set is
    // taken as first, and 3 - first picks the other of ids 1 and 2.
    const int first = f.campaign(1).value(QStringLiteral("Start")).toInt() ? 1 : 2;
    const int second = 3 - first;
    // Further ticks while it runs start nothing.
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    QCOMPARE(f.campaign(second).value(QStringLiteral("Start")).toInt(), 0);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(first).value(QStringLiteral("Finished")).toInt(), 1);
    // When the first campaign ends, the second has sent nothing yet. It still needs a tick of its
    // own, as the next call shows.
    QCOMPARE(f.campaign(second).value(QStringLiteral("Completed")).toInt(), 0);

    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(second).value(QStringLiteral("Finished")).toInt(), 1);
    // 200 + 200 different addresses show that both lists went out in full across the two runs.
    QCOMPARE(distinctRecipients(), 400);
}

// Passwords kept in the database for want of a password store are told at
// start-up in a band of the main window: a campaign due meanwhile (a machine left
// to send at night) starts without anyone answering anything.
void TestRunControl::passwordNoticeHoldsNothingUp()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 2);
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    // The password is written straight into the table so the start-up step below has a secret to
    // move.
    f.exec(QStringLiteral("UPDATE ACCOUNTS SET SMTPPassword = 'sin-almacén' WHERE ID_ACCOUNTS = 1"));
    // The start-up step that moves the passwords finds no store (the tests run without one).
    f.dm->qMoveSecretsToStore();
    // f.ui.messages records every message box the form shows. Finding no store must not open one;
    // the notice goes to the band of the window instead.
    QVERIFY(f.ui.messages.isEmpty());
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };
    auto *notice = f.form->findChild<QLabel *>(QStringLiteral("LabelAvisoGeneral"));
    // The null check comes first because findChild returns nullptr when no child has that name.
    QVERIFY(notice && notice->isVisible());
    QCOMPARE(notice->text(), TDataModuleMain::SecretsUnencryptedText(f.dm->secrets()->reason()));
    // No modal dialog is open. By the rule tested in nothingStartsWhileAnotherWindowIsOpen, an
    // open one would keep the tick below from starting the due campaign.
    QVERIFY(!QApplication::activeModalWidget());

    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    QVERIFY(f.waitIdle());
    QVERIFY(m_smtp->waitForMessages(2));
    // The band stays visible through the whole run and after it. Only ButtonCerrarAviso hides its
    // panel.
    QVERIFY(notice->isVisible());
    QVERIFY(f.ui.messages.isEmpty());
    QTest::mouseClick(f.form->findChild<QToolButton *>(QStringLiteral("ButtonCerrarAviso")), Qt::LeftButton);
    QVERIFY(!f.form->findChild<QWidget *>(QStringLiteral("PanelAvisoGeneral"))->isVisible());
}

void TestRunControl::nothingStartsWhileAnotherWindowIsOpen()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 2);
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    f.addCampaign(2, QStringLiteral("Invierno"), QStringLiteral("2020-06-01 10:30"));
    // A positive CheckBounceTime turns on the monitor timer, so TimerBounceTimer could also start
    // a worker while the windows are open.
    f.exec(QStringLiteral("UPDATE SETTINGS SET CheckBounceTime = 5"));
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };

    // A window of the application (the settings window, say), modal or not.
    QDialog settings(f.form.get());
    settings.setWindowTitle(QStringLiteral("Configuración general"));
    settings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&settings));
    // Both the scheduler tick and the monitor tick run while a non-modal window of the application
    // is shown. Neither may start a worker.
    f.run().TimerStartTimer();
    f.run().TimerBounceTimer();
    QCOMPARE(f.run().threadCount(), 0);
    // The plain window is closed before the modal case so the two conditions are checked apart.
    settings.close();

    // A modal one (a message box the user has not answered yet).
    bool modalChecked = false;
    // exec() below blocks in its own event loop. The checks are queued first as a zero-delay
    // single shot, so they run inside that loop while the dialog is the active modal widget.
    // Closing that widget lets exec return.
    QTimer::singleShot(0, [&] {
        f.run().TimerStartTimer();
        f.run().TimerBounceTimer();
        // The result is stored and verified after exec returns, because a failing QCOMPARE here
        // would only return from the lambda.
        modalChecked = f.run().threadCount() == 0;
        QApplication::activeModalWidget()->close();
    });
    QDialog box(f.form.get());
    box.exec();
    QVERIFY(modalChecked);

    // With every extra window gone, the next tick starts one of the two due campaigns.
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    QVERIFY(f.waitIdle());
}

void TestRunControl::nothingStartsWhileTheEditorIsOpen()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 2);
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    f.addCampaign(2, QStringLiteral("Invierno"));
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };
    // -1 means the editor callback never ran. 0 means the ticks made inside the editor started
    // nothing.
    int startedWhileEditing = -1;
    // TFakeEditor::install replaces the campaign editor. The lambda runs while the editor would be
    // open, and seen() records each opening with its caption and row.
    TFakeEditor::install([&](TCampaignEditContext &) {
        f.run().TimerStartTimer();
        f.run().TimerBounceTimer();
        startedWhileEditing = f.run().threadCount();
    });
    f.select(2);
    f.grid().setFocus();
    // Return on the grid opens the selected campaign 2 for editing. Campaign 1 is the due one, so
    // a start during the callback would show as a worker count of 1.
    QTest::keyClick(&f.grid(), Qt::Key_Return);
    QCOMPARE(TFakeEditor::seen().size(), 1);
    QCOMPARE(TFakeEditor::seen().first().caption, QStringLiteral("Modificar"));
    QCOMPARE(startedWhileEditing, 0);
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    QVERIFY(f.waitIdle());
}

void TestRunControl::schedulerRunsWhileTheApplicationIsInTheBackground()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 2);
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };
    // The desktop's focus is in another program: no window of ours is active.
    QApplication::setActiveWindow(nullptr);
    QVERIFY(!QApplication::activeWindow());
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    QVERIFY(f.waitIdle());
    QVERIFY(m_smtp->waitForMessages(2));
}

void TestRunControl::stopLeavesTheCampaignIdleAndItResumes_data()
{
    QTest::addColumn<bool>("byScheduler");
    QTest::newRow("started by the user") << false;
    QTest::newRow("started by the scheduler") << true;
}

void TestRunControl::stopLeavesTheCampaignIdleAndItResumes()
{
    QFETCH(bool, byScheduler);
    // 400 recipients, so a stop asked for at the fifth live-log row lands partway through the run.
    const int total = 400;
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, total);
    // An empty schedule for the user's start. The scheduler row uses 10:30, which the clock below
    // has already passed.
    f.addCampaign(1, QStringLiteral("Otoño"), byScheduler ? QStringLiteral("2020-06-01 10:30") : QString());
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };
    // The user presses "Detener todos los procesos" once the first messages went out.
    bool stopAsked = false;
    // The live log's rowsInserted fires on the user-interface thread as the worker reports. The
    // stop is posted with singleShot, so it runs after the model has finished inserting rather
    // than inside its signal.
    QObject::connect(f.run().QueryLog(), &QAbstractItemModel::rowsInserted, f.form.get(), [&] {
        // stopAsked makes the stop happen only once. Waiting for 5 rows makes sure some messages
        // are out before it.
        if (stopAsked || f.run().QueryLog()->rowCount() < 5)
            return;
        stopAsked = true;
        QTimer::singleShot(0, f.form.get(), [&] {
            QVERIFY(f.action(QStringLiteral("ActionStop"))->isEnabled());
            f.action(QStringLiteral("ActionStop"))->trigger();
        });
    });
    if (byScheduler) {
        f.run().TimerStartTimer();
    } else {
        f.select(1);
        f.action(QStringLiteral("ActionStart"))->trigger();
    }
    QCOMPARE(f.run().threadCount(), 1);
    // Both conditions must hold: the stop was asked for and no worker is left. The 60-second bound
    // allows for slow machines.
    QVERIFY(QTest::qWaitFor([&] { return stopAsked && f.run().threadCount() == 0; }, 60000));
    QVERIFY(!f.run().isStopping());

    QSqlRecord row = f.campaign(1);
    const int sentBefore = row.value(QStringLiteral("Completed")).toInt();
    // Some but not all recipients were sent. A stop before the first or after the last would not
    // test resuming from RecNo.
    QVERIFY2(sentBefore > 0 && sentBefore < total, qPrintable(QString::number(sentBefore)));
    QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 0);
    // Start 0, Pause 1, Finished 0 is the state a stop leaves, both for a start by the user and
    // for one by the scheduler.
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 1);
    QCOMPARE(row.value(QStringLiteral("Finished")).toInt(), 0);
    // Idle: a campaign the scheduler started does not come back ten seconds later.
    QCOMPARE(row.value(QStringLiteral("ScheduleStart")).toString(), QString());
    QCOMPARE(f.form->QueryMailings()->rowAt(f.form->QueryMailings()->rowOfKey(1))->estado, QStringLiteral(" "));
    // A tick after the stop must not bring the campaign back. This relies on ScheduleStart having
    // been cleared above.
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 0);

    // Started again by the user, it continues after RecNo.
    f.select(1);
    QVERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(f.waitIdle());
    row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Finished")).toInt(), 1);
    // Completed reaches the total, and the server's message count and distinct count both equal
    // it. So the resumed run sent only the recipients after RecNo and sent none of them twice.
    QCOMPARE(row.value(QStringLiteral("Completed")).toInt(), total);
    QVERIFY(m_smtp->waitForMessages(total));
    QCOMPARE(m_smtp->messageCount(), total);
    QCOMPARE(distinctRecipients(), total);
}

void TestRunControl::closingWaitsForWorkersAndKeepsTheSchedule()
{
    const int total = 400;
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, total);
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };
    bool closeAsked = false;
    // The same live-log trigger as in the stop test, but it closes the whole window. close() is
    // posted so it runs outside the model's signal.
    QObject::connect(f.run().QueryLog(), &QAbstractItemModel::rowsInserted, f.form.get(), [&] {
        if (closeAsked || f.run().QueryLog()->rowCount() < 5)
            return;
        closeAsked = true;
        QTimer::singleShot(0, f.form.get(), [&] { f.form->close(); });
    });
    f.run().TimerStartTimer();
    // The window hides only after close() has returned, so once it is invisible the worker's end
    // step has already run.
    QVERIFY(QTest::qWaitFor([&] { return closeAsked && !f.form->isVisible(); }, 60000));
    // close() returned only after the worker's end step.
    QCOMPARE(f.run().threadCount(), 0);
    const QSqlRecord row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 1);
    // Unlike a stop by the user, closing keeps ScheduleStart, so the campaign stays scheduled.
    // Pause = 1 and Completed below the total record where it stopped.
    QCOMPARE(row.value(QStringLiteral("ScheduleStart")).toString(), QStringLiteral("2020-06-01 10:30"));
    QVERIFY(row.value(QStringLiteral("Completed")).toInt() < total);
}

void TestRunControl::restartAfterCrashMakesRunningRowsStartable()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 1);
    f.addCampaign(1, QStringLiteral("Interrumpida"));
    f.addCampaign(2, QStringLiteral("Programada"), QStringLiteral("2099-01-01 09:00"));
    // What a crash during both runs leaves behind.
    f.exec(QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0, RecNo = 0"));
    f.show();
    // show() must reset Start on every row before the grid or the actions read it.
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS WHERE Start <> 0")).toInt(), 0);
    TCampaignListModel *list = f.form->QueryMailings();
    QCOMPARE(list->rowAt(list->rowOfKey(1))->estado, QStringLiteral(" "));
    QCOMPARE(list->rowAt(list->rowOfKey(2))->estado, QStringLiteral("    "));
    // Campaign 1 can now be started by hand. Campaign 2 keeps its 2099 schedule, and a scheduled
    // campaign's Start action stays disabled.
    f.select(1);
    QVERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());
    f.select(2);
    QVERIFY(!f.action(QStringLiteral("ActionStart"))->isEnabled());
}

void TestRunControl::monitorTimerFollowsCheckBounceTime_data()
{
    QTest::addColumn<int>("minutes");
    // 0 turns the monitor timer off. Any positive value is in minutes, multiplied by 60000 into
    // the interval, so 5 gives 300000 ms.
    QTest::newRow("0: never") << 0;
    QTest::newRow("5 minutes") << 5;
}

void TestRunControl::monitorTimerFollowsCheckBounceTime()
{
    QFETCH(int, minutes);
    TMainFormFixture f;
    f.exec(QStringLiteral("UPDATE SETTINGS SET CheckBounceTime = ?"), {minutes});
    f.show();
    QCOMPARE(f.run().TimerBounce->isActive(), minutes > 0);
    if (minutes > 0)
        QCOMPARE(f.run().TimerBounce->interval(), minutes * 60000);
    QVERIFY(f.run().TimerStart->isActive());
    // The scheduler timer runs every 10 seconds whatever CheckBounceTime is. The other tests call
    // its slot directly instead of waiting for it.
    QCOMPARE(f.run().TimerStart->interval(), 10000);
}

void TestRunControl::monitorTickStartsTheMonitorOnlyWhenNothingRuns()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    // 300 recipients keep the run going long enough for the first live-log row to arrive while it
    // is still running.
    f.addList(1, 300);
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    f.exec(QStringLiteral("UPDATE SETTINGS SET CheckBounceTime = 5"));
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };

    // While a campaign runs the monitor's turn is skipped.
    int countDuringRun = -1;
    bool checked = false;
    QObject::connect(f.run().QueryLog(), &QAbstractItemModel::rowsInserted, f.form.get(), [&] {
        if (checked)
            return;
        checked = true;
        // A monitor tick during the run. The worker count must stay at 1, so the monitor did not
        // start beside the campaign.
        f.run().TimerBounceTimer();
        countDuringRun = f.run().threadCount();
    });
    f.run().TimerStartTimer();
    QVERIFY(f.waitIdle());
    QVERIFY(checked);
    QCOMPARE(countDuringRun, 1);
    QVERIFY(f.run().QueryLog()->rowCount() > 0);

    // With nothing running it starts, clears the live log and says so.
    f.run().TimerBounceTimer();
    QCOMPARE(f.run().threadCount(), 1);
    // A row count of 0 shows that starting the monitor cleared the live log the campaign had
    // filled.
    QCOMPARE(f.run().QueryLog()->rowCount(), 0);
    QCOMPARE(f.form->findChild<QLabel *>(QStringLiteral("LabelStatus"))->text(),
             QStringLiteral("Comprobando correos recibidos..."));
    // Meanwhile the scheduler waits.
    f.exec(QStringLiteral("UPDATE MAILINGS SET Finished = 0, ScheduleStart = '2020-06-01 10:30'"));
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    QVERIFY(f.waitIdle());
}

void TestRunControl::startAsksAndChecks_data()
{
    QTest::addColumn<int>("account");    // 0: none
    QTest::addColumn<bool>("verified");
    QTest::addColumn<int>("list");       // 0: none
    // answers are handed, in order, to the message boxes the form asks. expectedTexts is every
    // text shown, so a row fails if one question is missing or an unexpected one appears.
    QTest::addColumn<QList<TMsgResult>>("answers");
    QTest::addColumn<QStringList>("expectedTexts");
    QTest::addColumn<bool>("starts");

    const QString ask = QStringLiteral("¿Desea activar el envío de la campaña Otoño?");
    const QString unverified = QStringLiteral("La cuenta de envío no está verificada. ¿Desea enviar de todas formas?.");
    const QString noAccount = QStringLiteral("Debe asignar una cuenta de envío para esta campaña.");
    const QString noList = QStringLiteral("Debe asignar una lista de contactos para enviarle la campaña.");
    // The start question always comes first. The account, verification and list checks follow only
    // after a Yes, as the no row, which shows just the question, confirms.
    QTest::newRow("yes") << 1 << true << 1 << QList<TMsgResult>{TMsgResult::Yes} << QStringList{ask} << true;
    QTest::newRow("no") << 1 << true << 1 << QList<TMsgResult>{TMsgResult::No} << QStringList{ask} << false;
    QTest::newRow("no account") << 0 << true << 1 << QList<TMsgResult>{TMsgResult::Yes}
                                << QStringList{ask, noAccount} << false;
    // An unverified account brings a second question, and the second answer decides whether the
    // run starts.
    QTest::newRow("unverified, yes") << 1 << false << 1 << QList<TMsgResult>{TMsgResult::Yes, TMsgResult::Yes}
                                     << QStringList{ask, unverified} << true;
    QTest::newRow("unverified, no") << 1 << false << 1 << QList<TMsgResult>{TMsgResult::Yes, TMsgResult::No}
                                    << QStringList{ask, unverified} << false;
    QTest::newRow("no list") << 1 << true << 0 << QList<TMsgResult>{TMsgResult::Yes} << QStringList{ask, noList}
                             << false;
}

void TestRunControl::startAsksAndChecks()
{
    QFETCH(int, account);
    QFETCH(bool, verified);
    QFETCH(int, list);
    QFETCH(QList<TMsgResult>, answers);
    QFETCH(QStringList, expectedTexts);
    QFETCH(bool, starts);
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port(), verified);
    f.addList(1, 2);
    // 9 stands for an account or list id with no row behind it; 1 is the account and list the
    // fixture created.
    f.addCampaign(1, QStringLiteral("Otoño"), {}, 0, QStringLiteral("TO"), account == 0 ? 9 : 1, list == 0 ? 9 : 1);
    f.show();
    f.select(1);
    // The answers must be in place before the trigger, because the questions are asked inside it.
    f.ui.answers = answers;
    f.action(QStringLiteral("ActionStart"))->trigger();
    QCOMPARE(f.ui.texts(), expectedTexts);
    QCOMPARE(f.run().threadCount(), starts ? 1 : 0);
    if (!starts) {
        const QSqlRecord row = f.campaign(1);
        QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 0);
        QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 0);
    }
    // Waits in every row, so a started run does not outlive the fixture.
    QVERIFY(f.waitIdle());
}

void TestRunControl::workerThatCannotBeCreatedLeavesTheCampaignIdle()
{
    // The server is down: the worker finds out on its own thread, the run ends
    // before any recipient and the error is shown once.
    TMainFormFixture f;
    // freePort gives a port nobody listens on, so the worker's connection is refused.
    f.addAccount(1, TServerProcess::freePort());
    f.addList(1, 2);
    f.addCampaign(1, QStringLiteral("Otoño"));
    f.show();
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(f.waitIdle());
    QTRY_COMPARE(f.ui.messages.size(), 2);  // the start question, then the failure
    QCOMPARE(f.ui.messages.last().kind, TMsgKind::Error);
    QVERIFY2(f.ui.messages.last().text.contains(QStringLiteral("127.0.0.1")), qPrintable(f.ui.messages.last().text));
    QCOMPARE(f.campaign(1).value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Completed")).toInt(), 0);
    f.select(1);
    // QTRY, because the action's enabled state follows the worker's end, which reaches the
    // user-interface thread later.
    QTRY_VERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());

    // A campaign whose worker cannot even be created (its list is gone).
    f.addCampaign(2, QStringLiteral("Invierno"), {}, 0, QStringLiteral("TO"), 1, 99);
    // The refresh makes the grid pick up the row inserted directly into the database.
    f.form->QueryMailings()->refresh();
    f.ui.messages.clear();
    // StartPaired skips the start question. That is why the error is the only message expected
    // once the list is cleared.
    f.run().StartPaired(2);
    QCOMPARE(f.run().threadCount(), 0);
    QCOMPARE(f.ui.messages.size(), 1);
    QCOMPARE(f.ui.messages.last().kind, TMsgKind::Error);
    QCOMPARE(f.campaign(2).value(QStringLiteral("Start")).toInt(), 0);
}

void TestRunControl::scheduledStartThatFailsIsShownOnceAndLeftIdle_data()
{
    // server picks the SMTP port: refused uses a free port, silent uses the QTcpServer below, and
    // up uses m_smtp. List 99 does not exist; list 2 is the MySQL list.
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("list");
    QTest::addColumn<QString>("shownContains");
    QTest::newRow("refused connection") << "refused" << 1 << "127.0.0.1";
    QTest::newRow("server that never greets") << "silent" << 1 << "127.0.0.1";
    QTest::newRow("worker cannot be created") << "up" << 99 << "lista de contactos";
    // List 2: a MySQL list whose server accepts and never answers.
    QTest::newRow("list server that never answers") << "up" << 2 << "127.0.0.1";
}

void TestRunControl::scheduledStartThatFailsIsShownOnceAndLeftIdle()
{
    QFETCH(QString, server);
    QFETCH(int, list);
    QFETCH(QString, shownContains);
    QTcpServer silent;  // accepts connections and never says a word
    // Listens on any free local port. It serves both as a silent SMTP server and as a silent list
    // server.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    quint16 port = m_smtp->port();
    if (server == QLatin1String("silent"))
        port = silent.serverPort();
    else if (server == QLatin1String("refused"))
        port = TServerProcess::freePort();
    TMainFormFixture f;
    f.addAccount(1, port);
    f.addList(1, 3);
    // List 2 is inserted by hand with a connection string pointing at the silent server's port, so
    // reading the list waits on a server that never answers.
    f.exec(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBConnectionString, EmailField, "
                          "SQLText) VALUES (2, 'Servidor', 'MySQL', ?, 'Email', 'SELECT * FROM Clientes')"),
           {core::serverConnectionString({QStringLiteral("MySQL"), QStringLiteral("127.0.0.1"), silent.serverPort(),
                                          QStringLiteral("lector"), QStringLiteral("clientes"), {}})});
    f.addCampaign(1, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"), 0, QStringLiteral("TO"), 1, list);
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };

    // The scheduler ticks often while the run fails and for a while after.
    TStallMeter meter;
    // The meter sees a handler that holds the thread.
    meter.start();
    // A 150 ms sleep posted to the event loop tests the meter itself. It must report at least that
    // much, otherwise the 100 ms bound below would prove nothing.
    QTimer::singleShot(0, [] { QThread::msleep(150); });
    QElapsedTimer held;
    held.start();
    TStallMeter::runUntil([&] { return held.elapsed() >= 200; }, 1000);
    QVERIFY(meter.stop() >= 150);

    meter.start();
    // Ticks every 50 ms instead of every 10 s, so dozens of ticks run while the start fails. None
    // may block, start it again or show the error twice.
    f.run().TimerStart->setInterval(50);
    f.run().TimerStart->start();
    // runUntil keeps the event loop turning until the first message appears, for at most 60 s.
    // Half a second more of ticks afterwards checks that no second message or restart follows.
    QVERIFY(TStallMeter::runUntil([&] { return !f.ui.messages.isEmpty(); }, 60000));
    QElapsedTimer after;
    after.start();
    TStallMeter::runUntil([&] { return after.elapsed() >= 500; }, 1000);
    f.run().TimerStart->stop();
    const qint64 longest = meter.stop();
    qInfo("Longest stall of the user-interface thread: %lld ms", longest);

    // Under 100 ms even when the SMTP or list server never answers, so no wait on either may
    // happen on the user-interface thread.
    QVERIFY2(longest < 100, qPrintable(QStringLiteral("the user-interface thread stalled %1 ms").arg(longest)));
    QCOMPARE(f.ui.messages.size(), 1);
    QCOMPARE(f.ui.messages.first().kind, TMsgKind::Error);
    QVERIFY2(f.ui.messages.first().text.contains(shownContains), qPrintable(f.ui.messages.first().text));
    QCOMPARE(f.run().threadCount(), 0);
    const QSqlRecord row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 1);
    // ScheduleStart is cleared, so the failed campaign is not retried on every tick.
    QCOMPARE(row.value(QStringLiteral("ScheduleStart")).toString(), QString());
    QCOMPARE(row.value(QStringLiteral("Completed")).toInt(), 0);
    // Logged once, as an error of the campaign.
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 1 AND Error = 1 "
                                    "AND LogType = 'SMTPServer'"))
                 .toInt(),
             1);
    QCOMPARE(m_smtp->messageCount(), 0);
    // The grid shows it Idle, and the user may start it again.
    const int gridRow = f.form->QueryMailings()->rowOfKey(1);
    // QTRY, because the grid's estado updates after the worker's end arrives.
    QTRY_COMPARE(f.form->QueryMailings()->rowAt(gridRow)->estado, QStringLiteral(" "));
    f.select(1);
    QVERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());
}

void TestRunControl::dueSmsCampaignWithoutPhoneWaitsAndOthersGoOn()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 2);
    // The SMS campaign is due at 10:00, before the e-mail one at 10:30, and no phone link is set.
    f.addCampaign(1, QStringLiteral("Aviso"), QStringLiteral("2020-06-01 10:00"), 0, QStringLiteral("SMS"));
    f.addCampaign(2, QStringLiteral("Otoño"), QStringLiteral("2020-06-01 10:30"));
    f.show();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };

    // The SMS campaign is due first but has no phone: the e-mail one goes.
    f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 1);
    // Campaign 2 starts although campaign 1 was due first: an SMS campaign waiting for a phone
    // does not hold up the queue.
    QCOMPARE(f.campaign(2).value(QStringLiteral("Start")).toInt(), 1);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(2).value(QStringLiteral("Finished")).toInt(), 1);

    // Tick after tick it waits, untouched and without a word in its log.
    for (int i = 0; i < 5; ++i)
        f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 0);
    const QSqlRecord row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 0);
    // ScheduleStart is kept, unlike after a failed start, so the campaign can still start once a
    // phone pairs.
    QCOMPARE(row.value(QStringLiteral("ScheduleStart")).toString(), QStringLiteral("2020-06-01 10:00"));
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 1")).toInt(), 0);
    QVERIFY(f.ui.messages.isEmpty());
    // It says what it waits for, in the status bar and in Estado.
    auto *status = f.form->findChild<QLabel *>(QStringLiteral("LabelStatus"));
    QTRY_VERIFY(status->isVisible());
    QCOMPARE(status->text(), QStringLiteral("La campaña Aviso espera a que se empareje un teléfono móvil."));
    TCampaignListModel *model = f.form->QueryMailings();
    // The estado cell of campaign 1 carries the same waiting reason in its tooltip.
    const QModelIndex estado = model->index(model->rowOfKey(1), TCampaignListModel::ColEstado);
    QCOMPARE(estado.data(Qt::ToolTipRole).toString(),
             QStringLiteral("Programada: espera a que se empareje un teléfono móvil"));
    // The user may start it by hand: the pairing panel opens for it.
    f.select(1);
    QVERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());
}

// KDE Connect's daemon stops answering (stopped with SIGSTOP, as a hung one)
// while an SMS campaign is due: the scheduler goes by the last answer and asks
// again without waiting, tick after tick, and everything goes on once the daemon
// does.
void TestRunControl::hungPhoneDaemonHoldsNothingUp()
{
    // start() brings up the private bus with the daemon running. The tests without a phone link
    // need no session at all.
    TKdeConnectSession kde;
    QVERIFY2(kde.start(), qPrintable(kde.errorString()));
    TMainFormFixture f;
    f.exec(QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    f.addList(1, 3);
    f.addCampaign(1, QStringLiteral("Aviso"), QStringLiteral("2020-06-01 10:00"), 0, QStringLiteral("SMS"));
    f.show();
    // The phone link is attached after show() and talks to the daemon over the session's bus.
    f.run().setPhoneLink(std::make_unique<TKdeConnectLink>(kde.bus()));
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };
    TPhoneSimulator phone(kde);
    TPhoneSimulator::Options options;
    options.autoAccept = true;
    QVERIFY2(phone.start(options), qPrintable(phone.errorString()));
    TPhoneLinkHost *link = f.run().Phone();
    // Waits until the link has its first answer and lists the one simulated device. The tick below
    // then goes by a real, unpaired device rather than a pending query.
    QTRY_VERIFY_WITH_TIMEOUT(!link->isPending() && link->devices().size() == 1, 20000);
    f.run().TimerStartTimer();
    // A tick with the device listed but unpaired puts campaign 1 among those waiting for a phone,
    // without starting a worker.
    QCOMPARE(f.run().waitingForPhone(), QSet<int>{1});

    const pid_t daemon = pid_t(kde.daemonPid());
    // SIGSTOP freezes the daemon while its bus connection stays open, so calls to it go
    // unanswered. The scope guard sends SIGCONT even if a check below returns early.
    QCOMPARE(::kill(daemon, SIGSTOP), 0);
    auto resume = qScopeGuard([daemon] { ::kill(daemon, SIGCONT); });
    TStallMeter meter;
    meter.start();
    // 50 ms ticks for three seconds, so many scheduler ticks meet the frozen daemon.
    f.run().TimerStart->setInterval(50);
    f.run().TimerStart->start();
    QElapsedTimer stopped;
    stopped.start();
    TStallMeter::runUntil([&] { return stopped.elapsed() >= 3000; }, 4000);
    f.run().TimerStart->stop();
    const qint64 longest = meter.stop();
    qInfo("Longest stall of the user-interface thread while the daemon is stopped: %lld ms", longest);
    // The same 100 ms bound as in the failing-start test: no tick may wait on the frozen daemon.
    QVERIFY2(longest <= 100, qPrintable(QStringLiteral("the user-interface thread stalled %1 ms").arg(longest)));
    // The question is still on its way; the campaign still waits.
    QVERIFY(link->isPending());
    QCOMPARE(f.run().threadCount(), 0);
    QCOMPARE(f.run().waitingForPhone(), QSet<int>{1});

    // The daemon goes on: the phone pairs and the waiting campaign goes out.
    QCOMPARE(::kill(daemon, SIGCONT), 0);
    // Waits until the pending question is answered, so requestPair reaches a daemon that responds.
    QTRY_VERIFY_WITH_TIMEOUT(!link->isPending(), 20000);
    // Pairs the simulator by its device id, and autoAccept makes it accept. The timer is stopped
    // here, so the waiting campaign starts on pairing, not on a tick.
    link->requestPair(QStringLiteral("phonesim_0123456789abcdef"));
    QTRY_COMPARE_WITH_TIMEOUT(f.campaign(1).value(QStringLiteral("Completed")).toInt(), 3, 30000);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(1).value(QStringLiteral("Finished")).toInt(), 1);
    QCOMPARE(phone.events(QStringLiteral("sms")).size(), 3);
}

void TestRunControl::workerFailureIsShownOnceItHasEnded()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 50);
    f.addCampaign(1, QStringLiteral("Otoño"));
    f.show();
    // Workers give up on a locked database after 200 ms. The guard sets the timeout back to 0 when
    // the test ends.
    TQWorker::SetLockTimeout(200);
    auto restoreTimeout = qScopeGuard([] { TQWorker::SetLockTimeout(0); });
    // Another program takes the database's write lock after the first message.
    QSqlDatabase other = TDataModuleMain::OpenConnection(f.folder.dbFile(), QStringLiteral("other"));
    // The handle is closed and emptied before removeDatabase, which expects no QSqlDatabase copies
    // of the connection to remain.
    auto removeOther = qScopeGuard([&] {
        other.close();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
    });
    bool locked = false;
    QObject::connect(f.run().QueryLog(), &QAbstractItemModel::rowsInserted, f.form.get(), [&] {
        // Takes the lock once, on the first inserted row whose type is MailSend. BEGIN IMMEDIATE
        // makes SQLite hold the write lock on connection other until a ROLLBACK.
        if (!locked && f.run().QueryLog()->rowAt(0).logType == QLatin1String("MailSend"))
            locked = QSqlQuery(other).exec(QStringLiteral("BEGIN IMMEDIATE"));
    });
    // Released once the worker has given up on a write (it says so in error.txt).
    QTimer release;
    // Polls every 10 ms but releases the lock only after error.txt exists, so the worker must have
    // met the lock and given up first.
    QObject::connect(&release, &QTimer::timeout, [&] {
        if (locked && QFile::exists(f.folder.filePath(QStringLiteral("error.txt"))))
            QSqlQuery(other).exec(QStringLiteral("ROLLBACK"));
    });
    release.start(10);
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(f.waitIdle());
    QVERIFY(locked);
    // A last ROLLBACK in case the poll never released the lock before the worker ended.
    QSqlQuery(other).exec(QStringLiteral("ROLLBACK"));
    QTRY_COMPARE(f.ui.messages.size(), 2);  // the start question, then the failure
    QCOMPARE(f.ui.messages.last().kind, TMsgKind::Error);
    QVERIFY2(f.ui.messages.last().text.startsWith(QStringLiteral("La campaña \"Otoño\" se ha interrumpido: ")),
             qPrintable(f.ui.messages.last().text));
    // The run ended as interrupted and can be started again.
    QCOMPARE(f.campaign(1).value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(f.run().threadCount(), 0);
    f.select(1);
    QTRY_VERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());
}

namespace {

// The 17 ribbon actions in fixed order. enabledMap writes one digit per entry in this order,
// matching the two-letter column headers above the expected strings.
const QStringList kActions = {
    QStringLiteral("ActionCrear"), QStringLiteral("ActionCrearSMS"), QStringLiteral("ActionModificar"),
    QStringLiteral("ActionEliminar"), QStringLiteral("ActionCopiar"), QStringLiteral("ActionCuentas"),
    QStringLiteral("ActionListas"), QStringLiteral("ActionStart"), QStringLiteral("ActionStop"),
    QStringLiteral("ActionGraficos"), QStringLiteral("ActionSuscripciones"), QStringLiteral("ActionConfiguracion"),
    QStringLiteral("ActionOptimizarBD"), QStringLiteral("ActionCrearCopia"), QStringLiteral("ActionRestaurarCopia"),
    QStringLiteral("ActionAyuda"), QStringLiteral("ActionSoporte")};

// The actions the lead wires later, given a handler so their rules show.
void wireEverything(TMainForm &form)
{
    // Counts an action as unwired when it is disabled and its tooltip contains disponible. An
    // empty handler then lets its own enabled rule decide the digit.
    for (const QString &name : kActions)
        if (!form.action(name)->isEnabled() && form.action(name)->toolTip().contains(QStringLiteral("disponible")))
            form.setActionHandler(name, [] {});
}

// The enabled actions, as one string of 0/1 in kActions order.
QString enabledMap(TMainForm &form)
{
    QString map;
    for (const QString &name : kActions)
        map += form.action(name)->isEnabled() ? u'1' : u'0';
    return map;
}

} // namespace

void TestRunControl::actionsFollowTheirRules_data()
{
    QTest::addColumn<QString>("campaign");  // "" none, or the kind of the current campaign
    QTest::addColumn<QString>("expected");
    //                                              CrCsMoElCoCuLiStSpGrSuCfOpCcRcAySo
    QTest::newRow("no campaign") << QString() << QStringLiteral("11000110000111111");
    // Idle e-mail: Start, the eighth digit, is on and Stop, the ninth, is off. The scheduled and
    // finished rows differ from it only at Start.
    QTest::newRow("idle e-mail") << QStringLiteral("idle") << QStringLiteral("11111111011111111");
    QTest::newRow("scheduled") << QStringLiteral("scheduled") << QStringLiteral("11111110011111111");
    QTest::newRow("finished") << QStringLiteral("finished") << QStringLiteral("11111110011111111");
    // Idle SMS differs from idle e-mail at Graficos and Suscripciones, both off for an SMS
    // campaign.
    QTest::newRow("idle SMS") << QStringLiteral("sms") << QStringLiteral("11111111000111111");
}

void TestRunControl::actionsFollowTheirRules()
{
    QFETCH(QString, campaign);
    QFETCH(QString, expected);
    TMainFormFixture f;
    if (campaign == QLatin1String("idle"))
        f.addCampaign(1, QStringLiteral("A"));
    else if (campaign == QLatin1String("scheduled"))
        f.addCampaign(1, QStringLiteral("A"), QStringLiteral("2099-01-01 10:00"));
    else if (campaign == QLatin1String("finished"))
        f.addCampaign(1, QStringLiteral("A"), {}, 1);
    else if (campaign == QLatin1String("sms"))
        f.addCampaign(1, QStringLiteral("A"), {}, 0, QStringLiteral("SMS"));
    f.show();
    wireEverything(*f.form);
    QCOMPARE(enabledMap(*f.form), expected);
}

void TestRunControl::whileACampaignRuns()
{
    TMainFormFixture f;
    f.addAccount(1, m_smtp->port());
    f.addList(1, 300);
    f.addCampaign(1, QStringLiteral("Otoño"));
    f.addCampaign(2, QStringLiteral("Invierno"));
    f.show();
    wireEverything(*f.form);
    // Every editor opening during the run ticks both timers. editorCountDuring later shows that
    // neither started a second worker.
    TFakeEditor::install([&](TCampaignEditContext &) {
        f.run().TimerStartTimer();
        f.run().TimerBounceTimer();
    });
    QString during;
    bool logShown = false;
    int editorCountDuring = -1;
    bool done = false;
    QObject::connect(f.run().QueryLog(), &QAbstractItemModel::rowsInserted, f.form.get(), [&] {
        // Fires once, at the third live-log row, while the run is certainly still going.
        if (done || f.run().QueryLog()->rowCount() < 3)
            return;
        done = true;
        // The snapshot is taken inside the run. The expected map leaves only CrearSMS, Stop, Ayuda
        // and Soporte enabled.
        during = enabledMap(*f.form);
        logShown = f.form->findChild<QTableView *>(QStringLiteral("wwDataGridL"))->isVisible();
        // The clicks are posted so they run outside the rowsInserted handler. The double-click on
        // campaign 2's cell opens it in the editor.
        QTimer::singleShot(0, f.form.get(), [&] {
            // A double-click opens another campaign in the editor even now.
            f.select(2);
            const QModelIndex cell = f.grid().currentIndex();
            const QPoint point = f.grid().visualRect(cell).center();
            QTest::mouseClick(f.grid().viewport(), Qt::LeftButton, {}, point);
            QTest::mouseDClick(f.grid().viewport(), Qt::LeftButton, {}, point);
            editorCountDuring = f.run().threadCount();
        });
    });
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(f.waitIdle());
    //                              CrCsMoElCoCuLiStSpGrSuCfOpCcRcAySo
    QCOMPARE(during, QStringLiteral("01000000100000011"));
    // The live log wwDataGridL is visible during the run and hidden once it ends, as the next line
    // checks.
    QVERIFY(logShown);
    QVERIFY(!f.form->findChild<QTableView *>(QStringLiteral("wwDataGridL"))->isVisible());
    QTRY_COMPARE(TFakeEditor::seen().size(), 1);
    QCOMPARE(TFakeEditor::seen().first().caption, QStringLiteral("Modificar"));
    QCOMPARE(TFakeEditor::seen().first().row.value(QStringLiteral("ID_MAILINGS")).toInt(), 2);
    QCOMPARE(editorCountDuring, 1);  // the ticks inside the editor started nothing

    // With the log disabled the live log stays hidden while a campaign runs.
    f.exec(QStringLiteral("UPDATE SETTINGS SET DisableLog = 1"));
    // The settings query is selected again so the new DisableLog value is read before the next
    // start.
    f.dm->QueryConfiguracion->select();
    bool hiddenWhileRunning = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (f.run().threadCount() > 0 && !f.form->findChild<QTableView *>(QStringLiteral("wwDataGridL"))->isVisible())
            hiddenWhileRunning = true;
    });
    // Samples every millisecond. One sample with a worker running and the log hidden sets the
    // flag.
    poll.start(1);
    f.select(2);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QCOMPARE(f.run().threadCount(), 1);
    QVERIFY(!f.form->findChild<QTableView *>(QStringLiteral("wwDataGridL"))->isVisible());
    QVERIFY(f.waitIdle());
    QVERIFY(hiddenWhileRunning);
}

void TestRunControl::ribbonWindowsOpenAndPagesOpenOnce()
{
    TMainFormFixture f;
    f.addCampaign(1, QStringLiteral("A"));
    f.show();
    // Every action of the ribbon does something: none says it is not available.
    for (QAction *action : f.form->findChildren<QAction *>()) {
        if (action->objectName().startsWith(QStringLiteral("Action")))
            QVERIFY2(!action->toolTip().contains(QStringLiteral("disponible")), qPrintable(action->objectName()));
    }
    auto *pages = f.form->findChild<QTabWidget *>(QStringLiteral("PageTabs"));
    QVERIFY(pages);
    const int before = pages->count();
    QAction *accounts = f.action(QStringLiteral("ActionCuentas"));
    QVERIFY(accounts->isEnabled());
    accounts->trigger();
    // Triggered twice, but the tab count rises by only one, so the second trigger reuses the open
    // page.
    accounts->trigger();
    QCOMPARE(pages->count(), before + 1);
    QVERIFY(f.form->page(QStringLiteral("cuentas")));
    f.action(QStringLiteral("ActionListas"))->trigger();
    QCOMPARE(pages->count(), before + 2);
    // Opening Listas adds a second tab and makes it the current one.
    QCOMPARE(pages->currentWidget(), f.form->page(QStringLiteral("listas")));
}

// QTEST_MAIN creates the QApplication the widgets need and runs every slot. The moc include
// supplies the Q_OBJECT code for this class, which is defined in a .cpp file.
QTEST_MAIN(TestRunControl)
#include "tst_runcontrol.moc"
