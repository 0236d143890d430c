/*
 * Writes rows as comma-separated, double-quoted fields to a UTF-16 little-endian file that starts
 * with a byte order mark. TWriter collects encoded lines in a buffer and writes it out once it
 * reaches 1 MiB. close() writes the rest and throws on failure, while the destructor writes what
 * is left unchecked. writeQuery writes a title line, then one line per row of the query.
 */
#include "textexport.h"

#include "core/errors.h"

#include <QSqlRecord>
#include <QVariant>

namespace engine::TextExport {

namespace {
constexpr int FlushBytes = 1 << 20;

// Low byte first, one QChar at a time: 'é' (0x00E9) becomes E9 00, and a character outside the BMP
// goes out as its two surrogate units.
void appendUtf16(QByteArray &out, const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        out.append(char(u & 0xff));
        out.append(char(u >> 8));
    }
}
}  // namespace

// Embedded quotes are doubled: a"b becomes "a""b". No line end is added.
QString line(const QStringList &values)
{
    QString line;
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0)
            line += u',';
        QString v = values.at(i);
        v.replace(u'"', QStringLiteral("\"\""));
        line += u'"' + v + u'"';
    }
    return line;
}

TWriter::TWriter(const QString &fileName)
    : m_file(fileName)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EPellimoreError(QStringLiteral("No se puede escribir el archivo %1: %2")
                                  .arg(fileName, m_file.errorString()));
    // FF FE marks the file as little-endian, the order appendUtf16 writes in.
    m_buffer.append("\xff\xfe", 2);
}

TWriter::~TWriter()
{
    if (m_file.isOpen()) {
        m_file.write(m_buffer);
        m_file.close();
    }
}

void TWriter::writeLine(const QStringList &values)
{
    appendUtf16(m_buffer, line(values) + QStringLiteral("\r\n"));
    // 1 << 20 is 1048576 bytes.
    if (m_buffer.size() >= FlushBytes)
        check();
}

void TWriter::check()
{
    // A short write throws with the buffer left as it was.
    if (m_file.write(m_buffer) != m_buffer.size())
        throw EPellimoreError(QStringLiteral("No se puede escribir el archivo %1: %2")
                                  .arg(m_file.fileName(), m_file.errorString()));
    m_buffer.clear();
}

void TWriter::close()
{
    check();
    if (!m_file.flush())
        throw EPellimoreError(QStringLiteral("No se puede escribir el archivo %1: %2")
                                  .arg(m_file.fileName(), m_file.errorString()));
    m_file.close();
}

qint64 writeQuery(QSqlQuery &query, const QList<TColumn> &columns, const QString &fileName,
                  const std::function<void(qint64)> &onRow)
{
    TWriter writer(fileName);
    QStringList titles;
    for (const TColumn &c : columns)
        titles << c.title;
    writer.writeLine(titles);

    QList<int> positions;
    const QSqlRecord record = query.record();
    // A field absent from the record gives -1, and that column is empty in every row.
    for (const TColumn &c : columns)
        positions << record.indexOf(c.field);
    qint64 rows = 0;
    QStringList values;
    while (query.next()) {
        values.clear();
        for (const int p : positions)
            values << (p < 0 ? QString() : query.value(p).toString());
        writer.writeLine(values);
        ++rows;
        // Called every 10000 rows: with 25000 rows, at 10000 and 20000.
        if (onRow && rows % 10000 == 0)
            onRow(rows);
    }
    writer.close();
    return rows;
}

}  // namespace TextExport
