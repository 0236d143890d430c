// Starting an SMS campaign through the pairing panel, with the real KDE Connect
// daemon (private bus and network) and the test's phone pairing over 127.0.0.1.
#include "engine/phone/kdeconnectlink.h"
#include "engine/phone/phonelinkhost.h"
#include "mainformfixture.h"
#include "support/kdeconnectsession.h"
#include "support/stallmeter.h"
#include "ui/main/pairingpanel.h"

#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <csignal>

class TestPairingPanel : public QObject
{
    Q_OBJECT
private slots:
    void pairFromThePanelWithTheSameKeyThenOk();
    void phoneRequestAnswered_data();
    void phoneRequestAnswered();
    void cancelStartsNothing();
    void noDaemonSaysHowToInstall();
    void dueSmsCampaignWaitsAndStartsOnceAPhonePairs();
    void hungDaemonHoldsNothingUp();

private:
    // A window with two SMS campaigns of three recipients, its phone link on the
    // session's bus.
    void prepare(TMainFormFixture &f, TKdeConnectSession &kde);
    TPairingPanel *panel(TMainFormFixture &f) { return f.form->findChild<TPairingPanel *>(QStringLiteral("PanelDevices")); }
    template <typename T> T *child(TMainFormFixture &f, const char *name)
    {
        return f.form->findChild<T *>(QLatin1String(name));
    }
    // The panel's list shows the phone.
    bool phoneListed(TMainFormFixture &f, const QString &state, const QString &name = QStringLiteral("Teléfono de prueba"));
};

void TestPairingPanel::prepare(TMainFormFixture &f, TKdeConnectSession &kde)
{
    f.exec(QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    f.addList(1, 3);
    f.addCampaign(1, QStringLiteral("Aviso"), {}, 0, QStringLiteral("SMS"));
    f.addCampaign(2, QStringLiteral("Recordatorio"), {}, 0, QStringLiteral("SMS"));
    f.show();
    f.run().setPhoneLink(std::make_unique<TKdeConnectLink>(kde.bus()));
}

bool TestPairingPanel::phoneListed(TMainFormFixture &f, const QString &state, const QString &name)
{
    return QTest::qWaitFor(
        [&] {
            auto *list = child<QListWidget>(f, "ListaDispositivos");
            return list->count() == 1
                   && list->item(0)->text() == QStringLiteral("%1 (%2)").arg(name, state);
        },
        20000);
}

void TestPairingPanel::pairFromThePanelWithTheSameKeyThenOk()
{
    TKdeConnectSession kde;
    QVERIFY2(kde.start(), qPrintable(kde.errorString()));
    TMainFormFixture f;
    prepare(f, kde);
    TPhoneSimulator phone(kde);
    // Any device on the network names itself: markup in its name stays text.
    TPhoneSimulator::Options options;
    options.name = QStringLiteral("<img src=\"file:///etc/passwd\"><b>Teléfono</b> de prueba");
    QVERIFY2(phone.start(options), qPrintable(phone.errorString()));

    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    QVERIFY(!child<QWidget>(f, "Ribbon")->isEnabled());
    QVERIFY(!f.grid().isEnabled());
    QCOMPARE(child<QLabel>(f, "LabelBuscando")->text(), QStringLiteral("Buscando dispositivos..."));
    QVERIFY(child<QLabel>(f, "LabelBuscando")->isVisible());
    QVERIFY(child<QProgressBar>(f, "AniBuscando")->isVisible());
    QVERIFY(phoneListed(f, QStringLiteral("sin emparejar"), options.name));
    auto *ok = child<QPushButton>(f, "ButtonOk");
    QVERIFY(!ok->isEnabled());
    // The key the user compares: the same on both sides.
    QCOMPARE(phone.key().size(), 64);
    QVERIFY2(child<QLabel>(f, "LabelClave")->text().contains(phone.key().left(8).toUpper()),
             qPrintable(child<QLabel>(f, "LabelClave")->text()));

    QTest::mouseClick(child<QPushButton>(f, "ButtonEmparejar"), Qt::LeftButton);
    QVERIFY(!phone.waitFor(QStringLiteral("pairRequest")).isEmpty());
    phone.command(QStringLiteral("accept"));
    QTRY_VERIFY_WITH_TIMEOUT(ok->isEnabled(), 20000);
    QCOMPARE(child<QLabel>(f, "LabelMovil")->text(), options.name);
    QCOMPARE(child<QLabel>(f, "LabelMovil")->textFormat(), Qt::PlainText);
    QVERIFY(child<QLabel>(f, "LabelClave")->isHidden());

    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(!panel(f)->isVisible());
    QVERIFY(child<QWidget>(f, "Ribbon")->isEnabled());
    QCOMPARE(f.run().threadCount(), 1);
    QCOMPARE(f.run().PhoneId(), QStringLiteral("phonesim_0123456789abcdef"));
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(1).value(QStringLiteral("Finished")).toInt(), 1);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Completed")).toInt(), 3);
    const QList<QJsonObject> texts = phone.events(QStringLiteral("sms"));
    QCOMPARE(texts.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(texts.at(i).value(QStringLiteral("addresses")).toArray(), QJsonArray{QStringLiteral("6000%1").arg(i)});
        QCOMPARE(texts.at(i).value(QStringLiteral("body")).toString(), QStringLiteral("<p>Hola Persona %1</p>").arg(i));
    }

    // The next SMS start finds the phone paired: Ok at once.
    f.select(2);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    QVERIFY(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(2).value(QStringLiteral("Completed")).toInt(), 3);
}

void TestPairingPanel::phoneRequestAnswered_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("accepted") << true;
    QTest::newRow("refused") << false;
}

void TestPairingPanel::phoneRequestAnswered()
{
    QFETCH(bool, accept);
    TKdeConnectSession kde;
    QVERIFY2(kde.start(), qPrintable(kde.errorString()));
    TMainFormFixture f;
    prepare(f, kde);
    TPhoneSimulator phone(kde);
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(phoneListed(f, QStringLiteral("sin emparejar")));

    // The phone asks; no notification would show it, the panel does.
    phone.command(QStringLiteral("pair"));
    QVERIFY(phoneListed(f, QStringLiteral("pide emparejarse")));
    auto *yes = child<QPushButton>(f, "ButtonAceptarPar");
    auto *no = child<QPushButton>(f, "ButtonRechazarPar");
    QVERIFY(yes->isVisible() && no->isVisible());
    QVERIFY(child<QLabel>(f, "LabelClave")->text().contains(phone.key().left(8).toUpper()));
    QTest::mouseClick(accept ? yes : no, Qt::LeftButton);
    auto *ok = child<QPushButton>(f, "ButtonOk");
    if (accept) {
        QVERIFY(!phone.waitFor(QStringLiteral("paired")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(ok->isEnabled(), 20000);
        QVERIFY(phoneListed(f, QStringLiteral("emparejado")));
    } else {
        QVERIFY(!phone.waitFor(QStringLiteral("unpaired")).isEmpty());
        QVERIFY(phoneListed(f, QStringLiteral("sin emparejar")));
        QVERIFY(!ok->isEnabled());
    }
    QTest::mouseClick(child<QPushButton>(f, "Button1"), Qt::LeftButton);
    QCOMPARE(f.run().threadCount(), 0);
}

void TestPairingPanel::cancelStartsNothing()
{
    TKdeConnectSession kde;
    QVERIFY2(kde.startBus(), qPrintable(kde.errorString()));
    TMainFormFixture f;
    prepare(f, kde);
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    QTest::mouseClick(child<QPushButton>(f, "Button1"), Qt::LeftButton);
    QVERIFY(!panel(f)->isVisible());
    QVERIFY(child<QWidget>(f, "Ribbon")->isEnabled());
    QCOMPARE(f.run().threadCount(), 0);
    const QSqlRecord row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(row.value(QStringLiteral("Pause")).toInt(), 0);
    QVERIFY(f.action(QStringLiteral("ActionStart"))->isEnabled());
}

void TestPairingPanel::noDaemonSaysHowToInstall()
{
    // A session bus without KDE Connect on it.
    TKdeConnectSession kde;
    QVERIFY2(kde.startBus(), qPrintable(kde.errorString()));
    TMainFormFixture f;
    prepare(f, kde);
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    auto *notice = child<QLabel>(f, "LabelAviso");
    // The link's answer comes from its own thread.
    QTRY_VERIFY(notice->isVisible());
    QCOMPARE(notice->text(), TPairingPanel::installText());
    QVERIFY(notice->text().contains(QStringLiteral("KDE Connect")));
    QVERIFY(!child<QListWidget>(f, "ListaDispositivos")->isEnabled());
    QVERIFY(!child<QPushButton>(f, "ButtonOk")->isEnabled());
    QVERIFY(!child<QPushButton>(f, "ButtonEmparejar")->isEnabled());
    // Nothing is looked for: no search under way is shown beside the notice.
    QVERIFY(!child<QProgressBar>(f, "AniBuscando")->isVisible());
    QVERIFY(!child<QLabel>(f, "LabelBuscando")->isVisible());

    // KDE Connect starts while the panel is open: the panel follows.
    QVERIFY2(kde.startDaemon(), qPrintable(kde.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible() || notice->text() != TPairingPanel::installText(), 20000);
    QVERIFY(child<QListWidget>(f, "ListaDispositivos")->isEnabled());
    QVERIFY(child<QProgressBar>(f, "AniBuscando")->isVisible());
}

void TestPairingPanel::dueSmsCampaignWaitsAndStartsOnceAPhonePairs()
{
    TKdeConnectSession kde;
    QVERIFY2(kde.start(), qPrintable(kde.errorString()));
    TMainFormFixture f;
    prepare(f, kde);
    TPhoneSimulator phone(kde);
    TPhoneSimulator::Options options;
    options.autoAccept = true;
    QVERIFY2(phone.start(options), qPrintable(phone.errorString()));
    f.exec(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = '2020-06-01 10:00' WHERE ID_MAILINGS = 1"));
    f.form->QueryMailings()->refresh();
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };

    // Due, no paired phone: it waits, ticks later too, and says so.
    for (int i = 0; i < 3; ++i)
        f.run().TimerStartTimer();
    QCOMPARE(f.run().threadCount(), 0);
    QCOMPARE(f.run().waitingForPhone(), QSet<int>{1});
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")).toInt(), 0);
    QCOMPARE(child<QLabel>(f, "LabelStatus")->text(),
             QStringLiteral("La campaña Aviso espera a que se empareje un teléfono móvil."));

    // The phone pairs while the user starts another SMS campaign, which the user
    // then cancels: the waiting one starts at once on the paired phone.
    f.select(2);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(phoneListed(f, QStringLiteral("sin emparejar")));
    QTest::mouseClick(child<QPushButton>(f, "ButtonEmparejar"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(f, "ButtonOk")->isEnabled(), 20000);
    QCOMPARE(f.run().threadCount(), 0);  // not while the panel is open
    QTest::mouseClick(child<QPushButton>(f, "Button1"), Qt::LeftButton);
    QTRY_COMPARE(f.run().threadCount(), 1);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Start")).toInt(), 1);
    QVERIFY(f.run().waitingForPhone().isEmpty());
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(1).value(QStringLiteral("Completed")).toInt(), 3);
    QCOMPARE(f.campaign(1).value(QStringLiteral("Finished")).toInt(), 1);
    QCOMPARE(f.campaign(2).value(QStringLiteral("Completed")).toInt(), 0);
    QCOMPARE(phone.events(QStringLiteral("sms")).size(), 3);
}

// KDE Connect's daemon stops answering (stopped with SIGSTOP, as a hung one)
// while the panel is open: the window goes on, the panel says it is looking for
// devices while it waits for the answer, and once the daemon goes on the pairing
// asked for meanwhile goes through and the campaign starts.
void TestPairingPanel::hungDaemonHoldsNothingUp()
{
    TKdeConnectSession kde;
    QVERIFY2(kde.start(), qPrintable(kde.errorString()));
    TMainFormFixture f;
    prepare(f, kde);
    TPhoneSimulator phone(kde);
    TPhoneSimulator::Options options;
    options.autoAccept = true;
    QVERIFY2(phone.start(options), qPrintable(phone.errorString()));
    f.select(1);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(phoneListed(f, QStringLiteral("sin emparejar")));

    const pid_t daemon = pid_t(kde.daemonPid());
    QCOMPARE(::kill(daemon, SIGSTOP), 0);
    auto resume = qScopeGuard([daemon] { ::kill(daemon, SIGCONT); });
    TStallMeter meter;
    meter.start();
    // The user closes the panel, opens it again and asks to pair: each asks the
    // daemon, which does not answer.
    QTest::mouseClick(child<QPushButton>(f, "Button1"), Qt::LeftButton);
    f.action(QStringLiteral("ActionStart"))->trigger();
    QVERIFY(panel(f)->isVisible());
    QVERIFY(f.run().Phone()->isPending());
    auto *searching = child<QLabel>(f, "LabelBuscando");
    QVERIFY(searching->isVisible());
    QCOMPARE(searching->text(), QStringLiteral("Buscando dispositivos..."));
    QVERIFY(child<QProgressBar>(f, "AniBuscando")->isVisible());
    // What was known is shown meanwhile.
    QVERIFY(phoneListed(f, QStringLiteral("sin emparejar")));
    QTest::mouseClick(child<QPushButton>(f, "ButtonEmparejar"), Qt::LeftButton);
    QElapsedTimer stopped;
    stopped.start();
    TStallMeter::runUntil([&] { return stopped.elapsed() >= 3000; }, 4000);
    const qint64 longest = meter.stop();
    qInfo("Longest stall of the user-interface thread while the daemon is stopped: %lld ms", longest);
    QVERIFY2(longest <= 100, qPrintable(QStringLiteral("the user-interface thread stalled %1 ms").arg(longest)));
    QVERIFY(f.run().Phone()->isPending());
    QVERIFY(searching->isVisible());
    auto *ok = child<QPushButton>(f, "ButtonOk");
    QVERIFY(!ok->isEnabled());

    QCOMPARE(::kill(daemon, SIGCONT), 0);
    QVERIFY(!phone.waitFor(QStringLiteral("paired")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(ok->isEnabled(), 20000);
    QVERIFY(phoneListed(f, QStringLiteral("emparejado")));
    QVERIFY(f.ui.messages.isEmpty());
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(f.waitIdle());
    QCOMPARE(f.campaign(1).value(QStringLiteral("Completed")).toInt(), 3);
    QCOMPARE(phone.events(QStringLiteral("sms")).size(), 3);
}

QTEST_MAIN(TestPairingPanel)
#include "tst_pairingpanel.moc"
