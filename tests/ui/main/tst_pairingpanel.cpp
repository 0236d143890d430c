// Starting an SMS campaign through the pairing panel, with the stand-in phone
// (tools/phone) pairing over 127.0.0.1.
#include "engine/pairing/pairingservice.h"
#include "engine/senders/phoneprocess.h"
#include "mainformfixture.h"
#include "ui/main/pairingpanel.h"

#include <QLabel>
#include <QPushButton>
#include <QUdpSocket>
#include <QtTest>

class TestPairingPanel : public QObject
{
    Q_OBJECT
private slots:
    void smsCampaignStartsAfterThePhonePairsAndOk();
    void cancelStartsNothingAndClosesPairing();
    void dueSmsCampaignWaitsAndStartsOnceAPhonePairs();

private:
    // A window with an SMS campaign of three recipients and a pairing service on 127.0.0.1.
    void prepare(TMainFormFixture &f);
    TPairingPanel *panel(TMainFormFixture &f) { return f.form->findChild<TPairingPanel *>(QStringLiteral("PanelDevices")); }
    template <typename T> T *child(TMainFormFixture &f, const char *name)
    {
        return f.form->findChild<T *>(QLatin1String(name));
    }
};

void TestPairingPanel::prepare(TMainFormFixture &f)
{
    f.exec(QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    f.addList(1, 3);
    f.addCampaign(1, QStringLiteral("Aviso"), {}, 0, QStringLiteral("SMS"));
    f.addCampaign(2, QStringLiteral("Recordatorio"), {}, 0, QStringLiteral("SMS"));
    f.show();
    TPairingService *service = f.run().Pairing();
    service->setListenAddress(QHostAddress::LocalHost);
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    service->setDiscoveryPort(probe.localPort());
    probe.close();
}

void TestPairingPanel::smsCampaignStartsAfterThePhonePairsAndOk()
{
    TMainFormFixture f;
    prepare(f);
    TPairingService *service = f.run().Pairing();
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();

    // The panel is up; the rest of the window waits for it.
    QVERIFY(panel(f)->isVisible());
    QVERIFY(!child<QWidget>(f, "Ribbon")->isEnabled());
    QVERIFY(!f.grid().isEnabled());
    QVERIFY(!f.action(QStringLiteral("ActionCrear"))->isEnabled());
    QVERIFY(service->isPairingOpen());
    QCOMPARE(child<QLabel>(f, "LabelBuscando")->text(), QStringLiteral("Buscando dispositivos..."));
    auto *phoneLabel = child<QLabel>(f, "LabelMovil");
    auto *ok = child<QPushButton>(f, "ButtonOk");
    QCOMPARE(phoneLabel->text(), QString());
    QVERIFY(!ok->isEnabled());
    auto *code = child<QLabel>(f, "LabelCodigo");
    QCOMPARE(code->text(), service->pairingCode());
    QCOMPARE(code->text().size(), 6);
    QVERIFY(code->font().pointSize() >= 36);
    QCOMPARE(f.run().threadCount(), 0);

    // The phone enters the code.
    TPhoneProcess phone;
    QVERIFY(phone.start(code->text(), service->sessionPort()));
    QTRY_COMPARE_WITH_TIMEOUT(phoneLabel->text(), QStringLiteral("Móvil de Ana"), 15000);
    QVERIFY(ok->isEnabled());

    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(!panel(f)->isVisible());
    QVERIFY(!service->isPairingOpen());
    QVERIFY(child<QWidget>(f, "Ribbon")->isEnabled());
    QCOMPARE(f.run().threadCount(), 1);
    QCOMPARE(child<QLabel>(f, "LabelStatus")->text(), QStringLiteral("Enviando campaña Aviso..."));
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(1).value(QStringLiteral("Finished")).toInt(), 1);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Completed")).toInt(), 3);
    QTRY_COMPARE(phone.resources().size(), 4);
    const QStringList resources = phone.resources();
    QVERIFY(resources.at(0).contains(QStringLiteral("Phone=60000")));
    QCOMPARE(resources.last(), QStringLiteral("Finish=1"));

    // The next SMS start finds the phone already paired: Ok at once.
    f.select(2);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    QCOMPARE(phoneLabel->text(), QStringLiteral("Móvil de Ana"));
    QVERIFY(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(2).value(QStringLiteral("Completed")).toInt(), 3);
}

void TestPairingPanel::cancelStartsNothingAndClosesPairing()
{
    TMainFormFixture f;
    prepare(f);
    TPairingService *service = f.run().Pairing();
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    const QString code = service->pairingCode();
    QTest::mouseClick(child<QPushButton>(f, "Button1"), Qt::LeftButton);

    QVERIFY(!panel(f)->isVisible());
    QVERIFY(!service->isPairingOpen());
    QVERIFY(child<QWidget>(f, "Ribbon")->isEnabled());
    QVERIFY(f.grid().isEnabled());
    QCOMPARE(f.run().threadCount(), 0);
    const QSqlRecord row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 0);
    QCOMPARE(f.form->QueryMailings()->rowAt(f.form->QueryMailings()->rowOfKey(1))->estado, QStringLiteral(" "));
    QVERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());

    // With the panel closed a phone cannot pair, even with the code it was shown.
    TPhoneProcess phone;
    QVERIFY(phone.start(code, service->sessionPort() ? service->sessionPort() : 1));
    QTest::qWait(1500);
    QVERIFY(!service->hasRemoteProfile());
}

void TestPairingPanel::dueSmsCampaignWaitsAndStartsOnceAPhonePairs()
{
    TMainFormFixture f;
    prepare(f);
    TPairingService *service = f.run().Pairing();
    f.exec(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = '2020-06-01 10:00' WHERE ID_MAILINGS = 1"));
    f.form->QueryMailings()->refresh();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };

    // Due, no phone: it waits, ticks later too, and says so.
    for (int i = 0; i < 3; ++i)
        f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 0);
    QCOMPARE(f.run().waitingForPhone(), QSet<int>{1});
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt(), 0);
    QCOMPARE(child<QLabel>(f, "LabelStatus")->text(),
             QStringLiteral("La campaña Aviso espera a que se empareje un teléfono móvil."));

    // A phone pairs while the user starts another SMS campaign, which the user
    // then cancels: the waiting one starts at once.
    f.select(2);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    TPhoneProcess phone;
    QVERIFY(phone.start(service->pairingCode(), service->sessionPort()));
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(f, "LabelMovil")->text(), QStringLiteral("Móvil de Ana"), 15000);
    QCOMPARE(f.run().threadCount(), 0);  // not while the panel is open
    QTest::mouseClick(child<QPushButton>(f, "Button1"), Qt::LeftButton);
    QTRY_COMPARE(f.run().threadCount(), 1);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Start")).toInt(), 1);
    QVERIFY(f.run().waitingForPhone().isEmpty());
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(1).value(QStringLiteral("Completed")).toInt(), 3);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Finished")).toInt(), 1);
    QCOMPARE(f.campaign(2).value(QStringLiteral("Completed")).toInt(), 0);
}

QTEST_MAIN(TestPairingPanel)
#include "tst_pairingpanel.moc"
