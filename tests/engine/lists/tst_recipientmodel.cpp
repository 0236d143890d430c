/*
 * Tests TRecipientModel, which reads rows from a recipient source in batches as a view asks for
 * them. An in-memory source and a source that throws part-way supply rows of an address and a
 * name. The tests check row counts and rowsInserted signals per batch, headers and data roles, and
 * the field helpers the list window uses. They also check that a failure keeps the rows already
 * read and the error text.
 */
#include "core/errors.h"
#include "engine/lists/listdefinition.h"
#include "engine/lists/recipientmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A source that fails after a number of rows, as a server that goes away would.
class TFailingSource : public TRecipientSource
{
public:
    // start is given the field names when the source is built, before any row is read.
    TFailingSource(int rows, int failAt) : m_rows(rows), m_failAt(failAt) { start({"Email", "Nombre"}); }

protected:
    bool readRow(QStringList &values) override
    {
        ++m_read;
        // The failure is checked before the end, so with failAt 150 reads 1 to 149 succeed and the
        // 150th throws.
        if (m_read == m_failAt)
            throw EPellimoreError("La consulta de la lista ha fallado: Lost connection to server during query");
        if (m_read > m_rows)
            return false;
        values = {QString("c%1@example.com").arg(m_read), QString("N%1").arg(m_read)};
        return true;
    }

private:
    int m_rows, m_failAt, m_read = 0;
};

std::unique_ptr<TRecipientSource> memoryList(int rows)
{
    std::vector<QStringList> data;
    for (int i = 1; i <= rows; ++i)
        data.push_back({QString("c%1@example.com").arg(i), QString("N%1").arg(i)});
    return std::make_unique<TMemoryRecipientSource>(QStringList{"Email", "Nombre"}, std::move(data));
}

} // namespace

class TestRecipientModel : public QObject
{
    Q_OBJECT
private slots:
    void lazyRows_data();
    void lazyRows();
    void headersAndProposal();
    void sourceFailsMidway();
};

void TestRecipientModel::lazyRows_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("batch");
    QTest::newRow("empty") << 0 << 10;
    QTest::newRow("one batch") << 7 << 10;
    QTest::newRow("exact batches") << 30 << 10;
    QTest::newRow("many batches") << 1001 << 64;
}

void TestRecipientModel::lazyRows()
{
    QFETCH(int, rows);
    QFETCH(int, batch);
    // The third argument is the number of rows each fetchMore reads; the parent is null.
    TRecipientModel model(memoryList(rows), nullptr, batch);
    QCOMPARE(model.columnCount(), 2);
    QCOMPARE(model.rowCount(), 0);  // nothing read until the view asks
    // Before any read, canFetchMore is true only if the source has rows.
    QCOMPARE(model.canFetchMore(), rows > 0);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.fetchMore();
    // One fetchMore reads at most one batch: 7 rows with a batch of 10 give 7.
    QCOMPARE(model.rowCount(), qMin(rows, batch));
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.fetchAll();
    QCOMPARE(model.rowCount(), rows);
    // One rowsInserted per batch, rounded up: 1001 rows in batches of 64 give 16 signals, 30 in
    // batches of 10 give 3, and an empty source gives none.
    QCOMPARE(inserted.size(), (rows + batch - 1) / batch);
    QVERIFY(!model.canFetchMore());
    if (rows > 0) {
        QCOMPARE(model.data(model.index(rows - 1, 0)).toString(), QString("c%1@example.com").arg(rows));
        QCOMPARE(model.data(model.index(0, 1), Qt::EditRole).toString(), QString("N1"));
        // Vertical headers number the rows from 1.
        QCOMPARE(model.headerData(rows - 1, Qt::Vertical).toInt(), rows);
    }
    QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).isValid());
}

void TestRecipientModel::headersAndProposal()
{
    TRecipientModel model(memoryList(3));
    model.fetchAll();
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QString("Email"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QString("Nombre"));
    // What the list window does after a preview: propose the address column and keep
    // the column names.
    QCOMPARE(engine::proposeEmailField(model.fields(), model.rowValues(0), "Correo"), QString("Email"));
    // Each field name is followed by a newline, the last one included.
    QCOMPARE(engine::fieldListText(model.fields()), QString("Email\nNombre\n"));
    // A row past the end gives an empty list.
    QCOMPARE(model.rowValues(9), QStringList());
}

void TestRecipientModel::sourceFailsMidway()
{
    // 1000 rows with 100 per batch, and the 150th read fails: the first batch fills, and the
    // second stops after 49 rows.
    TRecipientModel model(std::make_unique<TFailingSource>(1000, 150), nullptr, 100);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.fetchAll();
    QCOMPARE(model.rowCount(), 149);  // the rows read before the failure stay
    // After the failure no more fetching is offered, and lastError keeps the source's text.
    QVERIFY(!model.canFetchMore());
    QVERIFY(model.lastError().contains("Lost connection"));
}

QTEST_GUILESS_MAIN(TestRecipientModel)
#include "tst_recipientmodel.moc"
