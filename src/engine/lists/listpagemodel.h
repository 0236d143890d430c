#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <atomic>
#include <QSqlRecord>
#include <QStringList>
#include <functional>
#include <list>
#include <memory>

class QThread;
struct TListContext;

// Where the rows of a list view come from. Lives on a thread of its own (the model's
// reader thread): every member runs there, so connecting, reading a big file or
// waiting for a server never blocks the window. Throw EPellimoreError on failure.
class TPageBackend
{
public:
    virtual ~TPageBackend();
    // Opens the source: its columns.
    virtual QStringList open() = 0;
    // Counts rows. May report a growing count while it works (through progress);
    // returns the final count.
    virtual int count(const std::function<void(int)> &progress) = 0;
    // Rows first .. first+n-1 (fewer at the end), as text.
    virtual std::vector<QStringList> page(int first, int n) = 0;

    // Whether the pages read before counting must be read again (the count found out
    // how the file is encoded).
    virtual bool rereadAfterCount() const { return false; }

    // Editing (only where changes reach the source).
    virtual bool editable() const { return false; }
    virtual void update(int row, int column, const QString &value) { Q_UNUSED(row) Q_UNUSED(column) Q_UNUSED(value) }
    virtual void insertRow() {}
    virtual void removeRow(int row) { Q_UNUSED(row) }
};

// A table model over a TPageBackend that never holds the whole list: it knows the
// number of rows and keeps a few pages of them, reading the pages it is asked for on
// the reader thread (an empty cell shows until its page arrives). Edits go to the
// source, on the reader thread; their outcome is reported by writeFinished.
class TListPageModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int kPageRows = 256;
    static constexpr int kCachedPages = 64;

    explicit TListPageModel(std::unique_ptr<TPageBackend> backend, QObject *parent = nullptr);
    ~TListPageModel() override;

    const QStringList &fields() const { return m_fields; }
    bool isOpen() const { return m_open; }
    bool isCounting() const { return m_counting; }
    bool isEditable() const { return m_editable; }
    QString lastError() const { return m_error; }
    // Values of a row whose page is in memory (empty otherwise).
    QStringList cachedRow(int row) const;
    // Pages currently in memory (for measurements).
    int cachedPages() const { return int(m_pages.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Appends an empty row to the source / removes a row from it (editable sources).
    bool insertRows(int row, int count, const QModelIndex &parent = {}) override;
    bool removeRows(int row, int count, const QModelIndex &parent = {}) override;

signals:
    // The source is open: its columns and its first row (empty when it has none).
    void opened(const QStringList &fields, const QStringList &firstRow);
    void failed(const QString &error);
    void countFinished(int rows);
    void pageLoaded(int page);
    void writeFinished(bool ok, const QString &error);

private:
    void runInReader(std::function<void()> job) const;
    struct Link;
    // Hands a job from the reader thread to the model's thread (dropped once the
    // model is going).
    static void post(const std::shared_ptr<Link> &link, std::function<void()> job);
    static void countInReader(TListPageModel *self, const std::shared_ptr<Link> &link,
                              const std::shared_ptr<TPageBackend> &backend,
                              const std::shared_ptr<std::atomic_bool> &stop, quint64 generation);
    void setRows(int rows);
    void invalidate();
    void requestPage(int page) const;
    void receivePage(int page, quint64 generation, const std::vector<QStringList> &rows);
    void recount();
    void touch(int page) const;

    QThread *m_thread;
    QObject *m_reader;  // lives on m_thread: the context of the reader's jobs
    struct Link
    {
        QMutex mutex;
        TListPageModel *model = nullptr;
    };
    std::shared_ptr<Link> m_link;
    std::shared_ptr<std::atomic_bool> m_stop;
    std::shared_ptr<TPageBackend> m_backend;
    QStringList m_fields;
    int m_rows = 0;
    bool m_open = false;
    bool m_counting = false;
    bool m_editable = false;
    QString m_error;
    quint64 m_generation = 0;  // pages of an older generation are dropped
    mutable QHash<int, std::vector<QStringList>> m_pages;
    mutable std::list<int> m_lru;
    mutable QSet<int> m_pending;
};

namespace engine {
// Backends for the kinds of list.
// "CSV": the file, indexed by line offsets (one every kPageRows lines); pages are read
// by seeking. Read-only.
std::unique_ptr<TPageBackend> csvPageBackend(const QString &fileName);
} // namespace engine
// A statement on a database connection that opener makes (called on the reader
// thread; it returns the connection's name and keeps it until the backend goes).
// When table is set and the statement reads that one table, rows can be changed,
// added and removed through the table's key (SQLite's rowid, or a one-column
// primary key).
struct TSqlPageSource
{
    std::function<QString()> opener;       // opens the connection, returns its name
    std::function<void()> closer;          // closes it (on the reader thread)
    QString sqlText;
    QString table;                         // empty: read-only
    QString dbType;                        // "SQLite", "MySQL", "SQL Server"...
};
namespace engine {
std::unique_ptr<TPageBackend> sqlPageBackend(const TSqlPageSource &source);
// Rows that are already in memory (address book).
std::unique_ptr<TPageBackend> memoryPageBackend(std::function<std::pair<QStringList, std::vector<QStringList>>()> reader);

// Whether sqlText reads exactly one whole table: "SELECT * FROM" and the table's name,
// plain or quoted (``, [], ""), compared without regard to case.
bool statementReadsTable(const QString &sqlText, const QString &table);
} // namespace engine
