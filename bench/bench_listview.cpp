// The contact-list window's page 3 over a big list: time until the first rows show,
// time until the whole list is counted, time to scroll to the last row, and how many
// rows the view holds in memory meanwhile.
//   bench_listview [--rows N] [--source csv|sqlite|both]
#include "engine/lists/listpagemodel.h"
#include "engine/lists/listpreview.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

namespace {

// Reads the VmRSS line of /proc/self/status and returns its first token, which the kernel gives in
// kB. For example, "VmRSS:   123456 kB" gives 123456. Returns -1 when the file cannot be opened or
// has no such line.
long rssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void makeCsv(const QString &file, int rows)
{
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write("Email,Nombre,Movil,Ciudad\n");
    QByteArray buffer;
    for (int i = 0; i < rows; ++i) {
        buffer += QStringLiteral("cliente%1@ejemplo.es,Cliente Número %1,6%2,Madrid\n").arg(i).arg(i, 8, 10, QLatin1Char('0')).toUtf8();
        if (buffer.size() > (1 << 20)) {
            f.write(buffer);
            buffer.clear();
        }
    }
    // Writes the rows still left in the buffer after the loop; without this, up to the last MiB of
    // rows would be missing.
    f.write(buffer);
}

void makeSqlite(const QString &file, int rows)
{
    {
        // The inner block ends the life of db and q before removeDatabase is called on the "make"
        // connection, because Qt warns when a connection that is still in use is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("make"));
        db.setDatabaseName(file);
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("CREATE TABLE Contactos (Id INTEGER PRIMARY KEY AUTOINCREMENT, Email TEXT, Nombre TEXT, Movil TEXT, Ciudad TEXT)"));
        // A single transaction around all inserts, so SQLite commits once rather than once per
        // row.
        db.transaction();
        q.prepare(QStringLiteral("INSERT INTO Contactos (Email, Nombre, Movil, Ciudad) VALUES (?, ?, ?, 'Madrid')"));
        for (int i = 0; i < rows; ++i) {
            q.bindValue(0, QStringLiteral("cliente%1@ejemplo.es").arg(i));
            q.bindValue(1, QStringLiteral("Cliente Número %1").arg(i));
            q.bindValue(2, QStringLiteral("6%1").arg(i, 8, 10, QLatin1Char('0')));
            q.exec();
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("make"));
}

// Runs the same four steps on one backend: wait for the first rows, wait for the full count, press
// Ctrl+End, then make 21 scroll-bar jumps. If the first rows take more than 60 s or the count more
// than 120 s, the function returns without printing anything.
void measure(const char *label, std::unique_ptr<TPageBackend> backend, int rows)
{
    // Taken before the view and the model exist, so the printed difference covers them and the
    // pages they cache.
    const long rssBefore = rssKb();
    QTableView view;
    view.resize(900, 600);
    view.show();
    QElapsedTimer clock;
    clock.start();
    // The model is parented to the view, so it is deleted together with the view when the function
    // returns.
    auto *model = new TListPageModel(std::move(backend), &view);
    view.setModel(model);
    qint64 firstRows = -1, counted = -1;
    QObject::connect(model, &TListPageModel::opened, [&] { firstRows = clock.elapsed(); });
    QObject::connect(model, &TListPageModel::countFinished, [&] { counted = clock.elapsed(); });
    QObject::connect(model, &TListPageModel::failed, [&](const QString &e) { std::printf("error: %s\n", qPrintable(e)); });
    // qWaitFor keeps the event loop turning, and the model's signals are delivered through it; the
    // clock already counts from just before the model was built.
    if (!QTest::qWaitFor([&] { return firstRows >= 0; }, 60000))
        return;
    // One more turn of the event loop, so updates still queued reach the model before the first
    // cell is read.
    QTest::qWait(1);
    const QString firstCell = model->data(model->index(0, 0)).toString();
    if (!QTest::qWaitFor([&] { return counted >= 0; }, 120000))
        return;
    // Scroll to the end as the user would (Ctrl+End), and wait until the last row shows.
    QElapsedTimer scroll;
    scroll.start();
    view.setFocus();
    // Row 0 is made current first, so Ctrl+End starts from a known place and moves to the last
    // row.
    view.setCurrentIndex(model->index(0, 0));
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    // rowCount is read after countFinished, so it is the full count; with 1,000,000 rows, last is
    // 999999.
    const int last = model->rowCount() - 1;
    (void)QTest::qWaitFor([&] { return !model->cachedRow(last).isEmpty(); }, 60000);
    QTest::qWait(1);
    const qint64 scrolled = scroll.elapsed();
    const QString lastCell = model->data(model->index(last, 0)).toString();
    // And through the list in big jumps, as dragging the scroll bar does.
    QElapsedTimer drag;
    drag.start();
    // Steps 0 to 20 inclusive give 21 positions at 0%, 5% and so on up to 100% of the scroll bar's
    // maximum.
    for (int step = 0; step <= 20; ++step) {
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() * step / 20);
        // rowAt(10) is the row under the top of the viewport; it is -1 when no row is there, and
        // that case ends the wait at once.
        const int row = view.rowAt(10);
        (void)QTest::qWaitFor([&] { return row < 0 || !model->cachedRow(row).isEmpty(); }, 10000);
    }
    const qint64 dragged = drag.elapsed();
    // The rows held are whole cached pages times kPageRows, which is a count of page slots and not
    // of distinct rows.
    std::printf("%-7s rows %d (model %d): first rows %lld ms [%s]; counted %lld ms; Ctrl+End %lld ms [%s]; "
                "21 scroll-bar jumps %lld ms; rows held %d (%d pages); RSS +%ld kB\n",
                label, rows, model->rowCount(), (long long)firstRows, qPrintable(firstCell), (long long)counted,
                (long long)scrolled, qPrintable(lastCell), (long long)dragged,
                model->cachedPages() * TListPageModel::kPageRows, model->cachedPages(), rssKb() - rssBefore);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("rows"), QStringLiteral("rows"), QStringLiteral("n"), QStringLiteral("1000000")});
    parser.addOption({QStringLiteral("source"), QStringLiteral("csv, sqlite or both"), QStringLiteral("s"), QStringLiteral("both")});
    parser.process(app);
    // toInt gives 0 for text that is not a number.
    const int rows = parser.value(QStringLiteral("rows")).toInt();
    const QString source = parser.value(QStringLiteral("source"));
    QTemporaryDir dir;
    // Each test excludes only the other name, so "both" and any unknown value run both sources.
    if (source != QLatin1String("sqlite")) {
        const QString csv = dir.filePath(QStringLiteral("lista.csv"));
        makeCsv(csv, rows);
        measure("CSV", engine::csvPageBackend(csv), rows);
    }
    if (source != QLatin1String("csv")) {
        const QString file = dir.filePath(QStringLiteral("lista.sqlite"));
        makeSqlite(file, rows);
        // Points the backend at the file just built and its Contactos table, reading every column.
        TListSourceSettings s;
        s.dbType = QStringLiteral("SQLite");
        s.dbName = file;
        s.tableName = QStringLiteral("Contactos");
        s.sqlText = QStringLiteral("SELECT * FROM Contactos");
        measure("SQLite", engine::listPageBackend(s, TListContext()), rows);
    }
    return 0;
}
