// The list view's model: pages read on the reader thread, CSV files by line offsets,
// editable single-table statements.
#include "core/datamodule.h"
#include "engine/lists/listpagemodel.h"
#include "engine/lists/listpreview.h"
#include "support/testapp.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

// Each slot builds its own source (a temporary CSV file, a table in a test application's database,
// or a slow backend). It then drives a TListPageModel only through its item-model interface and
// signals, waiting on them because pages arrive later.
class TestListPageModel : public QObject
{
    Q_OBJECT
private slots:
    void csvPagesByOffset_data();
    void csvPagesByOffset();
    void csvWindows1252IsDecodedOnceKnown();
    void emptyCsvFails();
    void sqliteTableIsEditable();
    void otherStatementsAreReadOnly();
    void goingModelDoesNotWaitForItsReader();

private:
    static bool waitOpen(TListPageModel &model);
    static QString cell(TListPageModel &model, int row, int column);
};

bool TestListPageModel::waitOpen(TListPageModel &model)
{
    // The spies are connected inside this call, so a countFinished or failed emitted before it
    // would be missed; callers therefore invoke it straight after building the model.
    QSignalSpy counted(&model, &TListPageModel::countFinished);
    QSignalSpy failed(&model, &TListPageModel::failed);
    // Returns true only if countFinished arrives first within 20 seconds; a failed emission and a
    // time-out both give false.
    return QTest::qWaitFor([&] { return !counted.isEmpty() || !failed.isEmpty(); }, 20000) && failed.isEmpty();
}

QString TestListPageModel::cell(TListPageModel &model, int row, int column)
{
    const QModelIndex index = model.index(row, column);
    model.data(index);  // asks for the page
    (void)QTest::qWaitFor([&] { return !model.cachedRow(row).isEmpty(); }, 10000);
    // Reads the cell again once cachedRow shows the row loaded, or after the 10-second wait ends,
    // since the result of that wait is ignored.
    return model.data(index).toString();
}

// Three line-break styles. The CR LF row also leaves the last line without a break, so the final
// row must still be found when the file ends on its text.
void TestListPageModel::csvPagesByOffset_data()
{
    QTest::addColumn<QByteArray>("lineBreak");
    QTest::addColumn<bool>("finalBreak");
    QTest::newRow("LF") << QByteArray("\n") << true;
    QTest::newRow("CR LF, no final break") << QByteArray("\r\n") << false;
    QTest::newRow("CR") << QByteArray("\r") << true;
}

void TestListPageModel::csvPagesByOffset()
{
    QFETCH(QByteArray, lineBreak);
    QFETCH(bool, finalBreak);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("lista.csv"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The header starts with the UTF-8 byte-order mark, and opened must still report the first
    // field as plain "Nombre".
    f.write("\xEF\xBB\xBF" "Nombre;Correo" + lineBreak);
    const int rows = 1000;
    for (int i = 0; i < rows; ++i) {
        f.write(QStringLiteral("Niño %1;n%1@x.es").arg(i).toUtf8());
        if (i < rows - 1 || finalBreak)
            f.write(lineBreak);
    }
    f.close();

    // The backend gets only the path, so the semicolon separator and the UTF-8 text must be found
    // from the file itself.
    TListPageModel model(engine::csvPageBackend(file));
    QAbstractItemModelTester tester(&model);
    QSignalSpy opened(&model, &TListPageModel::opened);
    QVERIFY(waitOpen(model));
    // opened fires once, carrying the header fields and then the first data row.
    QCOMPARE(opened.count(), 1);
    QCOMPARE(opened.first().at(0).toStringList(), (QStringList{"Nombre", "Correo"}));
    QCOMPARE(opened.first().at(1).toStringList(), (QStringList{QStringLiteral("Niño 0"), "n0@x.es"}));
    // The header line is not counted, so 1,000 data rows give rowCount 1000.
    QCOMPARE(model.rowCount(), rows);
    QVERIFY(!model.isEditable());
    // The rows are asked for out of order, first the last one and then back and forth through the
    // middle, so no lookup can rely on the row read before it.
    for (int row : {999, 256, 255, 511, 700})
        QCOMPARE(cell(model, row, 1), QStringLiteral("n%1@x.es").arg(row));
    // The first column of the last row, whose line has no break after it in the CR LF case.
    QCOMPARE(cell(model, 999, 0), QStringLiteral("Niño 999"));
}

void TestListPageModel::csvWindows1252IsDecodedOnceKnown()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("ansi.csv"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Comma-separated, with no byte-order mark, and with one byte that is not valid UTF-8 where
    // the expected text has ñ.
    f.write("Nombre,Correo\r\nMu\xF1oz,m@x.es\r\n");
    f.close();
    TListPageModel model(engine::csvPageBackend(file));
    QVERIFY(waitOpen(model));
    QCOMPARE(model.rowCount(), 1);
    // The first page was read before the file was known not to be UTF-8.
    QTRY_COMPARE(cell(model, 0, 0), QStringLiteral("Muñoz"));
}

// A zero-byte file has no header, so opening fails instead of giving an empty list; the message
// calls the file empty and the model stays closed.
void TestListPageModel::emptyCsvFails()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("vacio.csv"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    TListPageModel model(engine::csvPageBackend(file));
    QSignalSpy failed(&model, &TListPageModel::failed);
    QVERIFY(failed.wait(10000));
    QVERIFY(failed.first().first().toString().contains(QStringLiteral("vacío")));
    QVERIFY(!model.isOpen());
}

// A whole-table SELECT on the table named in tableName makes the model editable. Each edit is
// confirmed through writeFinished and then checked with a separate query on the application's
// connection.
void TestListPageModel::sqliteTableIsEditable()
{
    TTestApp app;
    QSqlQuery q(app.dm->Connection());
    QVERIFY(q.exec(QStringLiteral("CREATE TABLE `CUSTOM_X` (`Id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, `Email` TEXT)")));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO CUSTOM_X (Email) VALUES ('a@x.es'), ('b@x.es')")));

    TListSourceSettings s;
    s.dbType = QStringLiteral("SQLite");
    s.dbName = app.dm->databaseFile();
    s.tableName = QStringLiteral("CUSTOM_X");
    s.sqlText = QStringLiteral("SELECT * FROM CUSTOM_X");
    TListPageModel model(engine::listPageBackend(s, TListContext::fromDataModule(*app.dm)));
    QAbstractItemModelTester tester(&model);
    QVERIFY(waitOpen(model));
    QVERIFY(model.isEditable());
    QCOMPARE(model.fields(), (QStringList{"Id", "Email"}));
    QCOMPARE(cell(model, 1, 1), QStringLiteral("b@x.es"));

    QSignalSpy written(&model, &TListPageModel::writeFinished);
    // setData returns true at once. The write finishes later, and the first argument of
    // writeFinished reports whether it succeeded.
    QVERIFY(model.setData(model.index(1, 1), QStringLiteral("nuevo@x.es")));
    QVERIFY(written.wait(10000));
    QVERIFY(written.last().at(0).toBool());
    QVERIFY(q.exec(QStringLiteral("SELECT Email FROM CUSTOM_X WHERE Id = 2")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("nuevo@x.es"));

    // Appending a row adds a record whose autoincremented Id is 3, since two rows exist; the next
    // setData fills in its Email.
    QVERIFY(model.insertRows(model.rowCount(), 1));
    QVERIFY(written.wait(10000));
    QCOMPARE(model.rowCount(), 3);
    QVERIFY(model.setData(model.index(2, 1), QStringLiteral("c@x.es")));
    QVERIFY(written.wait(10000));
    QVERIFY(q.exec(QStringLiteral("SELECT Email FROM CUSTOM_X WHERE Id = 3")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("c@x.es"));

    // Removing row 0 deletes the record with Id 1, so the edited address moves up to row 0.
    QVERIFY(model.removeRows(0, 1));
    QVERIFY(written.wait(10000));
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM CUSTOM_X WHERE Email = 'a@x.es'")) && q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    QCOMPARE(cell(model, 0, 1), QStringLiteral("nuevo@x.es"));
}

// The statement picks one column, filters, orders and ends with a semicolon. Despite tableName,
// the model is therefore read-only and setData refuses at once.
void TestListPageModel::otherStatementsAreReadOnly()
{
    TTestApp app;
    QSqlQuery q(app.dm->Connection());
    QVERIFY(q.exec(QStringLiteral("CREATE TABLE CUSTOM_X (Id INTEGER PRIMARY KEY, Email TEXT)")));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO CUSTOM_X (Email) VALUES ('a@x.es'), ('b@x.es'), ('c@y.es')")));
    TListSourceSettings s;
    s.dbType = QStringLiteral("SQLite");
    s.dbName = app.dm->databaseFile();
    s.tableName = QStringLiteral("CUSTOM_X");
    s.sqlText = QStringLiteral("SELECT Email FROM CUSTOM_X WHERE Email LIKE '%@x.es' ORDER BY Email DESC;");
    TListPageModel model(engine::listPageBackend(s, TListContext::fromDataModule(*app.dm)));
    QVERIFY(waitOpen(model));
    QVERIFY(!model.isEditable());
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(cell(model, 0, 0), QStringLiteral("b@x.es"));
    QVERIFY(!model.setData(model.index(0, 0), QStringLiteral("z")));
}

namespace {
// A source that takes its time, as a slow server does.
class TSlowBackend : public TPageBackend
{
public:
    // The flag is set in the destructor, which tells the test when the backend has been let go.
    explicit TSlowBackend(std::atomic_bool *released) : m_released(released) {}
    ~TSlowBackend() override { *m_released = true; }
    // Blocks for 1.5 seconds, long enough for the test to delete the model while the reader is
    // still inside.
    QStringList open() override
    {
        QThread::msleep(1500);
        return {QStringLiteral("Email")};
    }
    int count(const std::function<void(int)> &) override { return 1; }
    std::vector<QStringList> page(int, int) override { return {{QStringLiteral("a@x.es")}}; }

private:
    std::atomic_bool *m_released;
};
} // namespace

// Deleting the model while its reader is busy must return at once, and the backend must still be
// destroyed once the reader finishes.
void TestListPageModel::goingModelDoesNotWaitForItsReader()
{
    // Declared outside the model's scope because the backend's destructor writes to it after the
    // model is gone.
    std::atomic_bool released = false;
    QElapsedTimer clock;
    {
        auto *model = new TListPageModel(std::make_unique<TSlowBackend>(&released));
        QSignalSpy opened(model, &TListPageModel::opened);
        QTest::qWait(100);  // the reader is inside open()
        clock.start();
        delete model;
    }
    // The deletion must take under 500 ms, well short of the 1.5 seconds that open() is still
    // running.
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    // The reader ends its job, then releases the source on its own thread.
    QTRY_VERIFY_WITH_TIMEOUT(released, 5000);
}

QTEST_GUILESS_MAIN(TestListPageModel)
#include "tst_listpagemodel.moc"
