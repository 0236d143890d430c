/*
 * A newest-first table of log rows with a fixed capacity. append drops the oldest row when the
 * table is full and then puts the new one on top. Each change is signalled to views as a single
 * row removal or insertion, and clear as a reset. Dates are reformatted only for display.
 */
#include "livelogmodel.h"

#include <QDateTime>

TLiveLogModel::TLiveLogModel(QObject *parent, int capacity)
    : QAbstractTableModel(parent), m_capacity(qMax(1, capacity))
{
}

void TLiveLogModel::append(const TLogRow &row)
{
    // With a capacity of 3 and rows [c, b, a], appending d first removes a and then inserts at row
    // 0, giving [d, c, b]. Views never see more rows than the capacity.
    if (int(m_rows.size()) >= m_capacity) {
        const int last = int(m_rows.size()) - 1;
        beginRemoveRows({}, last, last);
        m_rows.pop_back();
        endRemoveRows();
    }
    beginInsertRows({}, 0, 0);
    m_rows.push_front(row);
    endInsertRows();
}

void TLiveLogModel::clear()
{
    // An empty table emits no reset, so views keep their scroll position and selection.
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

int TLiveLogModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TLiveLogModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TLiveLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const TLogRow &row = m_rows[size_t(index.row())];
    // Only the log text column gives a tooltip, so a message cut off by the column width can still
    // be read in full.
    if (role == Qt::DisplayRole || (role == Qt::ToolTipRole && index.column() == ColLogText)) {
        switch (index.column()) {
        case ColId: return row.id;
        case ColIdMailings: return row.idMailings;
        case ColLogDate: {
            // Stored as "yyyy-MM-dd HH:mm:ss"; shown day first like every other date.
            const QDateTime when = QDateTime::fromString(row.logDate, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            // A stored date that does not match the format is shown unchanged rather than blank.
            return when.isValid() ? when.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) : row.logDate;
        }
        case ColLogType: return row.logType;
        case ColError: return row.error ? QStringLiteral("Sí") : QStringLiteral("No");
        case ColLogText: return row.logText;
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() == ColError)
        return int(Qt::AlignCenter);
    return {};
}

QVariant TLiveLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    static const char *const fields[] = {"ID_MAILINGS_LOG", "ID_MAILINGS", "LogDate", "LogType", "Error", "LogText"};
    // UserRole gives the stored field name of each column, in the same order as the Column enum.
    if (role == Qt::UserRole && section >= 0 && section < ColumnCount)
        return QString::fromLatin1(fields[section]);
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ColLogDate: return QStringLiteral("Fecha");
    case ColError: return QStringLiteral("Error");
    case ColLogText: return QStringLiteral("Mensaje");
    case ColId: return QStringLiteral("ID_MAILINGS_LOG");
    case ColIdMailings: return QStringLiteral("ID_MAILINGS");
    case ColLogType: return QStringLiteral("LogType");
    }
    return {};
}
