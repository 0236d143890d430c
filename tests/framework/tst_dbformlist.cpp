/*
 * Exercises a database list window end to end against an ITEMS table created afresh for each test.
 * Each test builds a TItemList and drives its toolbar buttons, grid, search box and record window
 * with simulated input. It then checks the stored rows through count(), the rows the list holds
 * through listRows(), and the messages collected by the test application. TItemForm supplies the
 * record window, and TItemList wires it, the table, the key and the grid columns into the list
 * before SetDataSources and FormCreate run. Tests that pass a QSqlTableModel also check that this
 * shared dataset follows the list's writes.
 */
#include "core/datamodule.h"
#include "core/inifile.h"
#include "core/query.h"
#include "framework/qdbform.h"
#include "framework/qdbformlist.h"
#include "framework/qmemorytable.h"
#include "support/testapp.h"

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QVBoxLayout>
#include <QTableView>
#include <QToolButton>
#include <QtTest>

// A small pair of record windows over a table of articles, as a concrete list
// window would define them.
class TItemForm : public TQDBForm
{
    Q_OBJECT
public:
    // Builds the record window: key, name and price inputs bound to ID_ITEMS, Name and Price, plus
    // Aceptar and Cancelar buttons with result values 1 and 2; the tests find these widgets by
    // their object names.
    explicit TItemForm(QWidget *parent) : TQDBForm(parent)
    {
        auto *layout = new QVBoxLayout(this);
        key = new QLineEdit(this);
        key->setObjectName(QStringLiteral("EditKey"));
        name = new QLineEdit(this);
        name->setObjectName(QStringLiteral("EditName"));
        price = new QLineEdit(this);
        price->setObjectName(QStringLiteral("EditPrice"));
        // Only the price input has a display format; enterMovesToNextInputAndDotBecomesComma
        // expects a typed "1.5" to show as "1,5" here while "A.B" typed in the name stays as
        // typed.
        price->setProperty("displayFormat", QStringLiteral("0.00"));
        layout->addWidget(key);
        layout->addWidget(name);
        layout->addWidget(price);
        layout->addWidget(addResultButton(QStringLiteral("Aceptar"), 1, QStringLiteral("ButtonAceptar")));
        layout->addWidget(addResultButton(QStringLiteral("Cancelar"), 2, QStringLiteral("ButtonCancelar")));
        bindField(key, QStringLiteral("ID_ITEMS"));
        bindField(name, QStringLiteral("Name"));
        bindField(price, QStringLiteral("Price"));
    }
    // Qt children of the window, so the window owns them; tests type into and read them directly.
    QLineEdit *key, *name, *price;
};

// List over ITEMS keyed by ID_ITEMS whose first key on an empty table is "001"; an optional
// QSqlTableModel passed in is kept in pDataSetToUpdate, and the tests expect it to reflect
// inserts, deletes and changes made through the list.
class TItemList : public TQDBFormList
{
    Q_OBJECT
public:
    explicit TItemList(QSqlTableModel *shared = nullptr, QWidget *parent = nullptr) : TQDBFormList(parent)
    {
        setWindowTitle(QStringLiteral("Artículos"));
        sTabla = QStringLiteral("ITEMS");
        sClave = QStringLiteral("ID_ITEMS");
        sFirstID = QStringLiteral("001");
        // May stay null; tests that pass no model never check a shared dataset.
        pDataSetToUpdate = shared;
        // refrescarRestoresTheListStatement expects QueryMaster->sSQL to hold this exact text
        // again after a search has changed the rows shown.
        QueryMaster->sSQL = QStringLiteral("SELECT * FROM ITEMS");
        QMaster->sSQL = QStringLiteral("SELECT * FROM ITEMS");
        // Created as a child of the list, so the list owns it; form() depends on it being a
        // TItemForm.
        pFormEdit = new TItemForm(this);
        pFormEdit->TagString = QStringLiteral("FormItems");
        // The 200 given to Name is the Width that layoutsStoredOnClose reads back from layout.ini
        // after the window closes.
        addGridColumn(QStringLiteral("Name"), QStringLiteral("Nombre"), 200);
        addGridColumn(QStringLiteral("Price"), QStringLiteral("Precio"), 80);
        SetDataSources();
        FormCreate();
    }
    // The static_cast holds because the constructor always stores a TItemForm in pFormEdit.
    TItemForm *form() const { return static_cast<TItemForm *>(pFormEdit); }
};

class TestDBFormList : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void createOnEmptyTableGivesFirstKey();
    void copyGetsNextKeyAndCancelWritesNothing();
    void deleteShowsReadOnlyWindowAndRemovesRow();
    void rowDeletedElsewhereIsReported();
    void clashingKeyIsReplacedAtSave_data();
    void clashingKeyIsReplacedAtSave();
    void threeFastKeystrokesRunOneSearch();
    void titleClickAfterSearchShowsAllRowsSorted();
    void refrescarRestoresTheListStatement();
    void modificationShowsWithoutReadingAgain();
    void refusedChangeIsShownAndListKept();
    void escapeClosesWithoutWriting();
    void enterMovesToNextInputAndDotBecomesComma();
    void wheelMovesRowOnlyWhenIdle();
    void layoutsStoredOnClose();

private:
    void exec(const QString &sql);
    int count(const QString &where = {});
    QToolButton *button(TItemList &list, const char *action);

    // Created anew in init and released in cleanup, so every test gets its own application,
    // connection and layout folder.
    std::unique_ptr<TTestApp> m_app;
};

void TestDBFormList::init()
{
    m_app = std::make_unique<TTestApp>();
    // The CHECK rejects the name 'malo'; refusedChangeIsShownAndListKept uses it to make a save
    // fail inside the database.
    exec(QStringLiteral("CREATE TABLE ITEMS (ID_ITEMS TEXT PRIMARY KEY, Name TEXT CHECK (Name <> 'malo'), Price REAL)"));
}

void TestDBFormList::cleanup()
{
    m_app.reset();
}

void TestDBFormList::exec(const QString &sql)
{
    QSqlQuery q(m_app->dm->Connection());
    // QVERIFY2 returns only from this helper; the failing statement's error text is still recorded
    // and the test is marked failed.
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
}

int TestDBFormList::count(const QString &where)
{
    QSqlQuery q(m_app->dm->Connection());
    q.exec(QStringLiteral("SELECT COUNT(*) FROM ITEMS ") + where);
    // Gives -1 when the query fails or yields no row, a value no real count can match.
    return q.next() ? q.value(0).toInt() : -1;
}

QToolButton *TestDBFormList::button(TItemList &list, const char *action)
{
    // For action "DataSetInsert1" this looks for the tool button named "ButtonDataSetInsert1"; it
    // yields null if no such child exists.
    return list.findChild<QToolButton *>(QStringLiteral("Button") + QLatin1String(action));
}

void TestDBFormList::createOnEmptyTableGivesFirstKey()
{
    TItemList list;
    list.show();
    QTest::mouseClick(button(list, "DataSetInsert1"), Qt::LeftButton);
    TItemForm *form = list.form();
    QVERIFY(form->isVisible());
    QCOMPARE(form->windowTitle(), QStringLiteral("Artículos » Crear"));
    QCOMPARE(form->key->text(), QStringLiteral("001"));
    // The list's content panel stays disabled for as long as the record window is open.
    QVERIFY(!list.findChild<QWidget *>(QStringLiteral("PanelContent"))->isEnabled());

    form->name->setFocus();
    QTest::keyClicks(form->name, QStringLiteral("Tornillo"));
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QCOMPARE(count(QStringLiteral("WHERE ID_ITEMS = '001' AND Name = 'Tornillo'")), 1);
    QCOMPARE(list.listRows()->rowCount(), 1);
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Tornillo"));
    QVERIFY(list.findChild<QWidget *>(QStringLiteral("PanelContent"))->isEnabled());
    // Tag returns to 0 once the action is over; rowDeletedElsewhereIsReported checks the same
    // after aborted actions.
    QCOMPARE(list.Tag, 0);
}

void TestDBFormList::copyGetsNextKeyAndCancelWritesNothing()
{
    // With "007" as the only key, copying must propose "008": the next number after the highest
    // key, keeping its three digits.
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('007', 'Tuerca', 1.5)"));
    TItemList list;
    list.show();
    QTest::mouseClick(button(list, "DataSetCopy"), Qt::LeftButton);
    TItemForm *form = list.form();
    QVERIFY(form->windowTitle().endsWith(QStringLiteral(" » Crear")));
    QCOMPARE(form->key->text(), QStringLiteral("008"));
    QCOMPARE(form->name->text(), QStringLiteral("Tuerca"));
    // The copied price is shown as "1.5" even though the input has the "0.00" display format.
    QCOMPARE(form->price->text(), QStringLiteral("1.5"));
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonCancelar")), Qt::LeftButton);
    QVERIFY(!form->isVisible());
    // Cancelar leaves the table and the list with one row each.
    QCOMPARE(count(), 1);
    QCOMPARE(list.listRows()->rowCount(), 1);

    // The same copy confirmed stores the duplicate under the new key.
    QTest::mouseClick(button(list, "DataSetCopy"), Qt::LeftButton);
    // The same TItemForm instance serves every action, so the earlier pointer is still valid.
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    QCOMPARE(count(QStringLiteral("WHERE ID_ITEMS = '008' AND Name = 'Tuerca' AND Price = 1.5")), 1);
    QCOMPARE(list.listRows()->rowCount(), 2);
}

void TestDBFormList::deleteShowsReadOnlyWindowAndRemovesRow()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1.5)"));
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('002', 'Arandela', 0.1)"));
    QSqlTableModel shared(nullptr, m_app->dm->Connection());
    shared.setTable(QStringLiteral("ITEMS"));
    shared.select();
    TItemList list(&shared);
    list.show();
    // Row 1 holds '002', so the delete window must show Arandela.
    list.setCurrentRow(1);
    QTest::mouseClick(button(list, "DataSetDelete1"), Qt::LeftButton);
    TItemForm *form = list.form();
    QCOMPARE(form->windowTitle(), QStringLiteral("Artículos » Eliminar"));
    QCOMPARE(form->name->text(), QStringLiteral("Arandela"));
    // In delete mode every bound input is disabled while both buttons stay usable, so the user can
    // only confirm or cancel.
    for (QLineEdit *edit : {form->key, form->name, form->price})
        QVERIFY(!edit->isEnabled());
    QVERIFY(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar"))->isEnabled());
    QVERIFY(form->findChild<QPushButton *>(QStringLiteral("ButtonCancelar"))->isEnabled());
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    QCOMPARE(count(), 1);
    QCOMPARE(count(QStringLiteral("WHERE ID_ITEMS = '002'")), 0);
    QCOMPARE(list.listRows()->rowCount(), 1);
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Tuerca"));
    // The shared dataset forgets the deleted row, as it sees every other change.
    QCOMPARE(shared.rowCount(), 1);

    // The next action shows the inputs enabled again.
    QTest::mouseClick(button(list, "DataSetEdit1"), Qt::LeftButton);
    // Opening the window for another action enables the inputs again after the delete.
    QVERIFY(form->name->isEnabled());
}

void TestDBFormList::rowDeletedElsewhereIsReported()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1.5)"));
    TItemList list;
    list.show();
    // Rows vanish from the database after the list has read them, so the grid still shows '001'.
    exec(QStringLiteral("DELETE FROM ITEMS"));
    // Edit, delete and copy each find the row gone, show one message, open no window, re-enable
    // the panel and reset Tag to 0.
    for (const char *action : {"DataSetEdit1", "DataSetDelete1", "DataSetCopy"}) {
        m_app->ui.messages.clear();
        QTest::mouseClick(button(list, action), Qt::LeftButton);
        QCOMPARE(m_app->ui.texts(), QStringList{QStringLiteral("El registro ha sido eliminado.")});
        QVERIFY(!list.form()->isVisible());
        QVERIFY(list.findChild<QWidget *>(QStringLiteral("PanelContent"))->isEnabled());
        QCOMPARE(list.Tag, 0);
    }

    // Deleted while the edit window was open: saving reports it and changes nothing.
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1.5)"));
    // The row exists again, so the edit window opens; it is then deleted before Aceptar is
    // pressed.
    QTest::mouseClick(button(list, "DataSetEdit1"), Qt::LeftButton);
    list.form()->name->setText(QStringLiteral("Otra"));
    exec(QStringLiteral("DELETE FROM ITEMS"));
    m_app->ui.messages.clear();
    QTest::mouseClick(list.form()->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    QCOMPARE(m_app->ui.texts(), QStringList{QStringLiteral("El registro ha sido eliminado.")});
    QCOMPARE(count(), 0);
    // The list keeps its stale row with the old name; the failed save changed nothing there
    // either.
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Tuerca"));
}

void TestDBFormList::clashingKeyIsReplacedAtSave_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("takenMeanwhile");
    QTest::addColumn<QString>("stored");
    // "ABC-017" leads to a proposed "ABC-018"; that key is inserted meanwhile, so the save must
    // store "ABC-019" without a message, and the digits-only case follows the same numbers.
    QTest::newRow("prefix ABC-") << "ABC-017" << "ABC-018" << "ABC-019";
    QTest::newRow("digits only") << "017" << "018" << "019";
}

void TestDBFormList::clashingKeyIsReplacedAtSave()
{
    QFETCH(QString, existing);
    QFETCH(QString, takenMeanwhile);
    QFETCH(QString, stored);
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('%1', 'Tuerca', 1)").arg(existing));
    TItemList list;
    list.show();
    QTest::mouseClick(button(list, "DataSetCopy"), Qt::LeftButton);
    QCOMPARE(list.form()->key->text(), takenMeanwhile);
    // Another window takes that key before this one saves.
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('%1', 'Otra', 2)").arg(takenMeanwhile));
    m_app->ui.messages.clear();
    QTest::mouseClick(list.form()->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    // Replacing a taken key at save time is silent: no message may have been collected.
    QVERIFY(m_app->ui.messages.isEmpty());
    QCOMPARE(count(QStringLiteral("WHERE ID_ITEMS = '%1' AND Name = 'Tuerca'").arg(stored)), 1);
    QCOMPARE(count(QStringLiteral("WHERE ID_ITEMS = '%1' AND Name = 'Otra'").arg(takenMeanwhile)), 1);
}

void TestDBFormList::threeFastKeystrokesRunOneSearch()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1)"));
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('002', 'Tornillo', 1)"));
    // The doubled quote in the SQL literal stores the name O'Brien.
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('003', 'O''Brien', 1)"));
    TItemList list;
    list.show();
    QSignalSpy reads(list.listRows(), &QAbstractItemModel::modelReset);
    auto *box = list.findChild<QLineEdit *>(QStringLiteral("wwSearchBox"));
    QCOMPARE(box->placeholderText(), QStringLiteral(" Buscar..."));
    box->setFocus();
    QElapsedTimer clock;
    clock.start();
    // Keys go in at about 0, 300 and 600 ms, each followed by a 300 ms wait, so none of the waits
    // lets the search fire.
    for (QChar c : QStringLiteral("Tue")) {
        QTest::keyClick(box, c.toLatin1());
        QTest::qWait(300);
    }
    QCOMPARE(reads.count(), 0);
    // Exactly one reset must come, however the loop timed out.
    QTRY_COMPARE_WITH_TIMEOUT(reads.count(), 1, 2000);
    // The search waits about 750 ms after the last keystroke at about 600 ms: no earlier than 1350
    // ms, with 50 ms of slack.
    QVERIFY(clock.elapsed() >= 600 + 750 - 50);
    // A further 900 ms with no new reset shows the three keystrokes produced one search, not
    // three.
    QTest::qWait(900);
    QCOMPARE(reads.count(), 1);
    QCOMPARE(list.listRows()->rowCount(), 1);
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Tuerca"));

    // A quote in the search text is a value, not SQL.
    box->setText(QStringLiteral("O'B"));
    QTRY_COMPARE_WITH_TIMEOUT(reads.count(), 2, 2000);
    QCOMPARE(list.listRows()->rowCount(), 1);
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("O'Brien"));
    QVERIFY(m_app->ui.messages.isEmpty());
}

void TestDBFormList::titleClickAfterSearchShowsAllRowsSorted()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1)"));
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('002', 'Arandela', 1)"));
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('003', 'Tornillo', 1)"));
    TItemList list;
    list.show();
    auto *box = list.findChild<QLineEdit *>(QStringLiteral("wwSearchBox"));
    box->setText(QStringLiteral("Tor"));
    // The search narrows the list to Tornillo alone.
    QTRY_COMPARE_WITH_TIMEOUT(list.listRows()->rowCount(), 1, 2000);

    QHeaderView *header = list.grid()->horizontalHeader();
    const int nameColumn = list.listRows()->fieldIndex(QStringLiteral("Name"));
    auto names = [&] {
        QStringList result;
        for (int r = 0; r < list.listRows()->rowCount(); ++r)
            result << list.listRows()->value(r, QStringLiteral("Name")).toString();
        return result;
    };
    auto clickTitle = [&] {
        // Clicks the middle of the Name header section, wherever it currently sits in the
        // viewport.
        const int x = header->sectionViewportPosition(nameColumn) + header->sectionSize(nameColumn) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    };
    // A title click after a search shows all three rows again, sorted ascending; a second click on
    // the same title sorts descending.
    clickTitle();
    QCOMPARE(names(), (QStringList{"Arandela", "Tornillo", "Tuerca"}));
    clickTitle();
    QCOMPARE(names(), (QStringList{"Tuerca", "Tornillo", "Arandela"}));
}

void TestDBFormList::refrescarRestoresTheListStatement()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1)"));
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('002', 'Arandela', 1)"));
    TItemList list;
    list.show();
    list.findChild<QLineEdit *>(QStringLiteral("wwSearchBox"))->setText(QStringLiteral("Aran"));
    QTRY_COMPARE_WITH_TIMEOUT(list.listRows()->rowCount(), 1, 2000);
    // Refrescar drops the search: both rows come back, the statement is the list's own and the
    // search box is emptied.
    QTest::mouseClick(button(list, "ActionRefrescar"), Qt::LeftButton);
    QCOMPARE(list.listRows()->rowCount(), 2);
    QCOMPARE(list.QueryMaster->sSQL, QStringLiteral("SELECT * FROM ITEMS"));
    QVERIFY(list.findChild<QLineEdit *>(QStringLiteral("wwSearchBox"))->text().isEmpty());
    QCOMPARE(button(list, "ActionRefrescar")->toolTip(), QStringLiteral("Ver todos"));
}

void TestDBFormList::modificationShowsWithoutReadingAgain()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1.5)"));
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('002', 'Arandela', 0.1)"));
    QSqlTableModel shared(nullptr, m_app->dm->Connection());
    shared.setTable(QStringLiteral("ITEMS"));
    shared.select();
    TItemList list(&shared);
    list.show();
    // Row 0 is '001' Tuerca, the row that Enter will modify.
    list.setCurrentRow(0);
    // Rows added behind the window's back show only when the list is read again.
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('003', 'Clavo', 0.2)"));
    QSignalSpy reads(list.listRows(), &QAbstractItemModel::modelReset);
    QSignalSpy changes(list.listRows(), &QAbstractItemModel::dataChanged);
    QTest::keyClick(list.grid(), Qt::Key_Return);  // Enter in the grid modifies
    TItemForm *form = list.form();
    QVERIFY(form->isVisible());
    QCOMPARE(form->windowTitle(), QStringLiteral("Artículos » Modificar"));
    form->name->setFocus();
    // Selecting all first makes the typed text replace the old name instead of adding to it.
    form->name->selectAll();
    QTest::keyClicks(form->name, QStringLiteral("Tuerca M6"));
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);

    QCOMPARE(count(QStringLiteral("WHERE ID_ITEMS = '001' AND Name = 'Tuerca M6' AND Price = 1.5")), 1);
    // No model reset: the saved change was applied to the list row in place.
    QCOMPARE(reads.count(), 0);
    QCOMPARE(list.listRows()->rowCount(), 2);  // not read again: 003 is not there
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Tuerca M6"));
    // Only the changed column was rewritten in the list row.
    QCOMPARE(changes.count(), 1);
    // The single dataChanged signal covers the Name column only; the unchanged price was not
    // rewritten.
    QCOMPARE(changes.first().at(0).toModelIndex().column(), list.listRows()->fieldIndex(QStringLiteral("Name")));
    // The shared dataset was reopened.
    QCOMPARE(shared.rowCount(), 3);
}

void TestDBFormList::refusedChangeIsShownAndListKept()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1.5)"));
    TItemList list;
    list.show();
    QTest::mouseClick(button(list, "DataSetEdit1"), Qt::LeftButton);
    TItemForm *form = list.form();
    form->name->setText(QStringLiteral("malo"));
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    // The failing save produces exactly one error message that starts with the fixed text and
    // carries the database's reason, which mentions the CHECK.
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
    QVERIFY(m_app->ui.messages.first().text.startsWith(QStringLiteral("No se ha podido guardar el registro:")));
    QVERIFY(m_app->ui.messages.first().text.contains(QStringLiteral("CHECK"), Qt::CaseInsensitive));
    QCOMPARE(count(QStringLiteral("WHERE Name = 'Tuerca'")), 1);
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Tuerca"));
    // What the user typed is still there to be corrected.
    QVERIFY(form->isVisible());
    QCOMPARE(form->name->text(), QStringLiteral("malo"));
    form->name->setText(QStringLiteral("Bueno"));
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    QCOMPARE(count(QStringLiteral("WHERE Name = 'Bueno'")), 1);
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Bueno"));
}

void TestDBFormList::escapeClosesWithoutWriting()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1.5)"));
    TItemList list;
    list.show();
    QTest::mouseClick(button(list, "DataSetEdit1"), Qt::LeftButton);
    TItemForm *form = list.form();
    form->name->setFocus();
    form->name->setText(QStringLiteral("Cambiado"));
    // Escape closes the window and discards the typed name; nothing is written.
    QTest::keyClick(form->name, Qt::Key_Escape);
    QVERIFY(!form->isVisible());
    // Escape leaves the modal result at 0, not the 2 that Cancelar carries.
    QCOMPARE(form->ModalResult(), 0);
    QCOMPARE(count(QStringLiteral("WHERE Name = 'Tuerca'")), 1);
    QCOMPARE(list.listRows()->value(0, QStringLiteral("Name")).toString(), QStringLiteral("Tuerca"));
    QVERIFY(list.findChild<QWidget *>(QStringLiteral("PanelContent"))->isEnabled());
    // After Escape the list is usable again: the panel and the edit button are enabled.
    QVERIFY(button(list, "DataSetEdit1")->isEnabled());
}

void TestDBFormList::enterMovesToNextInputAndDotBecomesComma()
{
    TItemList list;
    list.show();
    QTest::mouseClick(button(list, "DataSetInsert1"), Qt::LeftButton);
    TItemForm *form = list.form();
    form->activateWindow();
    form->name->setFocus();
    // Focus arrives through the event loop after the window is activated, hence the retrying
    // check.
    QTRY_VERIFY(form->name->hasFocus());
    QTest::keyClicks(form->name, QStringLiteral("A.B"));
    // Return in an input moves focus to the next input, here price, and never confirms the window.
    QTest::keyClick(form->name, Qt::Key_Return);
    QVERIFY(form->isVisible());  // Enter never confirms
    QTRY_VERIFY(form->price->hasFocus());
    QCOMPARE(form->name->text(), QStringLiteral("A.B"));  // no display format: "." stays
    QTest::keyClicks(form->price, QStringLiteral("1.5"));
    QCOMPARE(form->price->text(), QStringLiteral("1,5"));
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonCancelar")), Qt::LeftButton);
    QCOMPARE(count(), 0);
}

void TestDBFormList::wheelMovesRowOnlyWhenIdle()
{
    // Creates keys 001 to 003 with names N1 to N3.
    for (int i = 1; i <= 3; ++i)
        exec(QStringLiteral("INSERT INTO ITEMS VALUES ('00%1', 'N%1', 1)").arg(i));
    TItemList list;
    list.show();
    list.setCurrentRow(0);
    QWidget *viewport = list.grid()->viewport();
    auto wheel = [&](int delta) {
        // A wheel event at a fixed viewport point; delta is the vertical angle change, where 120
        // is one standard notch.
        QWheelEvent event(QPointF(5, 5), viewport->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    };
    wheel(-120);  // turned towards the user: the content moves up, the next row comes
    QCOMPARE(list.currentRow(), 1);
    wheel(-120);
    QCOMPARE(list.currentRow(), 2);
    wheel(120);
    QCOMPARE(list.currentRow(), 1);
    // While the edit window is open the wheel leaves the current row alone.
    QTest::mouseClick(button(list, "DataSetEdit1"), Qt::LeftButton);
    wheel(-120);
    QCOMPARE(list.currentRow(), 1);
    // Escape ends the action, so the next wheel step moves the row again.
    QTest::keyClick(list.form(), Qt::Key_Escape);
    wheel(-120);
    QCOMPARE(list.currentRow(), 2);
}

void TestDBFormList::layoutsStoredOnClose()
{
    exec(QStringLiteral("INSERT INTO ITEMS VALUES ('001', 'Tuerca', 1)"));
    {
        // Built on the heap because closing the list deletes it; the QPointer shows when that has
        // happened.
        auto *list = new TItemList;
        list->show();
        QPointer<TItemList> alive(list);
        list->close();
        QTRY_VERIFY(alive.isNull());  // closing releases the window
    }
    // The layout is written to layout.ini in the test application's folder.
    TIniFile ini(m_app->folder.filePath(QStringLiteral("layout.ini")));
    ini.load();
    // Name was given width 200 and is expected first in order, while the key column ID_ITEMS is
    // stored as not visible.
    QCOMPARE(ini.value(QStringLiteral("TItemList.wwDataGrid.Name"), QStringLiteral("Width"), {}), QStringLiteral("200"));
    QCOMPARE(ini.value(QStringLiteral("TItemList.wwDataGrid.Name"), QStringLiteral("Index"), {}), QStringLiteral("0"));
    QCOMPARE(ini.value(QStringLiteral("TItemList.wwDataGrid.ID_ITEMS"), QStringLiteral("Visible"), {}), QStringLiteral("0"));
}

QTEST_MAIN(TestDBFormList)
#include "tst_dbformlist.moc"
