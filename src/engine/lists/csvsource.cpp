/*
 * Streams a delimited text list one line at a time. TTextLineReader opens the file and picks a
 * decoder. A byte-order mark decides it; without one, a full UTF-8 validation pass decides it and
 * then rewinds the file. Fixed-size byte chunks are decoded into a text buffer, and the consumed
 * front of that buffer is dropped as more arrives. readLine splits the buffer at CR LF, LF or CR,
 * and a trailing CR is carried across a chunk boundary. TCsvRecipientSource reads the header line
 * first to fix the delimiter and column names, then each readRow turns one further line into
 * values.
 */
#include "csvsource.h"

#include "core/delimitedfile.h"
#include "core/errors.h"

#include <QDir>

namespace {

// Bytes taken from the file per read, both in the UTF-8 check pass and when filling the text
// buffer.
constexpr qint64 kChunk = 256 * 1024;
constexpr int kWidth = 255;
constexpr QChar kQuote = u'"';

QString fileError(const QString &fileName, const QString &detail)
{
    return QStringLiteral("No se puede leer el archivo \"%1\": %2")
        .arg(QDir::toNativeSeparators(fileName), detail);
}

// Length of the tail of data that may be an incomplete UTF-8 sequence.
qsizetype incompleteUtf8Tail(const QByteArray &data)
{
    // Looks back past continuation bytes, at most four bytes, to the lead byte and compares the
    // length it announces with the bytes present. For data ending 0xE2 0x82: back 1 is a
    // continuation, back 2 is a three-byte lead, need 3 > 2, so 2 is returned. An ASCII last byte,
    // or a complete sequence, gives 0.
    const qsizetype n = data.size();
    for (qsizetype back = 1; back <= 4 && back <= n; ++back) {
        const uchar c = uchar(data.at(n - back));
        if ((c & 0xC0) == 0x80)
            continue;  // continuation byte: look further back
        if (c < 0x80)
            return 0;
        const int need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return need > back ? back : 0;
    }
    return 0;
}

} // namespace

TTextLineReader::TTextLineReader(const QString &fileName)
    : m_fileName(fileName), m_file(fileName)
{
    if (!m_file.open(QIODevice::ReadOnly))
        throw EPellimoreError(fileError(fileName, m_file.errorString()));
    // peek leaves the bytes unread, so the decoder chosen here still sees the mark; fill removes
    // the decoded mark from the first text.
    const QByteArray head = m_file.peek(4);
    if (auto bom = QStringConverter::encodingForData(head)) {
        m_decoder = QStringDecoder(*bom);
    } else {
        checkUtf8();
    }
}

QByteArray TTextLineReader::readChunk()
{
    QByteArray chunk = m_file.read(kChunk);
    if (chunk.isEmpty() && m_file.error() != QFileDevice::NoError)
        throw EPellimoreError(fileError(m_fileName, m_file.errorString()));
    return chunk;
}

void TTextLineReader::checkUtf8()
{
    // A first pass over the whole file: UTF-8 when all of it is valid UTF-8.
    QByteArray carry;
    bool valid = true;
    while (valid) {
        // carry holds the bytes of a sequence cut by the chunk boundary and is put in front of the
        // next chunk, so the stateless decoder sees the sequence whole. On the last chunk nothing
        // is held back, so a sequence cut off at the end of the file makes the file invalid UTF-8.
        QByteArray chunk = carry + readChunk();
        const bool last = m_file.atEnd();
        if (chunk.isEmpty())
            break;
        const qsizetype tail = last ? 0 : incompleteUtf8Tail(chunk);
        carry = chunk.right(tail);
        chunk.chop(tail);
        QStringDecoder check(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = check.decode(chunk);
        Q_UNUSED(decoded);
        valid = !check.hasError();
        if (last)
            break;
    }
    // The check pass consumed the file; reading lines must restart from the first byte.
    if (!m_file.seek(0))
        throw EPellimoreError(fileError(m_fileName, m_file.errorString()));
    if (valid) {
        m_decoder = QStringDecoder(QStringDecoder::Utf8);
    } else {
        m_decoder = QStringDecoder("windows-1252");
        // When that codec is not available, Latin-1 is used so that every byte still decodes to a
        // character.
        if (!m_decoder.isValid())
            m_decoder = QStringDecoder(QStringDecoder::Latin1);
    }
}

bool TTextLineReader::fill()
{
    if (m_atEnd)
        return false;
    const QByteArray chunk = readChunk();
    if (chunk.isEmpty()) {
        m_atEnd = true;
        return false;
    }
    // Drop what has been consumed before appending.
    if (m_pos > 0) {
        // Compacting shifts every index by m_pos, so findBreak keeps its positions as offsets from
        // m_pos and rebuilds them after each fill.
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    // The decoder keeps state between calls, so a character split across two chunks comes out when
    // its last bytes arrive.
    m_buffer += m_decoder.decode(chunk);
    if (m_first) {
        m_first = false;
        if (m_buffer.startsWith(QChar(QChar::ByteOrderMark)))
            m_buffer.remove(0, 1);
    }
    return true;
}

qsizetype TTextLineReader::findBreak(qsizetype from, qsizetype &breakLength)
{
    for (;;) {
        const qsizetype n = m_buffer.size();
        for (qsizetype i = from; i < n; ++i) {
            const QChar c = m_buffer.at(i);
            if (c == u'\n') {
                breakLength = 1;
                return i;
            }
            if (c == u'\r') {
                if (i + 1 < n) {
                    breakLength = m_buffer.at(i + 1) == u'\n' ? 2 : 1;
                    return i;
                }
                // A CR at the end of the buffer: an LF may follow in the next chunk.
                const qsizetype offset = i - m_pos;
                if (!fill()) {
                    breakLength = 1;
                    return m_pos + offset;
                }
                // Rebuilds the CR's index after fill may have compacted the buffer, then looks at
                // the newly appended text for an LF.
                i = m_pos + offset;
                breakLength = i + 1 < m_buffer.size() && m_buffer.at(i + 1) == u'\n' ? 2 : 1;
                return i;
            }
        }
        const qsizetype offset = n - m_pos;
        // Throws before reading more, so a file without breaks cannot grow the buffer past the
        // line limit.
        if (offset > core::Delimited::maxLineLength())
            throw EPellimoreError(core::Delimited::lineTooLongMessage(m_fileName, m_lineNo + 1));
        if (!fill())
            return -1;
        // Resumes where the scan stopped instead of rescanning the part already searched.
        from = m_pos + offset;
    }
}

bool TTextLineReader::readLine(QString &line)
{
    // At end of file with nothing left, there are no more lines, so text that ends in a line break
    // yields no extra empty line.
    if (m_buffer.size() == m_pos && !fill())
        return false;
    qsizetype len = 0;
    const qsizetype at = findBreak(m_pos, len);
    if ((at < 0 ? m_buffer.size() : at) - m_pos > core::Delimited::maxLineLength())
        throw EPellimoreError(core::Delimited::lineTooLongMessage(m_fileName, m_lineNo + 1));
    ++m_lineNo;
    if (at < 0) {
        // The rest of the file is the last line.
        line = m_buffer.mid(m_pos);
        m_pos = m_buffer.size();
        // An empty remainder is not a line.
        return !line.isEmpty();
    }
    line = m_buffer.mid(m_pos, at - m_pos);
    // Moves past the break itself, one character or two for CR LF.
    m_pos = at + len;
    return true;
}

bool TTextLineReader::skipLine()
{
    QString ignored;
    return readLine(ignored);
}

TCsvRecipientSource::TCsvRecipientSource(const QString &fileName)
    : m_reader(fileName)
{
    QString header;
    if (!m_reader.readLine(header))
        throw EPellimoreError(QStringLiteral("El archivo \"%1\" está vacío: no hay ninguna línea que leer.")
                                  .arg(QDir::toNativeSeparators(fileName)));
    // The header alone fixes the delimiter used for every later row.
    m_delimiter = core::Delimited::effectiveDelimiter(header, u',');
    const QStringList fields = core::Delimited::headerFields(header, kQuote, m_delimiter, true, kWidth);
    if (fields.isEmpty())
        throw EPellimoreError(QStringLiteral("La primera línea del archivo \"%1\" no tiene nombres de columna.")
                                  .arg(QDir::toNativeSeparators(fileName)));
    start(fields);
}

bool TCsvRecipientSource::readRow(QStringList &values)
{
    QString line;
    if (!m_reader.readLine(line))
        return false;
    // The header's field count is passed, so every row is split against the same columns.
    values = core::Delimited::rowValues(line, kQuote, m_delimiter, int(fields().size()), kWidth);
    return true;
}

bool TCsvRecipientSource::skipRow()
{
    return m_reader.skipLine();
}
