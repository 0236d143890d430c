/*
 * Keeps a table in memory as a list of column names plus, for each row, a vector of values and a
 * changed flag per column, and shows it to views as a flat Qt table model. Rows come from a query
 * model through load or are added with appendRow, and each change to the set of rows or columns is
 * wrapped in a model reset, insert or remove so attached views stay in step. Edits made through
 * setData, allowed only while m_editable is set, mark their column changed, and changedFields
 * reports those columns; setValue writes without marking. Columns are looked up by name without
 * regard to case.
 */
#include "qmemorytable.h"

#include <QSqlField>
#include <QSqlQueryModel>
#include <algorithm>

// Compares as text, so a null value equals an empty string and QVariant(1) equals QVariant("1").
bool framework::sameText(const QVariant &a, const QVariant &b)
{
    const QString ta = a.isNull() ? QString() : a.toString();
    const QString tb = b.isNull() ? QString() : b.toString();
    return ta == tb;
}

TQMemoryTable::TQMemoryTable(QObject *parent) : QAbstractTableModel(parent) {}

// Replacing the columns also drops every row, since old rows would no longer match the column
// count.
void TQMemoryTable::setFields(const QStringList &fields)
{
    beginResetModel();
    m_fields = fields;
    m_rows.clear();
    endResetModel();
}

// The first name that matches ignoring case wins; -1 means no such column, which the accessors
// below treat as a no-op or an empty value.
int TQMemoryTable::fieldIndex(const QString &name) const
{
    for (int i = 0; i < m_fields.size(); ++i)
        if (m_fields.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// Column names come from the source's record and each source row is copied value by value; every
// changed flag starts false, so a freshly loaded row reports no changed fields.
void TQMemoryTable::load(const QSqlQueryModel &source)
{
    beginResetModel();
    const QSqlRecord rec = source.record();
    m_fields.clear();
    for (int i = 0; i < rec.count(); ++i)
        m_fields << rec.fieldName(i);
    m_rows.clear();
    m_rows.reserve(size_t(source.rowCount()));
    for (int r = 0; r < source.rowCount(); ++r) {
        const QSqlRecord row = source.record(r);
        Row item;
        for (int c = 0; c < row.count(); ++c)
            item.values << row.value(c);
        item.changed.fill(false, item.values.size());
        m_rows.push_back(std::move(item));
    }
    endResetModel();
}

void TQMemoryTable::clearRows()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

int TQMemoryTable::appendRow(const QVector<QVariant> &values)
{
    const int row = int(m_rows.size());
    beginInsertRows({}, row, row);
    Row item;
    item.values = values;
    // Pads with null values, or cuts off extra ones, so the row always has exactly one value per
    // column: with 3 fields, {a} becomes {a, null, null}.
    item.values.resize(m_fields.size());
    item.changed.fill(false, m_fields.size());
    m_rows.push_back(std::move(item));
    endInsertRows();
    return row;
}

// An out-of-range row is ignored.
void TQMemoryTable::removeRowAt(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    beginRemoveRows({}, row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

QVariant TQMemoryTable::value(int row, const QString &field) const
{
    const int c = fieldIndex(field);
    if (row < 0 || row >= rowCount() || c < 0)
        return {};
    return m_rows[size_t(row)].values.at(c);
}

QVector<QVariant> TQMemoryTable::rowValues(int row) const
{
    return row >= 0 && row < rowCount() ? m_rows[size_t(row)].values : QVector<QVariant>();
}

// Unlike setData, this does not set the changed flag, so the column is not reported by
// changedFields.
void TQMemoryTable::setValue(int row, const QString &field, const QVariant &value)
{
    const int c = fieldIndex(field);
    if (row < 0 || row >= rowCount() || c < 0)
        return;
    m_rows[size_t(row)].values[c] = value;
    emit dataChanged(index(row, c), index(row, c));
}

QStringList TQMemoryTable::changedFields(int row) const
{
    QStringList result;
    if (row < 0 || row >= rowCount())
        return result;
    const Row &r = m_rows[size_t(row)];
    for (int c = 0; c < m_fields.size(); ++c)
        if (r.changed.value(c))
            result << m_fields.at(c);
    return result;
}

// Each field is typed as a string whatever its value holds; for an out-of-range row the record
// still has every column name, with null values.
QSqlRecord TQMemoryTable::record(int row) const
{
    QSqlRecord rec;
    for (int c = 0; c < m_fields.size(); ++c) {
        QSqlField f(m_fields.at(c), QMetaType(QMetaType::QString));
        if (row >= 0 && row < rowCount())
            f.setValue(m_rows[size_t(row)].values.at(c));
        rec.append(f);
    }
    return rec;
}

void TQMemoryTable::sortBy(const QString &field, bool descending)
{
    const int c = fieldIndex(field);
    if (c < 0)
        return;
    beginResetModel();
    // std::stable_sort keeps rows with equal keys in their current order, and values that cannot
    // be ordered against each other (an unordered result) count as equal.
    std::stable_sort(m_rows.begin(), m_rows.end(), [c, descending](const Row &a, const Row &b) {
        const QVariant &x = a.values.at(c), &y = b.values.at(c);
        const int cmp = QVariant::compare(x, y) == QPartialOrdering::Less      ? -1
                        : QVariant::compare(x, y) == QPartialOrdering::Greater ? 1
                                                                                : 0;
        return descending ? cmp > 0 : cmp < 0;
    });
    endResetModel();
}

int TQMemoryTable::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TQMemoryTable::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_fields.size());
}

QVariant TQMemoryTable::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // Only the display and edit roles carry a value, so views get no decoration, alignment or
    // tooltip from this model.
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    return m_rows[size_t(index.row())].values.at(index.column());
}

bool TQMemoryTable::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!m_editable || role != Qt::EditRole
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    Row &r = m_rows[size_t(index.row())];
    // Returning true here accepts the edit without touching the row, so a value retyped unchanged
    // is not marked for writing.
    if (framework::sameText(r.values.at(index.column()), value))
        return true;  // nothing changed: the column is not written
    r.values[index.column()] = value;
    r.changed[index.column()] = true;
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags TQMemoryTable::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (m_editable)
        f |= Qt::ItemIsEditable;
    return f;
}

QVariant TQMemoryTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_fields.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    const QString &field = m_fields.at(section);
    // Qt::UserRole gives the raw field name, while the display role gives the title from m_titles,
    // falling back to the field name when none was set.
    if (role == Qt::UserRole)
        return field;
    if (role == Qt::DisplayRole)
        return m_titles.value(field, field);
    return {};
}
