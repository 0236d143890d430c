// The main window on a big database: how soon it is on screen and answering, and
// how the user-interface thread fares while a campaign runs.
//
//   bench_mainwindow [--campaigns 10000] [--log-rows 1000000] [--recipients 10000] [--folder DIR]
//
// Builds (not timed) a database with that many campaigns and log rows and a CSV
// list, starts the test SMTP server in sink mode, then measures:
//   1. start-up: data module + main window shown + first turn of the event loop;
//   2. a title click (sort) and a full re-read of the campaign list;
//   3. while the campaign is sent to the sink: the event loop's longest stall
//      (a 5 ms timer's late ticks) and the process memory along the run.
// Run offscreen: QT_QPA_PLATFORM=offscreen.
#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/widgetsui.h"
#include "support/mail/mailtestservers.h"
#include "ui/main/campaigngrid.h"
#include "ui/main/campaignlistmodel.h"
#include "ui/main/livelogmodel.h"
#include "ui/main/mainform.h"
#include "ui/main/mainruncontrol.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// Changes only the message box: it prints the text and answers Yes, so nothing during start-up or
// the run waits for a click.
class TBenchUi : public TWidgetsUserInterface
{
public:
    TMsgResult MessageBox(TMsgKind, const QString &text, TMsgButtons) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        return TMsgResult::Yes;
    }
};

// Used for set-up statements: on failure it stops the process and prints the statement together
// with the error.
void exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
}

// Resident memory of the process in MB.
double residentMb()
{
    // The kB value of VmRSS divided by 1024; for example, 204800 kB gives 200.0. Returns 0 when
    // the line cannot be read.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

void buildDatabase(const QString &folder, int campaigns, int logRows, int recipients, quint16 port)
{
    const QString file = folder + QStringLiteral("DB.sqlite");
    QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), file);
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile csv(folder + QStringLiteral("lista.csv"));
    csv.open(QIODevice::WriteOnly);
    csv.write("Email,Nombre,Ciudad\r\n");
    for (int i = 0; i < recipients; ++i)
        csv.write(QStringLiteral("persona%1@example.com,Persona %1,Ciudad %2\r\n").arg(i).arg(i % 50).toUtf8());
    csv.close();

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("build"));
    db.setDatabaseName(file);
    db.open();
    // WAL is set before the transaction, because SQLite does not change the journal mode inside
    // one.
    exec(db, QStringLiteral("PRAGMA journal_mode=WAL"));
    db.transaction();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, SMTPUseSSL, SMTPServer, "
                             "SMTPPort, Email, EmailName, PauseMessages, PauseTime, Verified) VALUES "
                             "(1, 'Boletín', 'IMAP', '', '127.0.0.1', ?, 'boletin@example.com', 'Boletín', 0, 0, 1)"));
    q.addBindValue(port);
    q.exec();
    q.prepare(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField) "
                             "VALUES (1, 'Todos', 'CSV', ?, 'Email')"));
    q.addBindValue(csv.fileName());
    q.exec();
    // The HTML body is the merge-field paragraph repeated 40 times, and every campaign gets the
    // same one.
    const QString body = QStringLiteral("<p>Hola [[Nombre]], novedades de [[Ciudad]].</p>").repeated(40);
    q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, ID_MAILLISTS, "
                             "Message, MessageTxt, IsPlainText, SendVia, Finished, Completed, Failed, CampaignSize, "
                             "ModifiedDate, ScheduleStart) VALUES (?, ?, 'Hola [[Nombre]]', 1, 1, ?, 'Hola', 0, 'TO', "
                             "?, ?, 0, 3, '2024-05-01', '')"));
    for (int i = 1; i <= campaigns; ++i) {
        q.addBindValue(i);
        q.addBindValue(QStringLiteral("Campaña %1").arg(i));
        q.addBindValue(body);
        // The last one is the campaign the run sends.
        q.addBindValue(i == campaigns ? 0 : 1);
        // Campaigns 1 to N-1 are finished with Completed equal to recipients; the last one has 0
        // and is left unfinished.
        q.addBindValue(i == campaigns ? 0 : recipients);
        if (!q.exec())
            qFatal("%s", qPrintable(q.lastError().text()));
    }
    q.prepare(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                             "VALUES (?, '2024-05-01 10:00:00', 'MailSend', 0, ?)"));
    for (int i = 0; i < logRows; ++i) {
        // Log rows cycle over the finished campaigns, IDs 1 to campaigns-1. With 10,000 campaigns,
        // row 9999 goes to ID 1 again. qMax keeps the divisor at 1 or more, so with a single
        // campaign every row goes to ID 1.
        q.addBindValue(1 + i % qMax(1, campaigns - 1));
        q.addBindValue(QStringLiteral("persona%1@example.com").arg(i));
        q.exec();
    }
    db.commit();
    db.close();
    // The handle is closed and reset before removeDatabase, so no copy of the "build" connection
    // is still alive when it is removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("build"));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption campaignsOption(QStringLiteral("campaigns"), QStringLiteral("Campaigns."),
                                             QStringLiteral("n"), QStringLiteral("10000"));
    const QCommandLineOption logOption(QStringLiteral("log-rows"), QStringLiteral("Log rows."), QStringLiteral("n"),
                                       QStringLiteral("1000000"));
    const QCommandLineOption recipientsOption(QStringLiteral("recipients"), QStringLiteral("Recipients."),
                                              QStringLiteral("n"), QStringLiteral("10000"));
    parser.addOptions({campaignsOption, logOption, recipientsOption});
    parser.process(app);
    // At least one campaign, since the last campaign is the one that is sent.
    const int campaigns = qMax(1, parser.value(campaignsOption).toInt());
    const int logRows = parser.value(logOption).toInt();
    const int recipients = parser.value(recipientsOption).toInt();

    QTemporaryDir certDir;
    TTestCertificates certs;
    if (!certs.create(certDir.path()))
        qFatal("%s", qPrintable(certs.errorString()));
    TSmtpTestServer smtp;
    TSmtpTestServer::Options options;
    options.starttls = false;
    options.implicitTlsPort = false;
    options.sink = true;
    if (!smtp.start(certs, options))
        qFatal("%s", qPrintable(smtp.errorString()));

    QTemporaryDir dir;
    // The trailing '/' is there because buildDatabase appends file names directly to folder.
    const QString folder = dir.path() + u'/';
    std::printf("building: %d campaigns, %d log rows, %d recipients...\n", campaigns, logRows, recipients);
    std::fflush(stdout);
    buildDatabase(folder, campaigns, logRows, recipients, smtp.port());

    // 1. Start-up until the window answers.
    QElapsedTimer clock;
    // The clock starts before the data module is created, so start-up includes opening the
    // database.
    clock.start();
    TBenchUi ui;
    TDataModuleMain dm(&ui, folder);
    try {
        dm.DataModuleCreate();
    } catch (const EPellimoreError &e) {
        qFatal("%s", e.what());
    }
    const qint64 dataModule = clock.elapsed();
    TMainForm form;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        qFatal("window not exposed");
    bool answered = false;
    // A zero-delay single shot runs only when the event loop reaches it after the events already
    // pending, so the wait ends at the first moment the window can answer input.
    QTimer::singleShot(0, [&] { answered = true; });
    while (!answered)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 responsive = clock.elapsed();
    std::printf("start-up: data module %lld ms, window shown and answering after %lld ms, %d campaigns listed, "
                "%.1f MB\n",
                dataModule, responsive, form.QueryMailings()->rowCount(), residentMb());

    // 2. A title click and a full re-read.
    QHeaderView *header = form.campaignGrid()->horizontalHeader();
    clock.restart();
    // Clicks 10 px into section 1 of the header at half its height; sortMs covers whatever the
    // click does before mouseClick returns.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + 10, header->height() / 2));
    const qint64 sortMs = clock.elapsed();
    clock.restart();
    form.campaignGrid()->refresh();
    std::printf("sort by \"Campaña\": %lld ms; full re-read of the list: %lld ms\n", sortMs, clock.elapsed());

    // 3. A campaign runs: the event loop's longest stall and the memory.
    QList<qint64> gaps;
    QElapsedTimer tickClock;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    // Each tick records the time since the previous one. With a 5 ms interval, a gap of 40 ms
    // means the loop was blocked for about 35 ms.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        gaps << tickClock.restart();
    });
    QList<double> memory;
    QTimer sampler;
    sampler.setInterval(1000);
    QObject::connect(&sampler, &QTimer::timeout, [&] { memory << residentMb(); });

    // Selects the unfinished campaign, whose ID equals campaigns, before Start is triggered.
    form.campaignGrid()->selectKey(campaigns);
    clock.restart();
    form.action(QStringLiteral("ActionStart"))->trigger();
    const qint64 startMs = clock.elapsed();
    // The tick clock starts only after the trigger returns, so the set-up time, reported
    // separately as startMs, does not appear as a gap.
    tickClock.start();
    probe.start();
    sampler.start();
    memory << residentMb();
    // The event loop keeps turning until the run control reports no worker threads.
    while (form.runControl()->threadCount() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = clock.elapsed() / 1000.0;
    probe.stop();
    sampler.stop();
    memory << residentMb();

    QSqlQuery q(dm.Connection());
    q.exec(QStringLiteral("SELECT Completed FROM MAILINGS WHERE ID_MAILINGS = %1").arg(campaigns));
    // The campaign's Completed count is taken as the number of messages sent, or 0 if no row is
    // found.
    const int sent = q.next() ? q.value(0).toInt() : 0;
    std::sort(gaps.begin(), gaps.end());
    const qint64 worst = gaps.isEmpty() ? 0 : gaps.last();
    // The index is floor(size × 0.99), capped at size-1; with 1,000 gaps it is 990, the 991st
    // smallest.
    const qint64 p99 = gaps.isEmpty() ? 0 : gaps.at(qMin(int(gaps.size()) - 1, int(gaps.size() * 0.99)));
    std::printf("run: %d messages in %.1f s (%.0f msg/s); worker set-up on the UI thread %lld ms\n", sent, seconds,
                sent / qMax(0.001, seconds), startMs);
    std::printf("event loop while sending: %lld ticks of 5 ms, 99th percentile gap %lld ms, longest gap %lld ms\n",
                qint64(gaps.size()), p99, worst);
    QString samples;
    for (double mb : std::as_const(memory))
        samples += QString::number(mb, 'f', 0) + u' ';
    std::printf("memory (MB, once a second): %s\n", qPrintable(samples));
    std::printf("live log rows kept: %d\n", form.runControl()->QueryLog()->rowCount());
    form.close();
    return 0;
}
