/*
 * Checks that TCsvRecipientSource, which walks a CSV list row by row, gives the same columns and
 * rows as core::loadDelimitedFile, which loads the whole file into a TTextTable. compareWithTable
 * does that comparison for any file. The data cases add exact expectations on separators, quotes,
 * line breaks, encodings and the 255-character cut. Other cases cover chunk edges, the whole-file
 * encoding decision, recNo and skipTo, opening through openRecipients with DBType "CSV", and error
 * texts. Every file is written by write into the one m_dir under a new number.
 */
#include "core/delimitedfile.h"
#include "core/errors.h"
#include "engine/lists/csvsource.h"
#include "engine/lists/recipientsource.h"
#include "listrow.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// The streaming reader of CSV lists must give exactly what loadDelimitedFile gives.
class TestCsvList : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void sameAsLoadDelimitedFile_data();
    void sameAsLoadDelimitedFile();
    void randomFilesAcrossChunks();
    void fallbackDecidedByWholeFile();
    void walkingAndSkipping();
    void openThroughListRow();
    void errors_data();
    void errors();
    void longestLineIsRead();

private:
    QString write(const QByteArray &bytes);
    static void compareWithTable(const QString &file);
    QTemporaryDir m_dir;
    int m_count = 0;
};

// Names run f1.csv, f2.csv and so on from m_count, so each call makes a new file. A failed or
// short write stops the run with qFatal.
QString TestCsvList::write(const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("f%1.csv").arg(++m_count));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// QVERIFY and QCOMPARE here return from this helper only, so a caller that goes on afterwards must
// check QTest::currentTestFailed. recNo counts rows from 1 and ends one past the last row: after
// two rows it stands at 3.
void TestCsvList::compareWithTable(const QString &file)
{
    TTextTable table;
    core::loadDelimitedFile(table, file);
    QVERIFY(table.active);
    TCsvRecipientSource source(file);
    QCOMPARE(source.fields(), table.fields);
    size_t row = 0;
    for (; !source.eof(); source.next(), ++row) {
        // Checked before indexing, so a reader that yields extra rows fails the test instead of
        // reading past table.rows.
        QVERIFY2(row < table.rows.size(), "more rows than LoadDelimitedFile");
        QCOMPARE(source.recNo(), int(row) + 1);
        QCOMPARE(source.values(), table.rows[row]);
    }
    QCOMPARE(row, table.rows.size());
    QCOMPARE(source.recNo(), int(row) + 1);
}

void TestCsvList::sameAsLoadDelimitedFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("firstRow");
    QTest::addColumn<int>("rows");

    QTest::newRow("comma") << QByteArray("Email,Nombre\r\nana@example.com,Ana\r\njose@example.org,Jos\xc3\xa9\r\n")
                           << QStringList{"Email", "Nombre"} << QStringList{"ana@example.com", "Ana"} << 2;
    // The separator comes from the header. With ";" and no "," in the header, the whole file
    // splits at ";", and the comma in "García, Ana" stays inside the value.
    QTest::newRow("semicolon header splits the whole file at ;")
        << QByteArray("Email;Nombre\nana@example.com;Garc\xc3\xad" "a, Ana\n")
        << QStringList{"Email", "Nombre"} << QStringList{"ana@example.com", "Garc\u00eda, Ana"} << 1;
    QTest::newRow("comma wins over semicolon") << QByteArray("Email,Nombre;Movil\na@x,b;c\n")
                                               << QStringList{"Email", "Nombre;Movil"} << QStringList{"a@x", "b;c"} << 1;
    // A doubled quote makes one quote, and an item still holding a quote is dropped.
    QTest::newRow("quotes") << QByteArray("\"E,mail\",N\n\"a,b\",\"say \"\"hi\"\"\"\n")
                            << QStringList{"E,mail", "N"} << QStringList{"a,b", ""} << 1;
    // In x,y"z,w the middle item keeps a quote, so it is dropped. w moves into column B and C is
    // left empty.
    QTest::newRow("item with a quote left is dropped, later items shift")
        << QByteArray("A,B,C\nx,y\"z,w\n") << QStringList{"A", "B", "C"} << QStringList{"x", "w", ""} << 1;
    // The blank or tab after the closing quote stays in the value, giving "Ana ", instead of
    // starting a third item.
    QTest::newRow("blank after a closing quote makes no extra item")
        << QByteArray("Nombre,Email\n\"Ana\" ,ana@x.com\n\"Luis\"\t, luis@x.com\n")
        << QStringList{"Nombre", "Email"} << QStringList{"Ana ", "ana@x.com"} << 2;
    // Short rows are padded with empty values, and items beyond the header's count are ignored.
    QTest::newRow("fewer and more items") << QByteArray("A,B\nonly\n1,2,3,4\n")
                                          << QStringList{"A", "B"} << QStringList{"only", ""} << 2;
    QTest::newRow("empty line is an empty row") << QByteArray("A,B\n\nx,y") << QStringList{"A", "B"}
                                                << QStringList{"", ""} << 2;
    // A CR, a LF and a CR LF pair each end one line, but LF followed by CR is two breaks. So
    // A\rb\r\nc\n\rd gives the rows b, c, an empty row, and d: four rows.
    QTest::newRow("CR only and mixed breaks") << QByteArray("A\rb\r\nc\n\rd") << QStringList{"A"}
                                              << QStringList{"b"} << 4;
    QTest::newRow("blanks belong to items") << QByteArray(" A , B \n x , y \n") << QStringList{" A ", " B "}
                                            << QStringList{" x ", " y "} << 1;
    QTest::newRow("UTF-8 BOM") << QByteArray("\xef\xbb\xbf" "Email,Nombre\na@x,\xc3\x91u\n")
                               << QStringList{"Email", "Nombre"} << QStringList{"a@x", "\u00d1u"} << 1;
    // The length is passed because the literal contains zero bytes: a 2-byte BOM plus eight 2-byte
    // units makes 18.
    QTest::newRow("UTF-16LE BOM") << QByteArray("\xff\xfe" "E\0,\0N\0\r\0\n\0a\0,\0\xf1\0", 18)
                                  << QStringList{"E", "N"} << QStringList{"a", "\u00f1"} << 1;
    // The bytes are not valid UTF-8, so the file is read as Windows-1252, as the expected row
    // shows.
    QTest::newRow("Windows-1252") << QByteArray("Nombre,Precio\nJos\xe9,5 \x80\n")
                                  << QStringList{"Nombre", "Precio"} << QStringList{"Jos\u00e9", "5 \u20ac"} << 1;
    // The last line has no line break and still counts as a row.
    QTest::newRow("values cut at 255") << (QByteArray("A\n") + QByteArray(300, 'v')) << QStringList{"A"}
                                       << QStringList{QString(255, u'v')} << 1;
    QTest::newRow("header only") << QByteArray("Email,Nombre\r\n") << QStringList{"Email", "Nombre"}
                                 << QStringList{} << 0;
}

void TestCsvList::sameAsLoadDelimitedFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, firstRow);
    QFETCH(int, rows);
    const QString file = write(bytes);
    compareWithTable(file);
    TCsvRecipientSource source(file);
    QCOMPARE(source.fields(), fields);
    // A fresh source is at eof only when the file has no data rows.
    QCOMPARE(source.eof(), rows == 0);
    if (rows > 0)
        QCOMPARE(source.values(), firstRow);
    int n = 0;
    for (; !source.eof(); source.next())
        ++n;
    QCOMPARE(n, rows);
}

void TestCsvList::randomFilesAcrossChunks()
{
    // Files a little over the reader's chunk size, made of the characters that matter,
    // so that line breaks, CR LF pairs and multi-byte characters fall on chunk edges.
    const QList<QByteArray> pieces = {",", ";", "\"", "\r", "\n", "\r\n", "a", "b ", "\xc3\xa9", "\xe2\x82\xac",
                                      "\xf0\x9f\x98\x80", "mail@x", "\"q,\"\"\""};
    for (quint32 seed = 1; seed <= 6; ++seed) {
        QRandomGenerator rng(seed);
        QByteArray bytes = seed % 2 ? "Email,Nombre,Movil\n" : "Email;Nombre\r\n";
        // Files are just past 256 KB, by up to 4095 bytes.
        const int target = 256 * 1024 + int(rng.bounded(4096));
        while (bytes.size() < target)
            bytes += pieces.at(int(rng.bounded(pieces.size())));
        // This puts CR at byte 262143 and LF at byte 262144.
        if (seed == 3)
            bytes.replace(256 * 1024 - 1, 2, "\r\n");  // CR LF across the first chunk edge
        compareWithTable(write(bytes));
        // compareWithTable returns on its first failure without ending this test, so the loop
        // stops here and reports the seed that needs replaying.
        if (QTest::currentTestFailed()) {
            qWarning("seed %u", seed);
            return;
        }
    }
}

void TestCsvList::fallbackDecidedByWholeFile()
{
    // Valid UTF-8 for the first megabyte, one Windows-1252 byte near the end: the whole
    // file is Windows-1252, as loadDelimitedFile reads it.
    QByteArray bytes = "Nombre\n";
    // Every line is valid UTF-8 until the text passes 1 MB; then one more line holds a lone high
    // byte.
    while (bytes.size() < 1024 * 1024)
        bytes += "Mu\xc3\xb1oz\n";
    bytes += "Pe\xf1" "a\n";
    const QString file = write(bytes);
    compareWithTable(file);
    TCsvRecipientSource source(file);
    // The two-byte ñ in the first row comes back as two characters, because the encoding decision
    // covers the whole file.
    QCOMPARE(source.value(0), QString::fromUtf8("Mu\xc3\x83\xc2\xb1oz"));
}

void TestCsvList::walkingAndSkipping()
{
    QByteArray bytes = "Email,N\n";
    for (int i = 1; i <= 50; ++i)
        bytes += QByteArray("c") + QByteArray::number(i) + "@example.com," + QByteArray::number(i) + "\n";
    const QString file = write(bytes);

    TCsvRecipientSource source(file);
    // Before any next, the first row is current and recNo is 1. value by name ignores case, and an
    // unknown name gives an empty string.
    QCOMPARE(source.recNo(), 1);
    QCOMPARE(source.value("email"), QString("c1@example.com"));
    QCOMPARE(source.value("EMAIL"), source.value(0));
    QCOMPARE(source.value("nothing"), QString());
    QVERIFY(source.skipTo(10));
    QCOMPARE(source.recNo(), 10);
    QCOMPARE(source.value("N"), QString("10"));
    QVERIFY(source.skipTo(5));  // not ahead: stays
    QCOMPARE(source.recNo(), 10);
    QVERIFY(source.skipTo(11));
    QCOMPARE(source.value("N"), QString("11"));
    QVERIFY(source.skipTo(50));
    QCOMPARE(source.value("N"), QString("50"));
    // After the last row: eof is set, recNo is one past the 50 rows, and values are empty.
    source.next();
    QVERIFY(source.eof());
    QCOMPARE(source.recNo(), 51);
    QCOMPARE(source.value(0), QString());

    TCsvRecipientSource beyond(file);
    QVERIFY(!beyond.skipTo(51));  // a list that shrank: nothing left
    QVERIFY(beyond.eof());
}

void TestCsvList::openThroughListRow()
{
    const QString file = write("Nombre,Correo\nAna,ana@example.com\n");
    TListContext ctx;
    auto source = engine::openRecipients(listRow({{"DBType", "CSV"}, {"DBName", file}}), ctx);
    QCOMPARE(source->fields(), QStringList({"Nombre", "Correo"}));
    QCOMPARE(source->value("correo"), QString("ana@example.com"));

    // requiredField matches a column whatever its case.
    ctx.requiredField = "correo";
    QVERIFY(engine::openRecipients(listRow({{"DBType", "CSV"}, {"DBName", file}}), ctx));
    ctx.requiredField = "Email";
    try {
        // A missing required column is refused, and the message quotes the column's name.
        engine::openRecipients(listRow({{"DBType", "CSV"}, {"DBName", file}, {"ListName", "Clientes"}}), ctx);
        QFAIL("opened a list without its address column");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains("\"Email\""), qPrintable(e.message()));
    }
}

void TestCsvList::errors_data()
{
    QTest::addColumn<QByteArray>("bytes");  // null: no file at all
    QTest::addColumn<QString>("expected");
    // QByteArray() is null and means no file is written. QByteArray("") is empty but not null, so
    // it writes a zero-byte file.
    QTest::newRow("missing") << QByteArray() << "No se puede leer el archivo";
    QTest::newRow("no lines") << QByteArray("") << "está vacío";
    // A lone line break leaves a first line with no column names.
    QTest::newRow("only a line break") << QByteArray("\r\n") << "no tiene nombres de columna";
    // A line is never read whole past a million characters.
    QTest::newRow("a 3 MB file without line breaks")
        << QByteArray(3 * 1024 * 1024, 'a') << "La línea 1 del archivo";
    QTest::newRow("a 2 MB line")
        << (QByteArray("Email\r\n") + QByteArray(2 * 1024 * 1024, 'a') + "\r\nb@x.com\r\n")
        << "La línea 2 del archivo";
    // 1,048,576 is 1024 × 1024; one character more is refused.
    QTest::newRow("a line just over the limit")
        << (QByteArray("Email\n") + QByteArray(1024 * 1024 + 1, 'a')) << "tiene más de 1.048.576 caracteres";
}

void TestCsvList::errors()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    const QString file = bytes.isNull() ? m_dir.filePath("missing.csv") : write(bytes);
    try {
        // The list is named Clientes so that each message can be checked to quote that name.
        engine::openRecipients(listRow({{"DBType", "CSV"}, {"DBName", file}, {"ListName", "Clientes"}}), TListContext());
        QFAIL("opened");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
        QVERIFY2(e.message().contains("\"Clientes\""), qPrintable(e.message()));
    }
}

void TestCsvList::longestLineIsRead()
{
    // A line of exactly the longest length is read, also when it is the last one.
    const QByteArray value(1024 * 1024 - 1, 'v');
    // Each data line is 1,048,575 "v" characters plus a comma, exactly 1,048,576 characters. The
    // first line ends in CR LF and the second ends with no break at all. The header has one
    // column, so the empty item after each comma is ignored, and each value is cut to 255.
    const QString file = write("A\n" + value + "," + "\r\n" + value + ",");
    TCsvRecipientSource source(file);
    QCOMPARE(source.value(0), QString(255, u'v'));
    source.next();
    QCOMPARE(source.value(0), QString(255, u'v'));
    source.next();
    QVERIFY(source.eof());
}

QTEST_GUILESS_MAIN(TestCsvList)
#include "tst_csvlist.moc"
