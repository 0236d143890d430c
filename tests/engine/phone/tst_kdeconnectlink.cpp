// The SMS sender through the real KDE Connect daemon (a private bus and network
// namespace per test) and the test's phone speaking its protocol over 127.0.0.1.
#include "core/errors.h"
#include "engine/phone/kdeconnectlink.h"
#include "engine/senders/sendsms.h"
#include "runharness.h"
#include "support/kdeconnectsession.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

// Each test slot runs between init and cleanup, which rebuild the app folder, data module, private
// bus and link, so no device, pairing or campaign carries over from one test to the next.
class TestKdeConnectLink : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pairingShowsTheSameKeyOnBothSides();
    void eachTextOnceInOrderOneNumberEach();
    void numberThePhoneReportsFailed();
    void phoneDropsThenComesBack_data();
    void phoneDropsThenComesBack();
    void daemonEndsWhileATextWaits();
    void noDaemonAtAll();

private:
    // A campaign on an internal list with the given (mobile, name) rows.
    int campaign(const QList<QPair<QString, QString>> &rows, const QString &text);
    void run(int id);
    // The daemon, the phone (with the options) and the link, paired.
    void pairedPhone(const TPhoneSimulator::Options &options = {});

    std::unique_ptr<TTempAppFolder> m_folder;
    TRecordingUserInterface m_ui;
    std::unique_ptr<TDataModuleMain> m_dm;
    std::unique_ptr<TKdeConnectSession> m_kde;
    std::unique_ptr<TPhoneSimulator> m_phone;
    std::unique_ptr<TKdeConnectLink> m_link;
    TTestRunControl m_control;
};

void TestKdeConnectLink::init()
{
    m_folder = std::make_unique<TTempAppFolder>();
    m_dm = m_folder->start(m_ui);
    // Zeroing the mobile delay and pause settings lets a run send its texts back to back, so every
    // wait below depends only on the phone's answers.
    execOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    m_dm->OpenQueries();
    m_control = TTestRunControl();
    m_kde = std::make_unique<TKdeConnectSession>();
    // Only the bus starts here, not the daemon; tests that need KDE Connect call startDaemon
    // themselves, which lets noDaemonAtAll see a bus with nothing on it.
    QVERIFY2(m_kde->startBus(), qPrintable(m_kde->errorString()));
    m_link = std::make_unique<TKdeConnectLink>(m_kde->bus());
    // Every campaign started with this run control sends through this link.
    m_control.phone = m_link.get();
    // Set to 20000, the same wait the QTRY checks in this test allow.
    TQSendSMS::SetReportTimeout(20000);
}

void TestKdeConnectLink::cleanup()
{
    // Teardown reverses construction: the simulator and link go before the session they were built
    // on, and the data module before the temporary folder holding its files.
    m_phone.reset();
    m_link.reset();
    m_kde.reset();
    m_dm.reset();
    m_folder.reset();
}

int TestKdeConnectLink::campaign(const QList<QPair<QString, QString>> &rows, const QString &text)
{
    return createSmsCampaign(*m_dm, rows, text);
}

void TestKdeConnectLink::run(int id)
{
    // Start = 1 and Pause = 0 mark the campaign to run; phoneDropsThenComesBack relies on this to
    // clear the Pause = 1 that an interrupted run leaves before it starts the campaign again.
    execOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?"), {id});
    // Create sets the sender up on the control, started() lets it go, and waitDone must return
    // true or the test fails.
    TQSendSMS::Create(*m_dm, id, m_control);
    m_control.started();
    QVERIFY(m_control.waitDone());
}

void TestKdeConnectLink::pairedPhone(const TPhoneSimulator::Options &options)
{
    QVERIFY2(m_kde->startDaemon(), qPrintable(m_kde->errorString()));
    m_phone = std::make_unique<TPhoneSimulator>(*m_kde);
    // The caller's options are copied so autoAccept can be forced on, letting the phone accept the
    // pair request by itself, unlike pairingShowsTheSameKeyOnBothSides, which accepts by hand.
    TPhoneSimulator::Options o = options;
    o.autoAccept = true;
    QVERIFY2(m_phone->start(o), qPrintable(m_phone->errorString()));
    // requestPair is only called once the daemon reports the device reachable.
    QTRY_VERIFY_WITH_TIMEOUT(m_link->device(o.deviceId).reachable, 20000);
    m_link->requestPair(o.deviceId);
    QTRY_COMPARE_WITH_TIMEOUT(m_link->readyDevice(), o.deviceId, 20000);
}

void TestKdeConnectLink::pairingShowsTheSameKeyOnBothSides()
{
    QVERIFY2(m_kde->startDaemon(), qPrintable(m_kde->errorString()));
    QVERIFY(m_link->isAvailable());
    QVERIFY(m_link->devices().isEmpty());
    // The spy is made before the phone starts so the devicesChanged signal caused by its
    // announcement is not missed.
    QSignalSpy changed(m_link.get(), &TPhoneLink::devicesChanged);
    TPhoneSimulator phone(*m_kde);
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 20000);
    const TPhoneDevice d = m_link->device(QStringLiteral("phonesim_0123456789abcdef"));
    QCOMPARE(d.name, QStringLiteral("Teléfono de prueba"));
    // Announced but unpaired, the device is reachable and offers SMS, yet ready() is still false.
    QVERIFY(d.reachable && !d.paired && d.hasSms && !d.ready());
    QCOMPARE(m_link->verificationKey(d.id), phone.key());
    // shortKey is the first eight characters of the key in upper case, the form shown on both
    // sides.
    QCOMPARE(TPhoneLink::shortKey(phone.key()), phone.key().left(8).toUpper());
    // A device id the daemon does not know is refused, not crashed on.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, m_link->requestPair(QStringLiteral("no_such_device")));

    m_link->requestPair(d.id);
    // Without autoAccept the phone only records the pairRequest; the test must send accept itself
    // before the link reports the device ready.
    QVERIFY(!phone.waitFor(QStringLiteral("pairRequest")).isEmpty());
    phone.command(QStringLiteral("accept"));
    QTRY_COMPARE_WITH_TIMEOUT(m_link->readyDevice(), d.id, 20000);
}

void TestKdeConnectLink::eachTextOnceInOrderOneNumberEach()
{
    pairedPhone();
    // The pattern is nine UTF-16 units, the emoji taking two; 44 full copies fill 396 units and
    // the last four are "Ñand", so left(400) splits no emoji pair.
    const QString long400 = QString(QStringLiteral("Ñandú 😀 ")).repeated(50).left(400);
    QCOMPARE(long400.size(), 400);
    // The rows mix a spaced international number, emoji with a skin-tone modifier, a long body,
    // and quotes, braces and a newline, each of which must reach the phone unchanged.
    const QList<QPair<QString, QString>> rows{{"600000001", "José Ñúñez"},
                                              {"+34 600 000 002", "Zoë 😀👍🏽"},
                                              {"600000003", long400},
                                              {"600000004", "\"comillas\" y {\"json\": 1}\nsegunda línea"}};
    // The text is the [[Nombre]] field alone, so each body the phone receives should equal the
    // row's name, as the loop below checks.
    const int id = campaign(rows, QStringLiteral("[[Nombre]]"));
    run(id);
    const QSqlRecord row = campaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 4);
    QCOMPARE(row.value("Failed").toInt(), 0);
    QCOMPARE(row.value("Finished").toInt(), 1);
    const QList<QJsonObject> texts = m_phone->events(QStringLiteral("sms"));
    QCOMPARE(texts.size(), rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        // Each text carries exactly one address, the row's mobile as written, spaces included, and
        // the texts arrive in row order.
        QCOMPARE(texts.at(i).value(QStringLiteral("addresses")).toArray(), QJsonArray{rows.at(i).first});
        QCOMPARE(texts.at(i).value(QStringLiteral("body")).toString(), rows.at(i).second);
    }
}

void TestKdeConnectLink::numberThePhoneReportsFailed()
{
    TPhoneSimulator::Options options;
    // The phone reports failure for this number only.
    options.failing = QStringList{QStringLiteral("600000002")};
    pairedPhone(options);
    const int id = campaign({{"600000001", "a"}, {"600000002", "b"}, {"600000003", "c"}}, QStringLiteral("x"));
    run(id);
    const QSqlRecord row = campaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 2);
    QCOMPARE(row.value("Failed").toInt(), 1);
    QCOMPARE(row.value("Finished").toInt(), 1);
    // Each SMSSend entry pairs the row index with the number; the error for row 1 follows its send
    // directly, and the run still goes on to row 2.
    QCOMPARE(storedLog(*m_dm, id).filter(QStringLiteral("SMSSend")),
             (QStringList{"SMSSend:0:600000001", "SMSSend:1:600000002",
                          "SMSSendError:1:El teléfono no ha podido enviar el SMS a 600000002.",
                          "SMSSend:0:600000003"}));
    // All three texts reached the phone, so the failure comes from the phone's report, not from a
    // skipped send.
    QCOMPARE(m_phone->events(QStringLiteral("sms")).size(), 3);
}

void TestKdeConnectLink::phoneDropsThenComesBack_data()
{
    QTest::addColumn<int>("silent");  // the text the phone never reports before it leaves (0: none)
    QTest::addColumn<QStringList>("received");
    // Left after confirming the second text: the third waits for the phone.
    QTest::newRow("after the 2nd, confirmed") << 0 << QStringList{"a", "b", "c", "d"};
    // Left with the third text unconfirmed: whether it went out is not known, so
    // the run ends at the last confirmed one and the third is handed over again.
    QTest::newRow("with the 3rd unconfirmed") << 3 << QStringList{"a", "b", "c", "c", "d"};
}

void TestKdeConnectLink::phoneDropsThenComesBack()
{
    QFETCH(int, silent);
    QFETCH(QStringList, received);
    TPhoneSimulator::Options options;
    // With no silent text the phone drops after confirming the second; otherwise it drops at the
    // silent one, here the third, without reporting it.
    options.dropAfter = silent ? silent : 2;
    options.silent = silent;
    pairedPhone(options);
    const int id = campaign({{"600000001", "a"}, {"600000002", "b"}, {"600000003", "c"}, {"600000004", "d"}},
                            QStringLiteral("[[Nombre]]"));
    run(id);
    QSqlRecord row = campaignRow(*m_dm, id);
    // In both cases RecNo and Completed stop at 2, the last confirmed text, and the campaign is
    // paused, not finished.
    QCOMPARE(row.value("RecNo").toInt(), 2);
    QCOMPARE(row.value("Completed").toInt(), 2);
    QCOMPARE(row.value("Pause").toInt(), 1);
    QCOMPARE(row.value("Finished").toInt(), 0);
    // The logged error tells the cases apart: a text left unconfirmed gives the phone-gone
    // message, a phone missing before the next send gives the no-phone message.
    QCOMPARE(m_control.logOf(QStringLiteral("SMSSendError")),
             QStringList{silent ? TPhoneLink::phoneGoneText() : TPhoneLink::noPhoneText()});

    // The phone comes back: the next start goes on after the last confirmed text.
    m_phone->command(QStringLiteral("connect"));
    QVERIFY(!m_phone->waitFor(QStringLiteral("connected")).isEmpty());
    // Without waiting for the link to be ready again, the second run would stop at once with the
    // no-phone error.
    QTRY_VERIFY_WITH_TIMEOUT(!m_link->readyDevice().isEmpty(), 20000);
    run(id);
    row = campaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 4);
    QCOMPARE(row.value("Finished").toInt(), 1);
    QStringList bodies;
    for (const QJsonObject &text : m_phone->events(QStringLiteral("sms")))
        bodies << text.value(QStringLiteral("body")).toString();
    // In the silent case "c" appears twice because the third text is handed over again after the
    // phone returns.
    QCOMPARE(bodies, received);
}

void TestKdeConnectLink::daemonEndsWhileATextWaits()
{
    TPhoneSimulator::Options options;
    // The phone never reports the second text, so the run is still waiting on that report when the
    // daemon stops.
    options.silent = 2;
    pairedPhone(options);
    const int id = campaign({{"600000001", "a"}, {"600000002", "b"}, {"600000003", "c"}}, QStringLiteral("x"));
    // The same steps as run(), but without waitDone, so the test can act while the run is still in
    // progress.
    execOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?"), {id});
    TQSendSMS::Create(*m_dm, id, m_control);
    m_control.started();
    // Two sms events mean the first text was sent and the second is out and waiting for its
    // report.
    QVERIFY(!m_phone->waitFor(QStringLiteral("sms")).isEmpty());
    QVERIFY(!m_phone->waitFor(QStringLiteral("sms")).isEmpty());
    // KDE Connect goes away with the second text unconfirmed.
    m_kde->stopDaemon();
    QVERIFY(m_control.waitDone());
    const QSqlRecord row = campaignRow(*m_dm, id);
    // Only the first text counts as done; the unconfirmed second leaves RecNo at 1.
    QCOMPARE(row.value("RecNo").toInt(), 1);
    QCOMPARE(row.value("Completed").toInt(), 1);
    QCOMPARE(row.value("Pause").toInt(), 1);
    QCOMPARE(m_control.logOf(QStringLiteral("SMSSendError")), QStringList{TPhoneLink::phoneGoneText()});
}

void TestKdeConnectLink::noDaemonAtAll()
{
    // No daemon was started, so the link finds no KDE Connect on the bus, lists no devices and has
    // none ready.
    QVERIFY(!m_link->isAvailable());
    QVERIFY(m_link->devices().isEmpty());
    QVERIFY(m_link->readyDevice().isEmpty());
    const int id = campaign({{"600000001", "a"}}, QStringLiteral("x"));
    run(id);
    const QSqlRecord row = campaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 0);
    QCOMPARE(row.value("Pause").toInt(), 1);
    // The run pauses with nothing sent and logs the no-phone message exactly once.
    QCOMPARE(m_control.logOf(QStringLiteral("SMSSendError")), QStringList{TPhoneLink::noPhoneText()});
}

QTEST_GUILESS_MAIN(TestKdeConnectLink)
#include "tst_kdeconnectlink.moc"
