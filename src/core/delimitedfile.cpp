/*
 * Reads a delimited text file into a TTextTable. decodeText picks the encoding, and the text is
 * split into lines that must all fit the namespace-wide length limit. The first line fixes the
 * delimiter and the column names or count, and each later line is cut by splitDelimited and fitted
 * to that count, every value truncated to width characters.
 */
#include "delimitedfile.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

// Compares names case-insensitively and returns the first matching column, or -1 when none
// matches.
int TTextTable::indexOf(const QString &name) const
{
    for (int i = 0; i < fields.size(); ++i)
        if (fields.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Example with quote '"' and delimiter ',': the line "a""b" ,c, gives a"b followed by a blank,
// then c, then an empty item for the trailing delimiter. An empty line gives no items at all, and
// a leading delimiter gives an empty first item.
QStringList core::splitDelimited(QStringView line, QChar quote, QChar delimiter)
{
    QStringList items;
    qsizetype p = 0;
    const qsizetype n = line.size();
    while (p < n) {
        QString item;
        if (line[p] == quote) {
            // Quoted item: up to the closing quote; a doubled quote is one quote.
            ++p;
            while (p < n) {
                if (line[p] == quote) {
                    if (p + 1 < n && line[p + 1] == quote) {
                        item += quote;
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += line[p++];
            }
            // Only the delimiter ends an item: what follows the closing quote (a
            // blank before the delimiter, say) still belongs to it.
            while (p < n && line[p] != delimiter)
                item += line[p++];
        } else {
            const qsizetype start = p;
            while (p < n && line[p] != delimiter)
                ++p;
            item = line.mid(start, p - start).toString();
        }
        items << item;
        if (p < n && line[p] == delimiter) {
            ++p;
            if (p == n)
                items << QString();  // a trailing delimiter ends with an empty item
        }
    }
    return items;
}

// A byte order mark selects its own encoding and is stripped. Otherwise strict UTF-8 is tried, and
// any invalid sequence falls back to windows-1252, or to Latin-1 when that codec is not available.
QString core::decodeText(const QByteArray &bytes)
{
    if (auto bom = QStringConverter::encodingForData(bytes)) {
        QStringDecoder decoder(*bom, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(bytes);
        if (text.startsWith(QChar(QChar::ByteOrderMark)))
            text.remove(0, 1);
        return text;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    QStringDecoder ansi("windows-1252");
    if (ansi.isValid())
        return ansi.decode(bytes);
    return QString::fromLatin1(bytes);
}

// Groups digits in threes with dots, working from the right: 1234567 becomes "1.234.567". The sign
// is added after grouping, so the minus never gets a dot.
QString core::groupedNumber(qint64 n)
{
    QString digits = QString::number(n < 0 ? -n : n);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, u'.');
    return n < 0 ? u'-' + digits : digits;
}

namespace core::Delimited {

namespace {
// Shared by the check in loadDelimitedFile and by lineTooLongMessage, so a change through
// setMaxLineLength affects both.
qsizetype g_maxLineLength = 1024 * 1024;
}

qsizetype maxLineLength()
{
    return g_maxLineLength;
}

void setMaxLineLength(qsizetype characters)
{
    g_maxLineLength = characters;
}

QString lineTooLongMessage(const QString &fileName, qint64 lineNo)
{
    return QStringLiteral("La línea %1 del archivo \"%2\" tiene más de %3 caracteres: el archivo no es un texto "
                          "delimitado válido.")
        .arg(lineNo)
        .arg(QDir::toNativeSeparators(fileName), groupedNumber(g_maxLineLength));
}

// Only the first line is consulted. With delimiter ',' and a first line "a;b", the semicolon is
// used for the whole file.
QChar effectiveDelimiter(QStringView firstLine, QChar delimiter)
{
    return firstLine.contains(delimiter) ? delimiter : QChar(u';');
}

// The number of items on the first line sets the column count for the table. Without a header the
// columns are named Field0, Field1 and so on.
QStringList headerFields(QStringView firstLine, QChar quote, QChar delimiter, bool header, int width)
{
    const QStringList items = splitDelimited(firstLine, quote, delimiter);
    QStringList fields;
    for (int i = 0; i < items.size(); ++i)
        fields << (header ? items.at(i).left(width) : QStringLiteral("Field%1").arg(i));
    return fields;
}

QStringList rowValues(QStringView line, QChar quote, QChar delimiter, int columnCount, int width)
{
    // Example: the items a, b"c, d become a, d, so d lands in column 1. Short rows are padded with
    // empty strings to columnCount.
    QStringList items = splitDelimited(line, quote, delimiter);
    // An item that still holds a quote cannot be stored: it is dropped and the
    // items after it move one column to the left.
    for (qsizetype i = items.size() - 1; i >= 0; --i)
        if (items.at(i).contains(quote))
            items.removeAt(i);
    QStringList values;
    values.reserve(columnCount);
    for (int k = 0; k < columnCount; ++k)
        values << (k < items.size() ? items.at(k).left(width) : QString());
    // Items beyond the header's count have no column and are ignored.
    return values;
}

} // namespace Delimited

void core::loadDelimitedFile(TTextTable &table, const QString &fileName, int width, QChar quote,
                             QChar delimiter, bool header)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw EPellimoreError(QStringLiteral("No se puede abrir el archivo \"%1\": %2")
                                  .arg(fileName, file.errorString()));
    // The whole file is read and decoded in memory before any line is checked.
    QString text = decodeText(file.readAll());
    // Lines end at CR, LF or CR LF; a final line break adds no line.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    QList<QStringView> lines = QStringView(text).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return;  // no lines: the table stays as it was (closed)
    // Every line is checked before the table is reset, so a line that is too long leaves the table
    // exactly as it was.
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines.at(i).size() > Delimited::maxLineLength())
            throw EPellimoreError(Delimited::lineTooLongMessage(fileName, i + 1));

    table = TTextTable();
    table.width = width;
    const QChar delim = Delimited::effectiveDelimiter(lines.first(), delimiter);
    table.fields = Delimited::headerFields(lines.first(), quote, delim, header, width);
    table.active = true;
    table.rows.reserve(lines.size());
    // With a header the first line only names the columns; without one it is also the first data
    // row.
    for (qsizetype i = header ? 1 : 0; i < lines.size(); ++i)
        table.rows.push_back(Delimited::rowValues(lines.at(i), quote, delim,
                                                  int(table.fields.size()), width));
}
