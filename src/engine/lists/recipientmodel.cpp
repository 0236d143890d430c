/*
 * Presents a recipient source as a read-only table that grows as views ask for more. Each
 * fetchMore reads up to m_batch rows forward from the source, appends them to m_rows and announces
 * them through beginInsertRows/endInsertRows. Rows are kept once read, so data and rowValues
 * answer only for rows already fetched. The first source error drops the source and with it any
 * further fetching; lastError then holds the message.
 */
#include "recipientmodel.h"

#include "core/errors.h"

TRecipientModel::TRecipientModel(std::unique_ptr<TRecipientSource> source, QObject *parent, int batchSize)
    : QAbstractTableModel(parent), m_source(std::move(source)), m_batch(qMax(1, batchSize))
{
    if (m_source)
        m_fields = m_source->fields();
}

TRecipientModel::~TRecipientModel() = default;

int TRecipientModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TRecipientModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_fields.size());
}

QVariant TRecipientModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    // QStringList::value gives an empty string for a column beyond a short row.
    return m_rows[size_t(index.row())].value(index.column());
}

QVariant TRecipientModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < m_fields.size() ? QVariant(m_fields.at(section)) : QVariant();
    // The vertical header numbers rows from 1.
    return section + 1;
}

bool TRecipientModel::canFetchMore(const QModelIndex &parent) const
{
    // m_fetching blocks calls made while rows are being announced; a null source, after an error,
    // ends fetching.
    return !parent.isValid() && !m_fetching && m_source && !m_source->eof();
}

void TRecipientModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    std::vector<QStringList> batch;
    try {
        while (!m_source->eof() && int(batch.size()) < m_batch) {
            batch.push_back(m_source->values());
            m_source->next();
        }
    } catch (const EPellimoreError &e) {
        m_error = e.message();
        m_source.reset();  // stop reading: the connection is released
    }
    // Rows read before an error are still inserted; only an empty batch returns without changes.
    if (batch.empty())
        return;
    // Views may ask again while the rows are being announced: not before they are in.
    m_fetching = true;
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(batch.size()) - 1);
    for (QStringList &r : batch)
        m_rows.push_back(std::move(r));
    endInsertRows();
    m_fetching = false;
}

QStringList TRecipientModel::rowValues(int row) const
{
    return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)] : QStringList();
}

void TRecipientModel::fetchAll()
{
    while (canFetchMore())
        fetchMore();
}
