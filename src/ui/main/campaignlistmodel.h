#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QSet>
#include <QSqlDatabase>
#include <QVector>

// One campaign as the campaign grid shows it.
struct TCampaignListRow
{
    int id = 0;
    QString campaignName;
    QString estado;  // state code: " " Idle, "    " Scheduled, "  " Running, "   " Finished
    double campaignSize = 0;
    QString modifiedDate;
    QString scheduleStart;
    QString accountName;
    QString listName;
    qint64 completed = 0;
    qint64 failed = 0;
    bool start = false;
    bool pause = false;
    bool finished = false;
    QString sendVia;
    // The wait of a run paused by a provider's limit or the account's own
    // (minutes, -1 for the account's windows); 0 when no limit paused it.
    int limitWait = 0;
    bool limitPaused() const { return limitWait != 0 && !start && !finished && !scheduleStart.isEmpty(); }

    bool operator==(const TCampaignListRow &o) const;
};

// The campaign list (QueryMailings): every campaign but the reserved key 0, newest
// first, with the account and list names looked up and the computed state
// Estado. Only the columns the grid shows are read (never the bodies), and a
// title click sorts through the statement.
class TCampaignListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column {
        ColId, ColCampaignName, ColEstado, ColCampaignSize, ColModifiedDate, ColScheduleStart,
        ColAccountName, ColListName, ColCompleted, ColFailed, ColumnCount
    };
    // The role that gives a row's key, whatever the column.
    static constexpr int KeyRole = Qt::UserRole + 1;

    explicit TCampaignListModel(const QSqlDatabase &db, QObject *parent = nullptr);

    // The state code of a campaign row (QueryMailingsCalcFields).
    static QString qEstado(bool start, bool finished, const QString &scheduleStart);
    // "En pausa por límite del servidor hasta las HH:MM", for a schedule
    // "yyyy-mm-dd hh:nn".
    static QString limitPauseText(const QString &scheduleStart);
    // Text of a campaign size as the grid shows it ("12,5 Kb"; zero shows nothing).
    static QString qFormatSize(double size, const QLocale &locale);

    bool isOpen() const { return m_open; }
    // Reads every row again; rows that did not change keep their place.
    void refresh();
    // Re-reads only the rows of running campaigns (progress while workers run,
    // and their end), or only the given rows. Their places do not change.
    void refreshRunning();
    void refreshRows(const QList<int> &keys);

    // Due SMS campaigns that wait for a paired phone: Estado says so.
    void setWaitingForPhone(const QSet<int> &keys);
    bool isWaitingForPhone(int key) const { return m_waitingForPhone.contains(key); }

    const TCampaignListRow *rowAt(int row) const;
    int rowOfKey(int key) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    QVector<TCampaignListRow> read(const QString &where, const QVariantList &values) const;
    QString orderBy() const;

    QSqlDatabase m_db;
    QVector<TCampaignListRow> m_rows;
    bool m_open = false;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QIcon m_icons[3];  // finished, running, scheduled
    QSet<int> m_waitingForPhone;
    QIcon m_waitingIcon;
    QIcon m_limitIcon;    // paused by a limit until its schedule  // scheduled, waiting for a paired phone
};
