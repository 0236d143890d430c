// Page backends for CSV files: an index of line offsets, pages read by seeking.
#include "listpagemodel.h"

#include "core/delimitedfile.h"
#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

// ---------------------------------------------------------------------------
// CSV

namespace {

// This is the read size for count()'s full scan; TLineCursor reads in 256 KiB pieces instead.
constexpr qint64 kChunk = 1 << 20;

// Reads lines (without their breaks: CR LF, LF or CR) from a position of a file.
class TLineCursor
{
public:
    // The cursor seeks the QFile it shares with its owner, so count() or another cursor used in
    // between moves the file under it.
    TLineCursor(QFile &file, qint64 pos) : m_file(file), m_pos(pos) { m_file.seek(pos); }

    // A CR at the very end of the buffer triggers a refill first, so a CR LF split across two
    // reads counts as one break. The method returns false only at end of file with nothing left; a
    // last line without a break is still returned.
    bool next(QByteArray &line)
    {
        while (true) {
            qsizetype j = m_k;
            while (j < m_buf.size() && m_buf.at(j) != '\n' && m_buf.at(j) != '\r')
                ++j;
            if (j < m_buf.size()) {
                if (m_buf.at(j) == '\r' && j + 1 >= m_buf.size() && !m_eof) {
                    more();
                    continue;
                }
                line = m_buf.mid(m_k, j - m_k);
                if (m_buf.at(j) == '\r' && j + 1 < m_buf.size() && m_buf.at(j + 1) == '\n')
                    ++j;
                m_k = j + 1;
                return true;
            }
            if (m_eof) {
                if (m_k >= m_buf.size())
                    return false;
                line = m_buf.mid(m_k);
                m_k = m_buf.size();
                return true;
            }
            more();
        }
    }
    // File position of the next line.
    qint64 position() const { return m_pos + m_k; }

private:
    // Consumed bytes are dropped and m_pos moves forward by the same amount; an empty read marks
    // end of file.
    void more()
    {
        m_buf.remove(0, m_k);
        m_pos += m_k;
        m_k = 0;
        const QByteArray chunk = m_file.read(256 * 1024);
        if (chunk.isEmpty())
            m_eof = true;
        else
            m_buf += chunk;
    }

    QFile &m_file;
    qint64 m_pos;
    QByteArray m_buf;
    qsizetype m_k = 0;
    bool m_eof = false;
};

class TCsvPageBackend : public TPageBackend
{
public:
    // The file is only opened later, in open().
    explicit TCsvPageBackend(const QString &fileName) : m_fileName(fileName), m_file(fileName) {}

    QStringList open() override
    {
        if (!m_file.open(QIODevice::ReadOnly))
            throw EPellimoreError(QStringLiteral("No se puede leer el archivo \"%1\": %2")
                                      .arg(QDir::toNativeSeparators(m_fileName), m_file.errorString()));
        const QByteArray head = m_file.peek(4);
        qint64 start = 0;
        // A UTF-8 byte-order mark is skipped by starting at offset 3. Any other byte-order mark Qt
        // recognises sends the whole file into memory.
        if (head.startsWith("\xEF\xBB\xBF")) {
            start = 3;
        } else if (QStringConverter::encodingForData(head)) {
            // UTF-16/32 files: small by nature here; read as a whole.
            m_memory = true;
            // The whole text is split at CR LF, LF or CR.
            const QStringList lines = core::decodeText(m_file.readAll()).split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
            return openLines(lines);
        }
        TLineCursor cursor(m_file, start);
        QByteArray first;
        if (!cursor.next(first))
            throw EPellimoreError(QStringLiteral("El archivo \"%1\" está vacío.").arg(QDir::toNativeSeparators(m_fileName)));
        // The header is decoded as UTF-8, since count() has not run yet.
        const QString header = decode(first);
        m_delimiter = core::Delimited::effectiveDelimiter(header, u',');
        m_fields = core::Delimited::headerFields(header, u'"', m_delimiter, true, 255);
        // The first block starts at the first data line, just after the header.
        m_blocks.push_back(cursor.position());
        return m_fields;
    }

    // One pass counts the lines after the header, records the offset after every kPageRows-th
    // break in m_blocks, and checks that the bytes form UTF-8. The UTF-8 check follows lead bytes
    // and demands 10xxxxxx continuation bytes; a stray byte, or a sequence cut off at the end,
    // marks the file as not UTF-8.
    int count(const std::function<void(int)> &progress) override
    {
        if (m_memory)
            return int(m_lines.size());
        qint64 pos = m_blocks.front();
        m_file.seek(pos);
        int lines = 0;
        bool pendingCr = false;
        bool inLine = false;  // bytes read after the last break
        int utf8Need = 0;
        while (true) {
            const QByteArray chunk = m_file.read(kChunk);
            if (chunk.isEmpty())
                break;
            const char *p = chunk.constData();
            for (qsizetype i = 0; i < chunk.size(); ++i) {
                const uchar c = uchar(p[i]);
                if (utf8Need > 0) {
                    if ((c & 0xC0) == 0x80)
                        --utf8Need;
                    else
                        m_validUtf8 = false, utf8Need = 0;
                } else if (c >= 0x80) {
                    if ((c & 0xE0) == 0xC0) utf8Need = 1;
                    else if ((c & 0xF0) == 0xE0) utf8Need = 2;
                    else if ((c & 0xF8) == 0xF0) utf8Need = 3;
                    else m_validUtf8 = false;
                }
                // The LF of a CR LF pair is not counted again. If that CR closed a block, the
                // block's start moves past the LF.
                if (c == '\n' && pendingCr) {
                    pendingCr = false;
                    if (lines % TListPageModel::kPageRows == 0 && lines > 0)
                        m_blocks.back() = pos + i + 1;
                    continue;
                }
                pendingCr = false;
                if (c == '\r' || c == '\n') {
                    ++lines;
                    inLine = false;
                    pendingCr = c == '\r';
                    if (lines % TListPageModel::kPageRows == 0)
                        m_blocks.push_back(pos + i + 1);
                    // Progress is reported every 65536 lines.
                    if (lines % 65536 == 0)
                        progress(lines);
                } else {
                    inLine = true;
                }
            }
            pos += chunk.size();
        }
        // A last line without a break still counts as a line.
        if (inLine)
            ++lines;
        if (utf8Need > 0)
            m_validUtf8 = false;
        m_counted = true;
        return lines;
    }

    // In file mode, rows are found by starting at the block that holds first and skipping the
    // lines before it. With first = 2 × kPageRows + 5, reading starts at block 2 and skips 5
    // lines. Before count() only block 0 exists, so any first at or past kPageRows returns no
    // rows.
    std::vector<QStringList> page(int first, int n) override
    {
        std::vector<QStringList> rows;
        if (m_memory) {
            for (int i = first; i < first + n && i < int(m_lines.size()); ++i)
                rows.push_back(core::Delimited::rowValues(m_lines[size_t(i)], u'"', m_delimiter, int(m_fields.size()), 255));
            return rows;
        }
        const size_t block = size_t(first / TListPageModel::kPageRows);
        if (block >= m_blocks.size())
            return rows;
        TLineCursor cursor(m_file, m_blocks[block]);
        int skip = first - int(block) * TListPageModel::kPageRows;
        QByteArray line;
        while (int(rows.size()) < n && cursor.next(line)) {
            if (skip > 0) {
                --skip;
                continue;
            }
            rows.push_back(core::Delimited::rowValues(decode(line), u'"', m_delimiter, int(m_fields.size()), 255));
        }
        return rows;
    }

private:
    QStringList openLines(QStringList lines)
    {
        // The empty string left after a final line break is dropped.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        if (lines.isEmpty())
            throw EPellimoreError(QStringLiteral("El archivo \"%1\" está vacío.").arg(QDir::toNativeSeparators(m_fileName)));
        m_delimiter = core::Delimited::effectiveDelimiter(lines.first(), u',');
        m_fields = core::Delimited::headerFields(lines.first(), u'"', m_delimiter, true, 255);
        m_lines.assign(lines.begin() + 1, lines.end());
        return m_fields;
    }

    // When count() found bytes that are not UTF-8, pages decoded before it used UTF-8 and may now
    // decode differently.
    bool rereadAfterCount() const override { return !m_validUtf8; }

    // Text is decoded as UTF-8 until count() has found it invalid; after that it uses
    // windows-1252, or Latin-1 when that codec is not available.
    QString decode(const QByteArray &bytes) const
    {
        if (m_validUtf8 || !m_counted)
            return QString::fromUtf8(bytes);
        QStringDecoder decoder("windows-1252");
        return decoder.isValid() ? decoder.decode(bytes) : QString::fromLatin1(bytes);
    }

    QString m_fileName;
    QFile m_file;
    QChar m_delimiter = u',';
    QStringList m_fields;
    std::vector<qint64> m_blocks;  // offset of every kPageRows-th data line
    // Only count() clears this flag.
    bool m_validUtf8 = true;
    bool m_counted = false;
    bool m_memory = false;
    // These are the data lines of a file read into memory, used only when m_memory is set.
    std::vector<QString> m_lines;
};

} // namespace

std::unique_ptr<TPageBackend> engine::csvPageBackend(const QString &fileName)
{
    return std::make_unique<TCsvPageBackend>(fileName);
}

