// The main window while KDE Connect's daemon hangs: its event loop's longest
// stall (a 5 ms timer's late ticks, less the time the thread waited for a
// processor) while kdeconnectd is stopped with SIGSTOP,
//   1. with the pairing panel open (the user opens it, waits, cancels, opens
//      it again), and
//   2. with an SMS campaign due and waiting for a paired phone (the scheduler
//      ticking every 50 ms instead of every 10 s, so that each second counts).
// Then the daemon goes on (SIGCONT) and the panel must show the phone again.
//
//   bench_phonestall [--seconds 6]
//
// The real daemon runs on a private bus in a network namespace of its own (as
// in the tests: root is needed) with the test's phone, reachable and not paired.
// Run offscreen: QT_QPA_PLATFORM=offscreen.
#include "engine/phone/kdeconnectlink.h"
#include "support/kdeconnectsession.h"
#include "support/stallmeter.h"
#include "ui/main/mainformfixture.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>

#include <csignal>
#include <cstdio>

namespace {

bool phoneListed(TMainForm &form)
{
    auto *list = form.findChild<QListWidget *>(QStringLiteral("ListaDispositivos"));
    return list && list->count() == 1 && list->item(0)->text().startsWith(QStringLiteral("Teléfono de prueba"));
}

void openPanel(TMainFormFixture &f, int id)
{
    f.select(id);
    f.action(QStringLiteral("ActionStart"))->trigger();
}

void cancelPanel(TMainFormFixture &f)
{
    if (auto *cancel = f.form->findChild<QPushButton *>(QStringLiteral("Button1")); cancel && cancel->isVisible())
        cancel->click();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Seconds the daemon stays stopped per case."),
                      QStringLiteral("n"), QStringLiteral("6")});
    parser.process(app);
    const int seconds = parser.value(QStringLiteral("seconds")).toInt();

    TKdeConnectSession kde;
    if (!kde.start()) {
        std::fprintf(stderr, "KDE Connect: %s\n", qPrintable(kde.errorString()));
        return 1;
    }
    TPhoneSimulator phone(kde);
    if (!phone.start()) {
        std::fprintf(stderr, "phone: %s\n", qPrintable(phone.errorString()));
        return 1;
    }
    TMainFormFixture f;
    f.exec(QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    f.addList(1, 3);
    f.addCampaign(1, QStringLiteral("Aviso"), {}, 0, QStringLiteral("SMS"));
    f.addCampaign(2, QStringLiteral("Programada"), QStringLiteral("2020-06-01 10:00"), 0, QStringLiteral("SMS"));
    f.show();
    f.run().setPhoneLink(std::make_unique<TKdeConnectLink>(kde.bus()));
    f.run().clock = [] { return QDateTime(QDate(2020, 6, 1), QTime(11, 0)); };
    // The phone is known before the daemon stops.
    openPanel(f, 1);
    if (!TStallMeter::runUntil([&] { return phoneListed(*f.form); }, 20000)) {
        std::fprintf(stderr, "the phone was not listed\n");
        return 1;
    }
    cancelPanel(f);

    const qint64 pid = kde.daemonPid();
    TStallMeter meter;

    // 1. The pairing panel, opened and opened again while the daemon is stopped.
    ::kill(pid_t(pid), SIGSTOP);
    meter.start();
    QElapsedTimer clock;
    clock.start();
    int opened = 0;
    while (clock.elapsed() < seconds * 1000) {
        openPanel(f, 1);
        ++opened;
        TStallMeter::runUntil([] { return false; }, 1500);
        cancelPanel(f);
    }
    const qint64 panelStall = meter.stop();
    ::kill(pid_t(pid), SIGCONT);
    openPanel(f, 1);
    const bool panelBack = TStallMeter::runUntil([&] { return phoneListed(*f.form); }, 30000);
    cancelPanel(f);
    // Whatever the stopped daemon still owed is answered before the next case.
    TStallMeter::runUntil([] { return false; }, 2000);

    // 2. An SMS campaign due, without a paired phone, while the daemon is stopped.
    f.run().TimerStartTimer();
    ::kill(pid_t(pid), SIGSTOP);
    meter.start();
    f.run().TimerStart->setInterval(50);
    f.run().TimerStart->start();
    TStallMeter::runUntil([] { return false; }, seconds * 1000);
    f.run().TimerStart->stop();
    const qint64 dueStall = meter.stop();
    ::kill(pid_t(pid), SIGCONT);
    const bool waiting = f.run().waitingForPhone().contains(2) && f.run().threadCount() == 0;
    TStallMeter::runUntil([] { return false; }, 2000);

    std::printf("pairing panel open (%d openings in %d s), kdeconnectd stopped: longest stall %lld ms; "
                "the phone listed again after SIGCONT: %s\n",
                opened, seconds, panelStall, panelBack ? "yes" : "NO");
    std::printf("SMS campaign due, scheduler every 50 ms for %d s, kdeconnectd stopped: longest stall %lld ms; "
                "the campaign waits for a phone: %s\n",
                seconds, dueStall, waiting ? "yes" : "NO");
    return panelBack && waiting ? 0 : 1;
}
