/*
 * Opens the Excel and Access list types through engine::openRecipients with a list row holding
 * DBType, DBName, a connection string and SQLText, then reads the fields and rows. The SQL runs
 * over the file's tables, and an Excel sheet is named by its sheet name plus "$". Fixtures come
 * from fixture(); other files are written into m_dir by copyOf or built with libzip. The bomb
 * workbooks stream their sheet from a TRepeatedPart through repeatedSource, and some have their
 * declared sizes rewritten by declareSize. Limits set through WorkbookLimits and AccessReader are
 * restored by scope guards, so later tests run with the defaults.
 */
#include <zip.h>
#include "core/errors.h"
#include "engine/lists/accessfile.h"
#include "engine/lists/excelfile.h"
#include "engine/lists/listdefinition.h"
#include "engine/lists/recipientsource.h"
#include "listrow.h"
#include "support/tempappfolder.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtEndian>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

// Access and Excel lists, read from real files.
class TestFileLists : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void accessUsers_data();
    void accessUsers();
    void accessUnicode();
    void accessTableNames();
    void excelContacts_data();
    void excelContacts();
    void excelHeaderIsFirstRow();
    void excelEmptySheetAndNames();
    void xlsxDatesAndTypes();
    void errors_data();
    void errors();
    void noConnectionLeftBehind();
    void fuzzedFiles_data();
    void fuzzedFiles();
    void xlsxBombsAreRefused_data();
    void xlsxBombsAreRefused();
    void accessReadingHasATimeLimit();

private:
    static std::unique_ptr<TRecipientSource> open(const QString &type, const QString &file, const QString &sql);
    static QList<QStringList> readAll(TRecipientSource &source);
    QString copyOf(const QString &fixture, const QByteArray &bytes);
    QTemporaryDir m_dir;
    int m_count = 0;
};

void TestFileLists::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const char *f : {"lists/fixedTextTestV2000.mdb", "lists/contactos.xlsx", "lists/33082.xls"})
        QVERIFY2(QFileInfo::exists(fixture(f)), f);
}

// Builds a list row as the application stores it: DBType, DBName, the SQL text, and a connection
// string. That string comes from accessConnectionString when type equals ListType::Access and from
// excelConnectionString for any other type.
std::unique_ptr<TRecipientSource> TestFileLists::open(const QString &type, const QString &file, const QString &sql)
{
    const QString connection = type == engine::ListType::Access ? engine::accessConnectionString(file) : engine::excelConnectionString(file);
    return engine::openRecipients(listRow({{"DBType", type}, {"DBName", file}, {"DBConnectionString", connection},
                                           {"SQLText", sql}}),
                                  TListContext());
}

// Reads from the current row up to eof, so on a fresh source it returns every row.
QList<QStringList> TestFileLists::readAll(TRecipientSource &source)
{
    QList<QStringList> rows;
    for (; !source.eof(); source.next())
        rows << source.values();
    return rows;
}

// The counter prefix keeps names unique while keeping the fixture's file name and extension.
// errors relies on this to give plain text a .mdb or .xlsx name.
QString TestFileLists::copyOf(const QString &fixture, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("%1-%2").arg(++m_count).arg(QFileInfo(fixture).fileName()));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestFileLists::accessUsers_data()
{
    QTest::addColumn<QString>("fixture");
    // The same users table in two file formats, checked against the same values.
    QTest::newRow("Jet 4 .mdb") << "lists/fixedTextTestV2000.mdb";
    QTest::newRow("ACE .accdb") << "lists/fixedTextTestV2010.accdb";
}

void TestFileLists::accessUsers()
{
    QFETCH(QString, fixture);
    auto source = open(engine::ListType::Access, ::fixture(fixture), "SELECT * FROM [users]");
    QCOMPARE(source->fields(), QStringList({"i_user_id", "c_user_login", "c_user_pwd", "c_user_session", "c_user_name",
                                            "i_user_flags", "i_user_type", "i_user_merch", "c_flag_", "d_stamp_"}));
    const QList<QStringList> rows = readAll(*source);
    QCOMPARE(rows.size(), 2);
    // Values come back as text: the blank password stays a single blank, numbers are written
    // plainly, and the date-time column reads as yyyy-MM-dd hh:mm:ss.
    QCOMPARE(rows.at(0), QStringList({"1", "CORE USER", " ", "-1", "Core User", "1", "16408", "-1", "N",
                                      "2009-11-05 23:41:28"}));
    // Only the first two values of the second row are compared: id 2 and login admin.
    QCOMPARE(rows.at(1).mid(0, 2), QStringList({"1", "admin"}).mid(0, 0) + QStringList({"2", "admin"}));
    QCOMPARE(rows.at(1).at(9), QString("2009-10-22 03:57:13"));

    // The statement runs in SQL, with numbers compared as numbers and names without
    // regard to case.
    source = open(engine::ListType::Access, ::fixture(fixture),
                  "SELECT c_user_name AS Nombre FROM [USERS] WHERE i_user_id > 1 ORDER BY i_user_id");
    // The AS alias names the column, and [USERS] finds the table listed as users.
    QCOMPARE(source->fields(), QStringList{"Nombre"});
    QCOMPARE(readAll(*source), QList<QStringList>{{"Admin User"}});
}

void TestFileLists::accessUnicode()
{
    // A table named with a reserved word, compressed Unicode text, control characters.
    auto source = open(engine::ListType::Access, fixture("lists/testUnicodeCompV2003.mdb"),
                       "SELECT * FROM [Table] ORDER BY ID");
    QCOMPARE(source->fields(), QStringList({"ID", "Unicode"}));
    const QList<QStringList> rows = readAll(*source);
    QCOMPARE(rows.size(), 8);
    QStringList texts;
    for (const QStringList &r : rows)
        texts << r.at(1);
    QVERIFY(texts.contains("only ascii chars"));
    QVERIFY(texts.contains(QString::fromUtf8("ääkkösiä")));
    QVERIFY(texts.contains(QString::fromUtf8("Мир")));
    QVERIFY(texts.contains(QString::fromUtf8("漢字仮名交じり文")));
    QString all;
    for (char16_t c = 1; c <= 0xFF; ++c)
        all += QChar(c);
    // Ordered by ID, the last row holds every character from 1 to 0xFF in order, which shows the
    // reader neither drops nor changes any of them.
    QCOMPARE(rows.at(7).at(1), all);
}

void TestFileLists::accessTableNames()
{
    // Table names come back as stored in the file, without brackets.
    QCOMPARE(engine::accessTableNames(fixture("lists/fixedTextTestV2000.mdb")), QStringList{"users"});
    QCOMPARE(engine::accessTableNames(fixture("lists/testUnicodeCompV2003.mdb")), QStringList{"Table"});
}

void TestFileLists::excelContacts_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QList<QStringList>>("rows");
    // A sheet is queried by its name followed by "$".
    QTest::newRow("xlsx, inline strings") << "lists/contactos.xlsx" << "SELECT * FROM [Contactos$]"
        << QStringList{"Email", "Nombre", "Movil"}
        << QList<QStringList>{{"ana.garcia@example.com", QString::fromUtf8("Ana García"), "+12025550101"},
                              {"jose.nunez@example.org", QString::fromUtf8("José Núñez"), "+12025550102"},
                              {"zoe.muller@example.net", QString::fromUtf8("Zoë Müller"), "+12025550103"}};
    QTest::newRow("xls, shared strings") << "lists/chinese-provinces.xls" << "SELECT * FROM [provinces$]"
        << QStringList{"Provinces in China", "Chinese Name"}
        << QList<QStringList>{{"Anhui", QString::fromUtf8("安徽省")},
                              {"Beijing", QString::fromUtf8("北京市")},
                              {"Chongqing", QString::fromUtf8("重庆市")}};
    // Column names with blanks need brackets, and Postal Code keeps its leading zero. The sheet's
    // blank rows give no rows, so the second row is the one that holds only Company.
    QTest::newRow("xlsx, shared strings, blank rows left out")
        << "lists/51626_contact.xlsx"
        << "SELECT [First Name], [Postal Code], Office, [E-Mail Address], Company FROM [Sheet1$]"
        << QStringList{"First Name", "Postal Code", "Office", "E-Mail Address", "Company"}
        << QList<QStringList>{{"Frank2", "04001", "801-555-7712x4563;801-555-9999", "george@nope.com", "Company Co."},
                              {"", "", "", "", "@%#"}};
}

void TestFileLists::excelContacts()
{
    QFETCH(QString, fixture);
    QFETCH(QString, sql);
    QFETCH(QStringList, fields);
    QFETCH(QList<QStringList>, rows);
    auto source = open(engine::ListType::Excel, ::fixture(fixture), sql);
    QCOMPARE(source->fields(), fields);
    QCOMPARE(readAll(*source), rows);
}

void TestFileLists::excelHeaderIsFirstRow()
{
    // The first row of the sheet names the columns, even when it is not the real header:
    // the real header and the data follow as rows.
    auto source = open(engine::ListType::Excel, fixture("lists/33082.xls"), "SELECT * FROM [Sheet1$]");
    // The 78 columns are named by the first row's values, the first of which is "1"; the sheet's
    // real header comes back as data row one.
    QCOMPARE(source->fields().size(), 78);
    QCOMPARE(source->fields().first(), QString("1"));
    const QList<QStringList> rows = readAll(*source);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).mid(0, 5), QStringList({"Supplier Name", "Manuf Duns #", "Contact", "Phone", "eMail"}));
    QCOMPARE(rows.at(1).mid(0, 6),
             QStringList({"ABC Company", "444444444", "Stacie Sattler", "123-456-7890", "Stacie@ABC.com", "2005-01-10"}));
}

void TestFileLists::excelEmptySheetAndNames()
{
    // Every sheet is listed, empty ones included, each with "$" appended.
    QCOMPARE(engine::excelTableNames(fixture("lists/33082.xls")), QStringList({"Sheet1$", "Sheet2$", "Sheet3$"}));
    QCOMPARE(engine::excelTableNames(fixture("lists/51626_contact.xlsx")), QStringList({"Sheet1$", "Sheet2$", "Sheet3$"}));
    auto source = open(engine::ListType::Excel, fixture("lists/51626_contact.xlsx"), "SELECT * FROM [Sheet2$]");
    // An empty sheet still has one column, F1, and no rows.
    QCOMPARE(source->fields(), QStringList{"F1"});
    QVERIFY(source->eof());
}

void TestFileLists::xlsxDatesAndTypes()
{
    // A small workbook written here: shared and inline strings, a rich-text string with a
    // phonetic run, numbers, a date and a date-time by style, a boolean, an empty header
    // cell, a duplicated header, cells without references.
    const QByteArray contentTypes =
        "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
    const QByteArray rels =
        "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
        "</Relationships>";
    const QByteArray workbook =
        "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<sheets><sheet name=\"Hoja 1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    const QByteArray workbookRels =
        "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>"
        "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"/xl/styles.xml\"/>"
        "</Relationships>";
    // The second shared string is rich text: its runs join to "Tanaka " with the preserved
    // trailing blank, and the phonetic run is left out.
    const QByteArray shared =
        "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<si><t>Nombre</t></si><si><r><t>Ta</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">naka </t></r>"
        "<rPh><t>タナカ</t></rPh></si></sst>";
    // The style index s picks an xf in order. s=1 is built-in format 14, a date; s=2 is format
    // 164, a date-time pattern. s=3 is format 165, whose only "d" sits inside quotes, and the
    // expected 2.5 shows it is not taken as a date. The styles target in the relationships is
    // absolute, unlike the others.
    const QByteArray styles =
        "<?xml version=\"1.0\"?><styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<numFmts><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\\ hh:mm\"/><numFmt numFmtId=\"165\" formatCode=\"&quot;d&quot;0.00\"/></numFmts>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/></cellXfs></styleSheet>";
    // The data starts at row 2 and column B, so column A gives no list column, and row 4 is
    // absent. The last two header cells carry no r attribute and follow E2 as F2 and G2.
    const QByteArray sheet =
        "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
        "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>Alta</t></is></c>"
        "<c r=\"E2\" t=\"inlineStr\"><is><t>Importe</t></is></c><c t=\"inlineStr\"><is><t>alta</t></is></c>"
        "<c t=\"inlineStr\"><is><t>Activo</t></is></c></row>"
        "<row r=\"3\"><c r=\"B3\" t=\"s\"><v>1</v></c><c r=\"C3\" s=\"1\"><v>45292</v></c><c r=\"D3\"><v>0.1</v></c>"
        "<c r=\"E3\" s=\"3\"><v>2.5</v></c><c r=\"F3\" s=\"2\"><v>45292.75</v></c><c r=\"G3\" t=\"b\"><v>1</v></c></row>"
        "<row r=\"5\"><c r=\"B5\" t=\"str\"><f>1+1</f><v>2</v></c><c r=\"C5\" s=\"1\"><v>59</v></c><c r=\"D5\"><v>1E+20</v></c></row>"
        "</sheetData></worksheet>";

    const QString path = m_dir.filePath("made.xlsx");
    {
        int err = 0;
        zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        QVERIFY(z);
        // zip_source_buffer gets 0 for freep, so libzip does not own these bytes. The QByteArrays
        // must stay alive until zip_close, which is when libzip reads them; here they do.
        const QList<QPair<const char *, QByteArray>> parts = {
            {"[Content_Types].xml", contentTypes}, {"_rels/.rels", rels}, {"xl/workbook.xml", workbook},
            {"xl/_rels/workbook.xml.rels", workbookRels}, {"xl/sharedStrings.xml", shared},
            {"xl/styles.xml", styles}, {"xl/worksheets/sheet1.xml", sheet}};
        for (const auto &p : parts) {
            zip_source_t *src = zip_source_buffer(z, p.second.constData(), zip_uint64_t(p.second.size()), 0);
            QVERIFY(zip_file_add(z, p.first, src, ZIP_FL_OVERWRITE) >= 0);
        }
        QCOMPARE(zip_close(z), 0);
    }
    // Both rows pass the WHERE clause on F3 (0.1 and 1E+20), which shows that a generated name
    // such as F3 can be used in the SQL.
    auto source = open(engine::ListType::Excel, path, "SELECT * FROM [Hoja 1$] WHERE F3 < 1 OR F3 > 1000");
    // D2 is empty, so that column is named F3 after its place counted from B. The second "alta"
    // differs from "Alta" only in case and becomes alta1.
    QCOMPARE(source->fields(), QStringList({"Nombre", "Alta", "F3", "Importe", "alta1", "Activo"}));
    const QList<QStringList> rows = readAll(*source);
    // C3, serial 45292 with a date style, gives 2024-01-01. F3, 45292.75, adds three quarters of a
    // day, which is 18:00. C5, serial 59, gives 1900-02-28. The formula cell gives its cached
    // value 2, 1E+20 comes back as 1e+20, and the boolean as 1.
    QCOMPARE(rows, (QList<QStringList>{{"Tanaka ", "2024-01-01", "0.1", "2.5", "2024-01-01 18:00:00", "1"},
                                       {"2", "1900-02-28", "1e+20", "", "", ""}}));
}

void TestFileLists::errors_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("file");     // "@name": a copy of this text file
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected");
    QTest::newRow("access, missing file") << "Access" << "/nonexistent/x.mdb" << "SELECT * FROM [users]" << "el archivo no existe";
    QTest::newRow("access, not an access file") << "Access" << "@hola.mdb" << "SELECT * FROM [users]" << "no es una base de datos de Access";
    QTest::newRow("access, invalid sql") << "Access" << fixture("lists/fixedTextTestV2000.mdb") << "SELEC * FROM [users]" << "La consulta de la lista ha fallado: near \"SELEC\"";
    QTest::newRow("access, no such table") << "Access" << fixture("lists/fixedTextTestV2000.mdb") << "SELECT * FROM [clientes]" << "no such table: clientes";
    QTest::newRow("access, no query") << "Access" << fixture("lists/fixedTextTestV2000.mdb") << "" << "no tiene consulta SQL";
    QTest::newRow("excel, missing file") << "Excel" << "/nonexistent/x.xlsx" << "SELECT * FROM [Hoja1$]" << "el archivo no existe";
    QTest::newRow("excel, not a workbook") << "Excel" << "@hola.xlsx" << "SELECT * FROM [Hoja1$]" << "no es un libro de Excel";
    QTest::newRow("excel, no such sheet") << "Excel" << fixture("lists/contactos.xlsx") << "SELECT * FROM [Hoja1$]" << "no such table: Hoja1$";
    // With Provider=x but no DBName, the row points at no file at all.
    QTest::newRow("excel, no data source") << "Excel" << "" << "SELECT 1" << "no indica ningún archivo";
}

void TestFileLists::errors()
{
    QFETCH(QString, type);
    QFETCH(QString, file);
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    // The text copy keeps the fixture's extension, so the reader sees a .mdb or .xlsx name over
    // content that is neither.
    if (file.startsWith('@'))
        file = copyOf(file.mid(1), "hola, esto no es una base de datos\n");
    try {
        if (file.isEmpty())
            engine::openRecipients(listRow({{"DBType", type}, {"DBConnectionString", "Provider=x"}, {"SQLText", sql}}), TListContext());
        else
            open(type, file, sql);
        QFAIL("opened");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
}

void TestFileLists::noConnectionLeftBehind()
{
    const QStringList before = QSqlDatabase::connectionNames();
    {
        auto source = open(engine::ListType::Excel, fixture("lists/contactos.xlsx"), "SELECT * FROM [Contactos$]");
        // While a source lives it holds exactly one extra named QSqlDatabase connection.
        // Destroying the source at the closing brace removes that connection.
        QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 1);
    }
    QCOMPARE(QSqlDatabase::connectionNames(), before);
    // A failing query or a missing file must also leave no connection behind.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, open(engine::ListType::Access, fixture("lists/fixedTextTestV2000.mdb"), "SELECT x FROM [users]"));
    QCOMPARE(QSqlDatabase::connectionNames(), before);
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, open(engine::ListType::Excel, "/nonexistent.xls", "SELECT 1"));
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

namespace {

// A zip member made of a head, a unit repeated count times and a tail, produced as libzip
// compresses it, so that a huge part never has to be in memory.
struct TRepeatedPart
{
    QByteArray head, unit, tail;
    qint64 count = 0;
    // pos is the next byte to hand out; ZIP_SOURCE_OPEN resets it to 0.
    qint64 pos = 0;
    // The whole member length: with head 10, unit 4, count 3 and tail 2, it is 24 bytes.
    qint64 size() const { return head.size() + unit.size() * count + tail.size(); }
    // Copies up to len bytes from pos; returns how many.
    qint64 read(char *out, qint64 len)
    {
        qint64 done = 0;
        while (done < len && pos < size()) {
            const QByteArray *piece;
            qint64 offset;
            // Finds the piece that pos falls in. In the example above, pos 15 lies in the units at
            // offset (15 − 10) % 4 = 1, so at most 3 bytes come from that copy before the next
            // pass of the loop moves on.
            if (pos < head.size()) {
                piece = &head;
                offset = pos;
            } else if (pos - head.size() < unit.size() * count) {
                piece = &unit;
                offset = (pos - head.size()) % unit.size();
            } else {
                piece = &tail;
                offset = pos - head.size() - unit.size() * count;
            }
            // Copies no further than the end of the current piece or len; the loop carries on with
            // the next piece.
            const qint64 n = qMin(len - done, qint64(piece->size()) - offset);
            memcpy(out + done, piece->constData() + offset, size_t(n));
            done += n;
            pos += n;
        }
        return done;
    }
};

// The libzip source callback over a TRepeatedPart. OPEN starts from byte 0, READ hands out bytes
// until read returns 0 at the end, STAT reports the size, and FREE ends the part's life.
zip_int64_t repeatedSource(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *part = static_cast<TRepeatedPart *>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        part->pos = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return part->read(static_cast<char *>(data), qint64(len));
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        st->size = zip_uint64_t(part->size());
        st->valid |= ZIP_STAT_SIZE;
        // Only the size is reported; STAT returns the size of the struct it filled.
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        // ERROR fills libzip's pair of error ints with zeros, since no command here records an
        // error.
        memset(data, 0, 2 * sizeof(int));
        return 2 * sizeof(int);
    case ZIP_SOURCE_FREE:
        // libzip owns the part once the source is made and deletes it through FREE, so the test
        // never deletes it itself.
        delete part;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The bitmap tells libzip which commands this callback handles; -1 ends the list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
        return -1;
    }
}

// Writes the uncompressed size that the local header and the central directory give for
// member to a lie.
void declareSize(QByteArray &zipBytes, const QByteArray &member, quint32 size)
{
    // Two zip records name each member. The local header, signature PK 03 04, holds the
    // uncompressed size at offset 22, the name length at 26 and the name at 30. The central
    // directory entry, signature PK 01 02, holds them at 24, 28 and 46. All values are
    // little-endian.
    for (const auto &[signature, sizeAt, nameLengthAt, nameAt] :
         {std::tuple<QByteArray, int, int, int>{QByteArray("PK\x03\x04"), 22, 26, 30},
          std::tuple<QByteArray, int, int, int>{QByteArray("PK\x01\x02"), 24, 28, 46}}) {
        // Every occurrence of a signature is tried, including any that happens to lie inside
        // compressed data; only one whose name field equals member is rewritten.
        for (qsizetype at = zipBytes.indexOf(signature); at >= 0; at = zipBytes.indexOf(signature, at + 4)) {
            const quint16 nameLength = qFromLittleEndian<quint16>(zipBytes.constData() + at + nameLengthAt);
            if (zipBytes.mid(at + nameAt, nameLength) == member)
                qToLittleEndian<quint32>(size, zipBytes.data() + at + sizeAt);
        }
    }
}

} // namespace

void TestFileLists::xlsxBombsAreRefused_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<bool>("lyingSize");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("limitMB");  // 0: the application's
    // 320 MB of XML comments, a few hundred KB packed.
    const QByteArray comment = "<!--" + QByteArray(1017, ' ') + "-->";
    // This is over the application's 256 MB limit on unpacked size.
    QTest::newRow("unpacks to 320 MB") << comment << qint64(320) * 1024 << false
                                       << "descomprimido ocupa más de 256 MB" << 0;
    // The sizes in the archive say 1 KB: what is unpacked is counted as it is read (with a
    // limit of 16 MB here, to keep the test short).
    QTest::newRow("unpacks to 40 MB, declared as 1 KB") << comment << qint64(40) * 1024 << true
                                                        << "descomprimido ocupa más de 16 MB" << 16;
    // 3,000,000 cells in rows of 1,000: about 60 MB of XML.
    QTest::newRow("three million cells")
        << (QByteArray("<row>") + QByteArray("<c t=\"b\"><v>1</v></c>").repeated(1000) + "</row>") << qint64(3000)
        << false << "tiene más de 2.000.000 celdas con datos" << 0;
    // One cell holding 100 MB of text.
    QTest::newRow("a 100 MB cell") << QByteArray("xxxxxxxxxx") << qint64(10) * 1024 * 1024 << false
                                   << "tiene un texto de más de 1 MB seguido" << 0;
}

void TestFileLists::xlsxBombsAreRefused()
{
    // A workbook of a few hundred KB whose sheet unpacks to hundreds of MB: it is refused
    // with an error before it takes the memory.
    QFETCH(QByteArray, unit);
    QFETCH(qint64, count);
    QFETCH(bool, lyingSize);
    QFETCH(QString, expected);
    QFETCH(int, limitMB);
    // The default is saved before any change and restored with the cell limit passed unchanged, so
    // later rows and tests see the default.
    const qint64 defaultLimit = engine::WorkbookLimits::unpackedBytes();
    if (limitMB)
        engine::WorkbookLimits::set(qint64(limitMB) * 1024 * 1024, engine::WorkbookLimits::cells());
    auto restore = qScopeGuard([=] { engine::WorkbookLimits::set(defaultLimit, engine::WorkbookLimits::cells()); });
    const QByteArray rels =
        "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
        "</Relationships>";
    const QByteArray workbook =
        "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<sheets><sheet name=\"Hoja1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    const QByteArray workbookRels =
        "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "</Relationships>";
    // Allocated with new because repeatedSource deletes it on ZIP_SOURCE_FREE.
    auto *sheet = new TRepeatedPart;
    sheet->head = "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                  "<sheetData><row><c r=\"A1\" t=\"inlineStr\"><is><t>Email</t></is></c></row>";
    // A text unit goes inside the <v> of the single cell A2, making one huge value. Other units
    // are whole rows or comments placed between the header row and the end of sheetData.
    if (unit.startsWith('x')) {
        sheet->head += "<row><c r=\"A2\"><v>";
        sheet->tail = "</v></c></row></sheetData></worksheet>";
    } else {
        sheet->tail = "</sheetData></worksheet>";
    }
    sheet->unit = unit;
    sheet->count = count;

    const QString path = m_dir.filePath(QStringLiteral("bomba%1.xlsx").arg(++m_count));
    {
        int err = 0;
        zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        QVERIFY(z);
        for (const auto &p : QList<QPair<const char *, QByteArray>>{
                 {"_rels/.rels", rels}, {"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", workbookRels}}) {
            zip_source_t *src = zip_source_buffer(z, p.second.constData(), zip_uint64_t(p.second.size()), 0);
            QVERIFY(zip_file_add(z, p.first, src, ZIP_FL_OVERWRITE) >= 0);
        }
        zip_source_t *src = zip_source_function(z, repeatedSource, sheet);
        QVERIFY(src);
        const zip_int64_t index = zip_file_add(z, "xl/worksheets/sheet1.xml", src, ZIP_FL_OVERWRITE);
        QVERIFY(index >= 0);
        // Level 1 deflate keeps building fast, and the repeated units still pack far below 2 MB.
        zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
        QCOMPARE(zip_close(z), 0);
    }
    // Shows the member is packed small, so any refusal comes from the unpacked size and not from
    // the file's size.
    QVERIFY2(QFileInfo(path).size() < 2 * 1024 * 1024, qPrintable(QString::number(QFileInfo(path).size())));
    // Rewrites both size fields to 1 KB in place. The file length does not change, so writing from
    // offset 0 replaces its whole content.
    if (lyingSize) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        declareSize(bytes, "xl/worksheets/sheet1.xml", 1024);
        QVERIFY(f.seek(0));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    try {
        open(engine::ListType::Excel, path, "SELECT * FROM [Hoja1$]");
        QFAIL("the workbook was read");
    } catch (const EPellimoreError &e) {
        // The message names the workbook first, then the limit that tripped.
        QVERIFY2(e.message().startsWith(QString("No se puede leer el libro de Excel \"%1\": ").arg(path)), qPrintable(e.message()));
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
}

void TestFileLists::accessReadingHasATimeLimit()
{
    // A reader that keeps writing is never silent for long, yet reading one file has a
    // limit in all: past it the reader is ended and the list is not opened.
    engine::AccessReader::setTotalTimeout(1);
    // If the first part fails, the guard puts back 10 × 60 × 1000 ms, which is ten minutes.
    auto restore = qScopeGuard([] { engine::AccessReader::setTotalTimeout(10 * 60 * 1000); });
    try {
        open(engine::ListType::Access, fixture("lists/fixedTextTestV2000.mdb"), "SELECT * FROM [users]");
        QFAIL("read without a time limit");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains("la lectura ha tardado más de 0.001 segundos y se ha detenido"), qPrintable(e.message()));
    }
    // The guard is dismissed and its reset done here instead, so the second open runs under the
    // normal limit and shows the reader still works.
    restore.dismiss();
    engine::AccessReader::setTotalTimeout(10 * 60 * 1000);
    auto source = open(engine::ListType::Access, fixture("lists/fixedTextTestV2000.mdb"), "SELECT * FROM [users]");
    QVERIFY(!source->eof());
}

void TestFileLists::fuzzedFiles_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("sql");
    QTest::newRow("mdb") << "lists/fixedTextTestV2000.mdb" << "Access" << "SELECT * FROM [users]";
    QTest::newRow("mdb unicode") << "lists/testUnicodeCompV2003.mdb" << "Access" << "SELECT * FROM [Table]";
    QTest::newRow("accdb") << "lists/fixedTextTestV2010.accdb" << "Access" << "SELECT * FROM [users]";
    QTest::newRow("xls") << "lists/chinese-provinces.xls" << "Excel" << "SELECT * FROM [provinces$]";
    QTest::newRow("xls wide") << "lists/33082.xls" << "Excel" << "SELECT * FROM [Sheet1$]";
    QTest::newRow("xlsx shared strings") << "lists/51626_contact.xlsx" << "Excel" << "SELECT * FROM [Sheet1$]";
    QTest::newRow("xlsx inline strings") << "lists/contactos.xlsx" << "Excel" << "SELECT * FROM [Contactos$]";
}

void TestFileLists::fuzzedFiles()
{
    // Cut short or with random bytes changed, a file gives an error or rows; never a crash.
    QFETCH(QString, fixture);
    QFETCH(QString, type);
    QFETCH(QString, sql);
    QFile f(::fixture(fixture));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray original = f.readAll();
    // mdbtools can go round in circles on a damaged file: its reader is ended after a
    // short silence here (30 s in the application).
    engine::AccessReader::setSilenceTimeout(3000);
    auto restore = qScopeGuard([] { engine::AccessReader::setSilenceTimeout(30000); });
    // Seeded from the fixture name, so each data row damages its file the same way from run to
    // run.
    QRandomGenerator rng(quint32(qHash(fixture)));
    int opened = 0, refused = 0;
    for (int round = 0; round < 40; ++round) {
        QByteArray bytes = original;
        // Every third round cuts the file at a random length; the other rounds overwrite 1–4 or
        // 1–64 random positions with random byte values.
        if (round % 3 == 0) {
            bytes.truncate(qsizetype(rng.bounded(quint32(original.size()))));
        } else {
            const int changes = 1 + int(rng.bounded(round % 3 == 1 ? 4 : 64));
            for (int k = 0; k < changes; ++k)
                bytes[qsizetype(rng.bounded(quint32(bytes.size())))] = char(rng.bounded(256));
        }
        const QString path = copyOf(fixture, bytes);
        try {
            auto source = open(type, path, sql);
            // At most 100,000 rows are walked, so a damaged file that never reaches eof still ends
            // the round.
            for (int n = 0; !source->eof() && n < 100000; ++n)
                source->next();
            ++opened;
        } catch (const EPellimoreError &e) {
            // A refused file must still carry a message.
            QVERIFY(!e.message().isEmpty());
            ++refused;
        }
        // Each damaged copy is removed at once rather than left to pile up in m_dir.
        QFile::remove(path);
    }
    // The counts are logged but not checked: any mix of opened and refused files passes.
    qInfo("%s: %d opened, %d refused", qPrintable(fixture), opened, refused);
}

QTEST_GUILESS_MAIN(TestFileLists)
#include "tst_filelists.moc"
