// The contact-list windows: blank lists, the link to every kind of source, "Ver",
// the table chooser's default query and the editable or read-only view.
#include "core/datamodule.h"
#include "engine/lists/internallist.h"
#include "engine/lists/listdefinition.h"
#include "engine/lists/listpagemodel.h"
#include "framework/qmemorytable.h"
#include "mariadbserver.h"
#include "support/testapp.h"
#include "ui/lists/maillistsform.h"

#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

// Also records the filters of the file dialogs.
class TDialogRecordingUi : public TRecordingUserInterface
{
public:
    // Records the filter first and then hands the call to the base class, which gives back the
    // next queued file answer. One entry is appended per open-file dialog shown, so verOnFileKinds
    // can require exactly one filter per click on Configurar.
    QString GetOpenFileName(const QString &caption, const QString &filter, const QString &dir) override
    {
        filters << filter;
        return TRecordingUserInterface::GetOpenFileName(caption, filter, dir);
    }
    // Holds the filter strings in call order. It is emptied only when init builds a new
    // application, so each test function and each data row starts with an empty list.
    QStringList filters;
};

} // namespace

// Each test starts from a new application made by init and opens the list window through openList.
// It drives the embedded form by the object names of its child widgets. It then checks the rows of
// MAILLISTS through stored, and the data shown through the form's previewModel.
class TestMailListsForm : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    // The MariaDB server is started lazily by mysqlConnectChooseAndVer and then kept for the rest
    // of the run, so it is stopped here only once, after every test.
    void cleanupTestCase() { m_maria.stop(); }

    void blankListIsCreatedAndReopenedOnce();
    void existingNameIsRefusedWithoutRegardToCase();
    // Each `_data` slot supplies named rows to the test slot of the same name. init and cleanup
    // run around every row, so each row gets a fresh application.
    void questionAnsweredOtherThanYesCreatesNothing_data();
    void questionAnsweredOtherThanYesCreatesNothing();
    void emptyNameIsAskedFor();
    void nameWithQuotesAndNonAsciiLetters();
    void typeChoiceEnablesInputs();
    void verOnFileKinds_data();
    void verOnFileKinds();
    void mysqlConnectChooseAndVer();
    void tableChooserQuotesPerKind_data();
    void tableChooserQuotesPerKind();
    void unreadableListOnShowSelectsDefinition();
    void typedTextIsKeptWhenTheRowsArrive();
    void smsColumnIsProposedAndValuesShowWhole_data();
    void smsColumnIsProposedAndValuesShowWhole();
    void comboBoxesKeepTheirCaptionAsName();
    void getDataSetOpensAListForThePreview();
    void addressBookListIsReadOnly();

private:
    void openList();
    void exec(const QString &sql);
    QVariant stored(const QString &column, const QString &where = QStringLiteral("1=1"));
    template <typename T> T *child(const char *name) { return m_form->findChild<T *>(QLatin1String(name)); }
    void clickAction(const char *action);
    int insertList(const QMap<QString, QString> &values);
    bool waitPreview();

    // m_tmp is one directory for the whole test case, so files from different tests and rows share
    // it. Tests that reuse a file name remove or truncate the file first.
    QTemporaryDir m_tmp;
    TMariaDbServer m_maria;
    std::unique_ptr<TTestAppOf<TDialogRecordingUi>> m_app;
    std::unique_ptr<TQDBFormListMaillists> m_list;
    // m_form points into the children of m_list. It is only valid while m_list lives, and openList
    // sets it anew every time.
    TQDBFormMailLists *m_form = nullptr;
};

// A new application per test means recorded messages, queued answers and file filters start empty.
// The MAILLISTS counts below also expect no list rows at the start.
void TestMailListsForm::init()
{
    m_app = std::make_unique<TTestAppOf<TDialogRecordingUi>>();
}

// The list window is destroyed before the application, so it goes away while the application
// objects it was built on still exist.
void TestMailListsForm::cleanup()
{
    m_list.reset();
    m_app.reset();
}

// The form is looked up among the window's children right after show. It is found before any
// action is clicked, and its object is reused for both creation and modification.
void TestMailListsForm::openList()
{
    m_list = std::make_unique<TQDBFormListMaillists>();
    m_list->show();
    m_form = m_list->findChild<TQDBFormMailLists *>();
    QVERIFY(m_form);
}

void TestMailListsForm::exec(const QString &sql)
{
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
}

// The column and condition are pasted straight into the SQL text, so column can be an expression.
// For example, stored("COUNT(*)") runs "SELECT COUNT(*) FROM MAILLISTS WHERE 1=1". With several
// rows, the first row the query returns is used. With none, the text "<no row>" comes back, so a
// QCOMPARE failure prints a readable value.
QVariant TestMailListsForm::stored(const QString &column, const QString &where)
{
    QSqlQuery q(m_app->dm->Connection());
    q.exec(QStringLiteral("SELECT %1 FROM MAILLISTS WHERE %2").arg(column, where));
    return q.next() ? q.value(0) : QVariant(QStringLiteral("<no row>"));
}

// The tool button is searched in the whole list window, not in the form. Its name is "Button"
// followed by the action, so "DataSetInsert1" clicks ButtonDataSetInsert1.
void TestMailListsForm::clickAction(const char *action)
{
    QTest::mouseClick(m_list->findChild<QToolButton *>(QStringLiteral("Button") + QLatin1String(action)), Qt::LeftButton);
}

// QMap iterates in key order, and both the column list and the bound values follow that same
// order, so they stay paired. For example, {ID_MAILLISTS, ListName, DBType, DBName} gives "INSERT
// INTO MAILLISTS (DBName,DBType,ID_MAILLISTS,ListName) VALUES (?,?,?,?)". Every value is bound as
// a string.
int TestMailListsForm::insertList(const QMap<QString, QString> &values)
{
    QSqlQuery q(m_app->dm->Connection());
    QStringList names, marks;
    for (auto it = values.begin(); it != values.end(); ++it) {
        names << it.key();
        marks << QStringLiteral("?");
    }
    q.prepare(QStringLiteral("INSERT INTO MAILLISTS (%1) VALUES (%2)").arg(names.join(u','), marks.join(u',')));
    for (const QString &v : values)
        q.addBindValue(v);
    // A failed insert only logs a warning. The invalid lastInsertId then converts to 0, which a
    // caller such as getDataSetOpensAListForThePreview would notice when comparing ids.
    if (!q.exec())
        qWarning() << q.lastError().text();
    return q.lastInsertId().toInt();
}

// Only a previewReady emitted after the spy is created is seen. The call therefore has to come
// before the preview finishes; otherwise the 30 s wait runs out and false is returned.
bool TestMailListsForm::waitPreview()
{
    QSignalSpy ready(m_form, &TQDBFormMailLists::previewReady);
    if (!ready.wait(30000))
        return false;
    // The first argument of the first previewReady tells whether the preview could be built.
    return ready.first().first().toBool();
}

void TestMailListsForm::blankListIsCreatedAndReopenedOnce()
{
    openList();
    QCOMPARE(m_list->windowTitle(), QStringLiteral("Listas de correo"));
    // Insert opens the form in creation mode. The creation tab (index 0) is shown and current.
    clickAction("DataSetInsert1");
    QVERIFY(m_form->isVisible());
    auto *tabs = child<QTabWidget>("TabControl");
    QVERIFY(tabs->isTabVisible(0));
    QCOMPARE(tabs->currentIndex(), 0);
    auto *grid = child<QTableWidget>("GridFields");
    // The field grid starts with three named rows, Email, a middle row and Movil, followed by one
    // blank row for typing.
    QCOMPARE(grid->item(0, 0)->text(), QStringLiteral("Email"));
    QCOMPARE(grid->item(2, 0)->text(), QStringLiteral("Movil"));
    QCOMPARE(child<QLineEdit>("EditPassword")->echoMode(), QLineEdit::Password);
    // Every label whose buddy is the password input must read "Password:". If no label is tied to
    // it, the loop checks nothing.
    for (QLabel *label : m_form->findChildren<QLabel *>())
        if (label->buddy() == child<QLineEdit>("EditPassword"))
            QCOMPARE(label->text(), QStringLiteral("Password:"));
    // The name input is captioned for what it is.
    QLabel *caption = nullptr;
    for (QLabel *label : m_form->findChildren<QLabel *>())
        if (label->buddy() == child<QLineEdit>("EditListName"))
            caption = label;
    QVERIFY(caption);
    QCOMPARE(caption->text(), QStringLiteral("Nombre de la lista:"));
    QCOMPARE(child<QLineEdit>("EditListName")->accessibleName(), QStringLiteral("Nombre de la lista"));
    // As many columns as wanted: typing in the last row adds one below it.
    const QStringList more{"Ciudad", "Provincia", "Pais", "Telefono2", "Empresa", "Cargo", "Web", "Notas",
                           "Alta", "Baja", "Origen", "Idioma", "Sexo", "Edad", "Codigo", "Zona", "Ruta", "Extra1"};
    // Each pass first requires the last row to be blank and then writes a name into it, which must
    // make the grid add a new blank row below. With the 18 names, the count becomes 3 + 18 + 1 =
    // 22.
    for (const QString &column : more) {
        const int last = grid->rowCount() - 1;
        QVERIFY(!grid->item(last, 0) || grid->item(last, 0)->text().isEmpty());
        grid->setItem(last, 0, new QTableWidgetItem(column));
    }
    QCOMPARE(grid->rowCount(), 3 + more.size() + 1);

    child<QLineEdit>("EditListName")->setText(QStringLiteral("Clientes VIP"));
    // The answer is queued before the click, because the confirmation question is asked during the
    // click.
    m_app->ui.answers << TMsgResult::Yes;
    QTest::mouseClick(child<QPushButton>("ButtonCrear"), Qt::LeftButton);
    // The only message recorded is the question itself, of the Information kind.
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Information);
    QCOMPARE(m_app->ui.messages.first().text,
             QStringLiteral("¿Desea crear una lista de correo nueva sin datos? Si ya dispone de una lista de correo, "
                            "vincúlela en la pestaña \"Configurar lista de contactos\"."));

    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT name FROM pragma_table_info('CUSTOM_CLIENTES_VIP')")));
    QStringList columns;
    while (q.next())
        columns << q.value(0).toString();
    QCOMPARE(columns, QStringList({"Id", "Email", "Nombre", "Movil"}) + more);
    // The new list points at the application's own SQLite database file.
    QCOMPARE(stored("DBType").toString(), QStringLiteral("SQLite"));
    QCOMPARE(stored("DBName").toString(), m_app->dm->databaseFile());
    QCOMPARE(stored("TableName").toString(), QStringLiteral("CUSTOM_CLIENTES_VIP"));
    QCOMPARE(stored("EmailField").toString(), QStringLiteral("Email"));
    // Its "Movil" column is proposed for SMS, as "Email" is for e-mail.
    QCOMPARE(stored("MobileField").toString(), QStringLiteral("Movil"));
    QCOMPARE(stored("SQLText").toString(), QStringLiteral("SELECT * FROM CUSTOM_CLIENTES_VIP"));
    // FieldList stays empty at creation. It is only written when the user confirms with Aceptar,
    // as checked further down.
    QVERIFY(stored("FieldList").toString().isEmpty());
    QCOMPARE(m_list->listRows()->rowCount(), 1);
    // The list window calls it what it is: an internal list.
    auto *listGrid = m_list->findChild<QTableView *>();
    const int typeColumn = m_list->listRows()->fieldIndex(QStringLiteral("DBType"));
    auto *typeDelegate = qobject_cast<TListTypeDelegate *>(listGrid->itemDelegateForColumn(typeColumn));
    QVERIFY(typeDelegate);
    // For this row, the DBType column's delegate shows "Interna" instead of the stored value
    // "SQLite".
    QCOMPARE(typeDelegate->shownText(listGrid->model()->index(0, typeColumn)), QStringLiteral("Interna"));

    // It opens again for modification, with its empty table on page 3, editable.
    QTRY_VERIFY(m_form->isVisible());
    // Tag 2 marks modification mode, while Tag 1 marks creation, as checked after the later
    // Insert. The wait above is needed because the form reopens only after further event
    // processing.
    QCOMPARE(m_form->Tag, 2);
    // In modification mode, the preview on tab index 2 becomes current and the creation tab is
    // hidden. The read-only label stays hidden because this internal table is editable.
    QVERIFY(waitPreview());
    QCOMPARE(tabs->currentIndex(), 2);
    QVERIFY(!tabs->isTabVisible(0));
    QVERIFY(!child<QLabel>("LabelReadOnly")->isVisible());
    auto *view = child<QTableView>("GridCandidatos");
    TListPageModel *model = m_form->previewModel();
    // The row count is compared only after counting ends, so an unfinished count cannot be
    // mistaken for zero rows.
    QTRY_VERIFY(!model->isCounting());
    QCOMPARE(model->rowCount(), 0);

    QCOMPARE(child<QLineEdit>("EditCampoMovil")->text(), QStringLiteral("Movil"));
    // The grid's buttons say what they do, on the buttons themselves too.
    for (const char *name : {"ButtonNavInsert", "ButtonNavDelete", "ButtonNavPost"}) {
        auto *button = m_form->findChild<QToolButton *>(QLatin1String(name));
        QVERIFY2(button && !button->toolTip().isEmpty() && !button->accessibleName().isEmpty(), name);
        QVERIFY2(button->toolButtonStyle() == Qt::ToolButtonTextBesideIcon && !button->text().isEmpty(), name);
    }
    // The e-mail column shows a usual address whole.
    QVERIFY(view->columnWidth(model->fields().indexOf(QStringLiteral("Email"))) >= ui::emailColumnWidth(view));

    // A contact typed in with the navigator is stored in the table at once.
    QSignalSpy written(model, &TListPageModel::writeFinished);
    QTest::mouseClick(m_form->findChild<QToolButton *>(QStringLiteral("ButtonNavInsert")), Qt::LeftButton);
    QVERIFY(written.wait(10000));
    QCOMPARE(model->rowCount(), 1);
    const QModelIndex cell = model->index(0, model->fields().indexOf(QStringLiteral("Email")));
    view->setCurrentIndex(cell);
    view->edit(cell);
    // The cell editor takes focus through the event loop, so the test waits for a line edit to
    // become the focus widget before typing into it.
    QTRY_VERIFY(qobject_cast<QLineEdit *>(QApplication::focusWidget()));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ana@example.com"));
    QTest::mouseClick(m_form->findChild<QToolButton *>(QStringLiteral("ButtonNavPost")), Qt::LeftButton);
    QVERIFY(written.wait(10000));
    QVERIFY(written.last().first().toBool());
    QVERIFY(q.exec(QStringLiteral("SELECT Email FROM CUSTOM_CLIENTES_VIP")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("ana@example.com"));

    // Confirming records the columns seen.
    QTest::mouseClick(child<QPushButton>("ButtonAceptar"), Qt::LeftButton);
    // Every seen column name is followed by a newline, the last one included. Here that is
    // "Id\nEmail\nNombre\nMovil\n" followed by each of the 18 extra names and a newline.
    QCOMPARE(stored("FieldList").toString(), QStringLiteral("Id\nEmail\nNombre\nMovil\n") + more.join(u'\n') + u'\n');

    // Later "Crear" creates a new list.
    clickAction("DataSetInsert1");
    QCOMPARE(m_form->Tag, 1);
    QVERIFY(tabs->isTabVisible(0));
    QTest::mouseClick(child<QPushButton>("ButtonCancelar"), Qt::LeftButton);
    QCOMPARE(stored("COUNT(*)").toInt(), 1);
}

void TestMailListsForm::existingNameIsRefusedWithoutRegardToCase()
{
    // Only the data table is made here; MAILLISTS gets no row. The refusal therefore comes from
    // the derived table name "CUSTOM_CLIENTES_VIP", which "clientes vip" also gives.
    engine::createInternalListTable(m_app->dm->Connection(), QStringLiteral("CUSTOM_CLIENTES_VIP"), {QStringLiteral("Email")});
    openList();
    clickAction("DataSetInsert1");
    child<QLineEdit>("EditListName")->setText(QStringLiteral("clientes vip"));
    // Yes is queued so that a refusal cannot come from the answer to the question.
    m_app->ui.answers << TMsgResult::Yes;
    QTest::mouseClick(child<QPushButton>("ButtonCrear"), Qt::LeftButton);
    QCOMPARE(m_app->ui.texts().last(), QStringLiteral("El nombre ya existe."));
    QVERIFY(m_form->isVisible());
    QCOMPARE(stored("COUNT(*)").toInt(), 0);
}

void TestMailListsForm::questionAnsweredOtherThanYesCreatesNothing_data()
{
    // Each row gives an answer other than Yes to the creation question.
    QTest::addColumn<TMsgResult>("answer");
    QTest::newRow("No") << TMsgResult::No;
    QTest::newRow("Cancel") << TMsgResult::Cancel;
}

void TestMailListsForm::questionAnsweredOtherThanYesCreatesNothing()
{
    QFETCH(TMsgResult, answer);
    openList();
    clickAction("DataSetInsert1");
    child<QLineEdit>("EditListName")->setText(QStringLiteral("Clientes VIP"));
    m_app->ui.answers << answer;
    QTest::mouseClick(child<QPushButton>("ButtonCrear"), Qt::LeftButton);
    // The form stays open, and neither the data table nor a MAILLISTS row is created.
    QVERIFY(m_form->isVisible());
    QVERIFY(!engine::databaseHasTable(m_app->dm->Connection(), QStringLiteral("CUSTOM_CLIENTES_VIP")));
    QCOMPARE(stored("COUNT(*)").toInt(), 0);
}

// No name is typed and no answer is queued. The one message expected is the request for a name, so
// no question is asked first.
void TestMailListsForm::emptyNameIsAskedFor()
{
    openList();
    clickAction("DataSetInsert1");
    QTest::mouseClick(child<QPushButton>("ButtonCrear"), Qt::LeftButton);
    QCOMPARE(m_app->ui.texts(), QStringList{QStringLiteral("Especifique un nombre para la lista.")});
    QVERIFY(m_form->isVisible());
}

void TestMailListsForm::nameWithQuotesAndNonAsciiLetters()
{
    openList();
    clickAction("DataSetInsert1");
    const QString name = QStringLiteral("Año \"Bueno\" d'Or`s");
    child<QLineEdit>("EditListName")->setText(name);
    m_app->ui.answers << TMsgResult::Yes;
    QTest::mouseClick(child<QPushButton>("ButtonCrear"), Qt::LeftButton);
    // Only ASCII letters are upper-cased in the derived name: "Año" gives "AñO". Quotes and the
    // backtick are kept, and spaces become underscores.
    const QString table = QStringLiteral("CUSTOM_AñO_\"BUENO\"_D'OR`S");
    QVERIFY(engine::databaseHasTable(m_app->dm->Connection(), table));
    QCOMPARE(stored("TableName").toString(), table);
    // Unlike the plain name in blankListIsCreatedAndReopenedOnce, this table name is wrapped in
    // backticks in the query. Its own backtick is doubled: "D'OR``S".
    QCOMPARE(stored("SQLText").toString(), QStringLiteral("SELECT * FROM `CUSTOM_AñO_\"BUENO\"_D'OR``S`"));
    QCOMPARE(stored("ListName").toString(), name);
    // The reopened list reads (and can write) its table.
    QVERIFY(waitPreview());
    QVERIFY(m_form->previewModel()->isEditable());
    // The reopened table has the default columns Id, Email, Nombre and Movil, and it is editable.
    QCOMPARE(m_form->previewModel()->fields(), (QStringList{"Id", "Email", "Nombre", "Movil"}));
}

// A new list starts with Configurar disabled. MySQL enables the server, user and port inputs and
// keeps Configurar disabled. CSV does the reverse but keeps the password and database inputs
// enabled.
void TestMailListsForm::typeChoiceEnablesInputs()
{
    openList();
    clickAction("DataSetInsert1");
    QVERIFY(!child<QPushButton>("cxButtonConfigurar")->isEnabled());
    auto *type = child<QComboBox>("cxDBComboTipo");
    QCOMPARE(type->count(), 7);
    type->setCurrentIndex(type->findText(QStringLiteral("MySQL")));
    for (const char *name : {"EditServidor", "EditUsuario", "EditPuerto"})
        QVERIFY(child<QLineEdit>(name)->isEnabled());
    QVERIFY(!child<QPushButton>("cxButtonConfigurar")->isEnabled());
    type->setCurrentIndex(type->findText(QStringLiteral("CSV")));
    for (const char *name : {"EditServidor", "EditUsuario", "EditPuerto"})
        QVERIFY(!child<QLineEdit>(name)->isEnabled());
    QVERIFY(child<QPushButton>("cxButtonConfigurar")->isEnabled());
    QVERIFY(child<QLineEdit>("EditPassword")->isEnabled());
    QVERIFY(child<QLineEdit>("EditBaseDatos")->isEnabled());
}

// The file value "csv" or "sqlite" makes the test write such a file in m_tmp, while other rows
// name a fixture file. An empty table means the kind goes to the preview without the table
// chooser. An empty fields or emailField skips that check, and rows -1 only requires some rows.
void TestMailListsForm::verOnFileKinds_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("dialogFilter");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("emailField");
    QTest::addColumn<bool>("editable");
    // The CSV is read directly: 3 data lines under the header, shown read-only.
    QTest::newRow("CSV") << "CSV" << "csv" << QString() << "CSV (*.csv *.txt)"
                         << QStringList{"Nombre", "Correo"} << 3 << "Correo" << false;
    // The SQLite file goes through the table chooser: 2 rows of Clientes, which can be edited.
    QTest::newRow("SQLite file") << "SQLite" << "sqlite" << "Clientes" << "SQLite (*.db *.sqlite)"
                                 << QStringList{"id", "nombre", "email"} << 2 << "email" << true;
    QTest::newRow("Access") << "Access" << fixture(QStringLiteral("lists/fixedTextTestV2000.mdb")) << "users"
                            << "MS Access (*.mdb *.accdb)" << QStringList() << 2 << QString() << false;
    // The Excel sheet is chosen by the name "Contactos$". Its row count is only required to be
    // positive.
    QTest::newRow("Excel") << "Excel" << fixture(QStringLiteral("lists/contactos.xlsx")) << "Contactos$"
                           << "Excel (*.xls *.xlsx)" << QStringList{"Email", "Nombre", "Movil"} << -1 << "Email" << false;
}

void TestMailListsForm::verOnFileKinds()
{
    QFETCH(QString, type);
    QFETCH(QString, file);
    QFETCH(QString, table);
    QFETCH(QString, dialogFilter);
    QFETCH(QStringList, fields);
    QFETCH(int, rows);
    QFETCH(QString, emailField);
    QFETCH(bool, editable);
    if (file == QLatin1String("csv")) {
        file = m_tmp.filePath(QStringLiteral("lista.csv"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("Nombre,Correo\nAna,ana@x.es\nLuis,luis@x.es\nEva,eva@x.es\n");
    } else if (file == QLatin1String("sqlite")) {
        file = m_tmp.filePath(QStringLiteral("contactos.sqlite"));
        // The file is removed first because m_tmp outlives this row and earlier runs may have left
        // it.
        QFile::remove(file);
        // A separately named connection keeps the application's default connection untouched. The
        // query is finished and the handle is dropped before removeDatabase, because Qt warns when
        // a connection is removed while still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE Clientes (id INTEGER PRIMARY KEY, nombre TEXT, email TEXT)")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO Clientes VALUES (1, 'Ana', 'ana@x.es'), (2, 'Luis', 'luis@x.es')")));
        q.finish();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    }
    openList();
    clickAction("DataSetInsert1");
    child<QLineEdit>("EditListName")->setText(QStringLiteral("Lista ") + type);
    auto *typeBox = child<QComboBox>("cxDBComboTipo");
    typeBox->setCurrentIndex(typeBox->findText(type));
    // setCurrentIndex does not emit activated, which Qt only emits for user interaction, so it is
    // emitted here to make the form react as to a user's choice.
    emit typeBox->activated(typeBox->currentIndex());
    // The file answer is queued before Configurar is clicked, because the click opens the file
    // dialog.
    m_app->ui.fileAnswers << file;
    QSignalSpy connected(m_form, &TQDBFormMailLists::connected);
    QSignalSpy ready(m_form, &TQDBFormMailLists::previewReady);
    QTest::mouseClick(child<QPushButton>("cxButtonConfigurar"), Qt::LeftButton);
    // Exactly one file dialog is expected, with the filter of this kind.
    QCOMPARE(m_app->ui.filters, QStringList{dialogFilter});
    QCOMPARE(m_app->ui.dialogs.last(), type == QLatin1String("Excel") ? QStringLiteral("Seleccione su hoja Excel")
                                                                  : QStringLiteral("Seleccione su base de datos"));
    QCOMPARE(child<QLineEdit>("EditBaseDatos")->text(), file);
    // Kinds with a table connect first. The test waits for connected, picks the table, which
    // writes the query, and then presses Ver.
    if (!table.isEmpty()) {
        // Connected: the chooser offers the tables; choosing one writes its query.
        QVERIFY(connected.wait(30000));
        // On failure, the recorded message texts are joined with '|' into the failure text.
        QVERIFY2(connected.first().first().toBool(), qPrintable(m_app->ui.texts().join(u'|')));
        auto *tables = child<QComboBox>("cxDBComboTables");
        QVERIFY(tables->isEnabled());
        const int at = tables->findText(table);
        QVERIFY2(at >= 0, qPrintable(table));
        tables->setCurrentIndex(at);
        emit tables->activated(at);
        // The query text must match engine::defaultListQuery for this table and kind.
        QCOMPARE(child<QPlainTextEdit>("MemoSQL")->toPlainText(),
                 engine::defaultListQuery(table, type));
        QTest::mouseClick(child<QPushButton>("cxButtonVer"), Qt::LeftButton);
    }
    // The window stays usable while the source is read.
    QVERIFY(ready.wait(30000));
    QVERIFY2(ready.first().first().toBool(), qPrintable(m_app->ui.texts().join(u'|')));
    QCOMPARE(child<QTabWidget>("TabControl")->currentIndex(), 2);
    TListPageModel *model = m_form->previewModel();
    QTRY_VERIFY(!model->isCounting());
    if (!fields.isEmpty())
        QCOMPARE(model->fields(), fields);
    if (rows >= 0)
        QCOMPARE(model->rowCount(), rows);
    else
        QVERIFY(model->rowCount() > 0);
    // Whether the data can be edited is also shown to the user through the visibility of
    // LabelReadOnly.
    QCOMPARE(model->isEditable(), editable);
    QCOMPARE(child<QLabel>("LabelReadOnly")->isVisible(), !editable);
    if (!emailField.isEmpty())
        QCOMPARE(child<QLineEdit>("EditCampoEmail")->text(), emailField);
    const QStringList seen = model->fields();
    QTest::mouseClick(child<QPushButton>("ButtonAceptar"), Qt::LeftButton);
    // The accepted list stores the columns the preview showed, in the form given by
    // engine::fieldListText.
    QCOMPARE(stored("FieldList").toString(), engine::fieldListText(seen));
    QCOMPARE(stored("DBType").toString(), type);
}

void TestMailListsForm::mysqlConnectChooseAndVer()
{
    // A port of 0 means the server is not running yet. It is started and seeded with two Clientes
    // rows only once, and later calls reuse it.
    if (!m_maria.port()) {
        QVERIFY2(m_maria.start(), qPrintable(m_maria.errorString()));
        QVERIFY2(m_maria.exec({"CREATE TABLE Clientes (id INT PRIMARY KEY AUTO_INCREMENT, email VARCHAR(100), nombre VARCHAR(100))",
                               "INSERT INTO Clientes (email, nombre) VALUES ('ana@x.es', 'Ana'), ('luis@x.es', 'Luis')"}),
                 qPrintable(m_maria.errorString()));
    }
    openList();
    clickAction("DataSetInsert1");
    child<QLineEdit>("EditListName")->setText(QStringLiteral("Servidor"));
    auto *typeBox = child<QComboBox>("cxDBComboTipo");
    typeBox->setCurrentIndex(typeBox->findText(QStringLiteral("MySQL")));
    emit typeBox->activated(typeBox->currentIndex());
    child<QLineEdit>("EditServidor")->setText(QStringLiteral("127.0.0.1"));
    child<QLineEdit>("EditPuerto")->setText(QString::number(m_maria.port()));
    child<QLineEdit>("EditUsuario")->setText(m_maria.user());
    child<QLineEdit>("EditPassword")->setText(m_maria.userPassword());
    child<QLineEdit>("EditBaseDatos")->setText(m_maria.database());
    QSignalSpy connected(m_form, &TQDBFormMailLists::connected);
    // While connecting, the form reports busy and disables both the connect button and Crear.
    // Crear comes back when connected is emitted.
    QTest::mouseClick(child<QPushButton>("cxButtonMySQLConnect"), Qt::LeftButton);
    QVERIFY(m_form->isBusy());
    // Nothing starts a second connection or creates the list meanwhile.
    QVERIFY(!child<QPushButton>("cxButtonMySQLConnect")->isEnabled());
    QVERIFY(!child<QPushButton>("ButtonCrear")->isEnabled());
    QVERIFY(connected.wait(30000));
    QVERIFY(child<QPushButton>("ButtonCrear")->isEnabled());
    QVERIFY2(connected.first().first().toBool(), qPrintable(m_app->ui.texts().join(u'|')));
    QVERIFY(!m_form->isBusy());
    auto *tables = child<QComboBox>("cxDBComboTables");
    const int at = tables->findText(QStringLiteral("Clientes"));
    QVERIFY(at >= 0);
    tables->setCurrentIndex(at);
    emit tables->activated(at);
    // MySQL table names are quoted with backticks.
    QCOMPARE(child<QPlainTextEdit>("MemoSQL")->toPlainText(), QStringLiteral("SELECT * FROM `Clientes`"));
    QSignalSpy ready(m_form, &TQDBFormMailLists::previewReady);
    QTest::mouseClick(child<QPushButton>("cxButtonVer"), Qt::LeftButton);
    QVERIFY(ready.wait(30000));
    QVERIFY2(ready.first().first().toBool(), qPrintable(m_app->ui.texts().join(u'|')));
    TListPageModel *model = m_form->previewModel();
    QTRY_VERIFY(!model->isCounting());
    QCOMPARE(model->rowCount(), 2);
    QVERIFY(model->isEditable());
    QCOMPARE(child<QLineEdit>("EditCampoEmail")->text(), QStringLiteral("email"));

    // A change in the view reaches the server.
    QSignalSpy written(model, &TListPageModel::writeFinished);
    // The test waits until row 1 is cached before setting data. Index (1, 1) is the email column
    // of the second row, given the column order id, email, nombre.
    QTRY_VERIFY(!model->cachedRow(1).isEmpty());
    QVERIFY(model->setData(model->index(1, 1), QStringLiteral("luis@nuevo.es")));
    QVERIFY(written.wait(10000));
    // writeFinished carries success first and a message second, which is printed on failure.
    QVERIFY2(written.first().first().toBool(), qPrintable(written.first().at(1).toString()));

    QTest::mouseClick(child<QPushButton>("ButtonAceptar"), Qt::LeftButton);
    // The stored connection string names the MySQL provider but must not contain the password.
    const QString connection = stored("DBConnectionString").toString();
    QVERIFY(connection.contains(QStringLiteral("Provider=MySQL")));
    QVERIFY(!connection.contains(m_maria.userPassword()));
    QCOMPARE(stored("FieldList").toString(), QStringLiteral("id\nemail\nnombre\n"));

    // Opening it again shows its rows at once, with the changed address.
    clickAction("DataSetEdit1");
    QVERIFY(waitPreview());
    QTRY_COMPARE(m_form->previewModel()->data(m_form->previewModel()->index(1, 1)).toString(), QStringLiteral("luis@nuevo.es"));
}

void TestMailListsForm::tableChooserQuotesPerKind_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("sql");
    // Quoting depends on the kind: backticks for MySQL, brackets for Access. A SQL Server name
    // with a schema is left as it is.
    QTest::newRow("MySQL") << "MySQL" << "Clientes" << "SELECT * FROM `Clientes`";
    QTest::newRow("Access") << "Access" << "Clientes" << "SELECT * FROM [Clientes]";
    QTest::newRow("SQL Server, schema") << "SQL Server" << "dbo.Clientes" << "SELECT * FROM dbo.Clientes";
}

void TestMailListsForm::tableChooserQuotesPerKind()
{
    QFETCH(QString, type);
    QFETCH(QString, table);
    QFETCH(QString, sql);
    openList();
    clickAction("DataSetInsert1");
    auto *typeBox = child<QComboBox>("cxDBComboTipo");
    typeBox->setCurrentIndex(typeBox->findText(type));
    emit typeBox->activated(typeBox->currentIndex());
    auto *tables = child<QComboBox>("cxDBComboTables");
    // The chooser is enabled and filled by hand, with no connection, so only the writing of the
    // query text is exercised.
    tables->setEnabled(true);
    tables->addItem(table);
    tables->setCurrentIndex(tables->findText(table));
    emit tables->activated(tables->currentIndex());
    QCOMPARE(child<QPlainTextEdit>("MemoSQL")->toPlainText(), sql);
}

void TestMailListsForm::unreadableListOnShowSelectsDefinition()
{
    // This list points at a CSV file that does not exist.
    insertList({{"ID_MAILLISTS", "1"}, {"ListName", "Perdida"}, {"DBType", "CSV"}, {"DBName", "/no/existe.csv"}});
    openList();
    clickAction("DataSetEdit1");
    QSignalSpy ready(m_form, &TQDBFormMailLists::previewReady);
    QVERIFY(ready.wait(10000));
    // When a list is opened, a failed preview is quiet. previewReady reports false, the definition
    // tab (index 1) becomes current, and no message is shown.
    QVERIFY(!ready.first().first().toBool());
    QCOMPARE(child<QTabWidget>("TabControl")->currentIndex(), 1);
    QVERIFY(m_app->ui.messages.isEmpty());
    // "Ver" pressed by the user shows the reason.
    QTest::mouseClick(child<QPushButton>("cxButtonVer"), Qt::LeftButton);
    QVERIFY(ready.wait(10000));
    QCOMPARE(m_app->ui.messages.size(), 1);
    QVERIFY(m_app->ui.messages.first().text.contains(QStringLiteral("existe.csv")));
}

void TestMailListsForm::typedTextIsKeptWhenTheRowsArrive()
{
    const QString file = m_tmp.filePath(QStringLiteral("llegan.csv"));
    QFile csv(file);
    QVERIFY(csv.open(QIODevice::WriteOnly));
    // CRLF line ends, as in files written on Windows.
    csv.write("Nombre,Correo\r\nAna,ana@x.es\r\nLuis,luis@x.es\r\n");
    csv.close();
    insertList({{"ID_MAILLISTS", "1"}, {"ListName", "Clientes"}, {"DBType", "CSV"}, {"DBName", file}});
    openList();
    QSignalSpy ready(m_form, &TQDBFormMailLists::previewReady);
    clickAction("DataSetEdit1");
    // The rows are being read: nothing starts a second connection meanwhile.
    QVERIFY(m_form->isBusy());
    QVERIFY(!child<QPushButton>("cxButtonConfigurar")->isEnabled());
    QVERIFY(!child<QPushButton>("cxButtonMySQLConnect")->isEnabled());
    // The user types while they load.
    auto *name = child<QLineEdit>("EditListName");
    name->setFocus();
    // Selecting everything first makes the typed text replace the stored name "Clientes".
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("Clientes 2027"));
    QVERIFY(ready.wait(10000));
    QVERIFY(ready.first().first().toBool());
    // The rows came: what was typed is still there, only the e-mail column changed.
    QCOMPARE(name->text(), QStringLiteral("Clientes 2027"));
    // Once loaded, only the e-mail field is filled in, from the Correo column. The typed name is
    // kept, and both values reach MAILLISTS on Aceptar.
    QCOMPARE(child<QLineEdit>("EditCampoEmail")->text(), QStringLiteral("Correo"));
    QVERIFY(child<QPushButton>("cxButtonConfigurar")->isEnabled());
    QTest::mouseClick(child<QPushButton>("ButtonAceptar"), Qt::LeftButton);
    QCOMPARE(stored("ListName").toString(), QStringLiteral("Clientes 2027"));
    QCOMPARE(stored("EmailField").toString(), QStringLiteral("Correo"));
}

void TestMailListsForm::smsColumnIsProposedAndValuesShowWhole_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("chosen");    // MobileField before the list is opened
    QTest::addColumn<QString>("proposed");  // "Campo móvil:" afterwards
    QTest::newRow("a Movil column") << QByteArray("Nombre,Email,Movil\r\nMaría de los Ángeles Fernández de Córdoba,"
                                                  "maria@ejemplo.es,+34 600 123 456\r\n")
                                    << QString() << QStringLiteral("Movil");
    QTest::newRow("a column of phone numbers") << QByteArray("Nombre,Correo,Telefono\r\nMaría de los Ángeles Fernández,"
                                                             "maria@ejemplo.es,+34 600 123 456\r\n")
                                               << QString() << QStringLiteral("Telefono");
    QTest::newRow("the user's choice stays") << QByteArray("Nombre,Email,Movil,Otro\r\nMaría de los Ángeles Fernández,"
                                                           "maria@ejemplo.es,+34 600 123 456,611 222 333\r\n")
                                             << QStringLiteral("Otro") << QStringLiteral("Otro");
}

// A CSV list opened in the list window: "Campo móvil:" is filled in as "Campo
// email:" is, and the grid shows each value whole while it has room.
void TestMailListsForm::smsColumnIsProposedAndValuesShowWhole()
{
    QFETCH(QByteArray, csv);
    QFETCH(QString, chosen);
    QFETCH(QString, proposed);
    const QString file = m_tmp.filePath(QStringLiteral("moviles.csv"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(csv);
    f.close();
    // An empty chosen is still stored as MobileField.
    insertList({{"ID_MAILLISTS", "1"}, {"ListName", "Socios"}, {"DBType", "CSV"}, {"DBName", file}, {"MobileField", chosen}});
    openList();
    // A fixed window size gives the grid a known room for the width checks below.
    m_list->resize(900, 600);
    QSignalSpy ready(m_form, &TQDBFormMailLists::previewReady);
    clickAction("DataSetEdit1");
    QVERIFY(ready.wait(10000));
    QVERIFY(ready.first().first().toBool());
    QCOMPARE(child<QLineEdit>("EditCampoMovil")->text(), proposed);
    QTest::mouseClick(child<QPushButton>("ButtonAceptar"), Qt::LeftButton);
    QCOMPARE(stored("MobileField").toString(), proposed);

    // The list is opened a second time to look at the grid as it shows for a list that already
    // exists.
    clickAction("DataSetEdit1");
    QVERIFY(waitPreview());
    auto *view = child<QTableView>("GridCandidatos");
    QTRY_VERIFY(view->isVisible());
    const QStringList values = QString::fromUtf8(csv).split(QStringLiteral("\r\n")).value(1).split(u',');
    int used = 0;
    for (int c = 0; c < values.size(); ++c) {
        // Each column must be wider than the pixel width of its value, and all of them together
        // must fit inside the viewport.
        const int text = view->fontMetrics().horizontalAdvance(values.at(c));
        QVERIFY2(view->columnWidth(c) > text,
                 qPrintable(QStringLiteral("%1: %2 <= %3 (grid %4)").arg(values.at(c)).arg(view->columnWidth(c)).arg(text)
                                .arg(view->viewport()->width())));
        used += view->columnWidth(c);
    }
    QVERIFY(used <= view->viewport()->width());
}

void TestMailListsForm::comboBoxesKeepTheirCaptionAsName()
{
    openList();
    clickAction("DataSetInsert1");
    auto *type = child<QComboBox>("cxDBComboTipo");
    type->setCurrentIndex(type->findText(QStringLiteral("CSV")));
    QAccessibleInterface *typeAccessible = QAccessible::queryAccessibleInterface(type);
    QVERIFY(typeAccessible);
    QCOMPARE(typeAccessible->role(), QAccessible::ComboBox);
    QCOMPARE(typeAccessible->text(QAccessible::Name), QStringLiteral("Tipo"));
    // The accessible Value is the current text and the Name is the caption "Tipo". The childCount
    // check expects at least one child.
    QCOMPARE(typeAccessible->text(QAccessible::Value), QStringLiteral("CSV"));
    QVERIFY(typeAccessible->childCount() >= 1);
    auto *tables = child<QComboBox>("cxDBComboTables");
    // setEditText only affects an editable combo box, so the "Clientes" value also depends on
    // cxDBComboTables being editable.
    tables->setEditText(QStringLiteral("Clientes"));
    QAccessibleInterface *tablesAccessible = QAccessible::queryAccessibleInterface(tables);
    QCOMPARE(tablesAccessible->text(QAccessible::Name), QStringLiteral("Tabla"));
    QCOMPARE(tablesAccessible->text(QAccessible::Value), QStringLiteral("Clientes"));
}

void TestMailListsForm::getDataSetOpensAListForThePreview()
{
    const QString file = m_tmp.filePath(QStringLiteral("vista.csv"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The separator here is a semicolon, and the reading must still split the columns.
    f.write("Email;Nombre\nana@x.es;Ana\nluis@x.es;Luis\n");
    f.close();
    // An explicit ID_MAILLISTS makes insertList return that same id.
    const int id = insertList({{"ID_MAILLISTS", "7"}, {"ListName", "Vista"}, {"DBType", "CSV"}, {"DBName", file}});
    QCOMPARE(id, 7);
    openList();
    QObject owner;
    // GetDataSet takes the list id and an owner object. The owner lives until the end of this
    // test.
    QAbstractItemModel *model = m_list->GetDataSet(7, &owner);
    QVERIFY(model);
    // The model may hand out rows in batches, so fetchMore is called until canFetchMore is false
    // and all rows are counted.
    while (model->canFetchMore({}))
        model->fetchMore({});
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Nombre"));
    QCOMPARE(model->index(1, 0).data().toString(), QStringLiteral("luis@x.es"));
    // An id with no stored list gives a null pointer.
    QCOMPARE(m_list->GetDataSet(99, &owner), nullptr);
}

void TestMailListsForm::addressBookListIsReadOnly()
{
    QDir(m_tmp.path()).mkpath(QStringLiteral("xdg/contacts"));
    QFile card(m_tmp.filePath(QStringLiteral("xdg/contacts/ana.vcf")));
    QVERIFY(card.open(QIODevice::WriteOnly));
    // One vCard with one work address, stored where an address book is looked up under
    // XDG_DATA_HOME.
    card.write("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ana Garc\xC3\xAD" "a\r\nN:Garc\xC3\xAD" "a;Ana;;;\r\n"
               "EMAIL;TYPE=work:ana@x.es\r\nEND:VCARD\r\n");
    card.close();
    // The variable is set before the window opens, and unset again at the end of the test.
    qputenv("XDG_DATA_HOME", m_tmp.filePath(QStringLiteral("xdg")).toUtf8());
    openList();
    clickAction("DataSetInsert1");
    auto *typeBox = child<QComboBox>("cxDBComboTipo");
    typeBox->setCurrentIndex(typeBox->findText(QStringLiteral("Outlook")));
    emit typeBox->activated(typeBox->currentIndex());
    QSignalSpy ready(m_form, &TQDBFormMailLists::previewReady);
    QTest::mouseClick(child<QPushButton>("cxButtonConfigurar"), Qt::LeftButton);
    // This kind reads the address book with no file dialog.
    QVERIFY(m_app->ui.dialogs.isEmpty());  // no file to choose
    QVERIFY(ready.wait(20000));
    QVERIFY2(ready.first().first().toBool(), qPrintable(m_app->ui.texts().join(u'|')));
    TListPageModel *model = m_form->previewModel();
    QTRY_VERIFY(!model->isCounting());
    QCOMPARE(model->rowCount(), 1);
    // The columns come from the OutlookFields setting, one name per line, and the card's address
    // lands in Email1Address.
    QCOMPARE(model->fields(), engine::textLines(m_app->dm->SettingText(QStringLiteral("OutlookFields"))));
    const int emailColumn = model->fields().indexOf(QStringLiteral("Email1Address"));
    QVERIFY(emailColumn >= 0);
    // Cell values arrive after the row count, so the test waits for the address.
    QTRY_COMPARE(model->data(model->index(0, emailColumn)).toString(), QStringLiteral("ana@x.es"));
    QCOMPARE(child<QLineEdit>("EditCampoEmail")->text(), QStringLiteral("Email1Address"));
    // The address book is read-only. The read-only label shows, and the table chooser and query
    // box are disabled because this kind has no tables or query.
    QVERIFY(!model->isEditable());
    QVERIFY(child<QLabel>("LabelReadOnly")->isVisible());
    QVERIFY(!child<QComboBox>("cxDBComboTables")->isEnabled());
    QVERIFY(!child<QPlainTextEdit>("MemoSQL")->isEnabled());
    qunsetenv("XDG_DATA_HOME");
}

// QTEST_MAIN builds the application object and runs every private slot in turn. The moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestMailListsForm)
#include "tst_maillistsform.moc"
