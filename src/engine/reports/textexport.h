#pragma once

#include <QFile>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <functional>

// Text export of the report lists: a first line with the column titles, then one
// line per row; every value in double quotes (a quote inside doubled), values
// separated by ",", lines ended by CR LF; the file is UTF-16 (little-endian, with
// a byte-order mark), as Windows programs read "Unicode" text.
namespace engine::TextExport {

// One line without its end.
QString line(const QStringList &values);

// A column of an export: the field it shows and its title.
struct TColumn
{
    QString field;
    QString title;
};

// Writes an export file line by line. Throws EPellimoreError with a Spanish
// message when the file cannot be written.
class TWriter
{
public:
    explicit TWriter(const QString &fileName);
    ~TWriter();
    void writeLine(const QStringList &values);
    void close();

private:
    void check();
    QFile m_file;
    QByteArray m_buffer;
};

// Writes the titles and then every row of query (already run, positioned before
// its first row) to fileName. Returns the number of rows written. onRow, when
// given, is called every 10,000 rows with the count so far (for progress).
qint64 writeQuery(QSqlQuery &query, const QList<TColumn> &columns, const QString &fileName,
                  const std::function<void(qint64)> &onRow = {});

}  // namespace TextExport
