#pragma once

#include <QSqlError>
#include <QSqlRecord>
#include <QVariant>
#include <QString>
#include <QStringList>
#include <memory>

class TDataModuleMain;
class TSecrets;
class TUserInterface;

// What opening a contact list needs from outside the list row.
struct TListContext
{
    // The application's database file, exactly as its connection names it
    // (TDataModuleMain::databaseFile()). A "SQLite" list whose DBName is this very text
    // is read through a connection of the source's own to that file.
    QString databaseFile;
    // SETTINGS.OutlookFields: the columns of an address-book list, one per line.
    QString outlookFields;
    // Shows "Microsoft Outlook no instalado..." when there is no address book.
    // May be null (a worker thread that already opened the list once passes null).
    TUserInterface *ui = nullptr;
    // Prefix of the names of the database connections a source adds (each source adds
    // its own, with a unique suffix, and removes it when it is destroyed).
    QString connectionPrefix = QStringLiteral("lista");
    // Folder of the desktop address book; empty: $XDG_DATA_HOME/contacts
    // (~/.local/share/contacts when XDG_DATA_HOME is not set).
    QString addressBookFolder;
    // When not empty, opening fails unless the list has a column of this name
    // (compared without regard to case): the sender's EmailField or MobileField.
    QString requiredField;

    // The passwords of the application's database: a server list's password that
    // is not in its row comes from there (and is asked for when ui is set).
    std::shared_ptr<TSecrets> secrets;

    // Database file, OutlookFields, user interface and passwords of the data module.
    static TListContext fromDataModule(const TDataModuleMain &dm,
                                       const QString &connectionPrefix = QStringLiteral("lista"));
};

// The recipients of a contact list: named text columns, read forward one row at a
// time in the source's order. Opened positioned on the first row (eof() when the list
// is empty). Use it only on the thread that opened it.
class TRecipientSource
{
public:
    virtual ~TRecipientSource();
    TRecipientSource(const TRecipientSource &) = delete;
    TRecipientSource &operator=(const TRecipientSource &) = delete;

    const QStringList &fields() const { return m_fields; }
    // Index of a column, compared without regard to case; -1 when there is none.
    int fieldIndex(const QString &name) const;
    // Like fieldIndex, but throws EPellimoreError when there is no such column.
    int requireField(const QString &name) const;

    bool eof() const { return m_eof; }
    // Number of the current row, from 1. At the end: the number of rows + 1.
    int recNo() const { return m_recNo; }
    // Values of the current row as text (empty at the end or for an unknown column).
    QString value(int index) const;
    QString value(const QString &name) const;
    const QStringList &values() const { return m_values; }

    // Moves to the next row. Throws EPellimoreError when the source fails.
    void next();
    // Moves forward to row recNo without converting the rows skipped; stays where it is
    // when recNo is not ahead. Returns !eof().
    bool skipTo(int recNo);

protected:
    TRecipientSource() = default;
    // Sets the columns and reads the first row; called by the subclasses at the end of
    // their opening.
    void start(const QStringList &fields);
    // Reads the next row into values (exactly fields().size() texts); false at the end.
    virtual bool readRow(QStringList &values) = 0;
    // Passes over one row; false at the end. By default reads it.
    virtual bool skipRow();

private:
    QStringList m_fields;
    QStringList m_values;
    bool m_eof = true;
    int m_recNo = 0;
};

namespace engine {
// Opens the recipients of a contact list (a MAILLISTS row), by its DBType:
//   "CSV"      the file DBName, read as the delimited-file reader reads it, streamed;
//   "Access"   the file of DBConnectionString's "Data Source=", tables copied into an
//              in-memory SQLite database, where SQLText runs;
//   "Excel"    the same, each sheet a table named sheet name + "$";
//   "Outlook"  the address book (vCard files), columns from OutlookFields;
//   "SQLite" with DBName == ctx.databaseFile: SQLText on a read-only connection of its
//              own to that file, its rows fetched in batches (openApplicationList);
//   anything else: DBConnectionString (our server connection string) with the list's
//              password (listPassword), SQLText run forward-only.
// Throws EPellimoreError saying what failed; nothing stays open after a failure.
std::unique_ptr<TRecipientSource> openRecipients(const QSqlRecord &listRow, const TListContext &ctx);

// A server list's password: its Pass column, or the entry of ctx.secrets (asked for
// when missing, on the user-interface thread with ctx.ui set).
QString listPassword(const QSqlRecord &listRow, const TListContext &ctx);
} // namespace engine

// An in-memory list of text rows (the address book uses it; tests and previews may too).
class TMemoryRecipientSource : public TRecipientSource
{
public:
    TMemoryRecipientSource(const QStringList &fields, std::vector<QStringList> rows);

protected:
    bool readRow(QStringList &values) override;
    bool skipRow() override;

private:
    std::vector<QStringList> m_rows;
    size_t m_next = 0;
};

namespace engine::RecipientSourcesInternal {
// A connection name no other source uses: prefix + "_" + a process-wide counter.
QString uniqueConnectionName(const QString &prefix);
// The connector's text of a QtSql error (its database text when it has one).
QString sqlErrorText(const QSqlError &error);
// A database value as the text a recipient column shows.
QString valueText(const QVariant &value);
}
