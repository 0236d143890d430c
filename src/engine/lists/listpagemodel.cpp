/*
 * Shows a contact list of any length in a Qt table view, reading it page by page on a separate
 * reader thread. The constructor opens the backend and reads the first page there, then counts
 * rows, growing the model as partial counts arrive. data() gives nothing for a row whose page is
 * not cached and asks the reader for that page, which comes back through receivePage. Each result
 * is posted back through a shared Link that the destructor clears under its mutex, and a
 * generation number makes results from before invalidate() be ignored; edits, inserts and removals
 * also run on the reader and report through writeFinished.
 */
#include "listpagemodel.h"

#include "core/errors.h"

#include <QMutex>
#include <QThread>
#include <atomic>

TPageBackend::~TPageBackend() = default;

namespace {

// Thrown on the reader thread when the model goes while a long count runs.
struct TStopped {};

} // namespace

// ---------------------------------------------------------------------------
// The model

TListPageModel::TListPageModel(std::unique_ptr<TPageBackend> backend, QObject *parent)
    : QAbstractTableModel(parent), m_thread(new QThread), m_backend(std::move(backend))
{
    // The Link outlives the model: jobs hold copies of it and post through it only while its model
    // pointer is set.
    m_link = std::make_shared<Link>();
    m_link->model = this;
    m_thread->setObjectName(QStringLiteral("ListReader"));
    // The reader object has no parent so it can be moved to the thread; every backend call is a
    // queued job on it, so calls run one at a time in the order queued.
    m_reader = new QObject;
    m_reader->moveToThread(m_thread);
    m_thread->start();
    // Stays true until the count ends or opening fails.
    m_counting = true;
    // The job keeps its own shared copies of the backend, link and stop flag; this is used only
    // inside posted jobs, which run only while the link still points to the model.
    auto backendRef = m_backend;
    auto stop = std::make_shared<std::atomic_bool>(false);
    m_stop = stop;
    auto link = m_link;
    runInReader([this, link, backendRef, stop] {
        QStringList fields;
        std::vector<QStringList> first;
        bool editable = false;
        try {
            fields = backendRef->open();
            editable = backendRef->editable();
            // Opening and the first page share one try, so a failure in either ends with failed
            // and no count is started.
            first = backendRef->page(0, kPageRows);
        } catch (const EPellimoreError &e) {
            const QString error = e.message();
            post(link, [this, error] {
                m_counting = false;
                m_error = error;
                emit failed(error);
            });
            return;
        }
        // The model is reset rather than rows inserted because the columns go from none to the
        // list's own; m_rows starts at the first page's size and grows with the count.
        post(link, [this, fields, first, editable] {
            beginResetModel();
            m_fields = fields;
            m_editable = editable;
            m_open = true;
            m_rows = int(first.size());
            m_pages.insert(0, first);
            m_lru.push_front(0);
            endResetModel();
            emit opened(fields, first.empty() ? QStringList() : first.front());
        });
        // Pages asked for meanwhile wait in the reader's queue until this count ends.
        countInReader(this, link, backendRef, stop, 0);
    });
}

// Sets the stop flag first so a running count ends at its next progress report, then detaches the
// link so nothing more is posted here.
TListPageModel::~TListPageModel()
{
    *m_stop = true;
    {
        // From here the reader's jobs post nothing more to this model.
        QMutexLocker locker(&m_link->mutex);
        m_link->model = nullptr;
    }
    // The backend is released on the reader thread, which owns its connections, after
    // the job it may be running (a slow server does not hold up the window); the
    // thread then ends and frees itself.
    QThread *thread = m_thread;
    QObject *reader = m_reader;
    auto backend = std::move(m_backend);
    // The QThread is not deleted here because the reader may still be in a job; it deletes itself
    // once its event loop quits.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Queued behind every job already waiting, so those finish with the backend still alive before
    // it is released here.
    QMetaObject::invokeMethod(reader, [backend = std::move(backend), reader, thread]() mutable {
        backend.reset();
        reader->deleteLater();
        thread->quit();
    }, Qt::QueuedConnection);
}

// Holding the mutex while queuing means the destructor cannot clear link->model between the check
// and the call; once it is cleared, jobs are dropped here.
void TListPageModel::post(const std::shared_ptr<Link> &link, std::function<void()> job)
{
    QMutexLocker locker(&link->mutex);
    if (link->model)
        QMetaObject::invokeMethod(link->model, std::move(job), Qt::QueuedConnection);
}

void TListPageModel::runInReader(std::function<void()> job) const
{
    QMetaObject::invokeMethod(m_reader, std::move(job), Qt::QueuedConnection);
}

// self is dereferenced only inside posted jobs, which run on the model's thread while the link
// holds it.
void TListPageModel::countInReader(TListPageModel *self, const std::shared_ptr<Link> &link,
                                   const std::shared_ptr<TPageBackend> &backend,
                                   const std::shared_ptr<std::atomic_bool> &stop, quint64 generation)
{
    // Runs on the reader thread.
    int rows = 0;
    try {
        // When the model is going, the callback throws TStopped out of the backend's count;
        // otherwise each partial count resizes the rows unless invalidate() has run since.
        rows = backend->count([self, link, stop, generation](int sofar) {
            if (*stop)
                throw TStopped();
            post(link, [self, sofar, generation] {
                if (generation == self->m_generation)
                    self->setRows(sofar);
            });
        });
    } catch (const TStopped &) {
        return;
    } catch (const EPellimoreError &e) {
        const QString error = e.message();
        post(link, [self, error] {
            self->m_counting = false;
            self->m_error = error;
            emit self->failed(error);
        });
        return;
    }
    // When the backend asks for it, every cached page is dropped and every row reported changed,
    // so the view reads its pages again.
    const bool reread = backend->rereadAfterCount();
    post(link, [self, rows, generation, reread] {
        // A count started before the last invalidate() is dropped whole.
        if (generation != self->m_generation)
            return;
        self->setRows(rows);
        if (reread) {
            self->invalidate();
            if (self->m_rows > 0 && !self->m_fields.isEmpty())
                emit self->dataChanged(self->index(0, 0), self->index(self->m_rows - 1, int(self->m_fields.size()) - 1));
        }
        self->m_counting = false;
        emit self->countFinished(rows);
    });
}

// Example: from 100 to 250 rows it reports rows 100 to 249 inserted, from 250 to 200 rows 200 to
// 249 removed; an equal count sends nothing.
void TListPageModel::setRows(int rows)
{
    if (rows > m_rows) {
        beginInsertRows({}, m_rows, rows - 1);
        m_rows = rows;
        endInsertRows();
    } else if (rows < m_rows) {
        beginRemoveRows({}, rows, m_rows - 1);
        m_rows = rows;
        endRemoveRows();
    }
}

// Row r is entry r % kPageRows of page r / kPageRows; an uncached page or a short one gives an
// empty list, and no read is asked for.
QStringList TListPageModel::cachedRow(int row) const
{
    const auto it = m_pages.constFind(row / kPageRows);
    if (it == m_pages.constEnd())
        return {};
    const size_t i = size_t(row % kPageRows);
    return i < it->size() ? it->at(i) : QStringList();
}

int TListPageModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int TListPageModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_fields.size());
}

// Moves the page to the front of the recency list, then evicts least recently used pages until at
// most kCachedPages remain.
void TListPageModel::touch(int page) const
{
    m_lru.remove(page);
    m_lru.push_front(page);
    while (int(m_lru.size()) > kCachedPages) {
        m_pages.remove(m_lru.back());
        m_lru.pop_back();
    }
}

QVariant TListPageModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    // A missing page gives an empty value now and a read request; the view repaints when
    // receivePage emits dataChanged.
    const int page = index.row() / kPageRows;
    const auto it = m_pages.constFind(page);
    if (it == m_pages.constEnd()) {
        requestPage(page);
        return {};
    }
    // Skips reshuffling the list when the page is already the most recent, as while a view paints
    // one page.
    if (m_lru.empty() || m_lru.front() != page)
        touch(page);
    const size_t i = size_t(index.row() % kPageRows);
    // A row past a short page or a column past the row's length both give empty text.
    return i < it->size() ? it->at(i).value(index.column()) : QString();
}

void TListPageModel::requestPage(int page) const
{
    // m_pending keeps one request per page in flight however often the view repaints.
    if (m_pending.contains(page) || !m_backend)
        return;
    m_pending.insert(page);
    auto backend = m_backend;
    const quint64 generation = m_generation;
    // Needed because data() is const; the cache is changed only in posted jobs on the model's
    // thread.
    auto *self = const_cast<TListPageModel *>(this);
    auto link = m_link;
    runInReader([self, link, backend, page, generation] {
        std::vector<QStringList> rows;
        QString error;
        try {
            rows = backend->page(page * kPageRows, kPageRows);
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
        // The page leaves m_pending even on failure, so a later data() call asks for it again.
        post(link, [self, page, generation, rows, error] {
            self->m_pending.remove(page);
            if (!error.isEmpty()) {
                self->m_error = error;
                emit self->failed(error);
                return;
            }
            self->receivePage(page, generation, rows);
        });
    });
}

void TListPageModel::receivePage(int page, quint64 generation, const std::vector<QStringList> &rows)
{
    // Pages read before an invalidate() are dropped on arrival.
    if (generation != m_generation)
        return;
    m_pages.insert(page, rows);
    touch(page);
    const int first = page * kPageRows;
    // Clipped to m_rows, so when the page holds more rows than the count has reached, only rows
    // below m_rows are reported.
    const int last = qMin(m_rows, first + int(rows.size())) - 1;
    if (last >= first && !m_fields.isEmpty())
        emit dataChanged(index(first, 0), index(last, int(m_fields.size()) - 1));
    emit pageLoaded(page);
}

// Bumping the generation makes any page or count still on its way be ignored on arrival; clearing
// m_pending lets those pages be asked for again at once.
void TListPageModel::invalidate()
{
    ++m_generation;
    m_pages.clear();
    m_lru.clear();
    m_pending.clear();
}

bool TListPageModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!m_editable || role != Qt::EditRole
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const QString text = value.toString();
    const int row = index.row(), column = index.column();
    // An unchanged value is accepted without a write; a row whose page is not cached reads as
    // empty here, so setting it to empty text writes nothing.
    if (data(index, Qt::EditRole).toString() == text)
        return true;
    // Shown at once; put back if the source refuses it.
    auto it = m_pages.find(row / kPageRows);
    if (it != m_pages.end() && size_t(row % kPageRows) < it->size())
        (*it)[size_t(row % kPageRows)][column] = text;
    emit dataChanged(index, index);
    auto backend = m_backend;
    auto link = m_link;
    // The write queues behind any page reads already waiting; on failure the whole cached page is
    // dropped so the source's value is read again.
    runInReader([this, link, backend, row, column, text] {
        QString error;
        try {
            backend->update(row, column, text);
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
        post(link, [this, row, error] {
            if (!error.isEmpty()) {
                m_pages.remove(row / kPageRows);
                m_lru.remove(row / kPageRows);
                emit dataChanged(this->index(row, 0), this->index(row, columnCount() - 1));
            }
            emit writeFinished(error.isEmpty(), error);
        });
    });
    return true;
}

bool TListPageModel::insertRows(int row, int count, const QModelIndex &parent)
{
    // Only single-row inserts are taken, and the row argument plays no part.
    Q_UNUSED(row)
    if (!m_editable || parent.isValid() || count != 1)
        return false;
    auto backend = m_backend;
    auto link = m_link;
    runInReader([this, link, backend] {
        QString error;
        try {
            backend->insertRow();
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
        post(link, [this, error] {
            if (error.isEmpty()) {
                // The new row comes last, in the order of the key.
                invalidate();
                // The count grows by one without a recount, and every row is reported changed
                // since the cache is gone.
                setRows(m_rows + 1);
                if (m_rows > 0)
                    emit dataChanged(index(0, 0), index(m_rows - 1, columnCount() - 1));
            }
            emit writeFinished(error.isEmpty(), error);
        });
    });
    return true;
}

bool TListPageModel::removeRows(int row, int count, const QModelIndex &parent)
{
    // Unlike insertRows, the row is checked against the known rows, since the backend is told
    // which row to delete.
    if (!m_editable || parent.isValid() || count != 1 || row < 0 || row >= m_rows)
        return false;
    auto backend = m_backend;
    auto link = m_link;
    runInReader([this, link, backend, row] {
        QString error;
        try {
            backend->removeRow(row);
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
        post(link, [this, row, error] {
            if (error.isEmpty()) {
                // Rows after the removed one move up, so the cache is dropped before the remove
                // signals.
                invalidate();
                beginRemoveRows({}, row, row);
                --m_rows;
                endRemoveRows();
                if (m_rows > 0)
                    emit dataChanged(index(0, 0), index(m_rows - 1, columnCount() - 1));
            }
            emit writeFinished(error.isEmpty(), error);
        });
    });
    return true;
}

Qt::ItemFlags TListPageModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (m_editable && index.isValid())
        f |= Qt::ItemIsEditable;
    return f;
}

QVariant TListPageModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    // Vertical headers number rows from 1; a horizontal section outside the columns has no header.
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < m_fields.size() ? QVariant(m_fields.at(section)) : QVariant();
    return section + 1;
}

