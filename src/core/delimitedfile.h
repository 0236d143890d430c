#pragma once

#include <QString>
#include <QStringList>
#include <vector>

class QIODevice;

// An in-memory table of text columns, as filled by loadDelimitedFile.
struct TTextTable
{
    QStringList fields;             // column names, in file order
    int width = 255;                // longest value a column keeps
    std::vector<QStringList> rows;  // each row has exactly fields.size() values
    bool active = false;            // false until a header has been read

    int indexOf(const QString &name) const;  // case-insensitive; -1 when absent
};

namespace core {
// Splits one line of delimited text. Only the delimiter separates items (blanks
// belong to them); an item that begins with the quote runs to the closing quote,
// may hold the delimiter, and a doubled quote inside stands for one quote; text
// between the closing quote and the next delimiter belongs to the same item.
QStringList splitDelimited(QStringView line, QChar quote, QChar delimiter);

// Decodes the bytes of a text file: a byte-order mark decides the encoding;
// without one the text is UTF-8, or Windows-1252 when it is not valid UTF-8.
QString decodeText(const QByteArray &bytes);

// Reads the lines of a delimited text file into table (see the rules in the .cpp).
// Throws EPellimoreError when the file cannot be read or has a line longer than
// Delimited::maxLineLength(); the table is then untouched.
void loadDelimitedFile(TTextTable &table, const QString &fileName, int width = 255,
                       QChar quote = u'"', QChar delimiter = u',', bool header = true);

// A whole number with its thousands grouped by "." as Spanish texts write them (1.048.576).
QString groupedNumber(qint64 n);
} // namespace core

// Helpers shared with the streaming CSV reader of contact lists.
namespace core::Delimited {
// The longest line read (1,048,576 characters): a longer one is refused with an error,
// so that a file without line breaks is never read whole into one line.
qsizetype maxLineLength();
void setMaxLineLength(qsizetype characters);  // for tests
// The error for line lineNo (from 1) of fileName when it is longer than maxLineLength().
QString lineTooLongMessage(const QString &fileName, qint64 lineNo);
// The delimiter actually used for a file whose first line is firstLine.
QChar effectiveDelimiter(QStringView firstLine, QChar delimiter);
// Column names of the header line (or "Field<n>" when there is no header).
QStringList headerFields(QStringView firstLine, QChar quote, QChar delimiter, bool header, int width);
// Values of one data line, fitted to columnCount columns.
QStringList rowValues(QStringView line, QChar quote, QChar delimiter, int columnCount, int width);
}
