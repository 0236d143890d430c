// The campaign editor's rules without a window: stored size, SMS counter,
// schedule text, attachment column, link and image addresses, size box.
#include "core/errors.h"
#include "ui/editor/editorrules.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Checks, with no window, the free ui:: functions behind the campaign editor: stored size in bytes
// and kilobytes, SMS character and message counts, schedule text, the attachment column, link and
// image addresses, point and pixel sizes, and decoding of opened HTML files. Each "_data" slot
// fills a table that QTest runs its partner slot over once per row, and QFETCH reads the row's
// columns by name. The size tests write real files into a QTemporaryDir that is deleted when the
// slot returns. An unreadable attachment is expected to throw rather than count as zero. No slot
// depends on another's state.
class TestEditorRules : public QObject
{
    Q_OBJECT

private slots:
    void campaignSize_data();
    void campaignSize();
    void attachmentSizesAreSummedIn64Bits();
    void unreadableAttachmentFails();
    void smsCount_data();
    void smsCount();
    void schedule_data();
    void schedule();
    void attachmentColumn();
    void linkAddress_data();
    void linkAddress();
    void imageFileAddress();
    void fontSizes_data();
    void fontSizes();
    void htmlFileEncoding_data();
    void htmlFileEncoding();
};

void TestEditorRules::campaignSize_data()
{
    QTest::addColumn<int>("body");
    QTest::addColumn<int>("text");
    QTest::addColumn<int>("attachment");  // bytes, -1 for none
    QTest::addColumn<qint64>("kb");
    // The rows fix the kilobyte rule as whole 1024-byte units rounded down, never below 1. Here
    // 13500 / 1024 ≈ 13.18 gives 13, 100 bytes and 0 bytes both give 1, and 2047 still gives 1.
    QTest::newRow("3000 + 500 + 10000 bytes") << 3000 << 500 << 10000 << qint64(13);
    QTest::newRow("100 characters, nothing else") << 100 << 0 << -1 << qint64(1);
    QTest::newRow("empty") << 0 << 0 << -1 << qint64(1);
    QTest::newRow("2047 is one kilobyte") << 2047 << 0 << -1 << qint64(1);
    // 2000 + 48 = 2048 is exactly two units. The bytes are split between body and text so that
    // both are counted.
    QTest::newRow("2048 is two") << 2000 << 48 << -1 << qint64(2);
}

void TestEditorRules::campaignSize()
{
    QFETCH(int, body);
    QFETCH(int, text);
    QFETCH(int, attachment);
    QFETCH(qint64, kb);
    QTemporaryDir dir;
    QStringList files;
    // Only a non-negative size creates a file. With -1 the list stays empty, so campaignBytes sees
    // no attachments at all.
    if (attachment >= 0) {
        QFile file(dir.filePath(QStringLiteral("a.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(attachment, 'x'));
        files << file.fileName();
    }
    // The strings are made of one repeated ASCII letter, so their character counts equal their
    // byte counts and the expected total is a plain sum.
    const qint64 bytes = ui::campaignBytes(QString(body, u'a'), QString(text, u'b'), files);
    // qMax turns the -1 "no attachment" marker into 0 bytes.
    QCOMPARE(bytes, qint64(body) + text + qMax(attachment, 0));
    QCOMPARE(ui::campaignSizeKb(bytes), kb);
}

void TestEditorRules::attachmentSizesAreSummedIn64Bits()
{
    // Two sparse files of 1.5 GiB each: 3 GiB overflows a 32-bit sum.
    QTemporaryDir dir;
    QStringList files;
    for (const char *name : {"big1.bin", "big2.bin"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 3 << 29 is 1,610,612,736 bytes, so each file is 1.5 GiB without writing any data.
        QVERIFY(file.resize(qint64(3) << 29));
        files << file.fileName();
    }
    // "<p>x</p>" is 8 bytes and "x" is 1, which gives the extra 9 bytes below.
    const qint64 bytes = ui::campaignBytes(QStringLiteral("<p>x</p>"), QStringLiteral("x"), files);
    // 2 × (3 << 29) = 3 << 30 = 3,221,225,472, which is above the 2,147,483,647 a signed 32-bit
    // sum can hold.
    QCOMPARE(bytes, (qint64(3) << 30) + 9);
    // (3,221,225,472 + 9) / 1024 rounded down is exactly 3 << 20 = 3,145,728; the 9 bytes are
    // dropped.
    QCOMPARE(ui::campaignSizeKb(bytes), (qint64(3) << 20));
}

void TestEditorRules::unreadableAttachmentFails()
{
    QTemporaryDir dir;
    try {
        // The directory exists but the file was never created, so reading its size must fail.
        ui::campaignBytes(QStringLiteral("x"), {}, {dir.filePath(QStringLiteral("missing.pdf"))});
        // This line is reached only if campaignBytes returned instead of throwing.
        QFAIL("no error");
    } catch (const EPellimoreError &e) {
        // The message must name the file, so the user can tell which attachment stopped the count.
        QVERIFY(e.message().contains(QStringLiteral("missing.pdf")));
    }
}

void TestEditorRules::smsCount_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("characters");
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("unicode");
    // Empty text needs no message at all, not one.
    QTest::newRow("empty") << QString() << 0 << 0 << false;
    QTest::newRow("42 GSM characters") << QString(42, u'a') << 42 << 1 << false;
    QTest::newRow("160 GSM fits one") << QString(160, u'a') << 160 << 1 << false;
    QTest::newRow("161 GSM takes two") << QString(161, u'a') << 161 << 2 << false;
    // Past 160 characters the rows imply 153 characters per part: 306 = 2 × 153 still fits two
    // parts.
    QTest::newRow("306 GSM takes two") << QString(306, u'a') << 306 << 2 << false;
    // 307 is one more than 2 × 153, so a third part is needed.
    QTest::newRow("307 GSM takes three") << QString(307, u'a') << 307 << 3 << false;
    // ¿, é, Ñ, ñ and ¡ keep the text in the GSM alphabet, and each counts as one character: 21 in
    // all.
    QTest::newRow("Spanish letters of the alphabet") << QStringLiteral("¿Qué tal, Ñoño? ¡Año!") << 21 << 1 << false;
    // A single letter outside the alphabet switches the whole text to Unicode.
    QTest::newRow("ú is not in the alphabet") << QStringLiteral("Ñandú") << 5 << 1 << true;
    // characters reports 160 visible characters, but the euro weighs two. 159 + 2 = 161 exceeds
    // 160, so two messages are needed.
    QTest::newRow("euro counts twice") << (QString(159, u'a') + QStringLiteral("€")) << 160 << 2 << false;
    // The newline counts as one character and keeps the GSM alphabet.
    QTest::newRow("line breaks count") << QStringLiteral("a\nb") << 3 << 1 << false;
    QTest::newRow("70 UCS-2 fits one") << (QString(69, u'a') + QStringLiteral("á")) << 70 << 1 << true;
    // In Unicode one message holds 70 characters, so 71 needs two.
    QTest::newRow("71 UCS-2 takes two") << (QString(70, u'a') + QStringLiteral("á")) << 71 << 2 << true;
    // The rows imply 67 per part in Unicode: 134 = 2 × 67.
    QTest::newRow("134 UCS-2 takes two") << (QString(133, u'a') + QStringLiteral("ó")) << 134 << 2 << true;
    // 135 is one over 2 × 67, so three parts are needed.
    QTest::newRow("135 UCS-2 takes three") << (QString(134, u'a') + QStringLiteral("ó")) << 135 << 3 << true;
    // "ok " is 3 units and the emoji is a surrogate pair of 2, so characters counts UTF-16 code
    // units: 5.
    QTest::newRow("emoji is two code units") << QStringLiteral("ok 😀") << 5 << 1 << true;
}

void TestEditorRules::smsCount()
{
    QFETCH(QString, text);
    QFETCH(int, characters);
    QFETCH(int, messages);
    QFETCH(bool, unicode);
    const TSmsCount count = ui::countSms(text);
    QCOMPARE(count.characters, characters);
    QCOMPARE(count.messages, messages);
    QCOMPARE(count.unicode, unicode);
    // The label text repeats both numbers in the editor's Spanish wording.
    QCOMPARE(ui::smsCounterText(text), QStringLiteral("%1 caracteres · %2 SMS").arg(characters).arg(messages));
}

void TestEditorRules::schedule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QDateTime>("when");
    QTest::newRow("stored form") << QStringLiteral("2020-07-01 10:30") << true
                                 << QDateTime(QDate(2020, 7, 1), QTime(10, 30));
    // Seconds are accepted too. The result is the same minute as the stored form.
    QTest::newRow("with seconds") << QStringLiteral("2020-07-01 10:30:00") << true
                                  << QDateTime(QDate(2020, 7, 1), QTime(10, 30));
    // Empty text is a valid answer (ok is true) and yields a null QDateTime, which means no
    // schedule.
    QTest::newRow("empty is no schedule") << QString() << true << QDateTime();
    QTest::newRow("not a date") << QStringLiteral("mañana") << false << QDateTime();
    // A real date written day first is still refused; only the year-first form is read.
    QTest::newRow("day first") << QStringLiteral("01/07/2020 10:30") << false << QDateTime();
}

void TestEditorRules::schedule()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QDateTime, when);
    // Starting from false shows that readSchedule itself sets the flag on success.
    bool read = false;
    QCOMPARE(ui::readSchedule(text, &read), when);
    QCOMPARE(read, ok);
}

void TestEditorRules::attachmentColumn()
{
    // Two Windows paths joined by a semicolon. The backslashes are doubled only for the C++
    // literal.
    const QString column = QStringLiteral("C:\\a.pdf;D:\\docs\\b.doc");
    QCOMPARE(ui::splitAttachments(column), (QStringList{QStringLiteral("C:\\a.pdf"), QStringLiteral("D:\\docs\\b.doc")}));
    // Splitting then joining must give back exactly the stored text.
    QCOMPARE(ui::joinAttachments(ui::splitAttachments(column)), column);
    // Empty text gives no entries, not one empty entry, and the empty list joins back to empty
    // text.
    QVERIFY(ui::splitAttachments(QString()).isEmpty());
    QCOMPARE(ui::joinAttachments({}), QString());
}

void TestEditorRules::linkAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("address");
    QTest::newRow("no scheme") << QStringLiteral("www.orvel.es") << QStringLiteral("http://www.orvel.es");
    QTest::newRow("http kept") << QStringLiteral("http://a.es") << QStringLiteral("http://a.es");
    // The scheme is recognised regardless of case and left as typed.
    QTest::newRow("capitals kept") << QStringLiteral("HTTP://A.ES") << QStringLiteral("HTTP://A.ES");
    QTest::newRow("https kept") << QStringLiteral("https://a.es/x?y=1") << QStringLiteral("https://a.es/x?y=1");
    QTest::newRow("mailto kept") << QStringLiteral("mailto:ana@a.es") << QStringLiteral("mailto:ana@a.es");
    QTest::newRow("tel kept") << QStringLiteral("tel:+34600000000") << QStringLiteral("tel:+34600000000");
    // The recipient's value is the whole address (it may carry its own scheme).
    QTest::newRow("merge tag") << QStringLiteral("[[Web]]") << QStringLiteral("[[Web]]");
    // A merge tag at the start, even followed by a path, gets no scheme, because each recipient's
    // value supplies it.
    QTest::newRow("merge tag with a path") << QStringLiteral("[[Web]]/ofertas") << QStringLiteral("[[Web]]/ofertas");
    QTest::newRow("host with port") << QStringLiteral("www.x.es:8080") << QStringLiteral("http://www.x.es:8080");
    QTest::newRow("host with port and path") << QStringLiteral("localhost:8080/alta?x=1") << QStringLiteral("http://localhost:8080/alta?x=1");
    QTest::newRow("scheme with port kept") << QStringLiteral("https://x.es:8443/a") << QStringLiteral("https://x.es:8443/a");
    // Blanks around the address are trimmed.
    QTest::newRow("blanks around") << QStringLiteral("  https://x.es  ") << QStringLiteral("https://x.es");
    QTest::newRow("empty") << QString() << QString();
}

void TestEditorRules::linkAddress()
{
    QFETCH(QString, typed);
    QFETCH(QString, address);
    QCOMPARE(ui::linkAddress(typed), address);
}

void TestEditorRules::imageFileAddress()
{
    // Windows paths get forward slashes and only two slashes before the drive letter.
    QCOMPARE(ui::imageFileAddress(QStringLiteral("C:\\img\\logo.png")), QStringLiteral("file://C:/img/logo.png"));
    // A Unix path's leading slash makes the third slash.
    QCOMPARE(ui::imageFileAddress(QStringLiteral("/srv/logo.png")), QStringLiteral("file:///srv/logo.png"));
    // An address that already has the file scheme, in any case, is kept as given.
    QCOMPARE(ui::imageFileAddress(QStringLiteral("FILE:///srv/logo.png")), QStringLiteral("FILE:///srv/logo.png"));
}

void TestEditorRules::fontSizes_data()
{
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("pixels");
    // Each row fits pixels = points × 4 / 3 rounded to nearest: 10 → 13.33 → 13, 12 → 16, 36 → 48,
    // 7 → 9.33 → 9.
    QTest::newRow("10 pt") << 10 << 13;
    QTest::newRow("12 pt") << 12 << 16;
    QTest::newRow("36 pt") << 36 << 48;
    QTest::newRow("7 pt") << 7 << 9;
}

void TestEditorRules::fontSizes()
{
    QFETCH(int, points);
    QFETCH(int, pixels);
    QCOMPARE(ui::pointsToPixels(points), pixels);
    // The reverse is pixels × 3 / 4: 16 → 12.
    QCOMPARE(ui::pixelsToPoints(16), 12);
    QCOMPARE(ui::pixelsToPoints(14), 10);   // 10.5 goes to the even 10
    QCOMPARE(ui::pixelsToPoints(18), 14);   // 13.5 goes to the even 14
    // 36 × 3 / 4 = 27 exactly.
    QCOMPARE(ui::pixelsToPoints(36), 27);
    // 27 is not among the 22 designed sizes, which is why the editor's size box adds an entry for
    // 36 px.
    QCOMPARE(ui::designedFontSizes().size(), 22);
    QVERIFY(!ui::designedFontSizes().contains(QStringLiteral("27")));
}

// "Abrir": a byte-order mark, then a declared charset, then UTF-8, then Windows-1252.
void TestEditorRules::htmlFileEncoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    const QString accented = QStringLiteral("Añadir campaña €");
    // The same words as accented in a single-byte encoding. The row "not UTF-8, nothing declared"
    // expects it to decode to accented.
    const QByteArray ansi = QByteArray("A\xF1" "adir campa\xF1" "a \x80");
    QTest::newRow("UTF-8, nothing declared") << accented.toUtf8() << accented;
    // EF BB BF is the UTF-8 byte-order mark.
    QTest::newRow("UTF-8 with a mark") << QByteArray("\xEF\xBB\xBF") + accented.toUtf8() << accented;
    // FF FE marks little-endian UTF-16, followed by accented's code units exactly as they lie in
    // memory.
    QTest::newRow("UTF-16 with a mark") << QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char *>(accented.utf16()), accented.size() * 2)
                                        << accented;
    QTest::newRow("meta charset windows-1252") << QByteArray("<meta charset=\"windows-1252\"><p>") + ansi
                                               << QStringLiteral("<meta charset=\"windows-1252\"><p>") + accented;
    // The expected text is accented itself, so a declared ISO-8859-1 is decoded as windows-1252.
    QTest::newRow("http-equiv iso-8859-1 means windows-1252")
        << QByteArray("<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=ISO-8859-1\">") + ansi
        << QStringLiteral("<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=ISO-8859-1\">") + accented;
    // Bytes that happen to be valid UTF-8 still follow the declaration.
    QTest::newRow("declared windows-1252 over valid UTF-8") << QByteArray("<meta charset=cp1252>\xC3\xB1")
                                                            << QStringLiteral("<meta charset=cp1252>Ã±");
    // A declared UTF-8 is followed like any other declaration.
    QTest::newRow("declared UTF-8") << QByteArray("<meta charset=\"utf-8\">") + accented.toUtf8()
                                    << QStringLiteral("<meta charset=\"utf-8\">") + accented;
    // With no mark, no declaration and bytes that are not valid UTF-8, the last fallback is
    // windows-1252.
    QTest::newRow("not UTF-8, nothing declared") << ansi << accented;
    // With the UTF-8 mark in front, the bytes are read as UTF-8 even though the meta tag says
    // windows-1252.
    QTest::newRow("the mark wins over the declaration")
        << QByteArray("\xEF\xBB\xBF<meta charset=windows-1252>") + accented.toUtf8()
        << QStringLiteral("<meta charset=windows-1252>") + accented;
}

void TestEditorRules::htmlFileEncoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QString decoded = ui::decodeHtmlDocument(bytes);
    // The decoder may keep the mark as U+FEFF. Dropping it lets rows with and without a mark
    // compare to the same text.
    if (decoded.startsWith(QChar(0xFEFF)))
        decoded.remove(0, 1);
    QCOMPARE(decoded, text);
}

// A core application is enough, since no widget is created.
QTEST_GUILESS_MAIN(TestEditorRules)
#include "tst_editorrules.moc"
