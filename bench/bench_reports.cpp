// The report windows on a big log: the statistics window opened on a campaign with
// 1,000,000 log rows, its chart, its lists and their export, and the subscriptions
// window over many global rows.
//   build-tests/bin/bench_reports [--rows 1000000]
#include "benchui.h"
#include "core/datamodule.h"
#include "core/userinterface.h"
#include "engine/reports/campaignstatistics.h"
#include "ui/reports/formgraficos.h"
#include "ui/reports/formsuscripciones.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QPieSeries>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <sys/resource.h>

namespace {

// Campaign 1: rows MailSend rows, one in 20 failed (followed by its MailSendError),
// after its connection row. Campaign 2: 1,000 rows written a year earlier.
// 100,000 global rows of the monitor.
void fill(const QSqlDatabase &db, int rows)
{
    // Builds every row inside SQLite with recursive CTEs and runs all the statements in one
    // transaction; the first one that fails stops the process.
    QSqlQuery q(db);
    // Campaign 1 gets its connection row first. Then, for each i from 0 to rows-1, it gets a
    // MailSend row, and when i % 20 == 7 it also gets a MailSendError row. ORDER BY i, k puts that
    // error row right after its MailSend, and both rows carry Error 1. The time is i*3/10 whole
    // seconds after the start, so i=3 gives +0 s and i=4 gives +1 s. With 1,000,000 rows the
    // campaign holds 1,050,001 rows. The global rows use ID_MAILINGS 0 and cycle through three
    // types, 7 s apart.
    const QStringList statements{
        QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName) VALUES (1, 'Grande'), (2, 'Pequeña')"),
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                       "INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                       "SELECT 2, strftime('%Y-%m-%d %H:%M:%S', '2025-01-01 08:00:00', '+' || i || ' seconds'), "
                       "'MailSend', 0, 'viejo' || i || '@example.com' FROM n"),
        QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                       "VALUES (1, '2026-01-01 08:00:00', 'SMTPServer', 0, 'Conexión establecida.')"),
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1), "
                       "r(i, k) AS (SELECT i, 0 FROM n UNION ALL SELECT i, 1 FROM n WHERE i % 20 = 7) "
                       "INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                       "SELECT 1, strftime('%Y-%m-%d %H:%M:%S', '2026-01-01 08:00:00', '+' || (i * 3 / 10) || ' seconds'), "
                       "CASE k WHEN 0 THEN 'MailSend' ELSE 'MailSendError' END, "
                       "CASE WHEN k = 1 OR i % 20 = 7 THEN 1 ELSE 0 END, "
                       "CASE k WHEN 0 THEN 'cliente' || i || '@example.com' "
                       "ELSE '550 5.1.1 <cliente' || i || '@example.com>: usuario desconocido' END "
                       "FROM r ORDER BY i, k").arg(rows - 1),
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
                       "INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                       "SELECT 0, strftime('%Y-%m-%d %H:%M:%S', '2025-06-01 08:00:00', '+' || (i * 7) || ' seconds'), "
                       "CASE i % 3 WHEN 0 THEN 'Subscribe' WHEN 1 THEN 'UnSubscribe' ELSE 'BouncedFailed' END, "
                       "0, 'monitor' || i || '@example.com' FROM n"),
    };
    // transaction and commit are not const, so they are called on a copy of the handle, which
    // shares the same connection.
    QSqlDatabase(db).transaction();
    for (const QString &sql : statements)
        if (!q.exec(sql))
            qFatal("%s", qPrintable(q.lastError().text()));
    QSqlDatabase(db).commit();
}

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak resident size so far, in kB on Linux, and not the current size.
    return usage.ru_maxrss;
}

// Processor time of this process so far, in ms (the wall clock also counts the
// time other programs of a busy machine hold the processor).
qint64 cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time are added together; the microsecond parts are summed before dividing by
    // 1000.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Reset to the current CPU time before each step, so report prints only the CPU time that step
// used.
qint64 g_cpuStart = 0;

void report(const char *what, qint64 ms)
{
    printf("%-60s %7lld ms wall %7lld ms cpu\n", what, static_cast<long long>(ms),
           static_cast<long long>(cpuMs() - g_cpuStart));
    // Flushed so each line shows at once, even while a later step is still running.
    fflush(stdout);
}

}  // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("rows"), QStringLiteral("MailSend rows of the big campaign."),
                      QStringLiteral("n"), QStringLiteral("1000000")});
    parser.process(app);
    const int rows = parser.value(QStringLiteral("rows")).toInt();

    QTemporaryDir dir;
    const QString folder = dir.path() + u'/';
    QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), folder + QStringLiteral("DB.sqlite"));
    QFile::setPermissions(folder + QStringLiteral("DB.sqlite"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TBenchUi ui;
    TDataModuleMain dm(&ui, folder);
    dm.DataModuleCreate();

    QElapsedTimer t;
    t.start();
    fill(dm.Connection(), rows);
    QSqlQuery count(dm.Connection());
    count.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 1"));
    count.next();
    printf("log rows of the campaign: %lld (filled in %lld ms)\n", count.value(0).toLongLong(),
           static_cast<long long>(t.elapsed()));
    // The peak after filling the database, so the later value shows whether opening the window
    // raised it.
    const long rssBefore = peakRssKb();

    // Statistics window, as the main window opens it.
    t.restart();
    g_cpuStart = cpuMs();
    auto *form = new TFormGraficos;
    form->SetCampaign(1);
    form->show();
    if (!QTest::qWaitForWindowExposed(form))
        qFatal("window not shown");
    // One pass of pending events, so work queued by showing the window counts in the time.
    QCoreApplication::processEvents();
    report("statistics window opened, lists shown", t.elapsed());

    auto *pages = form->findChild<QTabWidget *>(QStringLiteral("PageControl"));
    auto *chartView = form->findChild<QChartView *>(QStringLiteral("ChartView"));
    t.restart();
    g_cpuStart = cpuMs();
    pages->setCurrentWidget(form->findChild<QWidget *>(QStringLiteral("TabGrafico")));
    // Grabbing the view makes it render, so the drawing time is included; the image size is
    // printed as a check.
    const QImage drawn = chartView->grab().toImage();
    report("chart tab: grouped counts + donut drawn", t.elapsed());
    // Falls back to 0 sectors when the first series is missing or is not a pie series.
    const auto *pie = qobject_cast<QPieSeries *>(form->chart()->series().value(0));
    printf("  sectors: %lld (image %dx%d)\n", static_cast<long long>(pie ? pie->count() : 0), drawn.width(),
           drawn.height());

    // Calls fetchMore up to 40 times and stops early once the model reports nothing more to fetch;
    // the row count shows how many rows it holds afterwards.
    const auto fetchPage = [&](engine::CampaignStatistics::TLogList list, const char *what) {
        QSqlQueryModel *model = form->listModel(list);
        t.restart();
        g_cpuStart = cpuMs();
        for (int i = 0; i < 40 && model->canFetchMore(); ++i)
            model->fetchMore();
        report(what, t.elapsed());
        printf("  rows held: %d\n", model->rowCount());
    };
    pages->setCurrentIndex(0);
    fetchPage(engine::CampaignStatistics::TLogList::Sent, "scrolling 'Correos enviados' through 10,000 more rows");
    t.restart();
    g_cpuStart = cpuMs();
    pages->setCurrentIndex(1);
    report("showing 'Correos fallidos' (with reasons)", t.elapsed());
    fetchPage(engine::CampaignStatistics::TLogList::Failed, "scrolling 'Correos fallidos' (with reasons), 10,000 rows");

    // The chart tab is made current first, so both campaign switches below happen with the chart
    // visible.
    pages->setCurrentWidget(form->findChild<QWidget *>(QStringLiteral("TabGrafico")));
    t.restart();
    g_cpuStart = cpuMs();
    form->SetCampaign(2);
    QCoreApplication::processEvents();
    report("switching to a 1,000-row campaign with the chart shown", t.elapsed());
    t.restart();
    g_cpuStart = cpuMs();
    form->SetCampaign(1);
    QCoreApplication::processEvents();
    report("switching back to the big campaign with the chart shown", t.elapsed());
    printf("peak memory: %ld MB before the window, %ld MB after\n", rssBefore / 1024, peakRssKb() / 1024);

    // The size of this file is printed after the export.
    ui.exportFile = folder + QStringLiteral("log.txt");
    t.restart();
    g_cpuStart = cpuMs();
    pages->setCurrentWidget(form->findChild<QWidget *>(QStringLiteral("TabLog")));
    report("showing 'Log completo'", t.elapsed());
    t.restart();
    g_cpuStart = cpuMs();
    form->ButtonExportarClick();
    report("export of 'Log completo' (whole campaign)", t.elapsed());
    printf("  file: %lld MB; peak memory %ld MB\n", QFileInfo(ui.exportFile).size() / (1024 * 1024),
           peakRssKb() / 1024);
    // The statistics window is deleted before the subscriptions window is opened and timed.
    delete form;

    t.restart();
    g_cpuStart = cpuMs();
    auto *subs = new TFormSuscripciones;
    subs->show();
    if (!QTest::qWaitForWindowExposed(subs))
        qFatal("window not shown");
    QCoreApplication::processEvents();
    report("subscriptions window over 100,000 global rows", t.elapsed());
    delete subs;
    return 0;
}
