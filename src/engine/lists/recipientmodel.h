#pragma once

#include "recipientsource.h"

#include <QAbstractTableModel>
#include <memory>
#include <vector>

// A read-only table model over a recipient source, for the list window's grid and the
// editor's preview. Rows are read from the source as the view asks for them
// (canFetchMore/fetchMore), a batch at a time, and kept.
class TRecipientModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TRecipientModel(std::unique_ptr<TRecipientSource> source, QObject *parent = nullptr,
                             int batchSize = 256);
    ~TRecipientModel() override;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent = {}) const override;
    // Reads the next batch. A source error ends the reading: lastError() tells it.
    void fetchMore(const QModelIndex &parent = {}) override;

    const QStringList &fields() const { return m_fields; }
    // The values of a row already read (empty for any other).
    QStringList rowValues(int row) const;
    // Reads every remaining row.
    void fetchAll();
    QString lastError() const { return m_error; }

private:
    std::unique_ptr<TRecipientSource> m_source;
    QStringList m_fields;
    std::vector<QStringList> m_rows;
    int m_batch;
    QString m_error;
    bool m_fetching = false;
};
