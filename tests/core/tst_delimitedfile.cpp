/*
 * Tests loadDelimitedFile, which reads a delimited text file into a TTextTable of field names and
 * rows, and splitDelimited, which splits one line into items. write stores each case's bytes in a
 * new numbered file inside a temporary directory, so no two cases share a file. rowsOf copies the
 * table's rows into a list that QCOMPARE can match against the expected Rows. The cases pin down
 * the reader's rules: choosing the delimiter from the header, quoting, field width, encodings, and
 * what happens to the table on a missing, empty or overlong file.
 */
#include "core/delimitedfile.h"
#include "core/errors.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

using Rows = QList<QStringList>;

class TestDelimitedFile : public QObject
{
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void encodings_data();
    void encodings();
    void splitsLikeTheListReader_data();
    void splitsLikeTheListReader();
    void missingFileLeavesTableUntouched();
    void emptyFileLeavesTableClosed();
    void withoutHeaderNamesFieldsByPosition();
    void overlongLineIsRefused();

private:
    QString write(const QByteArray &bytes);
    // Removed with its files when the test object is destroyed.
    QTemporaryDir m_dir;
    // Numbers the files f1.csv, f2.csv and so on, one per call.
    int m_files = 0;
};

QString TestDelimitedFile::write(const QByteArray &bytes)
{
    const QString name = m_dir.filePath(QStringLiteral("f%1.csv").arg(++m_files));
    QFile f(name);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return name;
}

// table.rows has a size_t size, so it is not a QList; the copy gives QCOMPARE two values of the
// same type.
static Rows rowsOf(const TTextTable &t)
{
    return Rows(t.rows.begin(), t.rows.end());
}

void TestDelimitedFile::reads_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<Rows>("rows");

    QTest::newRow("comma") << QByteArray("Email,Nombre\na@x.com,Ana\nb@x.com,Luis\n")
                           << QStringList{"Email", "Nombre"}
                           << Rows{{"a@x.com", "Ana"}, {"b@x.com", "Luis"}};
    // No comma in the header makes semicolon the delimiter for every line, so the comma in the
    // data stays inside its item.
    QTest::newRow("no comma in header: semicolon throughout")
        << QByteArray("Email;Nombre\r\na@x.com;Ana, la de Soria\r\n")
        << QStringList{"Email", "Nombre"} << Rows{{"a@x.com", "Ana, la de Soria"}};
    // A comma in the header selects comma, and semicolons are then plain text on every line.
    QTest::newRow("comma in header: comma only")
        << QByteArray("Email,Nombre;Movil\na@x.com,Ana;600\n")
        << QStringList{"Email", "Nombre;Movil"} << Rows{{"a@x.com", "Ana;600"}};
    // Blanks are kept as they are, in field names and in items alike.
    QTest::newRow("blanks belong to items")
        << QByteArray(" Email , Nombre\n a@x.com , Ana \n")
        << QStringList{" Email ", " Nombre"} << Rows{{" a@x.com ", " Ana "}};
    // The blank after the closing quote joins the item, which stays a single item, giving Ana
    // followed by a space.
    QTest::newRow("blank after a closing quote makes no extra item")
        << QByteArray("Nombre,Email,Ciudad\n\"Ana\" ,ana@x.com,Soria\n")
        << QStringList{"Nombre", "Email", "Ciudad"} << Rows{{"Ana ", "ana@x.com", "Soria"}};
    // A short line, and an empty one, are padded with empty items up to the header's width.
    QTest::newRow("short line and empty line")
        << QByteArray("A,B,C\n1\n\n1,2,3\n")
        << QStringList{"A", "B", "C"} << Rows{{"1", "", ""}, {"", "", ""}, {"1", "2", "3"}};
    QTest::newRow("quoted delimiter")
        << QByteArray("Nombre,Email\n\"Pérez, Ana\",a@x.com\n")
        << QStringList{"Nombre", "Email"} << Rows{{"Pérez, Ana", "a@x.com"}};
    // The expected row shows that an item still holding a quote is dropped, not blanked, so 600
    // moves into Nombre and Movil is left empty.
    QTest::newRow("embedded quote shifts the rest left")
        << QByteArray("Email,Nombre,Movil\na@x.com,Jo\"e,600\n")
        << QStringList{"Email", "Nombre", "Movil"} << Rows{{"a@x.com", "600", ""}};
    // Doubled quotes are not read as one escaped quote; the quote that remains drops the Nota
    // item, as in the row above.
    QTest::newRow("doubled quote leaves a quote: dropped")
        << QByteArray("Email,Nota,Movil\na@x.com,\"dijo \"\"hola\"\"\",600\n")
        << QStringList{"Email", "Nota", "Movil"} << Rows{{"a@x.com", "600", ""}};
    QTest::newRow("items beyond the header are ignored")
        << QByteArray("Email,Nombre\na@x.com,Ana,extra,más\n")
        << QStringList{"Email", "Nombre"} << Rows{{"a@x.com", "Ana"}};
    // A delimiter at the end of the line gives an empty last item.
    QTest::newRow("trailing delimiter") << QByteArray("A,B\n1,\n")
                                        << QStringList{"A", "B"} << Rows{{"1", ""}};
    // A lone CR ends a line just as LF does, and the last line needs no line end.
    QTest::newRow("lone CR line ends") << QByteArray("A,B\r1,2\r3,4")
                                       << QStringList{"A", "B"} << Rows{{"1", "2"}, {"3", "4"}};
    // A header with no data gives an active table with no rows.
    QTest::newRow("header only") << QByteArray("A,B\n") << QStringList{"A", "B"} << Rows{};
    // The 300 characters are cut to the width limit, 255 by default, and the row keeps the first
    // 255.
    QTest::newRow("width 255")
        << (QByteArray("A\n") + QByteArray(300, 'x')) << QStringList{"A"}
        << Rows{{QString(255, u'x')}};
}

void TestDelimitedFile::reads()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, fields);
    QFETCH(Rows, rows);
    TTextTable table;
    core::loadDelimitedFile(table, write(content));
    QVERIFY(table.active);
    QCOMPARE(table.fields, fields);
    QCOMPARE(rowsOf(table), rows);
}

// Each form of the same text must give the same fields and row. The last one has no byte order
// mark and is not valid UTF-8, yet must still read correctly.
void TestDelimitedFile::encodings_data()
{
    QTest::addColumn<QByteArray>("content");
    const QString text = QStringLiteral("Nombre,Precio\nJosé Núñez,5 €\n");
    QTest::newRow("UTF-8") << text.toUtf8();
    QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    // WriteBom puts the byte order mark first, which tells the reader LE from BE.
    QStringEncoder le(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    QTest::newRow("UTF-16 LE with BOM") << QByteArray(le.encode(text));
    QStringEncoder be(QStringEncoder::Utf16BE, QStringEncoder::Flag::WriteBom);
    QTest::newRow("UTF-16 BE with BOM") << QByteArray(be.encode(text));
    QTest::newRow("Windows-1252") << QByteArray("Nombre,Precio\nJos\xE9 N\xFA\xF1" "ez,5 \x80\n");
}

void TestDelimitedFile::encodings()
{
    QFETCH(QByteArray, content);
    TTextTable table;
    core::loadDelimitedFile(table, write(content));
    QCOMPARE(table.fields, (QStringList{"Nombre", "Precio"}));
    QCOMPARE(rowsOf(table), (Rows{{"José Núñez", "5 €"}}));
}

// splitDelimited takes the line, the quote character and the delimiter; these rows fix how quotes
// are treated within one line.
void TestDelimitedFile::splitsLikeTheListReader_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("items");
    // An empty line gives no items, while a line holding only a delimiter gives two empty ones.
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("single") << "a" << QStringList{"a"};
    QTest::newRow("empty middle") << "a,,b" << QStringList{"a", "", "b"};
    // Text after the closing quote stays in the same item, and the quotes themselves are removed.
    QTest::newRow("text after closing quote stays in the item") << "\"ab\"cd,e" << QStringList{"abcd", "e"};
    QTest::newRow("blank after closing quote") << "\"Ana\" ,ana@x.com" << QStringList{"Ana ", "ana@x.com"};
    // A quote opens a quoted item only as its first character.
    QTest::newRow("blank before a quote") << " \"Ana\" , \"b,c\"" << QStringList{" \"Ana\" ", " \"b", "c\""};
    QTest::newRow("quoted last item with a blank") << "a,\"b\" " << QStringList{"a", "b "};
    // Without a closing quote the item runs to the end of the line, delimiter included.
    QTest::newRow("unterminated quote runs to the end") << "\"ab,cd" << QStringList{"ab,cd"};
    QTest::newRow("only delimiter") << "," << QStringList{"", ""};
}

void TestDelimitedFile::splitsLikeTheListReader()
{
    QFETCH(QString, line);
    QFETCH(QStringList, items);
    QCOMPARE(core::splitDelimited(line, u'"', u','), items);
}

// A missing file throws with the file name in the message and leaves the table's previous fields
// in place.
void TestDelimitedFile::missingFileLeavesTableUntouched()
{
    TTextTable table;
    table.fields = {QStringLiteral("Previa")};
    table.active = true;
    try {
        core::loadDelimitedFile(table, m_dir.filePath(QStringLiteral("no-existe.csv")));
        QFAIL("a missing file must raise");
    } catch (const EPellimoreError &e) {
        QVERIFY(e.message().contains(QLatin1String("no-existe.csv")));
    }
    QCOMPARE(table.fields, QStringList{"Previa"});
}

// An empty file throws nothing; it gives an inactive table with no fields.
void TestDelimitedFile::emptyFileLeavesTableClosed()
{
    TTextTable table;
    core::loadDelimitedFile(table, write(QByteArray()));
    QVERIFY(!table.active);
    QVERIFY(table.fields.isEmpty());
}

void TestDelimitedFile::withoutHeaderNamesFieldsByPosition()
{
    TTextTable table;
    // The arguments are width, quote and delimiter; with the last one false the first line is
    // data, and fields are named Field0, Field1 and so on by position.
    core::loadDelimitedFile(table, write("a@x.com,Ana\n"), 255, u'"', u',', false);
    QCOMPARE(table.fields, (QStringList{"Field0", "Field1"}));
    QCOMPARE(rowsOf(table), (Rows{{"a@x.com", "Ana"}}));
}

void TestDelimitedFile::overlongLineIsRefused()
{
    TTextTable table;
    table.fields = {QStringLiteral("Previa")};
    try {
        core::loadDelimitedFile(table, write("Email\n" + QByteArray(1024 * 1024 + 1, 'a') + "\n"));
        QFAIL("a line of over a million characters was read");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().startsWith(QString::fromUtf8("La línea 2 del archivo ")), qPrintable(e.message()));
        QVERIFY2(e.message().contains(QString::fromUtf8("tiene más de 1.048.576 caracteres")), qPrintable(e.message()));
    }
    QCOMPARE(table.fields, QStringList{"Previa"});
    core::loadDelimitedFile(table, write("Email\n" + QByteArray(1024 * 1024, 'a') + "\n"));
    // The line at the limit gives one row, cut to the field width.
    QCOMPARE(table.rows.size(), size_t(1));
}

QTEST_GUILESS_MAIN(TestDelimitedFile)
#include "tst_delimitedfile.moc"
