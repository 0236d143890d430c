// Sends a personalised HTML campaign to an SMTP sink and reports the rate and
// the peak memory of the run.
//
//   bench_campaign --port PORT --rows N [--source csv|sqlite|internal] [--no-log] [--folder DIR]
//
// The list is generated first (not timed): N rows of Email,Nombre,Ciudad, in a CSV file,
// another SQLite file, or ("internal") a list table inside DB.sqlite itself. The largest
// size the database's -wal file reaches during the run is reported too.
#include "benchui.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/senders/sendcampaign.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Counts what a main window would show, without keeping it.
class TBenchControl : public TRunControl
{
public:
    // Set to one once the campaign has been created; the main loop keeps processing events until
    // ThreadDone brings it back to zero.
    int threadCount = 0;
    // Counts every LogAdded call without storing the row, so the run's memory does not grow with
    // the log; printed as log_rows.
    qint64 logRows = 0;
    bool IsStop() const override { return false; }
    void ThreadDone() override { --threadCount; }
    void LogAdded(const TLogRow &) override { ++logRows; }
    void RefreshCampaigns() override {}
};

// Binds the values positionally in the order given and ends the process with qFatal on any
// failure, so a broken setup step stops the benchmark before anything is timed.
void exec(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
}

// Field 0 is the address, 1 the name, and any other number the city; the city cycles through 97
// values, so row 100 gets "Ciudad 3".
QString row(int i, int field)
{
    switch (field) {
    case 0: return QStringLiteral("persona%1@example.com").arg(i);
    case 1: return QStringLiteral("Persona Núñez %1").arg(i);
    default: return QStringLiteral("Ciudad %1").arg(i % 97);
    }
}

// Writes a header line and then one UTF-8 line per row with CRLF endings; folder must already end
// in a slash because the file name is appended directly.
QString makeCsv(const QString &folder, int rows)
{
    const QString file = folder + QStringLiteral("lista.csv");
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write("Email,Nombre,Ciudad\r\n");
    for (int i = 1; i <= rows; ++i)
        f.write((row(i, 0) + u',' + row(i, 1) + u',' + row(i, 2) + QStringLiteral("\r\n")).toUtf8());
    return file;
}

// Opens a separate connection named "gen" so the application's own connection is untouched.
QString makeSqlite(const QString &folder, int rows)
{
    const QString file = folder + QStringLiteral("lista.sqlite");
    {
        // The inner scope ends the database and query objects before removeDatabase runs, since Qt
        // warns when a connection is removed while still referenced.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gen"));
        db.setDatabaseName(file);
        db.open();
        exec(db, QStringLiteral("CREATE TABLE contactos (Email TEXT, Nombre TEXT, Ciudad TEXT)"));
        // All inserts go into one transaction, so SQLite commits once instead of once per row.
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO contactos VALUES (?, ?, ?)"));
        for (int i = 1; i <= rows; ++i) {
            q.bindValue(0, row(i, 0));
            q.bindValue(1, row(i, 1));
            q.bindValue(2, row(i, 2));
            q.exec();
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("gen"));
    return file;
}

// A list table inside the application's database, as the list window creates one.
void makeInternal(QSqlDatabase db, int rows)
{
    // The table lives in the application's DB.sqlite, so the campaign reads its list through the
    // same database file it writes its log to.
    exec(db, QStringLiteral("CREATE TABLE CUSTOM_BENCH (Id INTEGER PRIMARY KEY AUTOINCREMENT, Email TEXT, "
                            "Nombre TEXT, Ciudad TEXT)"));
    db.transaction();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO CUSTOM_BENCH (Email, Nombre, Ciudad) VALUES (?, ?, ?)"));
    for (int i = 1; i <= rows; ++i) {
        q.bindValue(0, row(i, 0));
        q.bindValue(1, row(i, 1));
        q.bindValue(2, row(i, 2));
        q.exec();
    }
    db.commit();
    // A TRUNCATE checkpoint empties the -wal file after the bulk insert, so the peak measured
    // later reflects only the campaign run.
    QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("port"), QStringLiteral("SMTP sink port."), QStringLiteral("port")});
    parser.addOption({QStringLiteral("rows"), QStringLiteral("Recipients."), QStringLiteral("n"), QStringLiteral("10000")});
    parser.addOption({QStringLiteral("source"), QStringLiteral("csv, sqlite or internal."), QStringLiteral("kind"), QStringLiteral("csv")});
    parser.addOption({QStringLiteral("no-log"), QStringLiteral("Run with DisableLog = 1.")});
    parser.process(app);
    // Defaults to 10000 rows; a non-numeric value gives 0.
    const int rows = parser.value(QStringLiteral("rows")).toInt();

    QTemporaryDir dir;
    // The trailing slash is required because the list builders and the database copy append file
    // names directly.
    const QString folder = dir.path() + u'/';
    QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), folder + QStringLiteral("DB.sqlite"));
    // QFile::copy keeps the source's permissions, so the copy is made owner-writable in case the
    // base database is read-only.
    QFile::setPermissions(folder + QStringLiteral("DB.sqlite"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TBenchUi ui;
    TDataModuleMain dm(&ui, folder);
    dm.DataModuleCreate();

    const QString sourceKind = parser.value(QStringLiteral("source"));
    const bool sqlite = sourceKind == QLatin1String("sqlite");
    const bool internal = sourceKind == QLatin1String("internal");
    const QSqlDatabase db = dm.Connection();
    QString listFile;
    if (internal)
        makeInternal(db, rows);
    else
        listFile = sqlite ? makeSqlite(folder, rows) : makeCsv(folder, rows);
    // DisableLog is 1 only when --no-log is given, letting the same run be compared with and
    // without log rows.
    exec(db, QStringLiteral("UPDATE SETTINGS SET DisableLog = ?"), {parser.isSet(QStringLiteral("no-log")) ? 1 : 0});
    exec(db, QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, SMTPUseSSL, SMTPServer, "
                            "SMTPPort, Email, EmailName, PauseMessages) VALUES (1, 'Bench', 'IMAP', '', '127.0.0.1', ?, "
                            "'boletin@example.com', 'Boletín', 0)"),
         {parser.value(QStringLiteral("port")).toInt()});
    // Each source kind registers list 1 differently: internal points at DB.sqlite and
    // CUSTOM_BENCH, sqlite at the generated file with a connection string and query, and csv only
    // at the file with its Email column.
    if (internal) {
        exec(db, QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, TableName, "
                                "EmailField, SQLText) VALUES (1, 'Bench', 'SQLite', ?, 'CUSTOM_BENCH', 'Email', "
                                "'SELECT * FROM CUSTOM_BENCH')"),
             {dm.databaseFile()});
    } else if (sqlite) {
        const QString connection = QStringLiteral("Provider=SQLite;Database=\"%1\"").arg(listFile);
        exec(db, QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, DBConnectionString, "
                                "EmailField, SQLText) VALUES (1, 'Bench', 'SQLite', ?, ?, 'Email', "
                                "'SELECT * FROM contactos')"),
             {listFile, connection});
    } else {
        exec(db, QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField) "
                                "VALUES (1, 'Bench', 'CSV', ?, 'Email')"),
             {listFile});
    }
    // The [[Nombre]], [[Ciudad]] and [[Email]] placeholders name the generated list's columns, so
    // every message is personalised per row.
    const QString body = QStringLiteral(
        "<html><body><table width=\"600\" style=\"font-family:Arial\"><tr><td>"
        "<h1>Hola [[Nombre]]</h1><p>Estas son las novedades de este mes para los vecinos de [[Ciudad]].</p>"
        "<p style=\"color:#555\">Gracias por leernos, [[Nombre]]. Escríbenos a [[Email]].</p>"
        "</td></tr></table></body></html>");
    exec(db, QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, ID_MAILLISTS, "
                            "Message, MessageTxt, IsPlainText, SendVia, Start) VALUES (1, 'Bench', "
                            "'Novedades para [[Nombre]]', 1, 1, ?, ?, 0, 'TO', 1)"),
         {body, QStringLiteral("Hola [[Nombre]]. Estas son las novedades de este mes para los vecinos de [[Ciudad]].")});

    TBenchControl control;
    QElapsedTimer clock;
    clock.start();
    try {
        // Starting the campaign can throw EPellimoreError; its message goes to stderr and the
        // benchmark exits with status 1.
        TQSendCampaign::Create(dm, 1, control);
    } catch (const EPellimoreError &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    control.threadCount = 1;
    // The largest the write-ahead file gets while the campaign runs.
    const QString wal = dm.databaseFile() + QStringLiteral("-wal");
    qint64 peakWal = QFileInfo(wal).size();
    QTimer walProbe;
    // The size is sampled every 50 ms, so a growth and shrink between two samples is not seen; the
    // read after the loop adds the final size.
    QObject::connect(&walProbe, &QTimer::timeout, [&] { peakWal = qMax(peakWal, QFileInfo(wal).size()); });
    walProbe.start(50);
    // WaitForMoreEvents blocks until an event arrives, so this wait does not spin the processor
    // while the sender works.
    while (control.threadCount > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    walProbe.stop();
    peakWal = qMax(peakWal, QFileInfo(wal).size());
    const double seconds = clock.elapsed() / 1000.0;

    QSqlQuery q(db);
    // Completed and Failed are read back from the campaign row rather than counted here.
    q.exec(QStringLiteral("SELECT Completed, Failed FROM MAILINGS WHERE ID_MAILINGS = 1"));
    q.next();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The rate is completed messages over wall seconds, so 10000 sent in 4.00 s prints 2500 msg/s;
    // ru_maxrss is in kilobytes on Linux, hence the division by 1024 for MB.
    printf("source=%s rows=%d completed=%d failed=%d log_rows=%lld seconds=%.2f rate=%.0f msg/s peak_rss=%.1f MB "
           "peak_wal=%.1f MB\n",
           qPrintable(sourceKind), rows, q.value(0).toInt(), q.value(1).toInt(), control.logRows, seconds,
           q.value(0).toInt() / seconds, usage.ru_maxrss / 1024.0, peakWal / (1024.0 * 1024.0));
    return 0;
}
