/*
 * Edits three lists of address rows kept in MAILINGS_LOG, one tab each. TAddressModel reads one
 * kind's rows through addressStatement. On every insert or update it fills in the campaign, date,
 * error and log type before the SQL is built, and edits wait under manual submit. TAddressPage
 * writes pending edits when the user leaves a row, moves focus out of the grid, inserts, deletes
 * or exports, and when the dialog closes. m_posting, set through TBusyGuard, keeps the model's own
 * row and focus changes during a write from starting another write.
 */
#include "formsuscripciones.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/formats.h"
#include "framework/safecall.h"
#include "reportgrid.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

using engine::CampaignStatistics::TAddressKind;

namespace {
// Marks the page busy with a change of its own while in scope, so the row and
// focus changes the model causes meanwhile post nothing.
struct TBusyGuard
{
    // The destructor sets the flag back to false, not to its earlier value.
    explicit TBusyGuard(bool &flag) : m_flag(flag) { m_flag = true; }
    ~TBusyGuard() { m_flag = false; }
    bool &m_flag;
};
}  // namespace

// ---------------------------------------------------------------- TAddressModel

TAddressModel::TAddressModel(TAddressKind kind, const QSqlDatabase &db, QObject *parent)
    : QSqlTableModel(parent, db), m_kind(kind)
{
    setTable(QStringLiteral("MAILINGS_LOG"));
    // Edits stay in the model until submitAll, which is what lets isDirty report a pending row.
    setEditStrategy(QSqlTableModel::OnManualSubmit);
    // Both signals fire before the statement is built, so complete can add fields the user never
    // touched.
    connect(this, &QSqlTableModel::beforeInsert, this, [this](QSqlRecord &r) { complete(r); });
    connect(this, &QSqlTableModel::beforeUpdate, this, [this](int, QSqlRecord &r) { complete(r); });
}

// Replaces the SELECT the model would build from the table, so only rows of this model's kind are
// read.
QString TAddressModel::selectStatement() const
{
    return engine::CampaignStatistics::addressStatement(m_kind);
}

void TAddressModel::complete(QSqlRecord &record) const
{
    const auto set = [&record](const QString &field, const QVariant &value) {
        record.setValue(field, value);
        // Marking a field generated makes the model write it even when the user did not edit it.
        record.setGenerated(field, true);
    };
    set(QStringLiteral("ID_MAILINGS"), 0);
    set(QStringLiteral("LogDate"), core::formatLogDate());
    set(QStringLiteral("Error"), 0);
    set(QStringLiteral("LogType"), engine::CampaignStatistics::addressLogType(m_kind));
}

// ----------------------------------------------------------------- TAddressPage

TAddressPage::TAddressPage(TAddressKind kind, const QString &suffix, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("TabSheet") + suffix);
    m_model = new TAddressModel(kind, core::dataModuleMain()->Connection(), this);

    auto *navigator = new QWidget(this);
    navigator->setObjectName(QStringLiteral("DBNavigator") + suffix);
    auto *navLayout = new QHBoxLayout(navigator);
    navLayout->setContentsMargins(0, 0, 0, 0);
    navLayout->setSpacing(2);
    // Makes one navigator button whose click calls the given member function through safeCall.
    const auto button = [&](const QString &name, const QString &theme, QStyle::StandardPixmap fallback,
                            const QString &text, void (TAddressPage::*handler)()) {
        auto *b = new QToolButton(navigator);
        b->setObjectName(name);
        // The theme icon is preferred, with the style's standard icon when the theme lacks it.
        b->setIcon(QIcon::fromTheme(theme, style()->standardIcon(fallback)));
        b->setText(text);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setToolTip(text);
        b->setAccessibleName(text);
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, this, [this, handler] { framework::safeCall([&] { (this->*handler)(); }); });
        navLayout->addWidget(b);
    };
    button(QStringLiteral("ButtonInsertar"), QStringLiteral("list-add"), QStyle::SP_FileDialogNewFolder,
           QStringLiteral("Insertar"), &TAddressPage::insert);
    button(QStringLiteral("ButtonEliminar"), QStringLiteral("list-remove"), QStyle::SP_TrashIcon,
           QStringLiteral("Eliminar"), &TAddressPage::remove);
    button(QStringLiteral("ButtonGuardar"), QStringLiteral("dialog-ok-apply"), QStyle::SP_DialogApplyButton,
           QStringLiteral("Guardar"), &TAddressPage::post);
    navLayout->addStretch();

    m_grid = new TReportGrid(this);
    m_grid->setObjectName(QStringLiteral("DBGrid") + suffix);
    m_grid->setAccessibleName(QStringLiteral("Direcciones"));
    m_grid->setModel(m_model);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectItems);
    // Editing starts on a double-click, the platform edit key or any typed key.
    m_grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                            | QAbstractItemView::AnyKeyPressed);
    // The filter takes Insert, Ctrl+Delete and Enter before the grid sees them.
    m_grid->installEventFilter(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(navigator);
    layout->addWidget(m_grid);

    connect(m_grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &now, const QModelIndex &before) {
                currentRowChanged(now.row(), before.row());
            });
    // Focus is watched across the application, since leaving the grid can go to any widget.
    connect(qApp, &QApplication::focusChanged, this, &TAddressPage::focusChanged);
}

void TAddressPage::open()
{
    // A failed read throws with the database's message.
    if (!m_model->select())
        throw EPellimoreError(m_model->lastError().text());
    m_grid->setShownColumns({{QStringLiteral("LogText"), QStringLiteral("Email"), 400}});
    m_insertedRow = -1;
}

bool TAddressPage::hasPending() const
{
    return m_model->isDirty();
}

void TAddressPage::post()
{
    // post can be reached again from inside itself, when commitEditor or submitAll move rows and
    // focus. The flag turns such calls away.
    if (m_posting)
        return;
    const TBusyGuard guard(m_posting);

    // Text still in an open editor is moved into the model first; otherwise it would be neither
    // checked nor written.
    m_grid->commitEditor();
    if (!m_model->isDirty()) {
        m_insertedRow = -1;
        return;
    }
    // revertAll drops every pending change in the model, not only the empty new row.
    if (m_insertedRow >= 0
        && m_model->index(m_insertedRow, m_model->fieldIndex(QStringLiteral("LogText"))).data().toString().isEmpty()) {
        // An inserted row the user did not fill in is dropped, not stored.
        m_model->revertAll();
        m_insertedRow = -1;
        return;
    }
    qint64 key = -1;
    const bool inserting = m_insertedRow >= 0;
    // The current row's key is read before writing, because submitAll selects the rows again and
    // their positions may shift. selectKey then finds the row by its key.
    if (!inserting) {
        const QModelIndex current = m_grid->currentIndex();
        if (current.isValid())
            key = m_model->record(current.row()).value(QStringLiteral("ID_MAILINGS_LOG")).toLongLong();
    }
    if (!m_model->submitAll())
        throw EPellimoreError(m_model->lastError().text());
    m_insertedRow = -1;
    if (inserting) {
        // For a new row the key comes from SQLite's last_insert_rowid on the same connection. If
        // that fails, key stays -1 and no row is selected.
        QSqlQuery last(m_model->database());
        if (last.exec(QStringLiteral("SELECT last_insert_rowid()")) && last.next())
            key = last.value(0).toLongLong();
    }
    selectKey(key);
}

void TAddressPage::selectKey(qint64 key)
{
    // Looks the key up row by row and puts the cursor on that row's text cell; an unknown key
    // leaves the cursor alone.
    const int keyColumn = m_model->fieldIndex(QStringLiteral("ID_MAILINGS_LOG"));
    const int textColumn = m_model->fieldIndex(QStringLiteral("LogText"));
    for (int row = 0; row < m_model->rowCount(); ++row) {
        if (m_model->index(row, keyColumn).data().toLongLong() == key) {
            m_grid->setCurrentIndex(m_model->index(row, textColumn));
            return;
        }
    }
}

void TAddressPage::insert()
{
    // Pending edits are written first, so the new row is the only change left pending.
    post();
    const QModelIndex current = m_grid->currentIndex();
    // The new row goes in at the cursor's row, or at the top when nothing is current.
    const int row = current.isValid() ? current.row() : 0;
    const QModelIndex cell = [&] {
        // Adding the row and moving onto it is not a row change to post.
        const TBusyGuard guard(m_posting);
        if (!m_model->insertRow(row))
            throw EPellimoreError(m_model->lastError().text());
        m_insertedRow = row;
        const QModelIndex index = m_model->index(row, m_model->fieldIndex(QStringLiteral("LogText")));
        m_grid->setCurrentIndex(index);
        return index;
    }();
    // Focus returns to the grid before the editor opens on the new row's text cell.
    m_grid->setFocus();
    m_grid->edit(cell);
}

void TAddressPage::remove()
{
    m_grid->commitEditor();
    const QModelIndex current = m_grid->currentIndex();
    if (!current.isValid())
        return;
    if (current.row() == m_insertedRow) {
        // A row not yet stored is only given up.
        const TBusyGuard guard(m_posting);
        m_model->revertAll();
        m_insertedRow = -1;
        return;
    }
    TDataModuleMain *dm = core::dataModuleMain();
    // Any answer other than Yes, Cancel included, keeps the row.
    if (dm->ShowMessage(TMsgKind::Confirmation, dm->qLocalize(QStringLiteral("¿Desea eliminar este registro?")),
                        TMsgButtons::YesNoCancel)
        != TMsgResult::Yes)
        return;
    // Key and row are taken before the post below, which selects the rows again.
    const qint64 key = m_model->record(current.row()).value(QStringLiteral("ID_MAILINGS_LOG")).toLongLong();
    const int row = current.row();
    // Other pending edits are written first, so the delete stands alone.
    if (m_model->isDirty()) {
        post();
        selectKey(key);
    }
    // After selectKey the cursor marks the row to delete; the row number taken earlier is the
    // fallback.
    const int target = m_grid->currentIndex().isValid() ? m_grid->currentIndex().row() : row;
    const TBusyGuard guard(m_posting);
    // The error text is kept before revertAll undoes the pending delete, and then it is raised.
    if (!m_model->removeRow(target) || !m_model->submitAll()) {
        const QString error = m_model->lastError().text();
        m_model->revertAll();
        throw EPellimoreError(error);
    }
    // The cursor moves to the row that took the deleted one's place, or to the new last row:
    // deleting row 4 of 5 leaves 4 rows and selects row 3. An emptied list selects nothing.
    const int next = qMin(target, m_model->rowCount() - 1);
    if (next >= 0)
        m_grid->setCurrentIndex(m_model->index(next, m_model->fieldIndex(QStringLiteral("LogText"))));
}

void TAddressPage::currentRowChanged(int current, int previous)
{
    // Nothing happens while a write is running, when there was no previous row, when the row did
    // not change, or when no edit is pending.
    if (m_posting || previous < 0 || current == previous || !m_model->isDirty())
        return;
    // Leaving a row posts it; the user stays on the row moved to.
    framework::safeCall([&] {
        // The target's key is read before posting because the write selects the rows again. A move
        // onto the unsaved new row, or off all rows, gives -1, and the cursor is left where the
        // write puts it.
        const qint64 target =
            current >= 0 && current != m_insertedRow
                ? m_model->record(current).value(QStringLiteral("ID_MAILINGS_LOG")).toLongLong()
                : -1;
        post();
        if (target >= 0)
            selectKey(target);
    });
}

void TAddressPage::focusChanged(QWidget *old, QWidget *now)
{
    // Editors opened by the grid are its children, so focus moving into an editor still counts as
    // inside the grid.
    const auto inGrid = [this](QWidget *w) { return w && (w == m_grid || m_grid->isAncestorOf(w)); };
    if (!inGrid(old) || inGrid(now) || m_posting)
        return;
    if (!m_model->isDirty())
        return;
    framework::safeCall([this] { post(); });
}

bool TAddressPage::eventFilter(QObject *watched, QEvent *event)
{
    // While a cell is being edited, every key goes to the editor untouched.
    if (watched == m_grid && event->type() == QEvent::KeyPress && !m_grid->isEditing()) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Insert && key->modifiers() == Qt::NoModifier) {
            framework::safeCall([this] { insert(); });
            return true;
        }
        // Only Ctrl with Delete; a plain Delete is left to the grid.
        if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::ControlModifier) {
            framework::safeCall([this] { remove(); });
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && m_model->kind() == TAddressKind::Subscribe) {
            // Enter moves to the next cell (one visible column: the next row).
            const QModelIndex current = m_grid->currentIndex();
            // On the last row Enter is still consumed, but the cursor stays.
            if (current.isValid() && current.row() + 1 < m_model->rowCount())
                m_grid->setCurrentIndex(m_model->index(current.row() + 1, current.column()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ----------------------------------------------------------- TFormSuscripciones

TFormSuscripciones::TFormSuscripciones(QWidget *parent)
    : QDialog(parent)
{
    TDataModuleMain *dm = core::dataModuleMain();
    setObjectName(QStringLiteral("FormSuscripciones"));
    setWindowTitle(dm->qLocalize(QStringLiteral("Configuración")));
    resize(700, 500);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(new THeaderBand(dm->qLocalize(QStringLiteral("Suscripciones y correos devueltos")),
                                      dm->qLocalize(QStringLiteral(
                                          "Gestione aquí suscripciones, cancelaciones y correos devueltos")),
                                      this));

    PageControl = new QTabWidget(this);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    const struct
    {
        TAddressKind kind;
        const char *suffix;
        const char *caption;
    } tabs[] = {{TAddressKind::Subscribe, "S", "Suscripciones confirmadas"},
                {TAddressKind::UnSubscribe, "C", "Cancelaciones"},
                {TAddressKind::BouncedFailed, "B", "Correos devueltos"}};
    for (const auto &t : tabs) {
        // The suffix names the page's widgets: "S" gives "TabSheetS" and "DBGridS".
        auto *page = new TAddressPage(t.kind, QString::fromLatin1(t.suffix), PageControl);
        PageControl->addTab(page, dm->qLocalize(QString::fromUtf8(t.caption)));
        // m_pages keeps tab order, which FormShow and done walk.
        m_pages << page;
    }
    auto *body = new QVBoxLayout;
    body->setContentsMargins(8, 8, 8, 0);
    body->addWidget(PageControl);
    layout->addLayout(body, 1);

    QPushButton *exportar = ui::addReportButtons(this, layout);
    connect(exportar, &QPushButton::clicked, this, [this] { framework::safeCall([this] { ButtonExportarClick(); }); });
}

void TFormSuscripciones::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_opened) {
        m_opened = true;
        framework::safeCall([this] { FormShow(); });
    }
}

void TFormSuscripciones::FormShow()
{
    // Each page reads its rows on the first show; a failed read throws out of the loop and leaves
    // later pages unread.
    for (TAddressPage *page : m_pages)
        page->open();
}

TAddressPage *TFormSuscripciones::activePage() const
{
    // Null when the current tab is not an address page.
    return qobject_cast<TAddressPage *>(PageControl->currentWidget());
}

TAddressPage *TFormSuscripciones::page(TAddressKind kind) const
{
    // The first page of that kind, or null when there is none.
    for (TAddressPage *p : m_pages)
        if (p->model()->kind() == kind)
            return p;
    return nullptr;
}

void TFormSuscripciones::ButtonExportarClick()
{
    TAddressPage *page = activePage();
    // Pending edits are written first so the export includes them.
    page->post();
    QSqlQuery query(core::dataModuleMain()->Connection());
    // A forward-only query reads the rows once, straight into the export.
    query.setForwardOnly(true);
    if (!query.exec(engine::CampaignStatistics::addressStatement(page->model()->kind())))
        throw EPellimoreError(query.lastError().text());
    ui::exportGrid(page->grid(), query);
}

void TFormSuscripciones::done(int result)
{
    // Whatever the user typed is stored before the window goes; a change the
    // database refuses keeps the window open to correct it.
    for (TAddressPage *page : m_pages)
        if (!framework::safeCall([page] { page->post(); }))
            return;
    QDialog::done(result);
}
