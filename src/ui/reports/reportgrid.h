#pragma once

#include "engine/reports/textexport.h"

#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

class QBoxLayout;
class QDialog;
class QLabel;
class QPushButton;
class QSqlQuery;

// The grid's delegate; remembers the cell editor it opened last, and shows a
// value its cell cuts short whole as the cell's tip.
class TEditorTrackingDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
    mutable QPointer<QWidget> editor;
};

// A grid of log rows: titles shown, columns resizable and reorderable, word wrap.
// Rows are fetched from the model as they are scrolled to.
class TReportGrid : public QTableView
{
    Q_OBJECT
public:
    explicit TReportGrid(QWidget *parent = nullptr);

    // Shows only the given fields, in this order, with these titles and widths;
    // every other column of the model is hidden. Called again after the model's
    // statement changes.
    struct TShown
    {
        QString field;
        QString title;
        int width;
    };
    // lastTakesTheRest: the last of them takes the room the others leave (a long
    // text beside short ones is then read without a sideways scroll).
    void setShownColumns(const QList<TShown> &columns, bool lastTakesTheRest = false);
    // Fields and titles of the visible columns in the order they are shown.
    QList<engine::TextExport::TColumn> visibleColumns() const;
    // Writes what an open cell editor holds into the model and closes it.
    void commitEditor();
    bool isEditing() const { return state() == QAbstractItemView::EditingState; }

private:
    void applyColumns();
    QList<TShown> m_shown;
    bool m_lastTakesTheRest = false;
    TEditorTrackingDelegate *m_delegate;
};

// The white band at the top of a report window: a heading and a line under it.
class THeaderBand : public QWidget
{
    Q_OBJECT
public:
    THeaderBand(const QString &heading, const QString &line, QWidget *parent = nullptr);
};

namespace ui {
// Asks for a file name ("exp", text filter), writes the titles of the grid's
// visible columns and the rows of query to it as Unicode text and opens it with
// the desktop shell. Does nothing when the user cancels. Throws EPellimoreError.
void exportGrid(const TReportGrid *grid, QSqlQuery &query);

// The button row of a report window: "Exportar" on the left (returned, for the
// window to connect), "Aceptar" (result 1) and "Cancelar" (result 2) on the right.
QPushButton *addReportButtons(QDialog *dialog, QBoxLayout *layout);
} // namespace ui
