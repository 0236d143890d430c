#include "listpagemodel.h"

#include "core/delimitedfile.h"
#include "core/errors.h"
#include "recipientsource.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QStringDecoder>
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
    m_link = std::make_shared<Link>();
    m_link->model = this;
    m_thread->setObjectName(QStringLiteral("ListReader"));
    m_reader = new QObject;
    m_reader->moveToThread(m_thread);
    m_thread->start();
    m_counting = true;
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
        countInReader(this, link, backendRef, stop, 0);
    });
}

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
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QMetaObject::invokeMethod(reader, [backend = std::move(backend), reader, thread]() mutable {
        backend.reset();
        reader->deleteLater();
        thread->quit();
    }, Qt::QueuedConnection);
}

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

void TListPageModel::countInReader(TListPageModel *self, const std::shared_ptr<Link> &link,
                                   const std::shared_ptr<TPageBackend> &backend,
                                   const std::shared_ptr<std::atomic_bool> &stop, quint64 generation)
{
    // Runs on the reader thread.
    int rows = 0;
    try {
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
    const bool reread = backend->rereadAfterCount();
    post(link, [self, rows, generation, reread] {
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
    const int page = index.row() / kPageRows;
    const auto it = m_pages.constFind(page);
    if (it == m_pages.constEnd()) {
        requestPage(page);
        return {};
    }
    if (m_lru.empty() || m_lru.front() != page)
        touch(page);
    const size_t i = size_t(index.row() % kPageRows);
    return i < it->size() ? it->at(i).value(index.column()) : QString();
}

void TListPageModel::requestPage(int page) const
{
    if (m_pending.contains(page) || !m_backend)
        return;
    m_pending.insert(page);
    auto backend = m_backend;
    const quint64 generation = m_generation;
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
    if (generation != m_generation)
        return;
    m_pages.insert(page, rows);
    touch(page);
    const int first = page * kPageRows;
    const int last = qMin(m_rows, first + int(rows.size())) - 1;
    if (last >= first && !m_fields.isEmpty())
        emit dataChanged(index(first, 0), index(last, int(m_fields.size()) - 1));
    emit pageLoaded(page);
}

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
    if (data(index, Qt::EditRole).toString() == text)
        return true;
    // Shown at once; put back if the source refuses it.
    auto it = m_pages.find(row / kPageRows);
    if (it != m_pages.end() && size_t(row % kPageRows) < it->size())
        (*it)[size_t(row % kPageRows)][column] = text;
    emit dataChanged(index, index);
    auto backend = m_backend;
    auto link = m_link;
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
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < m_fields.size() ? QVariant(m_fields.at(section)) : QVariant();
    return section + 1;
}

// ---------------------------------------------------------------------------
// CSV

namespace {

constexpr qint64 kChunk = 1 << 20;

// Reads lines (without their breaks: CR LF, LF or CR) from a position of a file.
class TLineCursor
{
public:
    TLineCursor(QFile &file, qint64 pos) : m_file(file), m_pos(pos) { m_file.seek(pos); }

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
    explicit TCsvPageBackend(const QString &fileName) : m_fileName(fileName), m_file(fileName) {}

    QStringList open() override
    {
        if (!m_file.open(QIODevice::ReadOnly))
            throw EPellimoreError(QStringLiteral("No se puede leer el archivo \"%1\": %2")
                                      .arg(QDir::toNativeSeparators(m_fileName), m_file.errorString()));
        const QByteArray head = m_file.peek(4);
        qint64 start = 0;
        if (head.startsWith("\xEF\xBB\xBF")) {
            start = 3;
        } else if (QStringConverter::encodingForData(head)) {
            // UTF-16/32 files: small by nature here; read as a whole.
            m_memory = true;
            const QStringList lines = qDecodeText(m_file.readAll()).split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
            return openLines(lines);
        }
        TLineCursor cursor(m_file, start);
        QByteArray first;
        if (!cursor.next(first))
            throw EPellimoreError(QStringLiteral("El archivo \"%1\" está vacío.").arg(QDir::toNativeSeparators(m_fileName)));
        const QString header = decode(first);
        m_delimiter = Delimited::effectiveDelimiter(header, u',');
        m_fields = Delimited::headerFields(header, u'"', m_delimiter, true, 255);
        m_blocks.push_back(cursor.position());
        return m_fields;
    }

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
                    if (lines % 65536 == 0)
                        progress(lines);
                } else {
                    inLine = true;
                }
            }
            pos += chunk.size();
        }
        if (inLine)
            ++lines;
        if (utf8Need > 0)
            m_validUtf8 = false;
        m_counted = true;
        return lines;
    }

    std::vector<QStringList> page(int first, int n) override
    {
        std::vector<QStringList> rows;
        if (m_memory) {
            for (int i = first; i < first + n && i < int(m_lines.size()); ++i)
                rows.push_back(Delimited::rowValues(m_lines[size_t(i)], u'"', m_delimiter, int(m_fields.size()), 255));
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
            rows.push_back(Delimited::rowValues(decode(line), u'"', m_delimiter, int(m_fields.size()), 255));
        }
        return rows;
    }

private:
    QStringList openLines(QStringList lines)
    {
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        if (lines.isEmpty())
            throw EPellimoreError(QStringLiteral("El archivo \"%1\" está vacío.").arg(QDir::toNativeSeparators(m_fileName)));
        m_delimiter = Delimited::effectiveDelimiter(lines.first(), u',');
        m_fields = Delimited::headerFields(lines.first(), u'"', m_delimiter, true, 255);
        m_lines.assign(lines.begin() + 1, lines.end());
        return m_fields;
    }

    bool rereadAfterCount() const override { return !m_validUtf8; }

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
    bool m_validUtf8 = true;
    bool m_counted = false;
    bool m_memory = false;
    std::vector<QString> m_lines;
};

} // namespace

std::unique_ptr<TPageBackend> qCsvPageBackend(const QString &fileName)
{
    return std::make_unique<TCsvPageBackend>(fileName);
}

// ---------------------------------------------------------------------------
// SQL statements

namespace {

QString stripStatement(QString sql)
{
    sql = sql.trimmed();
    while (sql.endsWith(u';'))
        sql = sql.chopped(1).trimmed();
    return sql;
}

class TSqlPageBackend : public TPageBackend
{
public:
    explicit TSqlPageBackend(TSqlPageSpec spec) : m_spec(std::move(spec)) {}
    ~TSqlPageBackend() override
    {
        if (m_spec.closer)
            m_spec.closer();
    }

    QStringList open() override
    {
        m_connection = m_spec.opener();
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        m_sql = stripStatement(m_spec.sqlText);
        if (m_sql.isEmpty())
            throw EPellimoreError(QStringLiteral("La lista no tiene consulta SQL."));
        m_serverSyntax = m_spec.dbType == QLatin1String("SQL Server");
        const QSqlDriver *driver = db.driver();
        if (!m_spec.table.isEmpty() && qStatementReadsTable(m_sql, m_spec.table)) {
            m_quotedTable = driver->escapeIdentifier(m_spec.table, QSqlDriver::TableName);
            if (db.driverName() == QLatin1String("QSQLITE")) {
                QSqlQuery probe(db);
                if (probe.exec(QStringLiteral("SELECT rowid FROM %1 LIMIT 0").arg(m_quotedTable)))
                    m_key = QStringLiteral("rowid");
            } else {
                const QSqlIndex pk = db.primaryIndex(m_spec.table);
                if (pk.count() == 1)
                    m_key = driver->escapeIdentifier(pk.fieldName(0), QSqlDriver::FieldName);
            }
        }
        if (!m_key.isEmpty())
            m_base = QStringLiteral("SELECT %1 AS pellimore_key, %2.* FROM %2").arg(m_key, m_quotedTable);
        else
            m_base = QStringLiteral("SELECT * FROM (%1) AS q").arg(m_sql);
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(pageStatement(0, 1))) {
            // A statement that cannot be wrapped (or paged) is read once, as it is.
            m_key.clear();
            readAll(db);
            return m_fields;
        }
        const QSqlRecord rec = q.record();
        for (int i = m_key.isEmpty() ? 0 : 1; i < rec.count(); ++i)
            m_fields << rec.fieldName(i);
        return m_fields;
    }

    int count(const std::function<void(int)> &) override
    {
        if (m_all)
            return int(m_all->size());
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        if (!m_key.isEmpty() && m_spec.dbType == QLatin1String("SQLite")) {
            // Walks the keys once (the rowid order is the table's own), keeping every
            // page's first key: a page is then found through the key, not by skipping rows.
            q.setForwardOnly(true);
            if (!q.exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY %1").arg(m_key, m_quotedTable)))
                throw EPellimoreError(RecipientSourcesInternal::sqlErrorText(q.lastError()));
            int rows = 0;
            std::vector<QVariant> blocks;
            while (q.next()) {
                if (rows % TListPageModel::kPageRows == 0)
                    blocks.push_back(q.value(0));
                ++rows;
            }
            m_blockKeys = std::move(blocks);
            return rows;
        }
        const QString sql = m_key.isEmpty() ? QStringLiteral("SELECT COUNT(*) FROM (%1) AS q").arg(m_sql)
                                            : QStringLiteral("SELECT COUNT(*) FROM %1").arg(m_quotedTable);
        if (!q.exec(sql) || !q.next())
            throw EPellimoreError(RecipientSourcesInternal::sqlErrorText(q.lastError()));
        return q.value(0).toInt();
    }

    std::vector<QStringList> page(int first, int n) override
    {
        std::vector<QStringList> rows;
        if (m_all) {
            for (int i = first; i < first + n && i < int(m_all->size()); ++i)
                rows.push_back((*m_all)[size_t(i)]);
            return rows;
        }
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        q.setForwardOnly(true);
        const size_t block = size_t(first / TListPageModel::kPageRows);
        bool ok;
        if (block < m_blockKeys.size()) {
            q.prepare(QStringLiteral("%1 WHERE %2 >= ? ORDER BY %2 LIMIT %3 OFFSET %4")
                          .arg(m_base, m_key).arg(n).arg(first % TListPageModel::kPageRows));
            q.addBindValue(m_blockKeys[block]);
            ok = q.exec();
        } else {
            ok = q.exec(pageStatement(first, n));
        }
        if (!ok)
            throw EPellimoreError(RecipientSourcesInternal::sqlErrorText(q.lastError()));
        const int offset = m_key.isEmpty() ? 0 : 1;
        int row = first;
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < m_fields.size(); ++i)
                values << RecipientSourcesInternal::valueText(q.value(i + offset));
            if (offset)
                m_keys[row] = q.value(0);
            rows.push_back(values);
            ++row;
        }
        return rows;
    }

    bool editable() const override { return !m_key.isEmpty(); }

    void update(int row, int column, const QString &value) override
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3 = ?")
                      .arg(m_quotedTable, db.driver()->escapeIdentifier(m_fields.value(column), QSqlDriver::FieldName), m_key));
        q.addBindValue(value);
        q.addBindValue(key(row));
        exec(q);
    }

    void insertRow() override
    {
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        q.prepare(m_spec.dbType == QLatin1String("MySQL") ? QStringLiteral("INSERT INTO %1 () VALUES ()").arg(m_quotedTable)
                                                          : QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(m_quotedTable));
        exec(q);
        m_keys.clear();
        m_blockKeys.clear();
    }

    void removeRow(int row) override
    {
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        q.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(m_quotedTable, m_key));
        q.addBindValue(key(row));
        exec(q);
        m_keys.clear();
        m_blockKeys.clear();
    }

private:
    QString pageStatement(int first, int n) const
    {
        const QString order = m_key.isEmpty() ? QString() : QStringLiteral(" ORDER BY ") + m_key;
        if (m_serverSyntax)
            return m_base + (order.isEmpty() ? QStringLiteral(" ORDER BY (SELECT NULL)") : order)
                   + QStringLiteral(" OFFSET %1 ROWS FETCH NEXT %2 ROWS ONLY").arg(first).arg(n);
        return m_base + order + QStringLiteral(" LIMIT %1 OFFSET %2").arg(n).arg(first);
    }

    QVariant key(int row) const
    {
        const auto it = m_keys.constFind(row);
        if (it == m_keys.constEnd())
            throw EPellimoreError(QStringLiteral("La fila ya no está en la vista: vuelva a cargar la lista."));
        return *it;
    }

    static void exec(QSqlQuery &q)
    {
        if (!q.exec())
            throw EPellimoreError(QStringLiteral("El origen de la lista no ha aceptado el cambio: %1")
                                      .arg(RecipientSourcesInternal::sqlErrorText(q.lastError())));
    }

    void readAll(const QSqlDatabase &db)
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(m_spec.sqlText))
            throw EPellimoreError(QStringLiteral("La consulta de la lista ha fallado: %1")
                                      .arg(RecipientSourcesInternal::sqlErrorText(q.lastError())));
        const QSqlRecord rec = q.record();
        m_fields.clear();
        for (int i = 0; i < rec.count(); ++i)
            m_fields << rec.fieldName(i);
        m_all = std::make_unique<std::vector<QStringList>>();
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < rec.count(); ++i)
                values << RecipientSourcesInternal::valueText(q.value(i));
            m_all->push_back(values);
        }
    }

    TSqlPageSpec m_spec;
    QString m_connection;
    QString m_sql, m_base, m_key, m_quotedTable;
    bool m_serverSyntax = false;
    QStringList m_fields;
    QHash<int, QVariant> m_keys;
    std::vector<QVariant> m_blockKeys;  // first key of every page, once counted
    std::unique_ptr<std::vector<QStringList>> m_all;
};

class TMemoryPageBackend : public TPageBackend
{
public:
    explicit TMemoryPageBackend(std::function<std::pair<QStringList, std::vector<QStringList>>()> reader)
        : m_reader(std::move(reader)) {}
    QStringList open() override
    {
        auto [fields, rows] = m_reader();
        m_rows = std::move(rows);
        return fields;
    }
    int count(const std::function<void(int)> &) override { return int(m_rows.size()); }
    std::vector<QStringList> page(int first, int n) override
    {
        std::vector<QStringList> rows;
        for (int i = first; i < first + n && i < int(m_rows.size()); ++i)
            rows.push_back(m_rows[size_t(i)]);
        return rows;
    }

private:
    std::function<std::pair<QStringList, std::vector<QStringList>>()> m_reader;
    std::vector<QStringList> m_rows;
};

} // namespace

std::unique_ptr<TPageBackend> qSqlPageBackend(const TSqlPageSpec &spec)
{
    return std::make_unique<TSqlPageBackend>(spec);
}

std::unique_ptr<TPageBackend> qMemoryPageBackend(std::function<std::pair<QStringList, std::vector<QStringList>>()> reader)
{
    return std::make_unique<TMemoryPageBackend>(std::move(reader));
}

bool qStatementReadsTable(const QString &sqlText, const QString &table)
{
    QString sql = stripStatement(sqlText).simplified();
    static const QString prefix = QStringLiteral("SELECT * FROM ");
    if (!sql.startsWith(prefix, Qt::CaseInsensitive))
        return false;
    QString name = sql.mid(prefix.size());
    if (name.size() >= 2) {
        const QChar open = name.front(), close = name.back();
        if ((open == u'`' && close == u'`') || (open == u'"' && close == u'"') || (open == u'[' && close == u']')) {
            name = name.mid(1, name.size() - 2);
            name.replace(QString(close) + close, QString(close));
        }
    }
    return name.compare(table, Qt::CaseInsensitive) == 0;
}
