#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <map>
#include <vector>

// Excel workbooks a contact list can name: .xls through libfreexl, .xlsx through
// libzip and QXmlStreamReader. Each call throws EPellimoreError saying which file
// failed and why.

// One worksheet: its cells by row and column (0-based), holding a QString, a qlonglong
// (whole numbers), a double, or a date/time as text ("yyyy-MM-dd", "hh:mm:ss",
// "yyyy-MM-dd hh:mm:ss"). Empty cells are absent.
struct TWorksheet
{
    QString name;
    std::map<int, std::map<int, QVariant>> cells;
};

namespace engine {
// Reads every worksheet of a workbook, .xls or .xlsx (told apart by the file's first bytes).
// Refuses, with an error, a workbook of more cells than WorkbookLimits::cells() or an
// .xlsx whose XML unpacks to more than WorkbookLimits::unpackedBytes().
std::vector<TWorksheet> readWorkbook(const QString &fileName);
// Table names of a workbook as its SQL sees them: sheet name + "$".
QStringList excelTableNames(const QString &fileName);
// Copies the sheets whose table name occurs in sqlText (all when it is empty) into db:
// the first row of the sheet's used range gives the column names ("F<n>" for an empty
// one), every later row that is not entirely empty is a row of the table.
void copyWorksheets(const std::vector<TWorksheet> &sheets, const QSqlDatabase &db,
                    const QString &sqlText);
} // namespace engine
namespace engine::WorkbookLimits {
// 256 MB of unpacked XML and 2,000,000 cells (shared texts count as cells too).
void set(qint64 unpackedBytes, qint64 cells);
qint64 unpackedBytes();
qint64 cells();
}
