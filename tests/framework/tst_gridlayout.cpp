/*
 * Checks framework::setGridLayout: with true it writes every column of a widget's grid named
 * wwDataGrid to an ini file as a section named prefix.wwDataGrid.field holding Width, Index and
 * Visible, and with false it applies those sections back to the header. Each test builds a
 * throwaway Window whose header labels serve as field names.
 */
#include "framework/windowsetup.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QStringEncoder>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

// Column layouts of grids saved to and restored from layout.ini.
class TestGridLayout : public QObject
{
    Q_OBJECT
private slots:
    void savesExactBytesAndKeepsOtherSections();
    void restoresWidthsOrderAndHiddenColumns();
    void columnWithoutSectionStopsTheRestore();
    void missingFileRestoresNothing();

private:
    // A plain widget holding a QTableView over a QStandardItemModel; the grid is named wwDataGrid,
    // as setGridLayout expects.
    struct Window
    {
        QWidget widget;
        QTableView *grid;
        QStandardItemModel model;
        explicit Window(const QStringList &fields)
        {
            grid = new QTableView(&widget);
            grid->setObjectName(QStringLiteral("wwDataGrid"));
            // These labels become the field part of each section name, as in F.wwDataGrid.A.
            model.setHorizontalHeaderLabels(fields);
            grid->setModel(&model);
        }
        QHeaderView *header() { return grid->horizontalHeader(); }
    };
    QString ini() const { return m_dir.filePath(QStringLiteral("layout.ini")); }
    // One folder for the whole test object, so each test uses the same layout.ini path.
    QTemporaryDir m_dir;
};

void TestGridLayout::savesExactBytesAndKeepsOtherSections()
{
    {
        // Seeds the file as UTF-16LE with a byte-order mark and CRLF lines: an unrelated section
        // with an extra key, and an old Email section with Width=1.
        QFile f(ini());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QStringEncoder enc(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
        f.write(enc.encode(QStringLiteral("[Otra.wwDataGrid.X]\r\nWidth=10\r\nColor=rojo\r\n\r\n"
                                          "[TQDBFormListAccounts.wwDataGrid.Email]\r\nWidth=1\r\n\r\n")));
    }
    Window w({QStringLiteral("ID_ACCOUNTS"), QStringLiteral("AccountName"), QStringLiteral("Email")});
    w.header()->resizeSection(0, 50);
    w.header()->resizeSection(1, 120);
    w.header()->resizeSection(2, 200);
    // The first save writes widths 50, 120 and 200, all visible.
    framework::setGridLayout(&w.widget, QStringLiteral("TQDBFormListAccounts"), true, ini());
    // Hidden columns report no width: the one saved before is kept.
    w.header()->setSectionHidden(2, true);
    framework::setGridLayout(&w.widget, QStringLiteral("TQDBFormListAccounts"), true, ini());

    // The unrelated section stays first and untouched, and Email's old Width=1 is replaced by 200
    // with Visible=0.
    const QString expected = QStringLiteral(
        "[Otra.wwDataGrid.X]\r\nWidth=10\r\nColor=rojo\r\n\r\n"
        "[TQDBFormListAccounts.wwDataGrid.ID_ACCOUNTS]\r\nWidth=50\r\nIndex=0\r\nVisible=1\r\n\r\n"
        "[TQDBFormListAccounts.wwDataGrid.AccountName]\r\nWidth=120\r\nIndex=1\r\nVisible=1\r\n\r\n"
        "[TQDBFormListAccounts.wwDataGrid.Email]\r\nWidth=200\r\nIndex=2\r\nVisible=0\r\n\r\n");
    QStringEncoder enc(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    QFile f(ini());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // The leading bytes and the full comparison pin down the encoding, the byte-order mark and
    // every separator.
    QVERIFY(bytes.startsWith("\xFF\xFE["));
    QCOMPARE(bytes, QByteArray(enc.encode(expected)));
    // The saved file must not be readable by group or others.
    QCOMPARE(f.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
}

void TestGridLayout::restoresWidthsOrderAndHiddenColumns()
{
    const QStringList fields{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")};
    {
        Window w(fields);
        // Gives widths 40, 50, 60 and 70 to A, B, C and D.
        for (int c = 0; c < 4; ++c)
            w.header()->resizeSection(c, 40 + 10 * c);
        w.header()->moveSection(3, 0);  // D first
        w.header()->setSectionHidden(2, true);
        framework::setGridLayout(&w.widget, QStringLiteral("F"), true, ini());
    }
    Window w(fields);
    framework::setGridLayout(&w.widget, QStringLiteral("F"), false, ini());
    // Restore puts D first and A second, hides C and reapplies the saved widths.
    QCOMPARE(w.header()->visualIndex(3), 0);
    QCOMPARE(w.header()->visualIndex(0), 1);
    QVERIFY(w.header()->isSectionHidden(2));
    QVERIFY(!w.header()->isSectionHidden(1));
    QCOMPARE(w.header()->sectionSize(0), 40);
    QCOMPARE(w.header()->sectionSize(1), 50);
    QCOMPARE(w.header()->sectionSize(3), 70);
}

void TestGridLayout::columnWithoutSectionStopsTheRestore()
{
    {
        Window w({QStringLiteral("A"), QStringLiteral("B")});
        w.header()->resizeSection(0, 77);
        w.header()->resizeSection(1, 88);
        framework::setGridLayout(&w.widget, QStringLiteral("F"), true, ini());
    }
    // A new column between the two has no section yet.
    Window w({QStringLiteral("A"), QStringLiteral("Nueva"), QStringLiteral("B")});
    const int designed = w.header()->sectionSize(2);
    // A is restored to 77; Nueva has no section, so restoring stops and B keeps its designed
    // width.
    framework::setGridLayout(&w.widget, QStringLiteral("F"), false, ini());
    QCOMPARE(w.header()->sectionSize(0), 77);
    QCOMPARE(w.header()->sectionSize(2), designed);  // never reached
}

void TestGridLayout::missingFileRestoresNothing()
{
    Window w({QStringLiteral("A")});
    const int designed = w.header()->sectionSize(0);
    framework::setGridLayout(&w.widget, QStringLiteral("F"), false, m_dir.filePath(QStringLiteral("none.ini")));
    QCOMPARE(w.header()->sectionSize(0), designed);
    // Restoring from a missing file does not create it.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("none.ini"))));
}

QTEST_MAIN(TestGridLayout)
#include "tst_gridlayout.moc"
