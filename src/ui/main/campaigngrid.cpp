/*
 * Shows the campaign model in a read-only table that selects whole rows, with the state column
 * drawn by a local delegate as a centred icon. A header click toggles the order kept here and
 * passes the sort to the model, which re-reads the rows. setCampaigns attaches the model, sets the
 * starting widths and relays selection, reset and data changes as currentCampaignChanged. Each
 * resize restarts a 10 ms single-shot timer, so fillColumns runs once after a burst of resizes and
 * spreads the spare width over the visible columns.
 */
#include "campaigngrid.h"

#include "campaignlistmodel.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

// The state column: the state's icon in the middle of the cell, no text.
class TStateDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The background, focus and selection are drawn with the icon, text and decoration feature
    // removed, so the style leaves the cell empty; the icon is then painted by hand in the middle.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QIcon icon = opt.icon;
        opt.icon = QIcon();
        opt.features &= ~QStyleOptionViewItem::HasDecoration;
        opt.text.clear();
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        if (icon.isNull())
            return;
        // The icon is at most 16 px and 2 px smaller than the cell's shorter side: a 130x22 cell
        // gives 16, and a 40x12 cell gives 10.
        const int side = qMin(16, qMin(option.rect.width(), option.rect.height()) - 2);
        const QRect target(option.rect.center().x() - side / 2 + 1, option.rect.center().y() - side / 2 + 1, side, side);
        icon.paint(painter, target, Qt::AlignCenter,
                   option.state & QStyle::State_Selected ? QIcon::Selected : QIcon::Normal);
    }
};

// Starting widths in pixels, indexed by model column; they add up to 947, and fillColumns later
// stretches or shrinks them to fit the viewport.
const int kWidths[TCampaignListModel::ColumnCount] = {50, 150, 52, 70, 90, 125, 130, 130, 90, 60};

} // namespace

TCampaignGrid::TCampaignGrid(QWidget *parent) : QTableView(parent), m_fillTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("wwDataGridC"));
    setAccessibleName(QStringLiteral("Campañas"));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
    setWordWrap(false);
    verticalHeader()->hide();
    // Rows are 6 px taller than the font, and no horizontal scroll bar is shown because
    // fillColumns keeps the columns within the viewport.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSortIndicatorShown(false);
    horizontalHeader()->setStretchLastSection(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setItemDelegateForColumn(TCampaignListModel::ColEstado, new TStateDelegate(this));

    // Single-shot and restarted on every resize, so only the last resize of a drag triggers
    // fillColumns.
    m_fillTimer->setSingleShot(true);
    m_fillTimer->setInterval(10);
    connect(m_fillTimer, &QTimer::timeout, this, &TCampaignGrid::fillColumns);
    connect(this, &QAbstractItemView::doubleClicked, this, &TCampaignGrid::modifyRequested);
    // A second click on the same column while ascending switches to descending; any other click
    // sorts ascending. For example, clicking column 3 three times gives ascending, descending,
    // ascending, and clicking column 5 next gives ascending again.
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        m_sortOrder = column == m_sortColumn && m_sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder
                                                                                 : Qt::AscendingOrder;
        m_sortColumn = column;
        horizontalHeader()->setSortIndicatorShown(true);
        horizontalHeader()->setSortIndicator(column, m_sortOrder);
        if (m_model)
            m_model->sort(column, m_sortOrder);
    });
}

void TCampaignGrid::setCampaigns(TCampaignListModel *model)
{
    m_model = model;
    setModel(model);
    for (int c = 0; c < TCampaignListModel::ColumnCount; ++c)
        horizontalHeader()->resizeSection(c, kWidths[c]);
    // This must follow setModel, which replaces the view's selection model; a connection made
    // before it would be to the old one.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TCampaignGrid::currentCampaignChanged);
    connect(model, &QAbstractItemModel::modelReset, this, &TCampaignGrid::currentCampaignChanged);
    connect(model, &QAbstractItemModel::dataChanged, this, &TCampaignGrid::currentCampaignChanged);
}

int TCampaignGrid::currentKey() const
{
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.data(TCampaignListModel::KeyRole).toInt() : 0;
}

// When the key is not in the list, the current row is kept within range: with the current row at 7
// and 5 rows, row 4 is chosen; with no current row, row 0. The current column is kept.
void TCampaignGrid::selectKey(int key)
{
    if (!m_model)
        return;
    int row = m_model->rowOfKey(key);
    if (row < 0 && m_model->rowCount() > 0)
        row = qMin(qMax(currentIndex().row(), 0), m_model->rowCount() - 1);
    if (row < 0)
        return;
    const int column = currentIndex().isValid() ? currentIndex().column() : 0;
    setCurrentIndex(m_model->index(row, column));
    selectRow(row);
}

// The key and row are taken before re-reading, because the re-read can reset the model and clear
// the current index.
void TCampaignGrid::refresh()
{
    if (!m_model)
        return;
    const int key = currentKey();
    const int row = currentIndex().row();
    m_model->refresh();
    if (m_model->rowOfKey(key) >= 0 || !currentIndex().isValid()) {
        selectKey(key);
    } else if (m_model->rowCount() > 0) {
        // The current campaign went away: the row that took its place.
        const int next = qMin(qMax(row, 0), m_model->rowCount() - 1);
        selectKey(m_model->rowAt(next)->id);
    }
    // Emitted whether or not the selection moved, so listeners update after every refresh.
    emit currentCampaignChanged();
}

void TCampaignGrid::fillColumns()
{
    QHeaderView *header = horizontalHeader();
    int visible = 0;
    for (int c = 0; c < header->count(); ++c)
        if (!header->isSectionHidden(c))
            ++visible;
    if (visible == 0)
        return;
    // For example, a 1000 px viewport, 947 px of columns and 10 visible columns give 53 / 10 = 5,
    // so each column grows by 5 px and 3 px remain. With a 900 px viewport the result is -47 / 10
    // = -4, and each column shrinks by 4 px but never below the header's minimum section size.
    const int extra = (viewport()->width() - header->length()) / visible;  // truncates towards zero
    // A gap smaller than the number of visible columns leaves nothing to spread.
    if (extra == 0)
        return;
    for (int c = 0; c < header->count(); ++c)
        if (!header->isSectionHidden(c))
            header->resizeSection(c, qMax(header->minimumSectionSize(), header->sectionSize(c) + extra));
}

void TCampaignGrid::resizeEvent(QResizeEvent *event)
{
    QTableView::resizeEvent(event);
    // The base class must handle the event first, so the viewport width that fillColumns reads is
    // already the new one.
    m_fillTimer->start();
}

void TCampaignGrid::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter are consumed only when there is a current row; otherwise the table handles
    // them as usual.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        emit modifyRequested();
        return;
    }
    QTableView::keyPressEvent(event);
}
