// The main window's own parts: caption and size rules, the ribbon, the campaign
// grid's columns, formats, state icons, sorting and width, the live log model,
// pages inside the window, help and support.
#include "mainformfixture.h"
#include "ui/main/livelogmodel.h"
#include "ui/main/loggrid.h"
#include "framework/ribbon.h"

#include <QTabBar>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>
#include <QPushButton>
#include <QtTest>

// Each test builds its own TMainFormFixture; show() returns the shown form, and the fixture's ui
// records messages and opened files.
class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void captionAndSizeRules();
    void fullScreenIsRefused();
    void ribbonHoldsEveryActionInItsGroup();
    void gridColumns();
    void gridShowsTheRows();
    void sizeFormat_data();
    void sizeFormat();
    void stateCode_data();
    void stateCode();
    void limitPauseIsShown_data();
    void limitPauseIsShown();
    void titleClickSortsAscendingThenDescending();
    void columnsFillTheWidth();
    void liveLogKeepsTheNewestRows();
    void pagesOpenOnceAndClose();
    void helpAndSupport();
};

void TestMainWindow::initTestCase()
{
    // Spanish is the default locale, so dates read dd/MM/yyyy and decimals use a comma in every
    // test below.
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
}

void TestMainWindow::captionAndSizeRules()
{
    TMainFormFixture f;
    TMainForm &form = f.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("Pellimore"));
    // The form opens at 960 by 600.
    QCOMPARE(form.size(), QSize(960, 600));
    form.resize(500, 300);
    // A request below the minimum is held at 640 by 400; QTRY waits for the window system to apply
    // it.
    QTRY_COMPARE(form.size(), QSize(640, 400));
}

void TestMainWindow::fullScreenIsRefused()
{
    TMainFormFixture f;
    TMainForm &form = f.show();
    form.setWindowState(form.windowState() | Qt::WindowFullScreen);
    // The form may leave full screen only after the window system reports the change, so the state
    // is polled for up to 3 seconds, and a message must explain the refusal.
    QTRY_VERIFY_WITH_TIMEOUT(!(form.windowState() & Qt::WindowFullScreen), 3000);
    QCOMPARE(f.ui.texts(), QStringList{QStringLiteral("El modo de pantalla completa está deshabilitado")});
}

void TestMainWindow::ribbonHoldsEveryActionInItsGroup()
{
    TMainFormFixture f;
    TMainForm &form = f.show();
    auto *ribbon = form.findChild<TRibbon *>(QStringLiteral("Ribbon"));
    // Exactly three ribbon tabs: Inicio, Sistema and Ayuda.
    QCOMPARE(ribbon->count(), 3);
    QCOMPARE(ribbon->tabText(0), QStringLiteral("Inicio"));
    QCOMPARE(ribbon->tabText(1), QStringLiteral("Sistema"));
    QCOMPARE(ribbon->tabText(2), QStringLiteral("Ayuda"));
    // The pairing panel's button that starts an SMS campaign, word for word.
    QCOMPARE(form.findChild<QPushButton *>(QStringLiteral("ButtonOk"))->text(), QStringLiteral("Ok"));

    // Expected button captions for each tab index, in the order findChildren returns the buttons.
    const QList<QPair<int, QStringList>> tabs = {
        {0, {QStringLiteral("Crear envío email"), QStringLiteral("Crear envío SMS"), QStringLiteral("Modificar"),
             QStringLiteral("Eliminar"), QStringLiteral("Copiar"), QStringLiteral("Correos de envío"),
             QStringLiteral("Listas de contactos"), QStringLiteral("Enviar campaña"),
             QStringLiteral("Detener todos los procesos"), QStringLiteral("Gráficos y estadísticas"),
             QStringLiteral("Suscripciones y correos devueltos")}},
        {1, {QStringLiteral("Configuración general..."), QStringLiteral("Compactar y reparar"),
             QStringLiteral("Crear copia de seguridad"), QStringLiteral("Restaurar copia de seguridad")}},
        {2, {QStringLiteral("Ayuda"), QStringLiteral("Soporte remoto..."), QStringLiteral("Acerca de Pellimore")}},
    };
    for (const auto &[tab, captions] : tabs) {
        QStringList shown;
        const auto buttons = ribbon->widget(tab)->findChildren<QToolButton *>();
        for (QToolButton *b : buttons) {
            // Captions may wrap under the icon with a line break; the break becomes a space before
            // comparing, and the accessible name must equal this flattened text.
            shown << QString(b->text()).replace(u'\n', u' ');
            QVERIFY(!b->icon().isNull());
            // On failure QVERIFY2 prints the caption of the button without a tooltip.
            QVERIFY2(!b->toolTip().isEmpty(), qPrintable(b->text()));
            QCOMPARE(b->accessibleName(), shown.last());
            QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        }
        QCOMPARE(shown, captions);
        QStringList groups;
        // The QLabels inside each tab are its group titles, checked in order.
        for (QLabel *label : ribbon->widget(tab)->findChildren<QLabel *>())
            groups << label->text();
        if (tab == 0)
            QCOMPARE(groups, (QStringList{QStringLiteral("Campañas"), QStringLiteral("Cuentas"), QStringLiteral("Envíos"),
                                          QStringLiteral("Informes")}));
        if (tab == 1)
            QCOMPARE(groups, (QStringList{QStringLiteral("Administración"), QStringLiteral("Administrar la base de datos")}));
        if (tab == 2)
            QCOMPARE(groups, QStringList{QStringLiteral("Soporte técnico")});
    }
    // Buttons are named after their actions.
    QCOMPARE(form.findChild<QToolButton *>(QStringLiteral("ButtonStart"))->defaultAction(),
             form.action(QStringLiteral("ActionStart")));
    // Creating takes the platform's New shortcut, and help takes its HelpContents shortcut.
    QCOMPARE(form.action(QStringLiteral("ActionCrear"))->shortcut(), QKeySequence(QKeySequence::New));
    QCOMPARE(form.action(QStringLiteral("ActionAyuda"))->shortcut(), QKeySequence(QKeySequence::HelpContents));
}

void TestMainWindow::gridColumns()
{
    TMainFormFixture f;
    f.addCampaign(1, QStringLiteral("A"));
    TMainForm &form = f.show();
    QTableView &grid = f.grid();
    QCOMPARE(grid.objectName(), QStringLiteral("wwDataGridC"));
    QStringList titles;
    for (int c = 0; c < grid.model()->columnCount(); ++c)
        titles << grid.model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(titles, (QStringList{QStringLiteral("Código"), QStringLiteral("Campaña"), QStringLiteral("Estado"),
                                  QStringLiteral("Tamaño"), QStringLiteral("Fecha"), QStringLiteral("Enviar"),
                                  QStringLiteral("De"), QStringLiteral("Para"), QStringLiteral("Completados"),
                                  QStringLiteral("Errores")}));
    // Design widths, before the columns are spread over the grid's width.
    TCampaignGrid fresh;
    // A fresh grid that has not been laid out keeps the design widths; the shown grid has its
    // columns spread over its width.
    fresh.setCampaigns(form.QueryMailings());
    // These widths add up to 947 pixels.
    const QList<int> widths = {50, 150, 52, 70, 90, 125, 130, 130, 90, 60};
    for (int c = 0; c < widths.size(); ++c)
        QCOMPARE(fresh.horizontalHeader()->sectionSize(c), widths[c]);
    // Only columns 0, 2, 8 and 9 are centred; every other column must lack AlignHCenter.
    const QList<int> centred = {0, 2, 8, 9};
    for (int c = 0; c < 10; ++c) {
        const int align = grid.model()->index(0, c).data(Qt::TextAlignmentRole).toInt();
        QCOMPARE(bool(align & Qt::AlignHCenter), centred.contains(c));
    }
    QCOMPARE(grid.selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    // Rows are selected whole, cells cannot be edited, and the user may drag columns to reorder
    // them.
    QVERIFY(grid.horizontalHeader()->sectionsMovable());
}

void TestMainWindow::gridShowsTheRows()
{
    TMainFormFixture f;
    f.exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (1, 'Boletín')"));
    f.exec(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName) VALUES (1, 'Clientes')"));
    f.addCampaign(1, QStringLiteral("Primera"), QStringLiteral("2024-06-01 10:30"));
    f.addCampaign(2, QStringLiteral("Segunda"));
    f.exec(QStringLiteral("UPDATE MAILINGS SET CampaignSize = 0, Completed = 7, Failed = 1 WHERE ID_MAILINGS = 2"));
    // A row with key 0 is added only to show that the model leaves it out.
    f.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName) VALUES (0, 'reservada')"));
    f.show();
    TCampaignListModel *model = f.form->QueryMailings();
    // The tester checks the model's consistency and reports any breach as a QtTest failure.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model->rowCount(), 2);  // key 0 is not a campaign
    auto cell = [&](int row, int column) { return model->index(row, column).data().toString(); };
    // Newest first.
    QCOMPARE(cell(0, 0), QStringLiteral("2"));
    // A CampaignSize of 0 gives an empty size cell, matching the zero row of sizeFormat.
    QCOMPARE(cell(0, 3), QString());  // size 0 shows nothing
    QCOMPARE(cell(0, 8), QStringLiteral("7"));
    QCOMPARE(cell(0, 9), QStringLiteral("1"));
    QCOMPARE(cell(1, 1), QStringLiteral("Primera"));
    // Size, creation date and schedule come from the fixture's defaults and the schedule passed
    // above, shown in the Spanish format.
    QCOMPARE(cell(1, 3), QStringLiteral("12 Kb"));
    QCOMPARE(cell(1, 4), QStringLiteral("01/05/2024"));
    QCOMPARE(cell(1, 5), QStringLiteral("01/06/2024 10:30"));
    QCOMPARE(cell(1, 6), QStringLiteral("Boletín"));
    QCOMPARE(cell(1, 7), QStringLiteral("Clientes"));
    // The state column shows an icon and no text.
    QCOMPARE(cell(1, 2), QString());
    QVERIFY(!model->index(1, 2).data(Qt::DecorationRole).value<QIcon>().isNull());
    // The second campaign has no schedule and was never started, and its state cell has no icon.
    QVERIFY(model->index(0, 2).data(Qt::DecorationRole).isNull());
    // The scheduled campaign's state is told by its tooltip.
    QCOMPARE(model->index(1, 2).data(Qt::ToolTipRole).toString(), QStringLiteral("Programada"));
}

void TestMainWindow::sizeFormat_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<QString>("shown");
    // A size of zero shows nothing at all rather than "0 Kb".
    QTest::newRow("zero") << 0.0 << QString();
    QTest::newRow("whole") << 12.0 << QStringLiteral("12 Kb");
    QTest::newRow("one decimal") << 12.5 << QStringLiteral("12,5 Kb");
    // At most two decimals are kept, rounded (3.456 gives 3,46), and trailing zeros are dropped
    // (12.0 gives 12).
    QTest::newRow("rounded to two") << 3.456 << QStringLiteral("3,46 Kb");
    QTest::newRow("below one") << 0.25 << QStringLiteral("0,25 Kb");
    QTest::newRow("thousands") << 1234.0 << QStringLiteral("1234 Kb");
    // No thousands separator is used even above 1000, and the decimal mark is a comma.
    QTest::newRow("thousands with decimals") << 12345.5 << QStringLiteral("12345,5 Kb");
}

void TestMainWindow::sizeFormat()
{
    QFETCH(double, size);
    QFETCH(QString, shown);
    // The Spanish locale as the application gets it (with its thousands
    // separator): the format has none.
    const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    QCOMPARE(TCampaignListModel::qFormatSize(size, spanish), shown);
}

void TestMainWindow::stateCode_data()
{
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<QString>("code");
    // A finished campaign takes the finished code whatever its start and schedule, and a started
    // one takes the running code even when it has a schedule.
    QTest::newRow("idle") << false << false << QString() << QStringLiteral(" ");
    QTest::newRow("scheduled") << false << false << QStringLiteral("2024-01-01 10:00") << QStringLiteral("    ");
    QTest::newRow("running") << true << false << QString() << QStringLiteral("  ");
    QTest::newRow("running from a schedule") << true << false << QStringLiteral("2024-01-01 10:00")
                                             << QStringLiteral("  ");
    QTest::newRow("finished") << false << true << QString() << QStringLiteral("   ");
    QTest::newRow("finished wins") << true << true << QStringLiteral("2024-01-01 10:00") << QStringLiteral("   ");
}

void TestMainWindow::stateCode()
{
    QFETCH(bool, start);
    QFETCH(bool, finished);
    QFETCH(QString, schedule);
    QFETCH(QString, code);
    // The static helper and the state computed by the model's query must give the same code for
    // each combination.
    QCOMPARE(TCampaignListModel::qEstado(start, finished, schedule), code);
    // The statement computes the same code.
    TMainFormFixture f;
    // The finished flag is stored as 1 or 0.
    f.addCampaign(1, QStringLiteral("A"), schedule, finished ? 1 : 0);
    f.exec(QStringLiteral("UPDATE MAILINGS SET Start = ?"), {start ? 1 : 0});
    // A standalone model on the fixture's connection, filled by an explicit refresh instead of the
    // form.
    TCampaignListModel model(f.dm->Connection());
    model.refresh();
    QCOMPARE(model.rowAt(0)->estado, code);
}

void TestMainWindow::limitPauseIsShown_data()
{
    QTest::addColumn<int>("limitWait");
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<int>("finished");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("startable");
    // %1 is the HH:mm part of the campaign's schedule.
    const QString paused = QStringLiteral("En pausa por límite del servidor hasta las %1");
    // A nonzero LimitWait, positive or -1, on an unfinished paused campaign shows the limit pause.
    // A zero LimitWait shows the plain schedule, and a finished campaign shows Finalizada.
    QTest::newRow("the provider's limit, waiting 15 minutes")
        << 15 << "2099-03-02 09:15" << 0 << paused.arg("09:15") << paused.arg("09:15") + " (campaña Otoño)." << true;
    QTest::newRow("the provider's limit holds, waiting a day")
        << 1440 << "2099-03-03 09:00" << 0 << paused.arg("09:00") << paused.arg("09:00") + " (campaña Otoño)." << true;
    QTest::newRow("the account's hourly window is full")
        << -1 << "2099-03-02 10:01" << 0 << paused.arg("10:01") << paused.arg("10:01") + " (campaña Otoño)." << true;
    QTest::newRow("scheduled, no limit") << 0 << "2099-03-02 09:15" << 0 << "Programada" << "" << false;
    QTest::newRow("finished after a limit") << 0 << "" << 1 << "Finalizada" << "" << false;
    QTest::newRow("a limit left on a finished row is not shown") << 15 << "2099-03-02 09:15" << 1 << "Finalizada" << ""
                                                                << false;
}

void TestMainWindow::limitPauseIsShown()
{
    QFETCH(int, limitWait);
    QFETCH(QString, schedule);
    QFETCH(int, finished);
    QFETCH(QString, tooltip);
    QFETCH(QString, status);
    QFETCH(bool, startable);
    TMainFormFixture f;
    f.exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (1, 'Boletín')"));
    f.exec(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName) VALUES (1, 'Clientes')"));
    f.addCampaign(1, QStringLiteral("Otoño"), schedule, finished);
    // Every row is marked paused; the LimitWait value and the finished flag decide what the state
    // shows.
    f.exec(QStringLiteral("UPDATE MAILINGS SET LimitWait = %1, Pause = 1 WHERE ID_MAILINGS = 1").arg(limitWait));
    f.show();
    // Selecting the campaign makes the status label and the start action refer to it.
    f.select(1);
    TCampaignListModel *model = f.form->QueryMailings();
    QCOMPARE(model->index(0, TCampaignListModel::ColEstado).data(Qt::ToolTipRole).toString(), tooltip);
    QCOMPARE(model->index(0, TCampaignListModel::ColEstado).data(Qt::AccessibleTextRole).toString(), tooltip);
    QVERIFY(!model->index(0, TCampaignListModel::ColEstado).data(Qt::DecorationRole).value<QIcon>().isNull());
    auto *label = f.form->findChild<QLabel *>(QStringLiteral("LabelStatus"));
    QVERIFY(label);
    // The label may update after a delay, so QTRY polls it; it is visible only when it has text.
    QTRY_COMPARE(label->text(), status);
    QCOMPARE(label->isVisible(), !status.isEmpty());
    // A campaign a limit paused may be started by hand before its time.
    QCOMPARE(f.action(QStringLiteral("ActionStart"))->isEnabled(), startable);
}

void TestMainWindow::titleClickSortsAscendingThenDescending()
{
    TMainFormFixture f;
    f.addCampaign(1, QStringLiteral("Ñandú"));
    f.addCampaign(2, QStringLiteral("árbol"));
    f.addCampaign(3, QStringLiteral("Cebra"));
    f.show();
    f.select(3);
    // Reads the campaign names from the model in the order it currently holds them.
    auto names = [&] {
        QStringList list;
        for (int r = 0; r < f.form->QueryMailings()->rowCount(); ++r)
            list << f.form->QueryMailings()->rowAt(r)->campaignName;
        return list;
    };
    // Before any click the rows follow key order, newest first: 3, 2, 1.
    QCOMPARE(names(), (QStringList{QStringLiteral("Cebra"), QStringLiteral("árbol"), QStringLiteral("Ñandú")}));
    QHeaderView *header = f.grid().horizontalHeader();
    // A point 10 pixels inside the title of column 1 (Campaña), halfway down the header.
    const QPoint title(header->sectionViewportPosition(1) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
    // The ascending sort follows Spanish collation: "árbol" sorts as a and comes before "Cebra",
    // and "Ñandú" comes last.
    QCOMPARE(names(), (QStringList{QStringLiteral("árbol"), QStringLiteral("Cebra"), QStringLiteral("Ñandú")}));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
    QCOMPARE(names(), (QStringList{QStringLiteral("Ñandú"), QStringLiteral("Cebra"), QStringLiteral("árbol")}));
    // The current campaign stays current.
    QCOMPARE(f.grid().currentKey(), 3);
}

void TestMainWindow::columnsFillTheWidth()
{
    TMainFormFixture f;
    f.addCampaign(1, QStringLiteral("A"));
    TMainForm &form = f.show();
    QHeaderView *header = f.grid().horizontalHeader();
    // Waits until the columns have been stretched; the total may differ from the viewport width by
    // less than one pixel per column because of rounding.
    QTRY_VERIFY(qAbs(f.grid().viewport()->width() - header->length()) < header->count());
    QList<int> before;
    for (int c = 0; c < header->count(); ++c)
        before << header->sectionSize(c);
    form.resize(form.width() + 100, form.height());
    // The 100 extra pixels are shared evenly, 10 columns of 10 pixels each.
    QTRY_COMPARE(header->sectionSize(0), before[0] + 10);
    for (int c = 0; c < header->count(); ++c)
        QCOMPARE(header->sectionSize(c), before[c] + 10);
}

void TestMainWindow::liveLogKeepsTheNewestRows()
{
    // The model keeps at most 5 rows.
    TLiveLogModel model(nullptr, 5);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Eight rows are appended, and only the newest five are kept, newest on top: ids 8 down to 4.
    for (int i = 1; i <= 8; ++i) {
        TLogRow row;
        row.id = i;
        row.idMailings = 1;
        row.logDate = QStringLiteral("2024-05-01 10:00:0%1").arg(i);
        row.logType = QStringLiteral("MailSend");
        // Only the eighth row is an error, so row 0 shows "Sí" and row 1, id 7, shows "No".
        row.error = i == 8;
        row.logText = QStringLiteral("persona%1@example.com").arg(i);
        model.append(row);
    }
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.rowAt(0).id, 8);
    QCOMPARE(model.rowAt(4).id, 4);
    // Stored dates are shown in the Spanish form with seconds.
    QCOMPARE(model.index(0, TLiveLogModel::ColLogDate).data().toString(), QStringLiteral("01/05/2024 10:00:08"));
    QCOMPARE(model.index(0, TLiveLogModel::ColError).data().toString(), QStringLiteral("Sí"));
    QCOMPARE(model.index(1, TLiveLogModel::ColError).data().toString(), QStringLiteral("No"));
    QCOMPARE(model.headerData(TLiveLogModel::ColLogText, Qt::Horizontal).toString(), QStringLiteral("Mensaje"));
    model.clear();
    QCOMPARE(model.rowCount(), 0);

    // The log grid shows date, error and text only.
    TLogGrid grid(&model);
    QCOMPARE(grid.objectName(), QStringLiteral("wwDataGridL"));
    QVERIFY(grid.isColumnHidden(TLiveLogModel::ColId));
    QVERIFY(grid.isColumnHidden(TLiveLogModel::ColIdMailings));
    QVERIFY(grid.isColumnHidden(TLiveLogModel::ColLogType));
    QCOMPARE(grid.columnWidth(TLiveLogModel::ColLogDate), 130);
    QCOMPARE(grid.columnWidth(TLiveLogModel::ColError), 92);
    // The log grid has a fixed height of 216.
    QCOMPARE(grid.height(), 216);
}

void TestMainWindow::pagesOpenOnceAndClose()
{
    TMainFormFixture f;
    TMainForm &form = f.show();
    auto *tabs = form.findChild<QTabWidget *>(QStringLiteral("PageTabs"));
    // At first only the campaign tab is present.
    QCOMPARE(tabs->count(), 1);
    int made = 0;
    // The counter proves the factory runs only once for the same page key.
    auto create = [&] {
        ++made;
        auto *page = new QLineEdit;
        page->setObjectName(QStringLiteral("Cuentas"));
        return page;
    };
    QWidget *first = form.OpenPage(QStringLiteral("cuentas"), QStringLiteral("Correos de envío"), create);
    // The same key returns the existing page without calling create again, and makes it the
    // current tab.
    QWidget *again = form.OpenPage(QStringLiteral("cuentas"), QStringLiteral("Correos de envío"), create);
    QCOMPARE(first, again);
    QCOMPARE(made, 1);
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->currentWidget(), first);
    QCOMPARE(tabs->tabText(1), QStringLiteral("Correos de envío"));
    // With a second tab present, the tab bar is visible.
    QVERIFY(tabs->tabBar()->isVisible());
    // The campaign tab cannot be closed; a page can.
    QVERIFY(!tabs->tabBar()->tabButton(0, QTabBar::RightSide));
    QPointer<QWidget> page = first;
    // The close request is sent directly, as a click on the tab's close button would send it. The
    // page may be deleted later, so a QPointer is polled until it goes null.
    emit tabs->tabCloseRequested(1);
    QTRY_VERIFY(page.isNull());
    QCOMPARE(tabs->count(), 1);
    // Closing the page also frees its key, so the form no longer finds a page for it.
    QVERIFY(!form.page(QStringLiteral("cuentas")));
}

void TestMainWindow::helpAndSupport()
{
    TMainFormFixture f;
    TMainForm &form = f.show();
    // With no Ayuda.pdf in the data folder, a message naming it is shown and nothing is opened.
    form.action(QStringLiteral("ActionAyuda"))->trigger();
    QCOMPARE(f.ui.messages.size(), 1);
    QVERIFY(f.ui.messages.first().text.contains(QStringLiteral("Ayuda.pdf")));
    QVERIFY(f.ui.opened.isEmpty());
    QFile help(f.folder.filePath(QStringLiteral("Ayuda.pdf")));
    QVERIFY(help.open(QIODevice::WriteOnly));
    help.write("%PDF-1.4\n");
    help.close();
    form.action(QStringLiteral("ActionAyuda"))->trigger();
    // Once the file exists, help opens the data folder's path joined with the file name.
    QCOMPARE(f.ui.opened, QStringList{f.dm->sPath + QStringLiteral("Ayuda.pdf")});
    form.action(QStringLiteral("ActionSoporte"))->trigger();
    // Support opens the fixed TMainForm::SupportAddress.
    QCOMPARE(f.ui.opened.last(), QString::fromLatin1(TMainForm::SupportAddress));

    // "Acerca de" says where the data is.
    f.ui.messages.clear();
    QVERIFY(form.action(QStringLiteral("ActionAcercaDe"))->isEnabled());
    form.action(QStringLiteral("ActionAcercaDe"))->trigger();
    QCOMPARE(f.ui.messages.size(), 1);
    QCOMPARE(f.ui.messages.first().kind, TMsgKind::Information);
    // The message quotes the data path in its cleaned form, without the trailing separator that
    // sPath carries.
    QVERIFY2(f.ui.messages.first().text.contains(u'"' + QDir::cleanPath(f.dm->sPath) + u'"'),
             qPrintable(f.ui.messages.first().text));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
