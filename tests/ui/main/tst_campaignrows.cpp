// Creating, copying, modifying and deleting campaigns from the main window: the
// row the editor receives, what is left when it saves or not, and the keys of
// new campaigns.
#include "mainformfixture.h"

#include <QTabWidget>
#include <QtTest>

// Each slot with a _data partner runs once for every row that partner adds, and QFETCH reads that
// row's columns by name, so the fixture and the window are built again for each row.
class TestCampaignRows : public QObject
{
    Q_OBJECT
private slots:
    void withoutEditorCreateCopyModifySayItIsMissing_data();
    void withoutEditorCreateCopyModifySayItIsMissing();
    void newCampaign_data();
    void newCampaign();
    void newKeyIsAboveCampaignsAndTheirLogRows_data();
    void newKeyIsAboveCampaignsAndTheirLogRows();
    void copyOfAFinishedCampaignHoldsEveryColumn();
    void copyNotSavedLeavesNothing();
    void modifyWritesOnlyTheColumnsTheEditorChanged();
    void modifyNotSavedChangesNothing();
    void deleteWithEachAnswer_data();
    void deleteWithEachAnswer();
};

void TestCampaignRows::withoutEditorCreateCopyModifySayItIsMissing_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("create") << QStringLiteral("ActionCrear");
    QTest::newRow("create SMS") << QStringLiteral("ActionCrearSMS");
    QTest::newRow("copy") << QStringLiteral("ActionCopiar");
    QTest::newRow("modify") << QStringLiteral("ActionModificar");
}

// With no editor factory, every action that would open the editor shows one message and changes
// nothing.
void TestCampaignRows::withoutEditorCreateCopyModifySayItIsMissing()
{
    QFETCH(QString, action);
    TMainFormFixture f;
    // An empty factory means the window finds no editor. The fixture's destructor clears it the
    // same way, so a fake installed by one test never reaches the next.
    TCampaignEditor::RegisterFactory({});
    f.addCampaign(1, QStringLiteral("Boletín"));
    f.show();
    f.select(1);
    f.action(action)->trigger();
    QCOMPARE(f.ui.texts(), QStringList{QStringLiteral("El editor de campañas no está disponible todavía.")});
    // Neither the table nor the window's dataset gained a row; the campaign added at 187 is still
    // the only one.
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS")).toInt(), 1);
    QCOMPARE(f.form->QueryMailings()->rowCount(), 1);
}

// Accounts and lists default to zero rows, so only the last four rows test how the window picks a
// default account and list.
void TestCampaignRows::newCampaign_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("save");
    QTest::addColumn<int>("accounts");
    QTest::addColumn<int>("lists");
    QTest::newRow("e-mail, saved") << QStringLiteral("ActionCrear") << true << 0 << 0;
    QTest::newRow("e-mail, closed without saving") << QStringLiteral("ActionCrear") << false << 0 << 0;
    QTest::newRow("SMS, saved") << QStringLiteral("ActionCrearSMS") << true << 0 << 0;
    QTest::newRow("SMS, closed without saving") << QStringLiteral("ActionCrearSMS") << false << 0 << 0;
    QTest::newRow("e-mail, the only account and list") << QStringLiteral("ActionCrear") << true << 1 << 1;
    QTest::newRow("e-mail, two accounts, one list") << QStringLiteral("ActionCrear") << true << 2 << 1;
    QTest::newRow("e-mail, one account, two lists") << QStringLiteral("ActionCrear") << true << 1 << 2;
    QTest::newRow("SMS, the only account and list") << QStringLiteral("ActionCrearSMS") << true << 1 << 1;
}

void TestCampaignRows::newCampaign()
{
    QFETCH(QString, action);
    QFETCH(bool, save);
    QFETCH(int, accounts);
    QFETCH(int, lists);
    // "ActionCrearSMS" ends in SMS and "ActionCrear" does not, so the action name alone decides
    // which columns are expected.
    const bool sms = action.endsWith(QLatin1String("SMS"));
    TMainFormFixture f;
    // Accounts get keys 11, 12 and so on, and lists get 21, 22 and so on. With one of each, 247
    // and 248 expect 11 and 21.
    for (int i = 1; i <= accounts; ++i)
        f.addAccount(10 + i, 25);
    for (int i = 1; i <= lists; ++i)
        f.addList(20 + i, 1);
    // Campaign 4 is the only campaign, so the new key must be 4 + 1 = 5.
    f.addCampaign(4, QStringLiteral("Antigua"));
    f.show();
    // Another page is open when the campaign is created.
    auto *pages = f.form->findChild<QTabWidget *>(QStringLiteral("PageTabs"));
    // addTab reparents the page to the tab widget, so the window's destruction frees it.
    auto *other = new QWidget;
    pages->addTab(other, QStringLiteral("Listas"));
    pages->setCurrentWidget(other);
    // save is captured by reference, so the row under test decides whether the editor posts. A
    // failing QVERIFY in the lambda returns only from the lambda.
    TFakeEditor::install([&](TCampaignEditContext &context) {
        setColumn(context, QStringLiteral("CampaignName"), QStringLiteral("Nueva"));
        if (save)
            QVERIFY(context.row->submitAll());
    });
    f.action(action)->trigger();
    QCOMPARE(TFakeEditor::seen().size(), 1);
    const TFakeEditor::Seen seen = TFakeEditor::seen().first();
    QCOMPARE(seen.caption, QStringLiteral("Crear"));
    QVERIFY(seen.isNew);
    QVERIFY(!seen.isCopy);
    // One above the highest existing key, 4.
    QCOMPARE(seen.row.value(QStringLiteral("ID_MAILINGS")).toInt(), 5);
    // Stored as the editor shows it.
    QCOMPARE(seen.row.value(QStringLiteral("SendVia")).toString(), sms ? QStringLiteral("SMS") : QStringLiteral("TO"));
    QCOMPARE(seen.row.value(QStringLiteral("IsPlainText")).toInt(), sms ? 1 : 0);
    // The only account (e-mail) and the only list are chosen; with several, none.
    QCOMPARE(seen.row.value(QStringLiteral("ID_ACCOUNTS")).toInt(), accounts == 1 && !sms ? 11 : 0);
    QCOMPARE(seen.row.value(QStringLiteral("ID_MAILLISTS")).toInt(), lists == 1 ? 21 : 0);
    // Without submitAll the new row is dropped, so only campaign 4 remains.
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS")).toInt(), save ? 2 : 1);
    QCOMPARE(f.form->QueryMailings()->rowCount(), save ? 2 : 1);
    if (save) {
        QCOMPARE(f.campaign(5).value(QStringLiteral("CampaignName")).toString(), QStringLiteral("Nueva"));
        QCOMPARE(f.campaign(5).value(QStringLiteral("SendVia")).toString(), sms ? QStringLiteral("SMS") : QStringLiteral("TO"));
        // The campaign list is shown with the new campaign selected.
        QCOMPARE(pages->currentWidget(), &f.grid());
        QCOMPARE(f.grid().currentKey(), 5);
    } else {
        QCOMPARE(pages->currentWidget(), other);
    }
    // Whether or not the editor saved, the run control is no longer in editing mode once the
    // editor has returned.
    QVERIFY(!f.run().isEditing());
}

// The key is one above the highest ID_MAILINGS in MAILINGS and MAILINGS_LOG together. For example,
// campaigns 1 and 3 with log rows 9 and 0 give 10. Log rows with ID 0 do not raise it, so {0, 0}
// leaves the key to the database.
void TestCampaignRows::newKeyIsAboveCampaignsAndTheirLogRows_data()
{
    QTest::addColumn<QList<int>>("campaigns");
    QTest::addColumn<QList<int>>("logged");  // ID_MAILINGS of log rows
    QTest::addColumn<int>("expected");       // 0: the engine assigns it
    QTest::newRow("nothing at all: the engine's key") << QList<int>{} << QList<int>{} << 0;
    QTest::newRow("only application-wide log rows") << QList<int>{} << QList<int>{0, 0} << 0;
    QTest::newRow("highest campaign + 1") << QList<int>{1, 7, 3} << QList<int>{1} << 8;
    QTest::newRow("a deleted campaign's log rows") << QList<int>{1, 3} << QList<int>{9, 0} << 10;
    QTest::newRow("every campaign deleted, logs kept") << QList<int>{} << QList<int>{12} << 13;
}

void TestCampaignRows::newKeyIsAboveCampaignsAndTheirLogRows()
{
    QFETCH(QList<int>, campaigns);
    QFETCH(QList<int>, logged);
    QFETCH(int, expected);
    TMainFormFixture f;
    for (int id : campaigns)
        f.addCampaign(id, QStringLiteral("C%1").arg(id));
    // Log rows may name campaigns that don't exist, which is the case of a deleted campaign whose
    // log was kept.
    for (int id : logged)
        f.exec(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                              "VALUES (?, '2024-01-01 10:00:00', 'MailSend', 0, 'x@example.com')"),
               {id});
    f.show();
    TFakeEditor::install([](TCampaignEditContext &context) {
        setColumn(context, QStringLiteral("CampaignName"), QStringLiteral("Nueva"));
        QVERIFY(context.row->submitAll());
    });
    f.action(QStringLiteral("ActionCrear"))->trigger();
    // The key the editor saw. It is null when the window leaves the key to the database.
    const QVariant given = TFakeEditor::seen().first().row.value(QStringLiteral("ID_MAILINGS"));
    const int stored = f.value(QStringLiteral("SELECT ID_MAILINGS FROM MAILINGS WHERE CampaignName = 'Nueva'")).toInt();
    if (expected == 0) {
        QVERIFY(given.isNull());
        // In the empty table the database's own key is 1.
        QCOMPARE(stored, 1);
    } else {
        QCOMPARE(given.toInt(), expected);
        QCOMPARE(stored, expected);
    }
    // In every row, the grid ends up on the key that was actually stored.
    QCOMPARE(f.grid().currentKey(), stored);
}

void TestCampaignRows::copyOfAFinishedCampaignHoldsEveryColumn()
{
    TMainFormFixture f;
    f.addCampaign(3, QStringLiteral("Boletín"), {}, 1);
    // These columns differ from what addCampaign writes, so the copy must really carry each of
    // them.
    f.exec(QStringLiteral("UPDATE MAILINGS SET Completed = 40, Failed = 2, RecNo = 42, Attachment = 'a.pdf;b.pdf', "
                          "Priority = 1, ConfirmReading = 1, Charset = 'utf-8' WHERE ID_MAILINGS = 3"));
    // A log row for campaign 6 raises the copy's key above 6, so 322 expects 7 even though the
    // source is campaign 3.
    f.exec(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                          "VALUES (6, '2024-01-01 10:00:00', 'MailSend', 0, 'x@example.com')"));
    f.show();
    f.select(3);
    TFakeEditor::install([](TCampaignEditContext &context) { QVERIFY(context.row->submitAll()); });
    f.action(QStringLiteral("ActionCopiar"))->trigger();
    const TFakeEditor::Seen seen = TFakeEditor::seen().first();
    QCOMPARE(seen.caption, QStringLiteral("Crear"));
    QVERIFY(seen.isNew);
    QVERIFY(seen.isCopy);
    const QSqlRecord source = f.campaign(3);
    QCOMPARE(seen.row.value(QStringLiteral("ID_MAILINGS")).toInt(), 7);
    // Every column except the first is compared by name against what the editor received. The key
    // was checked on its own at 322.
    for (int i = 1; i < source.count(); ++i)
        QCOMPARE(seen.row.value(source.fieldName(i)), source.value(i));
    // Saved as it came (the editor's own treatment of a copy aside) under the new key.
    const QSqlRecord copy = f.campaign(7);
    // This loop compares by position, so it also requires the copy to come back with the same
    // column order as the source.
    for (int i = 1; i < source.count(); ++i)
        QCOMPARE(copy.value(i), source.value(i));
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS")).toInt(), 2);
    QCOMPARE(f.grid().currentKey(), 7);
}

// An unsaved copy adds no row, leaves the source untouched and keeps the selection on the source.
void TestCampaignRows::copyNotSavedLeavesNothing()
{
    TMainFormFixture f;
    f.addCampaign(3, QStringLiteral("Boletín"), {}, 1);
    f.show();
    f.select(3);
    TFakeEditor::install([](TCampaignEditContext &context) {
        setColumn(context, QStringLiteral("CampaignName"), QStringLiteral("Boletín copia"));
    });
    f.action(QStringLiteral("ActionCopiar"))->trigger();
    QCOMPARE(TFakeEditor::seen().size(), 1);
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS")).toInt(), 1);
    QCOMPARE(f.campaign(3).value(QStringLiteral("CampaignName")).toString(), QStringLiteral("Boletín"));
    QCOMPARE(f.grid().currentKey(), 3);
}

// A write made elsewhere while the editor is open must survive the editor's save.
void TestCampaignRows::modifyWritesOnlyTheColumnsTheEditorChanged()
{
    TMainFormFixture f;
    f.addCampaign(1, QStringLiteral("Otoño"));
    f.show();
    f.select(1);
    TFakeEditor::install([&](TCampaignEditContext &context) {
        QCOMPARE(context.caption, QStringLiteral("Modificar"));
        QVERIFY(!context.isNew);
        // A worker's progress arrives while the editor is open.
        f.exec(QStringLiteral("UPDATE MAILINGS SET Completed = 25, RecNo = 25, Start = 1 WHERE ID_MAILINGS = 1"));
        setColumn(context, QStringLiteral("Subject"), QStringLiteral("Asunto nuevo"));
        QVERIFY(context.row->submitAll());
    });
    f.action(QStringLiteral("ActionModificar"))->trigger();
    const QSqlRecord row = f.campaign(1);
    QCOMPARE(row.value(QStringLiteral("Subject")).toString(), QStringLiteral("Asunto nuevo"));
    QCOMPARE(row.value(QStringLiteral("Completed")).toInt(), 25);
    QCOMPARE(row.value(QStringLiteral("RecNo")).toInt(), 25);
    QCOMPARE(row.value(QStringLiteral("Start")).toInt(), 1);
}

// With a second campaign present, currentKey staying 1 shows that the selection did not move to
// another row.
void TestCampaignRows::modifyNotSavedChangesNothing()
{
    TMainFormFixture f;
    f.addCampaign(1, QStringLiteral("Otoño"));
    f.addCampaign(2, QStringLiteral("Invierno"));
    f.show();
    f.select(1);
    TFakeEditor::install([](TCampaignEditContext &context) {
        setColumn(context, QStringLiteral("CampaignName"), QStringLiteral("Cambiada"));
    });
    f.action(QStringLiteral("ActionModificar"))->trigger();
    QCOMPARE(f.campaign(1).value(QStringLiteral("CampaignName")).toString(), QStringLiteral("Otoño"));
    QCOMPARE(f.grid().currentKey(), 1);
}

// Only Yes deletes; No and Cancel both leave the campaign.
void TestCampaignRows::deleteWithEachAnswer_data()
{
    QTest::addColumn<TMsgResult>("answer");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("Sí") << TMsgResult::Yes << true;
    QTest::newRow("No") << TMsgResult::No << false;
    QTest::newRow("Cancelar") << TMsgResult::Cancel << false;
}

void TestCampaignRows::deleteWithEachAnswer()
{
    QFETCH(TMsgResult, answer);
    QFETCH(bool, deleted);
    TMainFormFixture f;
    f.addCampaign(1, QStringLiteral("Otoño"));
    f.addCampaign(2, QStringLiteral("Invierno"));
    f.exec(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                          "VALUES (2, '2024-01-01 10:00:00', 'MailSend', 0, 'x@example.com')"));
    f.show();
    f.select(2);
    // The answer this row's confirmation gets.
    f.ui.answers = {answer};
    // The Delete key works on the grid.
    f.grid().setFocus();
    // The key press alone must bring up the confirmation; no action is triggered.
    QTest::keyClick(&f.grid(), Qt::Key_Delete);
    QCOMPARE(f.ui.messages.size(), 1);
    QCOMPARE(f.ui.messages.first().text, QStringLiteral("¿Desea eliminar esta campaña?"));
    QCOMPARE(f.ui.messages.first().buttons, TMsgButtons::YesNoCancel);
    // campaign() returns an empty record once the row is gone.
    QCOMPARE(f.campaign(2).isEmpty(), deleted);
    QCOMPARE(f.form->QueryMailings()->rowCount(), deleted ? 1 : 2);
    // The campaign's log rows stay.
    QCOMPARE(f.value(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE ID_MAILINGS = 2")).toInt(), 1);
    // After campaign 2 is deleted, the selection moves to campaign 1, the one that remains.
    QCOMPARE(f.grid().currentKey(), deleted ? 1 : 2);
}

// QTEST_MAIN builds the application and runs the slots. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestCampaignRows)
#include "tst_campaignrows.moc"
