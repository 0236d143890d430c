// The IMAP and POP3 readers on answers held in memory and handed out a few
// bytes at a time, as a network does: what they read, and every limit a server
// may break (each a clear error, never a crash or an unbounded buffer).
#include "mail/wire/imapreader.h"
#include "mail/wire/linereader.h"
#include "mail/wire/smtpreply.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

// Thrown when the text is used up, so a reader waiting for more bytes shows as "end" and not as a
// protocol error.
struct EndOfInput
{
};

// Hands out the text in pieces of the given size.
class PieceSource : public TByteSource
{
public:
    // piece is the largest number of bytes one receive call appends.
    PieceSource(QByteArray data, int piece) : m_data(std::move(data)), m_piece(piece) {}
    // Appends the next piece and counts the call; for example, 10 bytes with piece 3 give calls of
    // 3, 3, 3 and 1 bytes, and the fifth call throws EndOfInput.
    void receive(std::string &buffer) override
    {
        if (m_pos >= m_data.size())
            throw EndOfInput();
        const int n = int(qMin<qsizetype>(m_piece, m_data.size() - m_pos));
        buffer.append(m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        ++calls;
    }
    // Counts the receive calls that appended bytes; longLineIsSearchedOnce uses it to check how
    // much the reader consumed.
    int calls = 0;

private:
    QByteArray m_data;
    int m_piece;
    int m_pos = 0;
};

// What the response to tag "a1" brings: "EXISTS n", "n NAME=value|list" per item,
// and the tagged answer; or "error: ..." for a broken limit.
QStringList readResponse(const QByteArray &data, const TImapLimits &limits = {}, int piece = 3)
{
    PieceSource source(data, piece);
    // Line limit of 200 bytes, which the "line past its limit" row breaks.
    TLineReader reader(source, 200);
    QStringList out;
    try {
        // Returns the tagged answer's text after "a1", such as "OK done"; one callback reports
        // EXISTS counts and the other reports each FETCH item with its message number.
        const std::string said = mail::readImapResponse(
            reader, "a1", limits, [&out](uint32_t n) { out << QStringLiteral("EXISTS %1").arg(n); },
            [&out](uint32_t n, const TImapItem &item) {
                QStringList list;
                for (const std::string &m : item.list)
                    list << QString::fromStdString(m);
                // A list item adds "|" and its members joined by ","; for example, FLAGS (\Seen
                // \Deleted) gives "1 FLAGS=|\Seen,\Deleted" with an empty value.
                out << QStringLiteral("%1 %2=%3%4")
                           .arg(n)
                           .arg(QString::fromStdString(item.name), QString::fromStdString(item.value),
                                list.isEmpty() ? QString() : u'|' + list.join(u','));
            });
        out << QString::fromStdString(said);
    } catch (const EMailProtocolError &e) {
        out << QStringLiteral("error: ") + e.message();
    } catch (const EndOfInput &) {
        out << QStringLiteral("end");
    }
    return out;
}

}  // namespace

class TestProtocolReaders : public QObject
{
    Q_OBJECT
private slots:
    void imapResponses_data();
    void imapResponses();
    void longLineIsSearchedOnce();
    void pop3Multiline_data();
    void smtpReplies_data();
    void smtpReplies();
    void dataContent_data();
    void dataContent();
    void pop3Multiline();
};

void TestProtocolReaders::imapResponses_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("fetch with a literal")
        << QByteArray("* 2 EXISTS\r\n* 1 FETCH (UID 7 FLAGS (\\Seen \\Deleted) BODY[HEADER.FIELDS (FROM)] {12}\r\n"
                      "From: a@b.es)\r\na1 OK done\r\n")
        << QStringList{"EXISTS 2", "1 UID=7", "1 FLAGS=|\\Seen,\\Deleted", "1 BODY[HEADER.FIELDS (FROM)]=From: a@b.es",
                       "OK done"};
    QTest::newRow("quoted string and NIL") << QByteArray("* 3 FETCH (X \"a \\\"b\\\"\" Y NIL)\r\na1 NO nope\r\n")
                                           << QStringList{"3 X=a \"b\"", "3 Y=", "NO nope"};
    // Nested lists come out flat: ((a) (b (c))) gives a, b, c.
    QTest::newRow("nested lists within the limit") << QByteArray("* 1 FETCH (F ((a) (b (c))))\r\na1 OK\r\n")
                                                   << QStringList{"1 F=|a,b,c", "OK"};
    // Nine open parentheses is one level past the limit of 8.
    QTest::newRow("nesting past the limit") << QByteArray("* 1 FETCH (F " + QByteArray(9, '(') + QByteArray(9, ')') + ")\r\n")
                                            << QStringList{"error: ha enviado listas anidadas a más de 8 niveles"};
    QTest::newRow("literal past the limit") << QByteArray("* 1 FETCH (B {65537}\r\n")
                                            << QStringList{"error: ha anunciado un bloque de datos de más de 65536 bytes"};
    // 18446744073709551621 is 2^64 + 5, which would wrap to 5 and match the five bytes "abcde";
    // the size must be refused before it wraps.
    QTest::newRow("literal size that wraps in 64 bits") << QByteArray("* 1 FETCH (B {18446744073709551621}\r\nabcde)\r\n")
                                                        << QStringList{"error: ha anunciado un bloque de datos de más de 65536 bytes"};
    // Each 60000-byte literal is under the 65536 limit, and four of them (240000) stay under
    // 262144; the fifth announcement would bring the line to 300000.
    QTest::newRow("literals of one line past their limit")
        << QByteArray("* 1 FETCH (B {60000}\r\n" + QByteArray(60000, 'x') + " C {60000}\r\n" + QByteArray(60000, 'x')
                      + " D {60000}\r\n" + QByteArray(60000, 'x') + " E {60000}\r\n" + QByteArray(60000, 'x') + " F {60000}\r\n")
        << QStringList{"error: ha enviado en una sola respuesta más de 262144 bytes de datos"};
    // 2^31 is the first number refused; 2147483647 (2^31 - 1) is the largest accepted.
    QTest::newRow("message number past 2^31") << QByteArray("* 2147483648 FETCH (UID 1)\r\n")
                                              << QStringList{"error: ha enviado un número de mensaje fuera de rango"};
    // 4294967297 is 2^32 + 1, which would read as 1 if held in 32 bits.
    QTest::newRow("number that would wrap to 1") << QByteArray("* 4294967297 EXISTS\r\n")
                                                 << QStringList{"error: ha enviado un número de mensaje fuera de rango"};
    QTest::newRow("largest message number") << QByteArray("* 2147483647 EXISTS\r\na1 OK\r\n")
                                            << QStringList{"EXISTS 2147483647", "OK"};
    QTest::newRow("line past its limit") << QByteArray("* OK " + QByteArray(300, 'x') + "\r\n")
                                         << QStringList{"error: ha enviado una línea de más de 200 bytes"};
    // Untagged text, "+" continuations and answers with other tags are skipped; only the a1 answer
    // ends the reading.
    QTest::newRow("untagged text, continuation, other tags") << QByteArray("* OK hi\r\n+ go\r\na0 OK old\r\na1 BAD no\r\n")
                                                             << QStringList{"BAD no"};
    // The literal promises 10 bytes and only 3 follow, so the source runs dry.
    QTest::newRow("answer cut short") << QByteArray("* 1 FETCH (B {10}\r\nabc") << QStringList{"end"};
}

void TestProtocolReaders::imapResponses()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, expected);
    QCOMPARE(readResponse(data), expected);
    // Also runs with 1000-byte pieces, so the results cannot depend on where the input is split.
    QCOMPARE(readResponse(data, {}, 1000), expected);
}

// A line that comes a byte at a time is searched for its end once: the reader
// resumes where it stopped instead of rescanning what it has seen (a megabyte
// would then take 5 * 10^11 comparisons, minutes; here a sanity bound only).
void TestProtocolReaders::longLineIsSearchedOnce()
{
    const QByteArray line(1 << 20, 'x');
    PieceSource source(line + "\r\nnext\n", 1);
    // The 2 MiB line limit lets the 1 MiB line through.
    TLineReader reader(source, 2 << 20);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(QByteArray::fromStdString(reader.line()), line);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(QByteArray::fromStdString(reader.line()), QByteArray("next"));
    // One call per byte: 2^20 for the line, 2 for "\r\n" and 5 for "next\n", so the reader asked
    // for no byte beyond what it needed.
    QCOMPARE(source.calls, (1 << 20) + 7);
}

void TestProtocolReaders::pop3Multiline_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("cap");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("truncated");
    // "..b" loses one dot and ".c" loses its dot; the lone "." ends the answer, and "rest" stays
    // unread.
    QTest::newRow("dot-stuffing undone") << QByteArray("a\r\n..b\r\n.c\r\n\r\n.\r\nrest") << 100
                                         << QByteArray("a\r\n.b\r\nc\r\n\r\n") << false;
    QTest::newRow("bare line ends") << QByteArray("a\n.\nrest") << 100 << QByteArray("a\n") << false;
    // Only the first 1000 bytes are kept and cut is set, but the rest up to the ending "." is
    // still consumed.
    QTest::newRow("cut at the cap, the rest read") << QByteArray(QByteArray(5000, 'y') + "\r\nz\r\n.\r\n") << 1000
                                                   << QByteArray(1000, 'y') << true;
    QTest::newRow("empty answer") << QByteArray(".\r\n") << 100 << QByteArray() << false;
}

void TestProtocolReaders::pop3Multiline()
{
    QFETCH(QByteArray, data);
    QFETCH(int, cap);
    QFETCH(QByteArray, expected);
    QFETCH(bool, truncated);
    // Splits the input at several sizes, so an ending dot or CRLF split across pieces is also
    // covered.
    for (int piece : {1, 2, 3, 7, 4096}) {
        PieceSource source(data, piece);
        TLineReader reader(source);
        bool cut = false;
        QCOMPARE(QByteArray::fromStdString(reader.multiline(size_t(cap), &cut)), expected);
        QCOMPARE(cut, truncated);
        // Only rows ending in "rest" check that the bytes after the ending "." stay in the reader.
        if (data.endsWith("rest")) {
            // What follows the answer is left for the next one.
            std::string rest = reader.take(4);
            QCOMPARE(QByteArray::fromStdString(rest), QByteArray("rest"));
        }
    }
}

// SMTP replies read one after the other from what a pipelining server sends
// at once: "code text" per reply, or the error that ends the session.
void TestProtocolReaders::smtpReplies_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one line each") << QByteArray("250 2.0.0 OK\r\n354 go\r\n550 5.1.1 no\r\n")
                                   << QStringList{"250 2.0.0 OK", "354 go", "550 5.1.1 no", "end"};
    // A multi-line reply is joined with spaces under one code; "221" with no text stands alone.
    QTest::newRow("multi-line, then the next") << QByteArray("250-a\r\n250-b\r\n250 c\r\n221\r\n")
                                               << QStringList{"250 a b c", "221", "end"};
    QTest::newRow("bare line ends, control characters blanked")
        << QByteArray("550 no\x01pe\n") << QStringList{"550 no pe", "end"};
    QTest::newRow("not a reply") << QByteArray("hola\r\n") << QStringList{"error: ha enviado una respuesta SMTP no válida"};
    QTest::newRow("code out of range") << QByteArray("999 x\r\n")
                                       << QStringList{"error: ha enviado una respuesta SMTP no válida"};
    QTest::newRow("codes that disagree") << QByteArray("250-a\r\n550 b\r\n")
                                         << QStringList{"error: ha enviado una respuesta SMTP con códigos distintos"};
    QTest::newRow("endless multi-line reply") << QByteArray("250-x\r\n").repeated(300)
                                              << QStringList{"error: ha enviado una respuesta SMTP de más de 200 líneas"};
    // The reply text is capped at 300 characters: 150 a's, a space and 149 b's add up to 300.
    QTest::newRow("long text kept short") << QByteArray("250-" + QByteArray(150, 'a') + "\r\n250 " + QByteArray(150, 'b') + "\r\n")
                                          << QStringList{"250 " + QString(150, u'a') + u' ' + QString(150, u'b').left(149), "end"};
}

void TestProtocolReaders::smtpReplies()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, expected);
    for (int piece : {1, 5, 4096}) {
        PieceSource source(data, piece);
        TLineReader reader(source, 200);
        QStringList out;
        try {
            // Reads replies until the source runs dry or a protocol error ends the session.
            for (;;)
                out << mail::readSmtpReply(reader, 300).toString();
        } catch (const EMailProtocolError &e) {
            out << QStringLiteral("error: ") + e.message();
        } catch (const EndOfInput &) {
            out << QStringLiteral("end");
        }
        QCOMPARE(out, expected);
    }
}

void TestProtocolReaders::dataContent_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("plain") << QByteArray("S: a\r\n\r\nhola\r\n") << QByteArray("S: a\r\n\r\nhola\r\n.\r\n");
    // Each line that starts with "." gets one more dot, and ".\r\n" ends the content.
    QTest::newRow("dots at line starts") << QByteArray(".a\r\n..b\r\n.\r\nc.\r\n")
                                         << QByteArray("..a\r\n...b\r\n..\r\nc.\r\n.\r\n");
    // Content without a final line end gets "\r\n" before the ending line, so the last "." becomes
    // "..\r\n".
    QTest::newRow("no line end at the end") << QByteArray("x\r\n.") << QByteArray("x\r\n..\r\n.\r\n");
    // Empty content still sends "\r\n" before the ending ".".
    QTest::newRow("empty") << QByteArray() << QByteArray("\r\n.\r\n");
}

void TestProtocolReaders::dataContent()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, sent);
    // appendDataContent adds to what is already in the buffer and keeps the "DATA\r\n" already
    // there.
    std::string out = "DATA\r\n";
    mail::appendDataContent(out, raw);
    QCOMPARE(QByteArray::fromStdString(out), "DATA\r\n" + sent);
}

QTEST_GUILESS_MAIN(TestProtocolReaders)
#include "tst_protocolreaders.moc"
