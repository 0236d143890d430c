/*
 * Edits one MAILLISTS row through bound inputs on three tabs: creating a blank internal list,
 * linking an external source, and viewing its rows. Connecting and reading run off the GUI thread.
 * Results carry the m_generation of the showing that asked, and FormShow and FormClose raise it,
 * so late results are dropped. m_busy counts the operations under way and drives the progress bar
 * and button states. Tag 1 shows the blank-list tab, and Tag 3 keeps the editing controls
 * disabled. TQDBFormListMaillists is the list window that uses this form as its editor and reopens
 * a newly created list once.
 */
#include "maillistsform.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/query.h"
#include "engine/lists/internallist.h"
#include "engine/lists/listdefinition.h"
#include "engine/lists/listpagemodel.h"
#include "engine/lists/listpreview.h"
#include "engine/lists/recipientmodel.h"
#include "framework/qdbcontrols.h"
#include "framework/qmemorytable.h"
#include "framework/safecall.h"
#include "framework/secretfields.h"
#include "framework/windowsetup.h"

#include <QAction>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Throws instead of returning null, so safeCall shows the reason to the user.
TDataModuleMain &dataModule()
{
    TDataModuleMain *dm = core::dataModuleMain();
    if (!dm)
        throw EPellimoreError(QStringLiteral("El módulo de datos no está disponible."));
    return *dm;
}

// red marks the captions of the columns a list needs for sending: email and mobile.
QLabel *caption(const QString &text, QWidget *buddy, bool red = false)
{
    QLabel *label = framework::buddyLabel(text, buddy);
    if (red)
        label->setStyleSheet(QStringLiteral("color: #c00000;"));
    return label;
}

QLineEdit *lineEdit(QWidget *parent, const QString &name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    return edit;
}

// autoDefault is off so that Enter in an input does not press the button as a dialog's default.
QPushButton *button(QWidget *parent, const QString &text, const QString &name)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    b->setAccessibleName(text);
    return b;
}

// Runs work on a thread of its own and hands its result to done on the receiver's
// thread (unless the receiver has gone).
template <typename Result>
void runOffThread(QObject *receiver, std::function<Result()> work, std::function<void(const Result &, const QString &)> done)
{
    // The result and error live in shared pointers held by both lambdas, so they stay valid
    // whichever lambda ends last. An empty error means success. If work throws, result keeps its
    // default value. Because done is connected with the receiver as context, it runs queued on the
    // receiver's thread, and never runs if the receiver has been destroyed.
    auto result = std::make_shared<Result>();
    auto error = std::make_shared<QString>();
    QThread *thread = QThread::create([work, result, error] {
        try {
            *result = work();
        } catch (const EPellimoreError &e) {
            *error = e.message();
        } catch (const std::exception &e) {
            *error = QString::fromUtf8(e.what());
        }
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, receiver, [done, result, error] { done(*result, *error); });
    thread->start();
}

} // namespace

// The width of a long sample address plus 16 pixels of margin. Both the list grid and the preview
// use it.
int ui::emailColumnWidth(const QWidget *view)
{
    return view->fontMetrics().horizontalAdvance(QStringLiteral("nombre.apellido@empresa-ejemplo.com")) + 16;
}

TListTypeDelegate::TListTypeDelegate(const QAbstractItemModel *rows, QString databaseFile, QObject *parent)
    : QStyledItemDelegate(parent), m_rows(rows), m_databaseFile(std::move(databaseFile))
{
}

// A SQLite row whose DBName is this application's own database file shows "Interna"; every other
// row shows its stored type. The DBName column is found by field name on each call, and if there
// is none the type is shown unchanged.
QString TListTypeDelegate::shownText(const QModelIndex &index) const
{
    const QString type = index.data().toString();
    if (type != engine::ListType::SQLite)
        return type;
    for (int c = 0; c < m_rows->columnCount(); ++c)
        if (framework::columnFieldName(m_rows, c) == QLatin1String("DBName"))
            return m_rows->index(index.row(), c).data().toString() == m_databaseFile ? QStringLiteral("Interna") : type;
    return type;
}

void TListTypeDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    // The base call keeps icon, font and alignment; only the text is replaced.
    QStyledItemDelegate::initStyleOption(option, index);
    option->text = shownText(index);
}

TQDBFormMailLists::TQDBFormMailLists(QWidget *parent) : TQDBForm(parent)
{
    setObjectName(QStringLiteral("FormMaillists"));
    resize(819, 690);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 8);

    auto *band = new QLabel(this);
    band->setObjectName(QStringLiteral("LabelHeading"));
    band->setText(QStringLiteral("<b>Configuración de listas de contactos</b><br>Parámetros de selección de candidatos"));
    band->setAutoFillBackground(true);
    QPalette p = band->palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    band->setPalette(p);
    band->setContentsMargins(12, 8, 12, 8);
    root->addWidget(band);

    auto *nameRow = new QFormLayout;
    nameRow->setContentsMargins(8, 4, 8, 4);
    auto *listName = lineEdit(this, QStringLiteral("EditListName"));
    nameRow->addRow(caption(QStringLiteral("Nombre de la lista:"), listName), listName);
    bindField(listName, QStringLiteral("ListName"));
    root->addLayout(nameRow);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("TabControl"));
    root->addWidget(m_tabs, 1);

    // Page 1: a blank list.
    auto *blank = new QWidget(m_tabs);
    auto *blankLayout = new QVBoxLayout(blank);
    auto *hint = new QLabel(QStringLiteral("Defina la estructura de su lista de contactos o haga clic en \"Configurar lista de contactos\" para vincular una existente."), blank);
    hint->setObjectName(QStringLiteral("LabelHint"));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #c00000;"));
    blankLayout->addWidget(hint);
    // As many columns as the user wants: there is always one empty row at the end.
    m_fieldsGrid = new QTableWidget(4, 1, blank);
    m_fieldsGrid->setObjectName(QStringLiteral("GridFields"));
    m_fieldsGrid->setAccessibleName(QStringLiteral("Columnas de la lista"));
    m_fieldsGrid->setHorizontalHeaderLabels({QStringLiteral("Nombre")});
    m_fieldsGrid->horizontalHeader()->setStretchLastSection(true);
    const QStringList defaults{QStringLiteral("Email"), QStringLiteral("Nombre"), QStringLiteral("Movil")};
    for (int r = 0; r < defaults.size(); ++r)
        m_fieldsGrid->setItem(r, 0, new QTableWidgetItem(defaults.at(r)));
    // Text typed into the last row adds a new empty row. With the defaults, typing into row 4
    // makes a row 5, so one empty row always remains.
    connect(m_fieldsGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (item->row() == m_fieldsGrid->rowCount() - 1 && !item->text().isEmpty())
            m_fieldsGrid->insertRow(m_fieldsGrid->rowCount());
    });
    blankLayout->addWidget(m_fieldsGrid, 1);
    m_crear = button(blank, QStringLiteral("Crear lista de contactos"), QStringLiteral("ButtonCrear"));
    blankLayout->addWidget(m_crear, 0, Qt::AlignLeft);
    m_tabs->addTab(blank, QStringLiteral("Crear lista de contactos en blanco"));

    // Page 2: the link to a source.
    auto *config = new QWidget(m_tabs);
    auto *configLayout = new QVBoxLayout(config);
    auto *typeBox = new QGroupBox(QStringLiteral("Tipo de lista de contactos"), config);
    auto *typeRow = new QHBoxLayout(typeBox);
    m_tipo = new TQDBComboBox(typeBox);
    m_tipo->setObjectName(QStringLiteral("cxDBComboTipo"));
    m_tipo->addItems(engine::ListType::all());
    // Nothing is selected until the bound field fills the combo.
    m_tipo->setCurrentIndex(-1);
    m_abrir = button(typeBox, QStringLiteral("Abrir..."), QStringLiteral("cxButtonConfigurar"));
    // Stays disabled until cxDBComboTipoChange sees a file-based type.
    m_abrir->setEnabled(false);
    typeRow->addWidget(caption(QStringLiteral("Tipo:"), m_tipo));
    typeRow->addWidget(m_tipo, 1);
    typeRow->addWidget(m_abrir);
    bindField(m_tipo, QStringLiteral("DBType"));
    configLayout->addWidget(typeBox);

    auto *stringBox = new QGroupBox(QStringLiteral("Cadena de conexión"), config);
    stringBox->setObjectName(QStringLiteral("GroupConnectionString"));
    auto *stringForm = new QFormLayout(stringBox);
    auto *connection = lineEdit(stringBox, QStringLiteral("EditConnectionString"));
    stringForm->addRow(caption(QStringLiteral("Conexión:"), connection), connection);
    bindField(connection, QStringLiteral("DBConnectionString"));
    // Hidden but still bound, so a connection string that connectSource writes to
    // DBConnectionString is saved with the row.
    stringBox->hide();
    configLayout->addWidget(stringBox);

    auto *dbBox = new QGroupBox(QStringLiteral("Conexión a la base de datos"), config);
    auto *dbForm = new QFormLayout(dbBox);
    m_server = lineEdit(dbBox, QStringLiteral("EditServidor"));
    m_port = lineEdit(dbBox, QStringLiteral("EditPuerto"));
    m_user = lineEdit(dbBox, QStringLiteral("EditUsuario"));
    m_password = lineEdit(dbBox, QStringLiteral("EditPassword"));
    m_password->setEchoMode(QLineEdit::Password);
    m_dbName = lineEdit(dbBox, QStringLiteral("EditBaseDatos"));
    m_conectar = button(dbBox, QStringLiteral("Conectar..."), QStringLiteral("cxButtonMySQLConnect"));
    dbForm->addRow(caption(QStringLiteral("Servidor:"), m_server), m_server);
    dbForm->addRow(caption(QStringLiteral("Puerto:"), m_port), m_port);
    dbForm->addRow(caption(QStringLiteral("Usuario:"), m_user), m_user);
    dbForm->addRow(caption(QStringLiteral("Password:"), m_password), m_password);
    auto *dbRow = new QHBoxLayout;
    dbRow->addWidget(m_dbName, 1);
    dbRow->addWidget(m_conectar);
    dbForm->addRow(caption(QStringLiteral("Base de datos:"), m_dbName), dbRow);
    bindField(m_server, QStringLiteral("ServerName"));
    bindField(m_port, QStringLiteral("ServerPort"));
    bindField(m_user, QStringLiteral("UserName"));
    bindField(m_password, QStringLiteral("Pass"));
    bindField(m_dbName, QStringLiteral("DBName"));
    configLayout->addWidget(dbBox);

    auto *selBox = new QGroupBox(QStringLiteral("Selección de datos"), config);
    auto *selForm = new QFormLayout(selBox);
    m_tables = new TQDBComboBox(selBox);
    m_tables->setObjectName(QStringLiteral("cxDBComboTables"));
    m_tables->setEditable(true);
    // Enabled only after a successful connection fills it with the source's tables.
    m_tables->setEnabled(false);
    selForm->addRow(caption(QStringLiteral("Tabla:"), m_tables), m_tables);
    bindField(m_tables, QStringLiteral("TableName"));
    auto *email = lineEdit(selBox, QStringLiteral("EditCampoEmail"));
    selForm->addRow(caption(QStringLiteral("Campo email:"), email, true), email);
    bindField(email, QStringLiteral("EmailField"));
    auto *mobile = lineEdit(selBox, QStringLiteral("EditCampoMovil"));
    selForm->addRow(caption(QStringLiteral("Campo móvil:"), mobile, true), mobile);
    bindField(mobile, QStringLiteral("MobileField"));
    m_ver = button(selBox, QStringLiteral("Ver"), QStringLiteral("cxButtonVer"));
    selForm->addRow(QString(), m_ver);
    m_sql = new QPlainTextEdit(selBox);
    m_sql->setObjectName(QStringLiteral("MemoSQL"));
    selForm->addRow(caption(QStringLiteral("Código SQL:"), m_sql), m_sql);
    bindField(m_sql, QStringLiteral("SQLText"));
    configLayout->addWidget(selBox, 1);
    m_tabs->addTab(config, QStringLiteral("Configurar lista de contactos"));

    // Page 3: the rows.
    auto *rows = new QWidget(m_tabs);
    auto *rowsLayout = new QVBoxLayout(rows);
    m_navigator = new QToolBar(rows);
    m_navigator->setObjectName(QStringLiteral("Navigator"));
    m_navigator->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto navAction = [this](const QString &name, const QString &text, QStyle::StandardPixmap icon) {
        auto *a = m_navigator->addAction(style()->standardIcon(icon), text);
        a->setObjectName(name);
        a->setToolTip(text);
        if (QWidget *w = m_navigator->widgetForAction(a)) {
            w->setObjectName(QStringLiteral("Button") + name);
            w->setAccessibleName(text);
        }
        return a;
    };
    QAction *insert = navAction(QStringLiteral("NavInsert"), QStringLiteral("Añadir contacto"), QStyle::SP_FileDialogNewFolder);
    QAction *remove = navAction(QStringLiteral("NavDelete"), QStringLiteral("Eliminar contacto"), QStyle::SP_TrashIcon);
    QAction *post = navAction(QStringLiteral("NavPost"), QStringLiteral("Guardar cambio"), QStyle::SP_DialogSaveButton);
    rowsLayout->addWidget(m_navigator);
    m_readOnly = new QLabel(QStringLiteral("Vista de solo lectura: los cambios en este tipo de lista no llegarían a su origen."), rows);
    m_readOnly->setObjectName(QStringLiteral("LabelReadOnly"));
    m_readOnly->setWordWrap(true);
    m_readOnly->hide();
    rowsLayout->addWidget(m_readOnly);
    m_grid = new QTableView(rows);
    m_grid->setObjectName(QStringLiteral("GridCandidatos"));
    m_grid->setAccessibleName(QStringLiteral("Lista de candidatos"));
    rowsLayout->addWidget(m_grid, 1);
    m_tabs->addTab(rows, QStringLiteral("Lista de candidatos"));

    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(8, 0, 8, 0);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("ProgressBusy"));
    // A range of 0 to 0 turns the bar into a busy indicator with no percentage.
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(140);
    m_progress->hide();
    m_busyLabel = new QLabel(this);
    m_busyLabel->setObjectName(QStringLiteral("LabelBusy"));
    bottom->addWidget(m_progress);
    bottom->addWidget(m_busyLabel, 1);
    bottom->addWidget(addResultButton(QStringLiteral("Aceptar"), 1, QStringLiteral("ButtonAceptar")));
    bottom->addWidget(addResultButton(QStringLiteral("Cancelar"), 2, QStringLiteral("ButtonCancelar")));
    root->addLayout(bottom);

    // Wraps a member handler so its exceptions go through safeCall, as every button below needs.
    auto safe = [this](void (TQDBFormMailLists::*handler)()) {
        return [this, handler] { framework::safeCall([&] { (this->*handler)(); }); };
    };
    connect(m_tipo, &QComboBox::currentIndexChanged, this, safe(&TQDBFormMailLists::cxDBComboTipoChange));
    connect(m_abrir, &QPushButton::clicked, this, safe(&TQDBFormMailLists::cxButtonConfigurarClick));
    connect(m_conectar, &QPushButton::clicked, this, safe(&TQDBFormMailLists::cxButtonMySQLConnectClick));
    // activated fires only on the user's choice, not when connectSource refills the items.
    connect(m_tables, &QComboBox::activated, this, safe(&TQDBFormMailLists::cxDBComboTablesClosePopup));
    connect(m_ver, &QPushButton::clicked, this, safe(&TQDBFormMailLists::cxButtonVerClick));
    connect(m_crear, &QPushButton::clicked, this, safe(&TQDBFormMailLists::ButtonCrearClick));
    // Appends at the end, and only for a preview the model says can be edited.
    connect(insert, &QAction::triggered, this, [this] {
        if (m_preview && m_preview->isEditable())
            m_preview->insertRows(m_preview->rowCount(), 1);
    });
    connect(remove, &QAction::triggered, this, [this] {
        if (m_preview && m_preview->isEditable() && m_grid->currentIndex().isValid())
            m_preview->removeRows(m_grid->currentIndex().row(), 1);
    });
    connect(post, &QAction::triggered, this, [this] {
        // Ends the edit of the current cell, which writes it.
        // Taking the focus from the cell's editor ends the edit, which writes it.
        m_grid->setFocus();
    });
}

TQDBFormMailLists::~TQDBFormMailLists()
{
    // Detaches the model from the grid before deleting it.
    closePreview();
}

TListContext TQDBFormMailLists::context() const
{
    // Each use builds a new context from the data module, with "ventanalista" as its connection
    // name.
    TListContext ctx = TListContext::fromDataModule(dataModule(), QStringLiteral("ventanalista"));
    return ctx;
}

void TQDBFormMailLists::setBusy(bool busy, const QString &text)
{
    // Counts nested operations and never goes below 0. Two starts give 2, and one end leaves 1, so
    // the form is still busy. An extra end at 0 stays 0.
    m_busy = qMax(0, m_busy + (busy ? 1 : -1));
    m_progress->setVisible(m_busy > 0);
    m_busyLabel->setText(m_busy > 0 ? text : QString());
    for (QPushButton *b : {m_abrir, m_conectar, m_ver, m_crear})
        b->setProperty("busyLocked", m_busy > 0);
    // Under Tag 3 these stay disabled whether or not work runs.
    m_ver->setEnabled(m_busy == 0 && Tag != 3);
    m_conectar->setEnabled(m_busy == 0 && Tag != 3);
    // Nothing starts a second connection or creates the list while one runs.
    m_crear->setEnabled(m_busy == 0 && Tag != 3);
    // Called last because the enabled state of "Abrir..." also depends on m_busy.
    cxDBComboTipoChange();
}

bool TQDBFormMailLists::takeCreatedMark()
{
    // Reading the mark also clears it, so a created list leads to one reopening only.
    const bool created = m_created;
    m_created = false;
    return created;
}

void TQDBFormMailLists::cxDBComboTipoChange()
{
    const QString type = m_tipo->currentText();
    // The file-based group includes ListType::Outlook, though cxButtonConfigurarClick sends that
    // type straight to connecting with no file dialog.
    const bool file = type == engine::ListType::Access || type == engine::ListType::Excel || type == engine::ListType::Outlook
                      || type == engine::ListType::CSV || type == engine::ListType::SQLite;
    const bool server = type == engine::ListType::SQLServer || type == engine::ListType::MySQL;
    // Under Tag 3 the controls keep the state they already have.
    if (Tag == 3)
        return;
    m_abrir->setEnabled(file && m_busy == 0);
    // The password and database-name boxes are not toggled here.
    for (QLineEdit *edit : {m_server, m_user, m_port})
        edit->setEnabled(server);
}

// File types ask for a file and then connect. ListType::SQLServer and ListType::Outlook connect at
// once. Any other type, including MySQL, returns with nothing done.
void TQDBFormMailLists::cxButtonConfigurarClick()
{
    TDataModuleMain &dm = dataModule();
    const QString type = m_tipo->currentText();
    QString title, filter;
    if (type == engine::ListType::Access) {
        title = QStringLiteral("Seleccione su base de datos");
        filter = QStringLiteral("MS Access (*.mdb *.accdb)");
    } else if (type == engine::ListType::Excel) {
        title = QStringLiteral("Seleccione su hoja Excel");
        filter = QStringLiteral("Excel (*.xls *.xlsx)");
    } else if (type == engine::ListType::SQLite) {
        title = QStringLiteral("Seleccione su base de datos");
        filter = QStringLiteral("SQLite (*.db *.sqlite)");
    } else if (type == engine::ListType::CSV) {
        title = QStringLiteral("Seleccione su base de datos");
        filter = QStringLiteral("CSV (*.csv *.txt)");
    } else if (type == engine::ListType::SQLServer || type == engine::ListType::Outlook) {
        cxButtonMySQLConnectClick();
        return;
    } else {
        return;
    }
    const QString file = dm.ui()->GetOpenFileName(dm.qLocalize(title), filter, QString());
    // A cancelled file dialog leaves the row unchanged.
    if (file.isEmpty())
        return;
    setFieldValue(QStringLiteral("DBName"), file);
    // The inputs are refilled from the row before connecting, so they show the chosen file.
    showRow(masterRow());
    cxButtonMySQLConnectClick();
}

void TQDBFormMailLists::cxButtonMySQLConnectClick()
{
    // The inputs are written into the row first, so fieldValue and connectSource read what is on
    // screen.
    submitInputs();
    const QString type = fieldValue(QStringLiteral("DBType")).toString();
    // CSV and ListType::Outlook have no connection step and go straight to reading rows.
    // ListType::Outlook also has no table or SQL to choose.
    if (type == engine::ListType::CSV || type == engine::ListType::Outlook) {
        if (type == engine::ListType::Outlook) {
            m_tables->setEnabled(false);
            m_sql->setEnabled(false);
        }
        showPreview(false, true);
        return;
    }
    connectSource();
}

void TQDBFormMailLists::connectSource()
{
    // The settings and context are copied now, on the GUI thread, and the worker uses only these
    // copies.
    const TListSourceSettings settings = TListSourceSettings::fromRecord(masterModel()->record(masterRow()));
    const TListContext ctx = context();
    const quint64 generation = m_generation;
    setBusy(true, QStringLiteral("Conectando..."));
    runOffThread<TListConnection>(
        this, [settings, ctx] { return engine::connectListSource(settings, ctx); },
        [this, generation](const TListConnection &result, const QString &error) {
            // A result from an earlier showing is dropped without calling setBusy(false). FormShow
            // and FormClose set m_busy to 0, so the count does not stay raised.
            if (generation != m_generation)
                return;
            setBusy(false);
            framework::safeCall([&] {
                // connected(false) is emitted before the throw, because the throw leaves the
                // lambda.
                if (!error.isEmpty()) {
                    emit connected(false);
                    throw EPellimoreError(error);
                }
                if (!result.connectionString.isEmpty())
                    setFieldValue(QStringLiteral("DBConnectionString"), result.connectionString);
                // The table the user typed is kept across the refill. If "Clientes" was typed, it
                // stays in the box even when the source has no such table.
                const QString current = m_tables->currentText();
                m_tables->clear();
                m_tables->addItems(result.tables);
                m_tables->setEditText(current);
                m_tables->setEnabled(Tag != 3);
                m_sql->setEnabled(Tag != 3);
                emit connected(true);
            });
        });
}

void TQDBFormMailLists::cxDBComboTablesClosePopup()
{
    // A Tag of 0 or less leaves the row untouched.
    if (Tag <= 0)
        return;
    setFieldValue(QStringLiteral("TableName"), m_tables->currentText());
    // Picking a table replaces the SQL with the default query for that table and type, so hand
    // edits to the SQL are lost.
    setFieldValue(QStringLiteral("SQLText"), engine::defaultListQuery(m_tables->currentText(), m_tipo->currentText()));
    showRow(masterRow());
}

void TQDBFormMailLists::cxButtonVerClick()
{
    submitInputs();
    showPreview(false, true);
}

void TQDBFormMailLists::closePreview()
{
    if (m_preview) {
        // The grid lets go of the model before it is deleted.
        m_grid->setModel(nullptr);
        delete m_preview;
    }
}

// silent is for opening an existing list. If the backend cannot be built, the definition tab is
// shown instead of an error. proposeEmail lets the first read suggest the email and mobile
// columns.
void TQDBFormMailLists::showPreview(bool silent, bool proposeEmail)
{
    closePreview();
    const TListSourceSettings settings = TListSourceSettings::fromRecord(masterModel()->record(masterRow()));
    std::unique_ptr<TPageBackend> backend;
    try {
        backend = engine::listPageBackend(settings, context());
    } catch (const EPellimoreError &) {
        if (silent) {
            m_tabs->setCurrentIndex(1);
            return;
        }
        throw;
    }
    // The model is parented to the form. The connections below have the model as sender and end
    // when it is deleted.
    m_preview = new TListPageModel(std::move(backend), this);
    m_grid->setModel(m_preview);
    setBusy(true, QStringLiteral("Leyendo la lista..."));
    const bool csv = settings.dbType == engine::ListType::CSV;
    TListPageModel *model = m_preview;
    connect(model, &TListPageModel::opened, this, [this, model, csv, proposeEmail](const QStringList &fields, const QStringList &first) {
        setBusy(false);
        framework::safeCall([&] {
            // Under Tag 3 the row is never written.
            if (proposeEmail && Tag != 3) {
                const QString current = fieldValue(QStringLiteral("EmailField")).toString();
                const QString mobile = fieldValue(QStringLiteral("MobileField")).toString();
                // Only these columns change: whatever the user typed meanwhile
                // in the other inputs stays.
                setFieldValue(QStringLiteral("EmailField"), engine::proposeEmailField(fields, first, current));
                setFieldValue(QStringLiteral("MobileField"), engine::proposeMobileField(fields, first, mobile));
                setFieldValue(QStringLiteral("FieldList"), engine::fieldListText(fields));
            }
            const bool editable = model->isEditable();
            m_readOnly->setVisible(!editable);
            m_navigator->setEnabled(editable && Tag != 3);
            // Editing starts on double click, F2 or any typed key, but only for an editable model
            // outside Tag 3.
            m_grid->setEditTriggers(editable && Tag != 3 ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                                                | QAbstractItemView::AnyKeyPressed
                                                          : QAbstractItemView::NoEditTriggers);
            m_tabs->setCurrentIndex(2);
            fitGridColumns(fields, csv);
            // Once the page has its size, the room it has is known.
            QTimer::singleShot(0, model, [this, model, fields, csv] {
                if (m_preview == model)
                    fitGridColumns(fields, csv);
            });
        });
        emit previewReady(true);
    });
    connect(model, &TListPageModel::failed, this, [this, model, silent](const QString &error) {
        // A failure after the model has opened only reports the error. The busy count was already
        // lowered when it opened.
        if (model->isOpen())
            return framework::safeCall([&] { throw EPellimoreError(error); }), void();
        setBusy(false);
        // silent failures show the definition tab to be corrected instead of a message.
        if (silent)
            m_tabs->setCurrentIndex(1);
        else
            framework::safeCall([&] { throw EPellimoreError(error); });
        emit previewReady(false);
    });
    connect(model, &TListPageModel::writeFinished, this, [](bool ok, const QString &error) {
        if (!ok)
            framework::safeCall([&] { throw EPellimoreError(error); });
    });
}

void TQDBFormMailLists::fitGridColumns(const QStringList &fields, bool csv)
{
    // Each column as wide as the values shown and its title (a CSV list's columns
    // at least 64 pixels), up to a reasonable width; an address is read whole at
    // the usual window width. The last column takes what room is left.
    QHeaderView *header = m_grid->horizontalHeader();
    header->setStretchLastSection(true);
    // The upper bound is half the viewport, but never less than an address's width. With a
    // 900-pixel viewport and an address width of, say, 300, no column exceeds 450.
    const int widest = qMax(ui::emailColumnWidth(m_grid), m_grid->viewport()->width() / 2);
    for (int c = 0; c < fields.size(); ++c) {
        const int wanted = qMax(static_cast<const QAbstractItemView *>(m_grid)->sizeHintForColumn(c),
                                header->sectionSizeHint(c))
                           + m_grid->fontMetrics().averageCharWidth();
        // A column whose content wants 20 pixels plus, say, 7 for a character comes to 27 and is
        // raised to 40, or to 64 in a CSV list. One wanting 600 is cut to the bound.
        m_grid->setColumnWidth(c, qBound(csv ? 64 : 40, wanted, widest));
    }
    // Widens only the column EmailField names. If no field matches, indexOf gives -1 and nothing
    // changes.
    const int emailColumn = fields.indexOf(fieldValue(QStringLiteral("EmailField")).toString());
    if (emailColumn >= 0)
        m_grid->setColumnWidth(emailColumn, qMax(m_grid->columnWidth(emailColumn), ui::emailColumnWidth(m_grid)));
}

void TQDBFormMailLists::ButtonCrearClick()
{
    TDataModuleMain &dm = dataModule();
    submitInputs();
    const QString name = fieldValue(QStringLiteral("ListName")).toString();
    if (name.isEmpty()) {
        dm.ShowMessage(TMsgKind::Warning, dm.qLocalize(QStringLiteral("Especifique un nombre para la lista.")));
        return;
    }
    const QString question =
        dm.qLocalize(QStringLiteral("¿Desea crear una lista de correo nueva sin datos?")) + u' '
        + dm.qLocalize(QStringLiteral("Si ya dispone de una lista de correo, vincúlela en la pestaña "
                                      "\"Configurar lista de contactos\"."));
    // Only Yes goes on; No and Cancel both leave the form as it was.
    if (dm.ShowMessage(TMsgKind::Information, question, TMsgButtons::YesNoCancel) != TMsgResult::Yes)
        return;
    const QString table = store::internalListTableName(name);
    QStringList columns;
    // The names are taken in grid order, and empty cells are skipped. Email, Nombre, an empty row
    // and Movil give three columns.
    for (int r = 0; r < m_fieldsGrid->rowCount(); ++r) {
        const QTableWidgetItem *item = m_fieldsGrid->item(r, 0);
        if (item && !item->text().isEmpty())
            columns << item->text();
    }
    try {
        engine::createInternalListTable(dm.Connection(), table, columns);
    } catch (const EPellimoreError &e) {
        // The name clash is told apart from other failures by its exact message and is shown as a
        // warning.
        const bool exists = e.message() == QLatin1String("El nombre ya existe.");
        dm.ShowMessage(exists ? TMsgKind::Warning : TMsgKind::Error, dm.qLocalize(e.message()));
        return;
    }
    setFieldValue(QStringLiteral("DBType"), engine::ListType::SQLite);
    // Setting DBName to the application's own database file makes TListTypeDelegate show this list
    // as "Interna".
    setFieldValue(QStringLiteral("DBName"), dm.databaseFile());
    setFieldValue(QStringLiteral("TableName"), table);
    const QTableWidgetItem *first = m_fieldsGrid->item(0, 0);
    // Takes the first grid row as the email column, even if the user renamed or cleared it. A
    // cleared first row gives an empty EmailField.
    setFieldValue(QStringLiteral("EmailField"), first ? first->text() : QString());
    setFieldValue(QStringLiteral("MobileField"), engine::proposeMobileField(columns, {}, QString()));
    setFieldValue(QStringLiteral("SQLText"), engine::internalListQuery(table));
    showRow(masterRow());
    closePreview();
    // Marks the list as created for the list window, which reopens it once after saving.
    m_created = true;
    setModalResult(1);
}

QAbstractItemModel *TQDBFormMailLists::GetDataSet(const QSqlRecord &listRow, QObject *owner) const
{
    // The model is owned by owner. Errors opening the recipients are thrown to the caller.
    return new TRecipientModel(engine::openRecipients(listRow, context()), owner);
}

void TQDBFormMailLists::FormShow()
{
    TQDBForm::FormShow();
    // Results still on their way from an earlier showing no longer match m_generation and are
    // dropped.
    ++m_generation;
    closePreview();
    m_readOnly->hide();
    setBusy(false);
    // Forced to 0 after setBusy(false), since work from an earlier showing may have left it above
    // 1.
    m_busy = 0;
    m_progress->hide();
    m_busyLabel->clear();
    cxDBComboTipoChange();
    m_tables->setEnabled(false);
    // The blank-list tab is visible only under Tag 1, which stops on that tab without reading any
    // rows.
    m_tabs->setTabVisible(0, Tag == 1);
    if (Tag == 1) {
        m_tabs->setCurrentIndex(0);
        return;
    }
    // An existing list shows its rows at once; when they cannot be read the
    // definition is shown to be corrected.
    m_tabs->setCurrentIndex(1);
    showPreview(true, true);
}

void TQDBFormMailLists::FormClose()
{
    // A result that arrives after closing belongs to an old generation and is ignored.
    ++m_generation;
    closePreview();
    m_busy = 0;
    m_progress->hide();
}

// ---------------------------------------------------------------------------

TQDBFormListMaillists::TQDBFormListMaillists(QWidget *parent) : TQDBFormList(parent)
{
    // UseTable gets a null query when the data module is missing, and the type delegate is then
    // not installed.
    setObjectName(QStringLiteral("FormListMaillists"));
    setWindowTitle(QStringLiteral("Listas de correo"));
    TDataModuleMain *dm = core::dataModuleMain();
    UseTable(QStringLiteral("MAILLISTS"), QStringLiteral("ID_MAILLISTS"), new TQDBFormMailLists(this), QStringLiteral("FormMaillists"),
             dm ? dm->QueryMaillists : nullptr);
    addGridColumn(QStringLiteral("ListName"), QStringLiteral("Nombre"), 300);
    addGridColumn(QStringLiteral("DBType"), QStringLiteral("Tipo"), 120);
    setMasterIndex(sClave, true);
    SetDataSources();
    TSecretFields::attach(this, {QStringLiteral("Pass")});
    FormCreate();
    // The delegate is put on the column whose field is DBType, wherever that column sits in the
    // grid.
    if (dm)
        for (int c = 0; c < grid()->model()->columnCount(); ++c)
            if (framework::columnFieldName(grid()->model(), c) == QLatin1String("DBType"))
                grid()->setItemDelegateForColumn(c, new TListTypeDelegate(grid()->model(), dm->databaseFile(), grid()));
    // A blank list just created opens again for modification, once, so its contacts
    // can be typed in and its columns recorded.
    connect(this, &TQDBFormList::updatesApplied, this, [this](bool written) {
        // pFormEdit is the TQDBFormMailLists passed to UseTable above, which makes the cast hold.
        auto *form = static_cast<TQDBFormMailLists *>(pFormEdit);
        // The mark is taken before written is tested, so a failed save also clears it and it
        // cannot affect a later save.
        if (form->takeCreatedMark() && written)
            QTimer::singleShot(0, this, [this] { framework::safeCall([this] { DataSetAction(QStringLiteral("UPDATE")); }); });
    });
}

// Looks the row up by ID and returns null when none exists. A failed query throws the database's
// error text.
QAbstractItemModel *TQDBFormListMaillists::GetDataSet(int nID, QObject *owner)
{
    TDataModuleMain &dm = dataModule();
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("SELECT * FROM MAILLISTS WHERE ID_MAILLISTS = :id"));
    q.bindValue(QStringLiteral(":id"), nID);
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
    if (!q.next())
        return nullptr;
    return static_cast<TQDBFormMailLists *>(pFormEdit)->GetDataSet(q.record(), owner);
}
