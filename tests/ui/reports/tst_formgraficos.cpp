/*
 * Tests the statistics window by opening it on a campaign seeded into the test app's data module
 * and driving it as a user would: clicking tab titles, picking from the campaign combo and
 * pressing buttons. Before each test, init builds a fresh TTestApp and fillCampaigns seeds three
 * campaigns with their log rows; cleanup then drops both. The helper open shows a form, waits
 * until it is exposed and records it in m_form, which column, slices, showTab and click all read,
 * so open must come first in every test. File dialogs take their answers from the app's
 * ui.fileAnswers queue, while ui.dialogs, ui.opened and ui.messages record what the form asked
 * for.
 */
#include "support/logrows.h"
#include "support/testapp.h"
#include "ui/reports/formgraficos.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QHeaderView>
#include <QTabBar>
#include <QPieSeries>
#include <QPieSlice>
#include <QPushButton>
#include <QSqlQueryModel>
#include <QTabWidget>
#include <QScrollBar>
#include <QTableView>
#include <QToolTip>
#include <QtTest>

using engine::CampaignStatistics::TLogList;

// The statistics window on real widgets: the chooser, the lists, the donut, export.
class TestFormGraficos : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void threeSentOneFailedGiveListsAndTwoSectors();
    void allSentGiveOneSector();
    void campaignWithoutLogGivesEmptyListsAndChart();
    void switchingCampaignsRedrawsTheShownChart();
    void listsFollowTheCampaignWhileTheChartIsHidden();
    void keyZeroIsNeverOffered();
    void exportOnTheChartTabDoesNothing();
    void exportWritesTheActiveList_data();
    void exportWritesTheActiveList();
    void hoveredSectorLifts();
    void chartSavedAsPng();
    void failureReasonIsReadWithoutScrollingSideways();

private:
    void fillCampaigns();
    std::unique_ptr<TFormGraficos> open(int id);
    QStringList column(TLogList list, const QString &field);
    QStringList slices();
    void showTab(const QString &name);
    void click(const QString &name);

    std::unique_ptr<TTestApp> m_app;
    TFormGraficos *m_form = nullptr;
};

void TestFormGraficos::init()
{
    // A new app and database for every test, so rows one test adds (key 0, campaign 3's failure)
    // never reach another.
    m_app = std::make_unique<TTestApp>();
    fillCampaigns();
}

void TestFormGraficos::cleanup()
{
    // m_form never owns the form; the test's unique_ptr does, and has already destroyed it by now.
    m_form = nullptr;
    m_app.reset();
}

void TestFormGraficos::fillCampaigns()
{
    // The alphabetical order of the names (Invierno, Otoño, Primavera) differs from the key order,
    // which the combo tests rely on.
    addCampaign(*m_app->dm, 1, "Otoño");
    addCampaign(*m_app->dm, 2, "Invierno");
    addCampaign(*m_app->dm, 3, "Primavera");
    // Campaign 1: 3 sent and 1 failed, with its connection rows.
    addLogRow(*m_app->dm, 1, "2026-10-01 09:00:00", "SMTPServer", 0, "Estableciendo conexión..");
    // Four sends, one flagged with error 1 and followed in the same second by a MailSendError row
    // carrying its reason; this yields 3 sent, 1 failed and 7 rows in the full log.
    addLogRow(*m_app->dm, 1, "2026-10-01 09:00:01", "MailSend", 0, "ana@x.es");
    addLogRow(*m_app->dm, 1, "2026-10-01 09:00:02", "MailSend", 1, "pepe@x.es");
    addLogRow(*m_app->dm, 1, "2026-10-01 09:00:02", "MailSendError", 1, "550 5.1.1 usuario desconocido");
    addLogRow(*m_app->dm, 1, "2026-10-01 09:00:03", "MailSend", 0, "luis@x.es");
    addLogRow(*m_app->dm, 1, "2026-10-01 09:00:04", "MailSend", 0, "eva@x.es");
    addLogRow(*m_app->dm, 1, "2026-10-01 09:00:05", "SMTPServer", 0, "Tarea finalizada.");
    // Campaign 2: every message sent.
    addLogRow(*m_app->dm, 2, "2026-11-01 09:00:01", "MailSend", 0, "rosa@x.es");
    addLogRow(*m_app->dm, 2, "2026-11-01 09:00:02", "MailSend", 0, "juan@x.es");
    // Global rows never show in a campaign.
    addLogRow(*m_app->dm, 0, "2026-11-02 09:00:00", "UnSubscribe", 0, "baja@x.es");
}

// Returns an empty pointer when the window is never exposed, so the caller's QVERIFY(form) fails;
// m_form is set only on success.
std::unique_ptr<TFormGraficos> TestFormGraficos::open(int id)
{
    auto form = std::make_unique<TFormGraficos>();
    form->SetCampaign(id);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return {};
    m_form = form.get();
    return form;
}

// Maps the list to its tab (Sent to TabOk, Failed to TabKo, All to TabLog) and shows that tab
// before reading the model.
QStringList TestFormGraficos::column(TLogList list, const QString &field)
{
    // A list is read when its tab is shown.
    showTab(list == TLogList::Sent ? "TabOk" : list == TLogList::Failed ? "TabKo" : "TabLog");
    QSqlQueryModel *model = m_form->listModel(list);
    const int c = model->record().indexOf(field);
    QStringList values;
    // QSqlQueryModel fetches rows lazily in batches, so without this loop rowCount could cover
    // only the first batch.
    while (model->canFetchMore())
        model->fetchMore();
    for (int r = 0; r < model->rowCount(); ++r)
        values << model->index(r, c).data().toString();
    return values;
}

// Each entry reads "label=value colour", e.g. "Fallidos: 1=1 #f05858"; the result is empty when
// the chart holds no pie series.
QStringList TestFormGraficos::slices()
{
    QStringList result;
    const QList<QAbstractSeries *> series = m_form->chart()->series();
    for (QAbstractSeries *s : series) {
        auto *pie = qobject_cast<QPieSeries *>(s);
        if (!pie)
            continue;
        for (QPieSlice *slice : pie->slices())
            result << QStringLiteral("%1=%2 %3").arg(slice->label()).arg(slice->value()).arg(slice->color().name());
    }
    return result;
}

void TestFormGraficos::showTab(const QString &name)
{
    QVERIFY(m_form);
    auto *pages = m_form->findChild<QTabWidget *>(QStringLiteral("PageControl"));
    QWidget *tab = m_form->findChild<QWidget *>(name);
    QVERIFY(pages && tab);
    // As the user does: a click on the tab's title.
    QTabBar *bar = pages->tabBar();
    // Clicks the centre of the tab's title rect; a failed QVERIFY or QCOMPARE in this helper marks
    // the test failed but only returns from the helper.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(pages->indexOf(tab)).center());
    QCOMPARE(pages->currentWidget(), tab);
}

void TestFormGraficos::click(const QString &name)
{
    auto *button = m_form->findChild<QPushButton *>(name);
    QVERIFY2(button, qPrintable(name));
    QTest::mouseClick(button, Qt::LeftButton);
}

void TestFormGraficos::threeSentOneFailedGiveListsAndTwoSectors()
{
    auto form = open(1);
    QVERIFY(form);
    QCOMPARE(form->windowTitle(), QStringLiteral("Gráficos y estadísticas"));
    QCOMPARE(form->Campaign(), 1);
    // Newest first; pepe is missing because his send row has error 1.
    QCOMPARE(column(TLogList::Sent, "LogText"), (QStringList{"eva@x.es", "luis@x.es", "ana@x.es"}));
    QCOMPARE(column(TLogList::Failed, "LogText"), (QStringList{"pepe@x.es"}));
    QCOMPARE(column(TLogList::Failed, "Motivo"), (QStringList{"550 5.1.1 usuario desconocido"}));
    QCOMPARE(column(TLogList::All, "LogDate"),
             (QStringList{"2026-10-01 09:00:05", "2026-10-01 09:00:04", "2026-10-01 09:00:03",
                          "2026-10-01 09:00:02", "2026-10-01 09:00:02", "2026-10-01 09:00:01",
                          "2026-10-01 09:00:00"}));
    // Rows of the same second newest first too (the error after its send), and
    // every kind in words.
    QCOMPARE(column(TLogList::All, "Tipo"),
             (QStringList{"Servidor de correo", "Envío de correo", "Envío de correo", "Error de envío",
                          "Envío de correo", "Envío de correo", "Servidor de correo"}));

    // The grids show their titled columns only.
    auto *grid = form->findChild<QTableView *>(QStringLiteral("DBGridLog"));
    QVERIFY(grid);
    QStringList titles;
    for (int v = 0; v < grid->horizontalHeader()->count(); ++v) {
        const int c = grid->horizontalHeader()->logicalIndex(v);
        if (!grid->isColumnHidden(c))
            titles << grid->model()->headerData(c, Qt::Horizontal).toString();
    }
    // Only these four columns are visible; every other column of the query is hidden.
    QCOMPARE(titles, (QStringList{"Fecha", "Tipo", "Error", "Mensaje"}));
    const int tipo = qobject_cast<QSqlQueryModel *>(grid->model())->record().indexOf(QStringLiteral("Tipo"));
    QVERIFY(!grid->isColumnHidden(tipo));
    QCOMPARE(grid->model()->index(0, tipo).data().toString(), QStringLiteral("Servidor de correo"));

    // Still empty because the chart tab has not been opened yet.
    QVERIFY(slices().isEmpty());  // drawn when its tab is opened
    showTab(QStringLiteral("TabGrafico"));
    const QStringList s = slices();
    QCOMPARE(s.size(), 2);
    // The failure sector comes first, with value 1 and colour #f05858, and the sent sector second
    // with value 3.
    QVERIFY2(s.at(0).startsWith(QStringLiteral("Fallidos: 1=1 #f05858")), qPrintable(s.join(' ')));
    QVERIFY2(s.at(1).startsWith(QStringLiteral("Enviados: 3=3 ")), qPrintable(s.join(' ')));
    auto *pie = qobject_cast<QPieSeries *>(form->chart()->series().first());
    // A hole size above zero makes the pie a donut.
    QVERIFY(pie->holeSize() > 0);
    QVERIFY(!form->findChild<QChartView *>(QStringLiteral("ChartView"))->grab().isNull());
}

void TestFormGraficos::allSentGiveOneSector()
{
    // The colour "Enviados" has beside "Fallidos"...
    QString sentColour;
    {
        auto both = open(1);
        QVERIFY(both);
        showTab(QStringLiteral("TabGrafico"));
        // The last space-separated field is the colour name; the block scope destroys this form
        // before the second one opens.
        sentColour = slices().at(1).section(u' ', -1);
    }
    QVERIFY(sentColour != QStringLiteral("#f05858"));
    // ...it keeps alone: never the failure colour.
    auto form = open(2);
    QVERIFY(form);
    showTab(QStringLiteral("TabGrafico"));
    const QStringList s = slices();
    QCOMPARE(s.size(), 1);
    // An exact match: the lone sector keeps the label format and the colour it had beside the
    // failures.
    QCOMPARE(s.at(0), QStringLiteral("Enviados: 2=2 ") + sentColour);
    QVERIFY(column(TLogList::Failed, "LogText").isEmpty());
}

void TestFormGraficos::campaignWithoutLogGivesEmptyListsAndChart()
{
    auto form = open(3);
    QVERIFY(form);
    showTab(QStringLiteral("TabGrafico"));
    // A campaign without rows gives no sectors at all, not sectors of value zero.
    QVERIFY(slices().isEmpty());
    QVERIFY(column(TLogList::Sent, "LogText").isEmpty());
    QVERIFY(column(TLogList::All, "LogText").isEmpty());
}

void TestFormGraficos::switchingCampaignsRedrawsTheShownChart()
{
    auto form = open(1);
    QVERIFY(form);
    showTab(QStringLiteral("TabGrafico"));
    QCOMPARE(slices().size(), 2);
    auto *combo = form->findChild<QComboBox *>(QStringLiteral("ComboMailings"));
    combo->setFocus();
    // The user picks "Otoño" -> "Primavera" -> "Invierno" with the keyboard.
    combo->setCurrentIndex(combo->findText(QStringLiteral("Invierno")));
    QCOMPARE(slices().size(), 1);
    QVERIFY(slices().first().startsWith(QStringLiteral("Enviados: 2=2")));
    combo->setCurrentIndex(combo->findText(QStringLiteral("Primavera")));
    QVERIFY(slices().isEmpty());
    // From Primavera, Key_Up moves to index 1, Otoño, which is key 1; the shown chart is redrawn
    // for it.
    QTest::keyClick(combo, Qt::Key_Up);  // Otoño comes after Invierno, before Primavera
    QCOMPARE(form->Campaign(), 1);
    QCOMPARE(slices().size(), 2);
}

void TestFormGraficos::listsFollowTheCampaignWhileTheChartIsHidden()
{
    auto form = open(1);
    QVERIFY(form);
    showTab(QStringLiteral("TabGrafico"));
    showTab(QStringLiteral("TabLog"));
    auto *combo = form->findChild<QComboBox *>(QStringLiteral("ComboMailings"));
    // Selects by key: item data holds the campaign id.
    combo->setCurrentIndex(combo->findData(2));
    // The shown list follows at once.
    QSqlQueryModel *log = form->listModel(TLogList::All);
    // Campaign 2 has two rows, newest (juan) first; the global row of key 0 is left out.
    QCOMPARE(log->rowCount(), 2);
    QCOMPARE(log->record(0).value("LogText").toString(), QStringLiteral("juan@x.es"));
    // The chart tab is hidden, so it still holds campaign 1's two sectors until it is shown again.
    QCOMPARE(slices().size(), 2);  // still campaign 1's: the hidden chart is not drawn
    showTab(QStringLiteral("TabGrafico"));
    QCOMPARE(slices().size(), 1);
    QCOMPARE(column(TLogList::Sent, "LogText"), (QStringList{"juan@x.es", "rosa@x.es"}));
    QCOMPARE(column(TLogList::Failed, "LogText"), QStringList{});
}

void TestFormGraficos::keyZeroIsNeverOffered()
{
    addCampaign(*m_app->dm, 0, "Plantilla reservada");
    auto form = open(0);
    QVERIFY(form);
    auto *combo = form->findChild<QComboBox *>(QStringLiteral("ComboMailings"));
    QStringList names;
    for (int i = 0; i < combo->count(); ++i) {
        // No item may carry key 0, even though a campaign with that key exists.
        QVERIFY(combo->itemData(i).toInt() != 0);
        names << combo->itemText(i);
    }
    QCOMPARE(names, (QStringList{"Invierno", "Otoño", "Primavera"}));
    QVERIFY(!combo->isEditable());
    // Which real campaign gets chosen is not asserted, only that it is not key 0.
    QVERIFY(form->Campaign() != 0);  // asking for key 0 keeps a real campaign chosen
}

void TestFormGraficos::exportOnTheChartTabDoesNothing()
{
    auto form = open(1);
    QVERIFY(form);
    showTab(QStringLiteral("TabGrafico"));
    // A queued answer that is never consumed, together with no dialog and no file, shows export
    // does nothing on the chart tab.
    m_app->ui.fileAnswers << m_app->folder.filePath("exp.txt");
    click(QStringLiteral("ButtonExportar"));
    QVERIFY(m_app->ui.dialogs.isEmpty());
    QVERIFY(m_app->ui.opened.isEmpty());
    QVERIFY(!QFile::exists(m_app->folder.filePath("exp.txt")));
}

void TestFormGraficos::exportWritesTheActiveList_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("text");
    // Quoted fields separated by commas, CRLF line ends and a title header; the sent list exports
    // only Email.
    QTest::newRow("Correos enviados") << "TabOk"
                                      << "\"Email\"\r\n\"eva@x.es\"\r\n\"luis@x.es\"\r\n\"ana@x.es\"\r\n";
    QTest::newRow("Correos fallidos") << "TabKo"
                                      << "\"Email\",\"Motivo\"\r\n\"pepe@x.es\",\"550 5.1.1 usuario desconocido\"\r\n";
    // Only the first three of the seven log rows are given, so this case is checked as a prefix.
    QTest::newRow("Log completo")
        << "TabLog"
        << "\"Fecha\",\"Tipo\",\"Error\",\"Mensaje\"\r\n"
           "\"2026-10-01 09:00:05\",\"Servidor de correo\",\"0\",\"Tarea finalizada.\"\r\n"
           "\"2026-10-01 09:00:04\",\"Envío de correo\",\"0\",\"eva@x.es\"\r\n"
           "\"2026-10-01 09:00:03\",\"Envío de correo\",\"0\",\"luis@x.es\"\r\n";
}

void TestFormGraficos::exportWritesTheActiveList()
{
    QFETCH(QString, tab);
    QFETCH(QString, text);
    auto form = open(1);
    QVERIFY(form);
    showTab(tab);
    const QString file = m_app->folder.filePath("exp.txt");
    // Cancelling the dialog writes nothing.
    click(QStringLiteral("ButtonExportar"));
    QCOMPARE(m_app->ui.dialogs.size(), 1);
    QVERIFY(!QFile::exists(file));
    m_app->ui.fileAnswers << file;
    click(QStringLiteral("ButtonExportar"));
    const QByteArray bytes = readAll(file);
    // utf16File is the helper's encoding of the expected text as file bytes; on failure the hex
    // dump is printed.
    QVERIFY2(bytes.startsWith(utf16File(text)), bytes.toHex().constData());
    if (tab != QLatin1String("TabLog"))
        QCOMPARE(bytes, utf16File(text));
    // After writing, the exported file is opened once.
    QCOMPARE(m_app->ui.opened, QStringList{file});
}

void TestFormGraficos::hoveredSectorLifts()
{
    auto form = open(1);
    QVERIFY(form);
    showTab(QStringLiteral("TabGrafico"));
    auto *pie = qobject_cast<QPieSeries *>(form->chart()->series().first());
    QPieSlice *slice = pie->slices().first();
    // Emits hovered directly instead of moving the mouse; hovering explodes the slice, bolds its
    // label and halves its alpha to 128, and leaving restores them.
    emit slice->hovered(true);
    QVERIFY(slice->isExploded());
    QVERIFY(slice->labelFont().bold());
    QCOMPARE(slice->color().alpha(), 128);
    emit slice->hovered(false);
    QVERIFY(!slice->isExploded());
    QCOMPARE(slice->color().alpha(), 255);
}

void TestFormGraficos::chartSavedAsPng()
{
    auto form = open(1);
    QVERIFY(form);
    showTab(QStringLiteral("TabGrafico"));
    const QString file = m_app->folder.filePath("grafico.png");
    m_app->ui.fileAnswers << file;
    click(QStringLiteral("ButtonGuardarGrafico"));
    QImage image(file);
    // The image is saved at a fixed 600x260, whatever the view's size.
    QCOMPARE(image.size(), QSize(600, 260));
    // The failure sector's colour is in the picture.
    bool red = false;
    // Samples every second pixel in both directions and stops at the first one matching the
    // failure colour.
    for (int y = 0; y < image.height() && !red; y += 2)
        for (int x = 0; x < image.width() && !red; x += 2)
            red = image.pixelColor(x, y).name() == QLatin1String("#f05858");
    QVERIFY(red);
    // A folder that does not exist is reported, nothing else happens.
    m_app->ui.fileAnswers << m_app->folder.filePath("no/existe/g.png");
    click(QStringLiteral("ButtonGuardarGrafico"));
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
}

// A server's reason for a failure, as long as they come, is read at the window's
// usual size: the address and the reason share the width, and a reason the cell
// cuts short is shown whole (as text) when the pointer rests on it.
void TestFormGraficos::failureReasonIsReadWithoutScrollingSideways()
{
    const QString reason = QStringLiteral("550 5.1.1 <largo.apellido@empresa-ejemplo.com>: Recipient address rejected: "
                                          "User unknown in virtual mailbox table <b>sin marcas</b>");
    addLogRow(*m_app->dm, 3, "2026-12-01 09:00:01", "MailSend", 1, "largo.apellido@empresa-ejemplo.com");
    addLogRow(*m_app->dm, 3, "2026-12-01 09:00:01", "MailSendError", 1, reason);
    auto form = open(3);
    QVERIFY(form);
    QCOMPARE(column(TLogList::Failed, "Motivo"), QStringList{reason});
    auto *grid = form->findChild<QTableView *>(QStringLiteral("DBGridKo"));
    QVERIFY(grid);
    // QTRY waits until the grid is shown and laid out before its widths are measured.
    QTRY_VERIFY(grid->isVisible());
    // A scroll bar maximum of 0 means the row fits the width with no sideways scrolling.
    QTRY_COMPARE(grid->horizontalScrollBar()->maximum(), 0);
    const int motivo = qobject_cast<QSqlQueryModel *>(grid->model())->record().indexOf(QStringLiteral("Motivo"));
    const int email = qobject_cast<QSqlQueryModel *>(grid->model())->record().indexOf(QStringLiteral("LogText"));
    QVERIFY(grid->columnWidth(email) > grid->fontMetrics().horizontalAdvance(QStringLiteral("largo.apellido@empresa-ejemplo.com")));
    // Motivo takes the rest of the viewport beside the address column, with 1 px slack.
    QVERIFY(grid->columnWidth(motivo) >= grid->viewport()->width() - grid->columnWidth(email) - 1);
    const QRect cell = grid->visualRect(grid->model()->index(0, motivo));
    // A synthetic tooltip event at the Motivo cell's centre, in viewport and global coordinates.
    QHelpEvent tip(QEvent::ToolTip, cell.center(), grid->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(grid->viewport(), &tip);
    // The tooltip is an HTML paragraph holding the escaped reason, so the <b> in it shows as
    // literal text.
    QTRY_COMPARE(QToolTip::text(), QStringLiteral("<p>%1</p>").arg(reason.toHtmlEscaped()));
}

// QTEST_MAIN builds the application and runs the slots; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestFormGraficos)
#include "tst_formgraficos.moc"
