// The preview's walk over a contact list: forward, back by reopening, past the
// end, empty lists, and the count.
#include "engine/lists/previewcursor.h"
#include "engine/lists/recipientsource.h"

#include <QTest>

// TPreviewCursor is built from an opener that makes a fresh source on each call; these tests count
// the calls to see when the cursor reopens.
class TestPreviewCursor : public QObject
{
    Q_OBJECT

private slots:
    void movesAnywhereWithoutKeepingTheList();
    void emptyList();
};

namespace {
TPreviewCursor::Opener opener(int rows, int *opened)
{
    return [rows, opened] {
        ++*opened;
        std::vector<QStringList> data;
        for (int i = 1; i <= rows; ++i)
            data.push_back({QStringLiteral("Contacto %1").arg(i), QStringLiteral("c%1@a.es").arg(i)});
        return std::make_unique<TMemoryRecipientSource>(QStringList{QStringLiteral("Nombre"), QStringLiteral("Email")},
                                                        std::move(data));
    };
}
} // namespace

void TestPreviewCursor::movesAnywhereWithoutKeepingTheList()
{
    int opened = 0;
    TPreviewCursor cursor(opener(250, &opened));
    // moveTo returns the 1-based position it reached.
    QCOMPARE(cursor.moveTo(1), 1);
    QCOMPARE(cursor.value(QStringLiteral("email")), QStringLiteral("c1@a.es"));
    QCOMPARE(cursor.moveTo(2), 2);
    QCOMPARE(cursor.moveTo(100), 100);
    QCOMPARE(opened, 1);  // forward moves keep the source
    QCOMPARE(cursor.record().value(QStringLiteral("Nombre")), QStringLiteral("Contacto 100"));
    QCOMPARE(cursor.moveTo(99), 99);  // back: opened again
    QCOMPARE(opened, 2);
    QCOMPARE(cursor.value(QStringLiteral("Nombre")), QStringLiteral("Contacto 99"));
    // count reports all 250 records, whatever the position.
    QCOMPARE(cursor.count(), 250);
    QCOMPARE(cursor.moveTo(cursor.count()), 250);
    QCOMPARE(cursor.value(QStringLiteral("Email")), QStringLiteral("c250@a.es"));
    QCOMPARE(cursor.moveTo(1000), 250);  // beyond the end: the last one
    QCOMPARE(cursor.value(QStringLiteral("Email")), QStringLiteral("c250@a.es"));
    // Below the first record, the cursor stops on record 1.
    QCOMPARE(cursor.moveTo(0), 1);
    // countRecords takes an opener of its own, here one with seven rows.
    QCOMPARE(TPreviewCursor::countRecords(opener(7, &opened)), 7);
}

void TestPreviewCursor::emptyList()
{
    int opened = 0;
    TPreviewCursor cursor(opener(0, &opened));
    // With no records, moveTo reaches position 0.
    QCOMPARE(cursor.moveTo(1), 0);
    QVERIFY(cursor.isEmpty());
    QCOMPARE(cursor.count(), 0);
    // An empty list gives an empty record and empty values rather than failing.
    QCOMPARE(cursor.record().count(), 0);
    QCOMPARE(cursor.value(QStringLiteral("Email")), QString());
}

QTEST_GUILESS_MAIN(TestPreviewCursor)
#include "tst_previewcursor.moc"
