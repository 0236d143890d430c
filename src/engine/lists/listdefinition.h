#pragma once

#include "core/serverconnection.h"

#include <QString>
#include <QStringList>

// The texts a contact-list definition (a MAILLISTS row) is made of: list types,
// stored connection strings, the default query, the column names kept in FieldList.
// Pure functions, no I/O.

namespace engine::ListType {
inline const QString Access = QStringLiteral("Access");
inline const QString Excel = QStringLiteral("Excel");
inline const QString Outlook = QStringLiteral("Outlook");
inline const QString CSV = QStringLiteral("CSV");
inline const QString SQLite = QStringLiteral("SQLite");
inline const QString SQLServer = QStringLiteral("SQL Server");
inline const QString MySQL = QStringLiteral("MySQL");
// The seven types, in the order the list window's type chooser offers them.
QStringList all();
}

namespace engine {
// Connection string stored for an Access file: the ACE 12.0 provider when the path
// contains ".accdb" (case-sensitive), the Jet 4.0 provider otherwise.
QString accessConnectionString(const QString &path);
// Connection string stored for an Excel workbook: ACE 12.0 / "Excel 12.0" when the path
// contains ".xlsx" (case-sensitive), Jet 4.0 / "Excel 8.0" otherwise; HDR=YES.
QString excelConnectionString(const QString &path);
// The file named by "Data Source=" in an Access or Excel connection string (the key
// is matched without regard to case; a value may be quoted). Empty when absent.
QString connectionStringDataSource(const QString &connectionString);

// The Qt SQL driver of a server list's provider ("QMYSQL", "QODBC", "QSQLITE"), or
// empty when the provider is none of the server kinds.
QString serverListDriver(const QString &provider);
// ODBC connection string for a "SQL Server" list: FreeTDS unless a driver is named.
// A value holding ';', '=', braces or outer blanks goes in braces (any password works).
// With FreeTDS, a queryTimeout above 0 is FreeTDS's own "Timeout": the seconds it waits
// for the server's answer to a query before the query fails.
QString odbcConnectionString(const TServerConnection &connection, const QString &password,
                             int queryTimeout = 0);

// "SELECT * FROM " + the table name, quoted with backquotes for "MySQL" and with square
// brackets for every other type, not quoted at all when the name contains a dot.
// A closing quote inside the name is doubled.
QString defaultListQuery(const QString &tableName, const QString &dbType);

// The e-mail column proposal: the last column whose value holds "@" in the given row;
// current when none does.
QString proposeEmailField(const QStringList &fields, const QStringList &values,
                          const QString &current);

// The mobile-number column proposal for SMS: current when it names one of the
// columns; else the first column whose name says mobile ("Movil", "Móvil",
// "Mobile", "Celular", "SMS"..., without regard to case or accents); else the first
// whose value in the given row is written as a phone number (9 to 15 digits, with
// an optional leading "+" and blanks, dots, dashes or brackets between them);
// else current.
QString proposeMobileField(const QStringList &fields, const QStringList &values,
                           const QString &current);

// FieldList text: every column name followed by a line break.
QString fieldListText(const QStringList &fields);
// Lines of a one-item-per-line text (FieldList, OutlookFields): breaks are CR LF, LF or
// CR; a final break adds no line.
QStringList textLines(const QString &text);
} // namespace engine
