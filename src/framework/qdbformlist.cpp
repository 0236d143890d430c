/*
 * Runs a record list window: a grid over a table's rows, with a delayed search, sorting by header,
 * and actions that open one record in a TQDBForm edit window and write the outcome back.
 * QueryMaster reads the list, without secret columns, into m_rows, which the grid shows. QMaster
 * reads the single row of an action into ClientDataSetMaster, the one-row copy that the edit
 * window's inputs are bound to. UseTable must come before SetDataSources and FormCreate;
 * FormCreate opens the list. An action sets Tag and shows the edit window, whose onClosed calls
 * qApplyUpdates. That writes the copy in one transaction and mirrors the change into the grid
 * without reading the list again.
 */
#include "qdbformlist.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/query.h"
#include "qdbform.h"
#include "qmemorytable.h"
#include "safecall.h"
#include "themeicon.h"
#include "windowsetup.h"

#include <QAction>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

// Throws when no data module exists, so callers never go on with a missing connection.
TDataModuleMain &dataModule()
{
    TDataModuleMain *dm = core::dataModuleMain();
    if (!dm)
        throw EPellimoreError(QStringLiteral("El módulo de datos no está disponible."));
    return *dm;
}

QString quoted(const QString &identifier, QSqlDriver::IdentifierType type)
{
    // Quotes an identifier the way the connection's driver expects; it needs the data module,
    // reached through dataModule().
    return dataModule().Connection().driver()->escapeIdentifier(identifier, type);
}

} // namespace

bool framework::isSecretColumn(const QString &field)
{
    // The test ignores case: "Pass" and "UserPassword" count as secret, "Passport" does not.
    return field.compare(QLatin1String("Pass"), Qt::CaseInsensitive) == 0
           || field.endsWith(QLatin1String("Password"), Qt::CaseInsensitive);
}

// Without a data module both queries get a default database handle, and FormCreate later throws
// through dataModule().
TQDBFormList::TQDBFormList(QWidget *parent)
    : QWidget(parent),
      QueryMaster(new TQuery(core::dataModuleMain() ? core::dataModuleMain()->Connection() : QSqlDatabase(), this)),
      QMaster(new TQuery(core::dataModuleMain() ? core::dataModuleMain()->Connection() : QSqlDatabase(), this)),
      ClientDataSetMaster(new TQMemoryTable(this)),
      m_rows(new TQMemoryTable(this))
{
    // The window deletes itself on close, so the destructor runs: the layout is saved and the edit
    // window deleted.
    setAttribute(Qt::WA_DeleteOnClose);
    // The copy must be editable so that the edit window's inputs can write into it.
    ClientDataSetMaster->setEditable(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("PanelContent"));
    auto *content = new QVBoxLayout(m_content);
    content->setContentsMargins(4, 4, 4, 4);

    m_toolBar = new QToolBar(m_content);
    m_toolBar->setObjectName(QStringLiteral("ToolBar"));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto makeAction = [this](const QString &name, const QString &text, const QIcon &icon) {
        auto *action = new QAction(icon, text, this);
        action->setObjectName(name);
        action->setToolTip(text);
        m_toolBar->addAction(action);
        // The tool button gets the action's name with a "Button" prefix and an accessible name, so
        // it can be found by name and read by screen readers.
        if (QWidget *button = m_toolBar->widgetForAction(action)) {
            button->setObjectName(QStringLiteral("Button") + name);
            button->setAccessibleName(text);
        }
        return action;
    };
    DataSetInsert1 = makeAction(QStringLiteral("DataSetInsert1"), QStringLiteral("Crear"),
                                framework::themeIcon(QStringLiteral("document-new"), QStyle::SP_FileIcon));
    DataSetEdit1 = makeAction(QStringLiteral("DataSetEdit1"), QStringLiteral("Modificar"),
                              framework::themeIcon(QStringLiteral("document-edit"), QStyle::SP_FileDialogDetailedView));
    DataSetDelete1 = makeAction(QStringLiteral("DataSetDelete1"), QStringLiteral("Eliminar"),
                                framework::themeIcon(QStringLiteral("edit-delete"), QStyle::SP_TrashIcon));
    m_toolBar->addSeparator();
    DataSetCopy = makeAction(QStringLiteral("DataSetCopy"), QStringLiteral("Copiar"),
                             framework::themeIcon(QStringLiteral("edit-copy"), QStyle::SP_FileLinkIcon));
    m_toolBar->addSeparator();
    ActionRefrescar = makeAction(QStringLiteral("ActionRefrescar"), QStringLiteral("Refrescar"),
                                 framework::themeIcon(QStringLiteral("view-refresh"), QStyle::SP_BrowserReload));
    // The tooltip differs from the text because refreshing also clears the search and the sort.
    ActionRefrescar->setToolTip(QStringLiteral("Ver todos"));
    content->addWidget(m_toolBar);

    wwSearchBox = new QLineEdit(m_content);
    wwSearchBox->setObjectName(QStringLiteral("wwSearchBox"));
    wwSearchBox->setPlaceholderText(QStringLiteral(" Buscar..."));
    wwSearchBox->setAccessibleName(QStringLiteral("Buscar"));
    wwSearchBox->setClearButtonEnabled(true);
    content->addWidget(wwSearchBox);

    wwDataGrid = new QTableView(m_content);
    wwDataGrid->setObjectName(QStringLiteral("wwDataGrid"));
    wwDataGrid->setAccessibleName(QStringLiteral("Lista"));
    wwDataGrid->setModel(m_rows);
    wwDataGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    wwDataGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    wwDataGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    wwDataGrid->setWordWrap(true);
    wwDataGrid->verticalHeader()->hide();
    QHeaderView *header = wwDataGrid->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(true);
    // The selected row stays visible when the grid has no focus.
    QPalette palette = wwDataGrid->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Highlight, QColor(0xE2, 0xEF, 0xF8));
        palette.setColor(group, QPalette::HighlightedText, Qt::black);
    }
    wwDataGrid->setPalette(palette);
    // Key presses on the grid and wheel events on its viewport pass through eventFilter first.
    wwDataGrid->installEventFilter(this);
    wwDataGrid->viewport()->installEventFilter(this);
    content->addWidget(wwDataGrid, 1);
    layout->addWidget(m_content, 1);

    m_logoLabel = new QLabel(this);
    m_logoLabel->setObjectName(QStringLiteral("LabelLogo"));
    m_logoLabel->hide();
    layout->addWidget(m_logoLabel);

    TimerDelaySearch = new QTimer(this);
    TimerDelaySearch->setObjectName(QStringLiteral("TimerDelaySearch"));
    TimerDelaySearch->setSingleShot(true);
    // Because every text change restarts the timer, a search runs 750 ms after the last keystroke,
    // not on every one.
    TimerDelaySearch->setInterval(750);

    connect(DataSetInsert1, &QAction::triggered, this, [this] { framework::safeCall([this] { DataSetInsert1Execute(); }); });
    connect(DataSetEdit1, &QAction::triggered, this, [this] { framework::safeCall([this] { DataSetEdit1Execute(); }); });
    connect(DataSetDelete1, &QAction::triggered, this, [this] { framework::safeCall([this] { DataSetDelete1Execute(); }); });
    connect(DataSetCopy, &QAction::triggered, this, [this] { framework::safeCall([this] { DataSetCopyExecute(); }); });
    connect(ActionRefrescar, &QAction::triggered, this, [this] { framework::safeCall([this] { ActionRefrescarExecute(); }); });
    connect(wwSearchBox, &QLineEdit::textChanged, TimerDelaySearch, qOverload<>(&QTimer::start));
    connect(TimerDelaySearch, &QTimer::timeout, this, [this] { framework::safeCall([this] { TimerDelaySearchTimer(); }); });
    // A double-click edits only while the edit action is enabled, that is, while rows exist and
    // actions are allowed.
    connect(wwDataGrid, &QAbstractItemView::doubleClicked, this, [this] {
        if (DataSetEdit1->isEnabled())
            DataSetEdit1->trigger();
    });
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
        // A column of -1 (indicator cleared) or out of range starts no new query.
        if (column < 0 || column >= m_rows->columnCount())
            return;
        // An ascending title asks for the plain order; the window appends " DESC "
        // when the flag is false.
        const QString field = m_rows->fields().at(column);
        framework::safeCall([&] { wwDataGridCanSort(field, order == Qt::AscendingOrder); });
    });
    // The action states follow the row count whenever the list model resets, gains rows or loses
    // rows.
    connect(m_rows, &QAbstractItemModel::modelReset, this, &TQDBFormList::updateActions);
    connect(m_rows, &QAbstractItemModel::rowsInserted, this, &TQDBFormList::updateActions);
    connect(m_rows, &QAbstractItemModel::rowsRemoved, this, &TQDBFormList::updateActions);
    updateActions();
}

TQDBFormList::~TQDBFormList()
{
    // The edit window belongs to the list window and is deleted with it.
    saveLayout();
    delete pFormEdit;
}

int TQDBFormList::currentRow() const
{
    const QModelIndex current = wwDataGrid->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void TQDBFormList::setCurrentRow(int row)
{
    // Rows out of range, including any row of an empty list, are ignored.
    if (row < 0 || row >= m_rows->rowCount())
        return;
    // Keeps the grid's current column, or 0, and moves right past hidden columns so the current
    // cell is visible. The last column is taken even when it is hidden.
    int column = wwDataGrid->currentIndex().isValid() ? wwDataGrid->currentIndex().column() : 0;
    while (column < m_rows->columnCount() - 1 && wwDataGrid->isColumnHidden(column))
        ++column;
    wwDataGrid->setCurrentIndex(m_rows->index(row, column));
    wwDataGrid->selectRow(row);
}

void TQDBFormList::UseTable(const QString &table, const QString &key, TQDBForm *editForm, const QString &editFormTag,
                            QSqlTableModel *dataSetToUpdate)
{
    sTabla = table;
    sClave = key;
    // This key goes to an inserted record when the data module finds no next key.
    sFirstID = QStringLiteral("001");
    pDataSetToUpdate = dataSetToUpdate;
    // QMaster reads whole rows, secret columns included, for the edit window; QueryMaster, below,
    // reads the list.
    QMaster->sSQL = QStringLiteral("SELECT * FROM ") + table;
    // The grid's rows never hold a secret: a hidden column is still in the model
    // (and announced to screen readers), and the search runs over the model's
    // text columns.
    QStringList columns;
    const QSqlRecord rec = core::dataModuleMain() ? core::dataModuleMain()->Connection().record(table) : QSqlRecord();
    for (int i = 0; i < rec.count(); ++i)
        if (!framework::isSecretColumn(rec.fieldName(i)))
            columns << quoted(rec.fieldName(i), QSqlDriver::FieldName);
    // For example, with 5 columns of which one is "Password", the list selects the other 4 by
    // name. With no secret column, or no record read, it stays SELECT *.
    QueryMaster->sSQL = columns.isEmpty() || columns.size() == rec.count()
                            ? QMaster->sSQL
                            : QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ")
                                  + table;
    pFormEdit = editForm;
    // editForm must not be null, because it is used at once.
    pFormEdit->TagString = editFormTag;
}

void TQDBFormList::addGridColumn(const QString &field, const QString &title, int width)
{
    m_columns.append({field, title, width});
    m_rows->setTitle(field, title);
}

void TQDBFormList::setMasterIndex(const QString &field, bool descending)
{
    m_indexField = field;
    m_indexDescending = descending;
}

void TQDBFormList::SetDataSources()
{
    if (!pFormEdit)
        return;
    // The copy has the columns of the table from the start, so the inputs can be bound.
    ClientDataSetMaster->setFields([this] {
        QStringList names;
        const QSqlRecord rec = dataModule().Connection().record(sTabla);
        for (int i = 0; i < rec.count(); ++i)
            names << rec.fieldName(i);
        return names;
    }());
    pFormEdit->setMasterModel(ClientDataSetMaster);
    // Every close of the edit window goes through qApplyUpdates, whatever its result.
    pFormEdit->onClosed = [this] { qApplyUpdates(); };
}

void TQDBFormList::FormCreate()
{
    TDataModuleMain &dm = dataModule();
    dm.qLoadMask(QString(), true);
    // The statements set by UseTable are kept: sSQL is the base of search, sort and refresh, and
    // sSQLEdit is the base of the row query.
    sSQL = QueryMaster->sSQL;
    sSQLEdit = QMaster->sSQL;
    bEnabledActions = true;
    // For example, key "ID" and second key "Cuenta" make QMaster read the table WHERE ID = :ID AND
    // Cuenta = :Cuenta, with the driver quoting the identifiers.
    QString where = QStringLiteral(" WHERE ") + quoted(sClave, QSqlDriver::FieldName) + QStringLiteral(" = :") + sClave;
    if (!sClave2.isEmpty())
        where += QStringLiteral(" AND ") + quoted(sClave2, QSqlDriver::FieldName) + QStringLiteral(" = :") + sClave2;
    QMaster->sSQL = sSQLEdit + where;
    openList();
    framework::setMainConfig(this);
    m_logoLabel->setText(windowTitle());
    resize(800, 400);
}

void TQDBFormList::openList()
{
    QueryMaster->Open();
    loadRows();
}

void TQDBFormList::loadRows()
{
    // The current row is remembered by its key value, so the same record stays current after a
    // reload.
    const QString key = currentRow() >= 0 ? m_rows->value(currentRow(), sClave).toString() : QString();
    QHeaderView *header = wwDataGrid->horizontalHeader();
    const int columnsBefore = m_rows->columnCount();
    // The header state is saved only when the grid already had columns, that is, not on the first
    // load.
    if (columnsBefore > 0)
        m_headerState = header->saveState();
    {
        // Blocking the header keeps restoreState from emitting sortIndicatorChanged, which would
        // start a new sorted query.
        const QSignalBlocker blocker(header);
        m_rows->load(*QueryMaster);
        // The list is sorted by the master index only when the statement has no ORDER BY, so a
        // header sort chosen by the user takes precedence.
        if (!m_indexField.isEmpty() && !QueryMaster->sSQL.contains(QLatin1String("ORDER BY "), Qt::CaseInsensitive))
            m_rows->sortBy(m_indexField, m_indexDescending);
        // With the same column count, the user's widths and column order survive the reload;
        // otherwise the declared design is applied from scratch.
        if (columnsBefore == m_rows->columnCount() && !m_headerState.isEmpty())
            header->restoreState(m_headerState);
        else
            applyDesign();
    }
    int row = 0;
    // The loop has no break, so with duplicate keys the last match wins. With no key, or no match,
    // the first row becomes current.
    for (int r = 0; !key.isEmpty() && r < m_rows->rowCount(); ++r)
        if (m_rows->value(r, sClave).toString() == key)
            row = r;
    setCurrentRow(row);
    updateActions();
}

void TQDBFormList::applyDesign()
{
    // With no declared columns, every column stays visible as loaded.
    if (m_columns.isEmpty())
        return;
    QHeaderView *header = wwDataGrid->horizontalHeader();
    for (int c = 0; c < m_rows->columnCount(); ++c)
        wwDataGrid->setColumnHidden(c, true);
    for (int i = 0; i < m_columns.size(); ++i) {
        const int logical = m_rows->fieldIndex(m_columns.at(i).field);
        if (logical < 0)
            continue;
        wwDataGrid->setColumnHidden(logical, false);
        header->resizeSection(logical, m_columns.at(i).width);
        // Moving declared column i to visual position i keeps the order in which the columns were
        // added. A field the list lacks is skipped, and its position then holds a hidden column,
        // so the visible order stays the same.
        header->moveSection(header->visualIndex(logical), i);
    }
}

void TQDBFormList::updateActions()
{
    // Insert needs only an open list; edit, copy and delete also need a row. bEnabledActions gates
    // all four.
    const bool open = QueryMaster->isActive();
    const bool hasRows = open && m_rows->rowCount() > 0;
    DataSetInsert1->setEnabled(bEnabledActions && open);
    DataSetEdit1->setEnabled(bEnabledActions && hasRows);
    DataSetCopy->setEnabled(bEnabledActions && hasRows);
    DataSetDelete1->setEnabled(bEnabledActions && hasRows);
}

QVariant TQDBFormList::qGetCurrentValue(const QString &sFieldName) const
{
    // Returns null when the list lacks the field or no row is current.
    if (!m_rows->hasField(sFieldName) || currentRow() < 0)
        return {};
    return m_rows->value(currentRow(), sFieldName);
}

void TQDBFormList::DataSetInsert1Execute() { DataSetAction(QStringLiteral("INSERT")); }
void TQDBFormList::DataSetEdit1Execute() { DataSetAction(QStringLiteral("UPDATE")); }
void TQDBFormList::DataSetDelete1Execute() { DataSetAction(QStringLiteral("DELETE")); }
void TQDBFormList::DataSetCopyExecute() { DataSetAction(QStringLiteral("COPY")); }

bool TQDBFormList::DataSetAction(const QString &sAction)
{
    TDataModuleMain &dm = dataModule();
    // Tag is reset and the list disabled before reading. On any early return or exception, the
    // guard re-enables the list unless the edit window was shown.
    dm.qLoadMask(QString(), true);
    Tag = 0;
    if (pFormEdit)
        pFormEdit->Tag = 0;
    m_content->setEnabled(false);
    bool started = false;
    const auto restore = qScopeGuard([&] {
        if (!started) {
            Tag = 0;
            m_content->setEnabled(true);
        }
    });

    const bool insert = sAction == QLatin1String("INSERT");
    m_actionRow = currentRow();
    // An insert keeps the text "NULL" as its old key; writeCopy does not use the old key for Tag
    // 1.
    sOldKeyValue = insert ? QStringLiteral("NULL") : qGetCurrentValue(sClave).toString();
    QMaster->Close();
    QMaster->params.insert(sClave, sOldKeyValue);
    if (!sClave2.isEmpty())
        QMaster->params.insert(sClave2, qGetCurrentValue(sClave2).toString());
    if (insert) {
        QMaster->params.insert(sClave, QVariant());  // no row has a NULL key
    }
    // For an insert the NULL key matches no row, so the copy receives no row from the database.
    QMaster->Open();
    ClientDataSetMaster->load(*QMaster);

    // When edit, copy or delete reads zero rows, the record was deleted after the list was read.
    if (!insert && ClientDataSetMaster->rowCount() == 0) {
        ClientDataSetMaster->clearRows();
        dm.ShowMessage(TMsgKind::Information, dm.qLocalize(QStringLiteral("El registro ha sido eliminado.")));
        return false;
    }

    int row = 0;
    if (insert) {
        Tag = 1;
        row = ClientDataSetMaster->appendRow();
        // An empty answer from the data module falls back to sFirstID ("001").
        QString key = dm.qGetNextDataBaseId(sTabla, sClave);
        if (key.isEmpty())
            key = sFirstID;
        ClientDataSetMaster->setValue(row, sClave, key);
        // Lets the window fill in the new row's starting values.
        NewRecord(ClientDataSetMaster, row);
    } else if (sAction == QLatin1String("UPDATE")) {
        Tag = 2;
    } else if (sAction == QLatin1String("DELETE")) {
        Tag = 3;
    } else if (sAction == QLatin1String("COPY")) {
        QString key = dm.qGetNextDataBaseId(sTabla, sClave);
        if (key.isEmpty())
            key = QStringLiteral("0");
        // A copy keeps the read row at 0 and appends a duplicate with a new key ("0" when none is
        // found). The edit window shows the duplicate, and it is written as a new record (Tag 1).
        QVector<QVariant> values = ClientDataSetMaster->rowValues(0);
        values[ClientDataSetMaster->fieldIndex(sClave)] = key;
        row = ClientDataSetMaster->appendRow(values);
        Tag = 1;
    } else {
        // The guard re-enables the list before the exception leaves.
        throw EPellimoreError(QStringLiteral("Acción desconocida: %1").arg(sAction));
    }

    // Without an edit window nothing is shown, and the guard restores the list.
    if (!pFormEdit)
        return false;
    started = true;
    pFormEdit->Tag = Tag;
    const QString caption = windowTitle();
    pFormEdit->setWindowTitle(caption + (Tag == 1 ? QStringLiteral(" » Crear")
                                         : Tag == 2 ? QStringLiteral(" » Modificar")
                                                    : QStringLiteral(" » Eliminar")));
    pFormEdit->sOldKeyValue = sOldKeyValue;
    // bLoading is cleared before the inputs read the row.
    dm.bLoading = false;
    pFormEdit->showRow(row);
    pFormEdit->show();
    pFormEdit->raise();
    pFormEdit->activateWindow();
    // Returns false in every case; the outcome arrives later, through qApplyUpdates.
    return false;
}

void TQDBFormList::AvoidKeyViolation()
{
    // Only new records, created or copied, can collide with an existing key.
    if (Tag != 1 || !pFormEdit)
        return;
    TDataModuleMain &dm = dataModule();
    const int row = pFormEdit->masterRow();
    const QString k = ClientDataSetMaster->value(row, sClave).toString();
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %1 = :key")
                  .arg(quoted(sClave, QSqlDriver::FieldName), quoted(sTabla, QSqlDriver::TableName)));
    q.bindValue(QStringLiteral(":key"), k);
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
    // The key is checked against the database now, because another window may have taken it after
    // the edit window opened.
    if (!q.next())
        return;  // the key is free
    QString pattern;
    // Scans back from the second-to-last character to the last non-digit. "CAM015" gives "CAM%"
    // and "ABC" gives "AB%"; an all-digit key such as "015" gives an empty pattern.
    for (qsizetype i = k.size() - 2; i >= 0; --i) {
        if (!k.at(i).isDigit()) {
            pattern = k.left(i + 1) + u'%';
            break;
        }
    }
    // The taken key is replaced by the data module's next key for that pattern before anything is
    // written.
    ClientDataSetMaster->setValue(row, sClave, dm.qGetNextDataBaseId(sTabla, sClave, pattern));
}

bool TQDBFormList::writeCopy(QString &error, bool &gone)
{
    QSqlDatabase db = dataModule().Connection();
    const int row = pFormEdit->masterRow();
    const QString table = quoted(sTabla, QSqlDriver::TableName);
    QSqlQuery q(db);
    auto keyCondition = [&] {
        QString w = QStringLiteral(" WHERE ") + quoted(sClave, QSqlDriver::FieldName) + QStringLiteral(" = :oldKey");
        if (!sClave2.isEmpty())
            w += QStringLiteral(" AND ") + quoted(sClave2, QSqlDriver::FieldName) + QStringLiteral(" = :oldKey2");
        return w;
    };
    auto bindKey = [&] {
        q.bindValue(QStringLiteral(":oldKey"), sOldKeyValue);
        if (!sClave2.isEmpty())
            q.bindValue(QStringLiteral(":oldKey2"), QMaster->params.value(sClave2));
    };

    // The whole write runs in one transaction; any failure rolls it back and leaves the table as
    // it was.
    if (!db.transaction()) {
        error = db.lastError().text();
        return false;
    }
    bool ok = true;
    if (Tag == 1) {
        QStringList names, marks;
        QVariantList values;
        const QStringList &fields = ClientDataSetMaster->fields();
        for (int c = 0; c < fields.size(); ++c) {
            const QVariant v = ClientDataSetMaster->value(row, fields.at(c));
            if (v.isNull())
                continue;  // the table's default applies
            names << quoted(fields.at(c), QSqlDriver::FieldName);
            marks << QStringLiteral("?");
            values << v;
        }
        // Only non-null columns are listed, and their positional placeholders are bound in the
        // same order.
        ok = q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, names.join(u','), marks.join(u',')));
        for (int i = 0; ok && i < values.size(); ++i)
            q.bindValue(i, values.at(i));
        ok = ok && q.exec();
    } else if (Tag == 2) {
        // Only the columns changed in the copy are written. With none changed, no statement runs
        // and the empty transaction commits.
        const QStringList changed = ClientDataSetMaster->changedFields(row);
        if (!changed.isEmpty()) {
            QStringList sets;
            for (int i = 0; i < changed.size(); ++i)
                sets << quoted(changed.at(i), QSqlDriver::FieldName) + QStringLiteral(" = :v%1").arg(i);
            ok = q.prepare(QStringLiteral("UPDATE %1 SET %2").arg(table, sets.join(QStringLiteral(", "))) + keyCondition());
            for (int i = 0; ok && i < changed.size(); ++i)
                q.bindValue(QStringLiteral(":v%1").arg(i), ClientDataSetMaster->value(row, changed.at(i)));
            if (ok)
                bindKey();
            ok = ok && q.exec();
            // Zero rows affected means the old key matches no row any more, so the record was
            // deleted elsewhere.
            gone = ok && q.numRowsAffected() == 0;
        }
    } else if (Tag == 3) {
        ok = q.prepare(QStringLiteral("DELETE FROM %1").arg(table) + keyCondition());
        if (ok)
            bindKey();
        ok = ok && q.exec();
        gone = ok && q.numRowsAffected() == 0;
    }
    if (!ok || gone) {
        // The database's own message is preferred, with the driver's text as the fallback.
        if (!ok)
            error = q.lastError().databaseText().isEmpty() ? q.lastError().text() : q.lastError().databaseText();
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

void TQDBFormList::transferFields(int listRow, int copyRow)
{
    // Only columns that both models have are copied, and sameText skips values that are already
    // equal.
    for (const QString &field : m_rows->fields()) {
        if (!ClientDataSetMaster->hasField(field))
            continue;
        const QVariant value = ClientDataSetMaster->value(copyRow, field);
        if (!framework::sameText(m_rows->value(listRow, field), value))
            m_rows->setValue(listRow, field, value);
    }
}

void TQDBFormList::reopenShared()
{
    if (!pDataSetToUpdate)
        return;
    // The shared model is read again in full, fetching every batch, so it reflects the write.
    pDataSetToUpdate->select();
    while (pDataSetToUpdate->canFetchMore())
        pDataSetToUpdate->fetchMore();
}

bool TQDBFormList::qApplyUpdates()
{
    // The list becomes usable again whatever the outcome.
    m_content->setEnabled(true);
    // Cancel, Escape, the close box, or a close with no action in progress writes nothing.
    if (!pFormEdit || pFormEdit->ModalResult() != 1 || Tag == 0) {
        Tag = 0;
        emit updatesApplied(false);
        return false;
    }
    TDataModuleMain &dm = dataModule();
    // Runs before the write, so a new record whose key was taken meanwhile gets a fresh one.
    AvoidKeyViolation();
    QString error;
    bool gone = false;
    if (!writeCopy(error, gone)) {
        if (gone) {
            // Another window deleted the row meanwhile: nothing to write it to.
            Tag = 0;
            dm.ShowMessage(TMsgKind::Information, dm.qLocalize(QStringLiteral("El registro ha sido eliminado.")));
            emit updatesApplied(false);
            return false;
        }
        // The database refused the change: the list stays as it was and the edit
        // window opens again with what the user entered.
        dm.ShowMessage(TMsgKind::Error, dm.qLocalize(QStringLiteral("No se ha podido guardar el registro:")) + u'\n' + error);
        // Tag is kept, so the next close of the reopened window applies the change again. Showing
        // the window resets its result to 0 through FormShow, and the list stays disabled until
        // then.
        m_content->setEnabled(false);
        pFormEdit->show();
        pFormEdit->raise();
        emit updatesApplied(false);
        return false;
    }

    // The grid is updated from the copy, without reading the list again.
    const int copyRow = pFormEdit->masterRow();
    if (Tag == 1) {
        const int row = m_rows->appendRow();
        transferFields(row, copyRow);
        setCurrentRow(row);
        reopenShared();
    } else if (Tag == 2) {
        transferFields(m_actionRow, copyRow);
        reopenShared();
    } else if (Tag == 3) {
        m_rows->removeRowAt(m_actionRow);
        // The row below moves up into the deleted row's place; deleting the last row selects the
        // new last row, and an emptied list has no current row.
        setCurrentRow(qMin(m_actionRow, m_rows->rowCount() - 1));
        // The shared dataset (the campaigns' checks) forgets the deleted row.
        reopenShared();
    }
    Tag = 0;
    emit updatesApplied(true);
    return true;
}

void TQDBFormList::ActionRefrescarExecute()
{
    // A refresh restores UseTable's statement, which drops the search filter and the sort.
    QueryMaster->Close();
    QueryMaster->sSQL = sSQL;
    QueryMaster->params.clear();
    {
        // Blocked so that clearing the box does not start a delayed search.
        const QSignalBlocker blocker(wwSearchBox);
        wwSearchBox->clear();
    }
    TimerDelaySearch->stop();
    {
        // Blocked so that clearing the indicator does not run a sorted query.
        const QSignalBlocker blocker(wwDataGrid->horizontalHeader());
        wwDataGrid->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    }
    openList();
}

void TQDBFormList::TimerDelaySearchTimer()
{
    TimerDelaySearch->stop();
    // Searched over the list's own statement: its columns hold no secret.
    dataModule().qSearchSQL(QueryMaster, sSQL, wwSearchBox->text());
    // loadRows keeps the current record when the filtered rows still contain it.
    loadRows();
}

void TQDBFormList::wwDataGridCanSort(const QString &fieldName, bool descending)
{
    QueryMaster->Close();
    QueryMaster->params.clear();
    // Built on sSQL, so sorting drops any search filter. The flag true (an ascending indicator)
    // gives the plain order; false appends DESC.
    QueryMaster->sSQL = sSQL + QStringLiteral(" ORDER BY ") + quoted(fieldName, QSqlDriver::FieldName)
                        + (descending ? QString() : QStringLiteral(" DESC "));
    openList();
}

void TQDBFormList::saveLayout()
{
    // The layout is saved once, on close or destruction, whichever comes first, and only while the
    // data module exists.
    if (m_layoutSaved || !core::dataModuleMain())
        return;
    m_layoutSaved = true;
    framework::safeCall([this] { framework::setGridLayout(this, QString::fromLatin1(metaObject()->className()), true); });
}

void TQDBFormList::closeEvent(QCloseEvent *event)
{
    saveLayout();
    // An open edit window is hidden along with its list.
    if (pFormEdit)
        pFormEdit->hide();
    QWidget::closeEvent(event);
}

bool TQDBFormList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == wwDataGrid->viewport() && event->type() == QEvent::Wheel) {
        // The wheel moves the current row, in the direction the desktop scrolls
        // (towards the later rows when the content would move up), one row per notch.
        auto *wheel = static_cast<QWheelEvent *>(event);
        int delta = wheel->angleDelta().y();
        if (wheel->inverted())
            delta = -delta;
        // Ignored while an action is in progress (Tag set), so the action's row cannot change
        // under it. The event is consumed either way, so the wheel never scrolls the grid.
        if (Tag == 0 && delta != 0 && m_rows->rowCount() > 0) {
            // For example, one notch down gives -120 when not inverted, which selects the next
            // row. Each event moves one row, kept within the list.
            const int row = qBound(0, currentRow() + (delta < 0 ? 1 : -1), m_rows->rowCount() - 1);
            setCurrentRow(row);
        }
        return true;
    }
    if (watched == wwDataGrid && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (DataSetEdit1->isEnabled())
                DataSetEdit1->trigger();
            return true;
        }
        // The grid does not act on the Insert and Delete keys; records are created and deleted
        // through the tool bar actions.
        if (key->key() == Qt::Key_Insert || key->key() == Qt::Key_Delete)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}
