#pragma once

#include "engine/senders/runcontrol.h"

#include <QAbstractTableModel>
#include <deque>

// The live log (QueryLog): the rows the workers wrote since it was last cleared,
// newest first. Only the newest rows are kept, so a long campaign does not grow
// the process. Columns in the order of MAILINGS_LOG.
class TLiveLogModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { ColId, ColIdMailings, ColLogDate, ColLogType, ColError, ColLogText, ColumnCount };

    explicit TLiveLogModel(QObject *parent = nullptr, int capacity = 10000);

    int capacity() const { return m_capacity; }
    void append(const TLogRow &row);
    void clear();
    const TLogRow &rowAt(int row) const { return m_rows[size_t(row)]; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::deque<TLogRow> m_rows;  // newest first
    int m_capacity;
};
