/*
 * Shows report rows in a table view whose columns are chosen, titled and ordered by field name,
 * and builds the pieces a report window puts around it. TReportGrid installs a
 * TEditorTrackingDelegate that remembers the last editor it opened, which commitEditor uses to
 * flush a pending edit. setShownColumns stores the wanted fields, and applyColumns hides, titles,
 * sizes and reorders the model's columns to match them. visibleColumns reads the result back in
 * on-screen order, and exportGrid passes that list with a query to the text exporter. applyColumns
 * returns at once without a model, so the list only takes effect once one is set.
 */
#include "reportgrid.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/windowsetup.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QToolTip>
#include <QSqlQuery>
#include <QVBoxLayout>

TReportGrid::TReportGrid(QWidget *parent)
    : QTableView(parent), m_delegate(new TEditorTrackingDelegate(this))
{
    setItemDelegate(m_delegate);
    setWordWrap(true);
    setAlternatingRowColors(false);
    horizontalHeader()->setVisible(true);
    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows keep the height of one text line plus 8 pixels, and Fixed stops the user from dragging
    // them taller.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
}

QWidget *TEditorTrackingDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                               const QModelIndex &index) const
{
    QWidget *created = QStyledItemDelegate::createEditor(parent, option, index);
    // The member is mutable so that this const override can record the editor; as a QPointer it
    // reads null once the view destroys the editor.
    editor = created;
    return created;
}

bool TEditorTrackingDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                        const QModelIndex &index)
{
    // Acts only when the model gives no tip of its own; otherwise the base class handles the
    // event.
    if (event && event->type() == QEvent::ToolTip && index.isValid() && !index.data(Qt::ToolTipRole).isValid()) {
        const QString text = index.data(Qt::DisplayRole).toString();
        // The room for text is the cell width less the focus-frame margin on each side and 6 more
        // pixels. A 120-pixel cell with a 2-pixel margin leaves 110, so a value 130 pixels wide
        // gets the tip.
        const int room = view->visualRect(index).width() - 2 * view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) - 6;
        if (!text.isEmpty() && option.fontMetrics.horizontalAdvance(text) > room) {
            // Log rows hold server replies and addresses: shown as text, never as markup.
            QToolTip::showText(event->globalPos(), QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped()), view,
                               view->visualRect(index));
            // Marks the event as handled, so it does not also go to the base class.
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void TReportGrid::setShownColumns(const QList<TShown> &columns, bool lastTakesTheRest)
{
    m_shown = columns;
    m_lastTakesTheRest = lastTakesTheRest;
    applyColumns();
}

void TReportGrid::applyColumns()
{
    QAbstractItemModel *m = model();
    if (!m)
        return;
    const int count = m->columnCount();
    QList<int> logical;
    // Every column starts hidden, so only the fields found below are shown; a listed field the
    // model lacks is skipped without notice.
    for (int c = 0; c < count; ++c)
        setColumnHidden(c, true);
    for (const TShown &s : m_shown) {
        for (int c = 0; c < count; ++c) {
            // Field names match ignoring case, so "idmailings" matches "IDMailings"; the break
            // keeps the first matching column.
            if (framework::columnFieldName(m, c).compare(s.field, Qt::CaseInsensitive) == 0) {
                m->setHeaderData(c, Qt::Horizontal, s.title);
                setColumnHidden(c, false);
                setColumnWidth(c, s.width);
                logical << c;
                break;
            }
        }
    }
    // Shown columns first, in the given order. The hidden ones after them would keep
    // the header's own "stretch last section" from the last shown one: it is told so.
    QHeaderView *h = horizontalHeader();
    for (int i = 0; i < logical.size(); ++i) {
        // Moving each shown column to visual position i leaves them at positions 0..n-1 in list
        // order. For logical columns [3, 1], column 3 moves to the front, then column 1 to
        // position 1.
        h->moveSection(h->visualIndex(logical.at(i)), i);
        const bool rest = m_lastTakesTheRest && i + 1 == logical.size();
        // Every shown section is set explicitly, which also clears a Stretch left over from an
        // earlier call.
        h->setSectionResizeMode(logical.at(i), rest ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
}

QList<engine::TextExport::TColumn> TReportGrid::visibleColumns() const
{
    QList<engine::TextExport::TColumn> columns;
    const QAbstractItemModel *m = model();
    const QHeaderView *h = horizontalHeader();
    if (!m)
        return columns;
    // Walks visual positions and maps each to its logical column, so a column the user dragged
    // elsewhere is exported where it is seen.
    for (int v = 0; v < h->count(); ++v) {
        const int c = h->logicalIndex(v);
        if (h->isSectionHidden(c))
            continue;
        columns << engine::TextExport::TColumn{framework::columnFieldName(m, c),
                                               m->headerData(c, Qt::Horizontal).toString()};
    }
    return columns;
}

void TReportGrid::commitEditor()
{
    // Returns when no editor is open, or once the remembered editor has been destroyed.
    if (state() != QAbstractItemView::EditingState || !m_delegate->editor)
        return;
    QWidget *editor = m_delegate->editor;
    commitData(editor);
    // The data is committed before the editor closes, so the typed value reaches the model; NoHint
    // opens no other cell.
    closeEditor(editor, QAbstractItemDelegate::NoHint);
}

THeaderBand::THeaderBand(const QString &heading, const QString &line, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("PanelHeader"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, QColor(0x33, 0x33, 0x33));
    setPalette(p);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    auto *title = new QLabel(heading, this);
    title->setObjectName(QStringLiteral("LabelTitulo"));
    QFont f = title->font();
    f.setBold(true);
    // The heading is 1.4 times the label's default size, so 9 points become 12.6.
    f.setPointSizeF(f.pointSizeF() * 1.4);
    title->setFont(f);
    auto *text = new QLabel(line, this);
    text->setObjectName(QStringLiteral("LabelSubtitulo"));
    text->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(text);
}

void ui::exportGrid(const TReportGrid *grid, QSqlQuery &query)
{
    TDataModuleMain *dm = core::dataModuleMain();
    const QString fileName = dm->ui()->GetSaveFileName(dm->qLocalize(QStringLiteral("Exportar")),
                                                       QStringLiteral("Texto (*.txt)"),
                                                       QStringLiteral("exp"));
    if (fileName.isEmpty())
        return;
    core::refuseDatabaseFile(fileName, dm->databaseFile());
    dm->ui()->SetBusyCursor(true);
    try {
        // The progress callback lets the window repaint during a long write, while user input
        // stays queued.
        engine::TextExport::writeQuery(query, grid->visibleColumns(), fileName,
                                       [](qint64) { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    } catch (...) {
        dm->ui()->SetBusyCursor(false);
        // The busy cursor is reset on failure too, and the error then goes on to the caller
        // unchanged.
        throw;
    }
    dm->ui()->SetBusyCursor(false);
    dm->OpenShellFile(fileName);
}

QPushButton *ui::addReportButtons(QDialog *dialog, QBoxLayout *layout)
{
    TDataModuleMain *dm = core::dataModuleMain();
    auto button = [&](const QString &caption, const QString &name) {
        auto *b = new QPushButton(dm->qLocalize(caption), dialog);
        b->setObjectName(name);
        // With autoDefault off, focusing a button does not make it the dialog's default for the
        // Enter key.
        b->setAutoDefault(false);
        return b;
    };
    QPushButton *exportar = button(QStringLiteral("Exportar"), QStringLiteral("ButtonExportar"));
    QPushButton *aceptar = button(QStringLiteral("Aceptar"), QStringLiteral("ButtonAceptar"));
    QPushButton *cancelar = button(QStringLiteral("Cancelar"), QStringLiteral("ButtonCancelar"));
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 0);
    buttons->addWidget(exportar);
    buttons->addStretch();
    buttons->addWidget(aceptar);
    buttons->addWidget(cancelar);
    layout->addLayout(buttons);
    QObject::connect(aceptar, &QPushButton::clicked, dialog, [dialog] { dialog->done(1); });
    // 1 equals QDialog::Accepted, but 2 is neither Accepted nor Rejected (0), so a caller can tell
    // Cancelar from closing the window.
    QObject::connect(cancelar, &QPushButton::clicked, dialog, [dialog] { dialog->done(2); });
    return exportar;
}
