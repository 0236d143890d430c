/*
 * Configures a read-only, whole-row-select table over the live log model, with fixed-height rows.
 * It hides the key and type columns, so only the date, the error flag and the text show.
 */
#include "loggrid.h"

#include "livelogmodel.h"

#include <QHeaderView>

TLogGrid::TLogGrid(TLiveLogModel *model, QWidget *parent) : QTableView(parent)
{
    setObjectName(QStringLiteral("wwDataGridL"));
    setAccessibleName(QStringLiteral("Registro de envíos"));
    setModel(model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    verticalHeader()->hide();
    // Fixed rows only as tall as one line of text, plus 4 pixels, since word wrap is off.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setStretchLastSection(true);
    // Hidden columns stay in the model, so their values are still available through rowAt.
    for (int c : {TLiveLogModel::ColId, TLiveLogModel::ColIdMailings, TLiveLogModel::ColLogType})
        setColumnHidden(c, true);
    setColumnWidth(TLiveLogModel::ColLogDate, 130);
    setColumnWidth(TLiveLogModel::ColError, 92);
    setColumnWidth(TLiveLogModel::ColLogText, 600);
    setFixedHeight(216);
}
