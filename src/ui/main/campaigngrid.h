#pragma once

#include <QTableView>

class QTimer;
class TCampaignListModel;

// The campaign grid (wwDataGridC): whole rows selected, no editing, columns that
// can be resized and moved, a title click sorts (ascending, then descending),
// and the columns always fill the grid's width. A double-click or Enter asks
// for the campaign to be modified.
class TCampaignGrid : public QTableView
{
    Q_OBJECT
public:
    explicit TCampaignGrid(QWidget *parent = nullptr);

    void setCampaigns(TCampaignListModel *model);
    TCampaignListModel *campaigns() const { return m_model; }

    // Key of the current campaign; 0 when there is none.
    int currentKey() const;
    void selectKey(int key);
    // Re-reads the list, keeping the current campaign current.
    void refresh();

    // Spreads the difference between the grid's width and its columns' over
    // every column (runs 10 ms after the last resize).
    void fillColumns();

signals:
    void modifyRequested();
    void currentCampaignChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    TCampaignListModel *m_model = nullptr;
    QTimer *m_fillTimer;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};
