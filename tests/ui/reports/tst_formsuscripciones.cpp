/*
 * Drives the subscriptions window with real mouse clicks and key presses on its tabs, grid and
 * navigator buttons. After each action it checks both what the grid shows and what the
 * MAILINGS_LOG table holds. Each test starts from a fresh TTestApp built in init() and dropped in
 * cleanup(), so rows added with addLogRow and the scripted answers queued in m_app->ui last only
 * for that test. open() must come first in a test, because it alone sets m_form and showTab()
 * reads it. One test also runs a real campaign against a local SMTP test server, to prove that a
 * hand-added cancellation stops delivery.
 */
#include "core/formats.h"
#include "engine/senders/runharness.h"
#include "engine/senders/startcampaign.h"
#include "support/campaignfixture.h"
#include "support/logrows.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"
#include "ui/reports/formsuscripciones.h"
#include "ui/reports/reportgrid.h"

#include <QApplication>
#include <QPushButton>
#include <QSqlRecord>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

using engine::CampaignStatistics::TAddressKind;

// The subscriptions window on real widgets, driven as a user drives it.
class TestFormSuscripciones : public QObject
{
    Q_OBJECT
private slots:
    // Runs once for the class, so the trusted certificates are created a single time and reused by
    // any SMTP test server a test starts.
    void initTestCase();
    void init();
    void cleanup();

    void cancellationAddedByHandIsSkippedByTheNextCampaign_data();
    void cancellationAddedByHandIsSkippedByTheNextCampaign();
    void editedMonitorRowBecomesGlobalWithANewDate();
    void editedRowIsPostedWhenTheUserMovesOn();
    void deleteAsksAndOnlyYesDeletes_data();
    void deleteAsksAndOnlyYesDeletes();
    void newestRowsFirstInEveryTab();
    void exportOfTheReturnedMailTabWithTwoRows();
    void insertedRowWithoutChangesIsDropped();
    void typedRowIsKeptWhenTheWindowCloses();

private:
    std::unique_ptr<TFormSuscripciones> open();
    TAddressPage *showTab(TAddressKind kind);
    void click(QWidget *parent, const QString &name);
    void typeIntoEditor(const QString &text);
    QStringList shown(TAddressPage *page);
    QSqlRecord logRow(qint64 key);

    // Filled by initTestCase() and handed to TSmtpTestServer::start, so it must live as long as
    // the test object.
    TTestCertificates m_certs;
    std::unique_ptr<TTestApp> m_app;
    // Non-owning pointer to the window open() last returned; the test's unique_ptr owns that
    // window.
    TFormSuscripciones *m_form = nullptr;
};

void TestFormSuscripciones::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
}

void TestFormSuscripciones::init()
{
    m_app = std::make_unique<TTestApp>();
}

void TestFormSuscripciones::cleanup()
{
    // Cleared first because the form it points at was already destroyed when the test's unique_ptr
    // went out of scope.
    m_form = nullptr;
    m_app.reset();
}

// Shows a new window, makes it active and waits for activation; on timeout it returns an empty
// pointer and leaves m_form unchanged, which each caller catches with QVERIFY(form).
std::unique_ptr<TFormSuscripciones> TestFormSuscripciones::open()
{
    auto form = std::make_unique<TFormSuscripciones>();
    form->show();
    // The window is activated explicitly so that key clicks sent later through the focus widget
    // land in it.
    QApplication::setActiveWindow(form.get());
    if (!QTest::qWaitForWindowActive(form.get()))
        return {};
    m_form = form.get();
    return form;
}

// Switches tabs by clicking the centre of the tab's rectangle rather than calling setCurrentIndex,
// so the window reacts as it would to a user; it returns nullptr when the click did not make the
// page current, and callers check that.
TAddressPage *TestFormSuscripciones::showTab(TAddressKind kind)
{
    auto *pages = m_form->findChild<QTabWidget *>(QStringLiteral("PageControl"));
    TAddressPage *page = m_form->page(kind);
    QTabBar *bar = pages->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(pages->indexOf(page)).center());
    return pages->currentWidget() == page ? page : nullptr;
}

// A QVERIFY2 failure inside this void helper records the failure but returns only from the helper,
// so the calling test goes on to its next step.
void TestFormSuscripciones::click(QWidget *parent, const QString &name)
{
    auto *button = parent->findChild<QAbstractButton *>(name);
    QVERIFY2(button, qPrintable(name));
    QTest::mouseClick(button, Qt::LeftButton);
}

// Types into whatever widget has focus; the tests call it right after Insert or F2, so that widget
// is expected to be the cell editor, and Ctrl+A makes the typed text replace what was there.
void TestFormSuscripciones::typeIntoEditor(const QString &text)
{
    QWidget *editor = QApplication::focusWidget();
    QVERIFY(editor);
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, text);
}

// Reads LogText straight from the page's model in model order, so each compare also checks the
// sort; rows inserted but not yet saved are included.
QStringList TestFormSuscripciones::shown(TAddressPage *page)
{
    QStringList texts;
    const int c = page->model()->fieldIndex(QStringLiteral("LogText"));
    for (int r = 0; r < page->model()->rowCount(); ++r)
        texts << page->model()->index(r, c).data().toString();
    return texts;
}

// Reads a row by key from the database, bypassing the window's model; a failed query or a missing
// key gives an empty record whose values compare as null.
QSqlRecord TestFormSuscripciones::logRow(qint64 key)
{
    QSqlQuery q(m_app->dm->Connection());
    q.prepare(QStringLiteral("SELECT * FROM MAILINGS_LOG WHERE ID_MAILINGS_LOG = ?"));
    q.addBindValue(key);
    if (!q.exec() || !q.next())
        return {};
    return q.record();
}

// Both spellings must stop delivery to the listed address, so the skip has to ignore letter case.
void TestFormSuscripciones::cancellationAddedByHandIsSkippedByTheNextCampaign_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("as the list writes it") << "ana@example.com";
    QTest::newRow("other letter case") << "Ana@Example.COM";
}

void TestFormSuscripciones::cancellationAddedByHandIsSkippedByTheNextCampaign()
{
    QFETCH(QString, typed);
    TSmtpTestServer smtp;
    QVERIFY2(smtp.start(m_certs), qPrintable(smtp.errorString()));
    // Builds a campaign with two recipients whose mail goes to the local server's port.
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"ana@example.com,Ana", "jose@example.org,José"},
                             smtp.port());

    // Taken one second early so that a stamp stored without sub-second precision still falls
    // within the bound checked below.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    {
        auto form = open();
        QVERIFY(form);
        TAddressPage *page = showTab(TAddressKind::UnSubscribe);
        QVERIFY(page);
        // The navigator's buttons say what they do on themselves, not only in their tips.
        for (const char *name : {"ButtonInsertar", "ButtonEliminar", "ButtonGuardar"}) {
            auto *b = page->findChild<QToolButton *>(QLatin1String(name));
            QVERIFY2(b && !b->text().isEmpty() && b->toolButtonStyle() == Qt::ToolButtonTextBesideIcon, name);
        }
        click(page, QStringLiteral("ButtonInsertar"));
        typeIntoEditor(typed);
        click(page, QStringLiteral("ButtonGuardar"));
        QCOMPARE(shown(page), QStringList{typed});
        // Aceptar must end the window with result 1, the value of QDialog::Accepted.
        click(form.get(), QStringLiteral("ButtonAceptar"));
        QCOMPARE(form->result(), 1);
    }
    // The table is read only after the block, once the form has been destroyed.
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT ID_MAILINGS, LogDate, LogType, Error, LogText FROM MAILINGS_LOG")));
    QVERIFY(q.next());
    // A hand-added row belongs to no campaign, stored as ID_MAILINGS 0, and carries Error 0.
    QCOMPARE(q.value(0).toInt(), 0);
    const QDateTime stamped = QDateTime::fromString(q.value(1).toString(), Formats::LogDateTime);
    QVERIFY2(stamped >= before && stamped <= QDateTime::currentDateTime(), qPrintable(q.value(1).toString()));
    QCOMPARE(q.value(2).toString(), QStringLiteral("UnSubscribe"));
    QCOMPARE(q.value(3).toInt(), 0);
    QCOMPARE(q.value(4).toString(), typed);
    // Exactly one row: the insert wrote nothing else.
    QVERIFY(!q.next());

    TTestRunControl control;
    // Campaign 1 is started and waited for, so smtp.messages() holds every delivery it made.
    QVERIFY(engine::startCampaign(*m_app->dm, control, 1));
    control.started();
    QVERIFY(control.waitDone());
    QStringList received;
    for (const TReceivedMail &m : smtp.messages())
        received << m.rcptTos.join(u';');
    QCOMPARE(received, QStringList{"jose@example.org"});
}

void TestFormSuscripciones::editedMonitorRowBecomesGlobalWithANewDate()
{
    // A bounced row of campaign 7 with Error 1, dated 2020, so it sorts below the 2021 row and
    // sits at grid row 1.
    const qint64 key = addLogRow(*m_app->dm, 7, "2020-01-01 08:00:00", "BouncedFailed", 1, "viejo@x.es");
    addLogRow(*m_app->dm, 0, "2021-01-01 08:00:00", "BouncedFailed", 1, "otro@x.es");
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    auto form = open();
    QVERIFY(form);
    TAddressPage *page = showTab(TAddressKind::BouncedFailed);
    QVERIFY(page);
    QCOMPARE(shown(page), (QStringList{"otro@x.es", "viejo@x.es"}));
    TReportGrid *grid = page->grid();
    grid->setFocus();
    grid->setCurrentIndex(page->model()->index(1, page->model()->fieldIndex("LogText")));
    QTest::keyClick(grid, Qt::Key_F2);
    typeIntoEditor(QStringLiteral("nuevo@x.es"));
    // Return commits the editor's text to the model; Guardar then writes it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    click(page, QStringLiteral("ButtonGuardar"));

    const QSqlRecord r = logRow(key);
    QCOMPARE(r.value("LogText").toString(), QStringLiteral("nuevo@x.es"));
    // Editing turns the row global: its campaign 7 becomes 0 and its Error 1 becomes 0, while
    // LogType stays the same.
    QCOMPARE(r.value("ID_MAILINGS").toInt(), 0);
    QCOMPARE(r.value("Error").toInt(), 0);
    QCOMPARE(r.value("LogType").toString(), QStringLiteral("BouncedFailed"));
    const QDateTime stamped = QDateTime::fromString(r.value("LogDate").toString(), Formats::LogDateTime);
    QVERIFY2(stamped >= before, qPrintable(r.value("LogDate").toString()));
    // Now the newest row: listed first, and still the current one.
    QCOMPARE(shown(page), (QStringList{"nuevo@x.es", "otro@x.es"}));
    // The edited row moved from row 1 to row 0, and the current index moved with it.
    QCOMPARE(grid->currentIndex().row(), 0);
}

void TestFormSuscripciones::editedRowIsPostedWhenTheUserMovesOn()
{
    const qint64 key = addLogRow(*m_app->dm, 0, "2026-01-02 08:00:00", "UnSubscribe", 0, "mal@x.es");
    addLogRow(*m_app->dm, 0, "2026-01-01 08:00:00", "UnSubscribe", 0, "otra@x.es");
    auto form = open();
    QVERIFY(form);
    TAddressPage *page = showTab(TAddressKind::UnSubscribe);
    QVERIFY(page);
    TReportGrid *grid = page->grid();
    grid->setFocus();
    grid->setCurrentIndex(page->model()->index(0, page->model()->fieldIndex("LogText")));
    QTest::keyClick(grid, Qt::Key_F2);
    typeIntoEditor(QStringLiteral("bien@x.es"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Moving down to another row must write the edit without Guardar being pressed.
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(logRow(key).value("LogText").toString(), QStringLiteral("bien@x.es"));
    // After that implicit write nothing is left waiting to be saved.
    QVERIFY(!page->hasPending());
    // The user is on the row moved to.
    QCOMPARE(grid->currentIndex().data().toString(), QStringLiteral("otra@x.es"));
}

void TestFormSuscripciones::deleteAsksAndOnlyYesDeletes_data()
{
    QTest::addColumn<TMsgResult>("answer");
    QTest::addColumn<bool>("byKey");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("Yes, navigator") << TMsgResult::Yes << false << QStringList{"a@x.es"};
    QTest::newRow("Yes, Ctrl+Del") << TMsgResult::Yes << true << QStringList{"a@x.es"};
    QTest::newRow("No") << TMsgResult::No << false << QStringList{"b@x.es", "a@x.es"};
    QTest::newRow("Cancel") << TMsgResult::Cancel << true << QStringList{"b@x.es", "a@x.es"};
}

void TestFormSuscripciones::deleteAsksAndOnlyYesDeletes()
{
    QFETCH(TMsgResult, answer);
    QFETCH(bool, byKey);
    QFETCH(QStringList, left);
    addLogRow(*m_app->dm, 0, "2026-01-01 08:00:00", "Subscribe", 0, "a@x.es");
    addLogRow(*m_app->dm, 0, "2026-01-02 08:00:00", "Subscribe", 0, "b@x.es");
    auto form = open();
    QVERIFY(form);
    // The page is taken without clicking its tab; the grid still gets focus and a current row
    // directly.
    TAddressPage *page = form->page(TAddressKind::Subscribe);
    TReportGrid *grid = page->grid();
    grid->setFocus();
    grid->setCurrentIndex(page->model()->index(0, page->model()->fieldIndex("LogText")));
    // The answer is queued before the action, so the confirmation takes it from the script instead
    // of waiting for a real message box.
    m_app->ui.answers << answer;
    if (byKey)
        QTest::keyClick(grid, Qt::Key_Delete, Qt::ControlModifier);
    else
        click(page, QStringLiteral("ButtonEliminar"));
    // Exactly one question is asked, whether the delete came from the button or from Ctrl+Del.
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().text, QStringLiteral("¿Desea eliminar este registro?"));
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Confirmation);
    QCOMPARE(m_app->ui.messages.first().buttons, TMsgButtons::YesNoCancel);
    QCOMPARE(shown(page), left);
    QSqlQuery q(m_app->dm->Connection());
    // Ordered like the grid, so the same expected list checks both the model and the table.
    QVERIFY(q.exec(QStringLiteral("SELECT LogText FROM MAILINGS_LOG ORDER BY LogDate DESC")));
    QStringList stored;
    while (q.next())
        stored << q.value(0).toString();
    QCOMPARE(stored, left);
}

void TestFormSuscripciones::newestRowsFirstInEveryTab()
{
    // Pairs each tab with the LogType text stored for its rows.
    const struct
    {
        TAddressKind kind;
        const char *type;
    } kinds[] = {{TAddressKind::Subscribe, "Subscribe"},
                 {TAddressKind::UnSubscribe, "UnSubscribe"},
                 {TAddressKind::BouncedFailed, "BouncedFailed"}};
    for (const auto &k : kinds) {
        // Inserted out of date order (March, May, January), so a newest-first result has to come
        // from sorting on LogDate.
        addLogRow(*m_app->dm, 0, "2026-03-01 10:00:00", k.type, 0, QStringLiteral("marzo-%1").arg(k.type));
        addLogRow(*m_app->dm, 0, "2026-05-01 10:00:00", k.type, 0, QStringLiteral("mayo-%1").arg(k.type));
        addLogRow(*m_app->dm, 0, "2026-01-01 10:00:00", k.type, 0, QStringLiteral("enero-%1").arg(k.type));
    }
    // The newest row of all, but of type MailSend, so it must appear in no tab.
    addLogRow(*m_app->dm, 4, "2026-06-01 10:00:00", "MailSend", 0, "no-sale@x.es");
    auto form = open();
    QVERIFY(form);
    for (const auto &k : kinds) {
        const QString t = QString::fromLatin1(k.type);
        QCOMPARE(shown(form->page(k.kind)), (QStringList{"mayo-" + t, "marzo-" + t, "enero-" + t}));
        // One column shown: the address, titled "Email".
        TReportGrid *grid = form->page(k.kind)->grid();
        const QList<engine::TextExport::TColumn> columns = grid->visibleColumns();
        QCOMPARE(columns.size(), 1);
        QCOMPARE(columns.first().title, QStringLiteral("Email"));
        // The address column is set to a width of 400 in every tab.
        QCOMPARE(grid->columnWidth(form->page(k.kind)->model()->fieldIndex("LogText")), 400);
    }
}

void TestFormSuscripciones::exportOfTheReturnedMailTabWithTwoRows()
{
    // Two bounced rows plus one UnSubscribe row that must stay out of an export of the bounced
    // tab.
    addLogRow(*m_app->dm, 0, "2026-01-01 08:00:00", "BouncedFailed", 1, "primero@x.es");
    // An address holding double quotes and non-ASCII letters, to test quoting and encoding.
    addLogRow(*m_app->dm, 0, "2026-01-02 08:00:00", "BouncedFailed", 1, "\"Ñandú\" <segundo@x.es>");
    addLogRow(*m_app->dm, 0, "2026-01-03 08:00:00", "UnSubscribe", 0, "baja@x.es");
    auto form = open();
    QVERIFY(form);
    QVERIFY(showTab(TAddressKind::BouncedFailed));
    const QString file = m_app->folder.filePath("exp.txt");
    // No file answer is queued, so the save dialog is cancelled and nothing may be written or
    // opened.
    click(form.get(), QStringLiteral("ButtonExportar"));  // cancelled
    QVERIFY(!QFile::exists(file));
    QVERIFY(m_app->ui.opened.isEmpty());
    m_app->ui.fileAnswers << file;
    click(form.get(), QStringLiteral("ButtonExportar"));
    // Each field is wrapped in double quotes with inner quotes doubled, lines end in CRLF, rows
    // come newest first and the baja row is absent; the text is compared in its utf16File form.
    QCOMPARE(readAll(file), utf16File(QStringLiteral("\"Email\"\r\n"
                                                     "\"\"\"Ñandú\"\" <segundo@x.es>\"\r\n"
                                                     "\"primero@x.es\"\r\n")));
    // After writing, the exported file is opened once.
    QCOMPARE(m_app->ui.opened, QStringList{file});
    // Two dialogs were recorded, one for each Exportar click, the cancelled one included.
    QCOMPARE(m_app->ui.dialogs.size(), 2);
}

void TestFormSuscripciones::insertedRowWithoutChangesIsDropped()
{
    addLogRow(*m_app->dm, 0, "2026-01-01 08:00:00", "UnSubscribe", 0, "a@x.es");
    auto form = open();
    QVERIFY(form);
    TAddressPage *page = showTab(TAddressKind::UnSubscribe);
    QVERIFY(page);
    click(page, QStringLiteral("ButtonInsertar"));
    // The blank inserted row is counted by the model before it is saved.
    QCOMPARE(page->model()->rowCount(), 2);
    // The focus leaves the grid: the empty row goes.
    form->findChild<QPushButton *>(QStringLiteral("ButtonExportar"))->setFocus();
    QCOMPARE(page->model()->rowCount(), 1);
    QCOMPARE(shown(page), QStringList{"a@x.es"});
    QVERIFY(!page->hasPending());
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG")) && q.next());
    // The table still holds only the original row, so the dropped row never reached the database.
    QCOMPARE(q.value(0).toInt(), 1);

    // Inserting, then deleting the new row gives it up without a question.
    click(page, QStringLiteral("ButtonInsertar"));
    click(page, QStringLiteral("ButtonEliminar"));
    // Deleting a row that was never saved asks no confirmation.
    QVERIFY(m_app->ui.messages.isEmpty());
    QCOMPARE(shown(page), QStringList{"a@x.es"});
}

void TestFormSuscripciones::typedRowIsKeptWhenTheWindowCloses()
{
    auto form = open();
    QVERIFY(form);
    TAddressPage *page = form->page(TAddressKind::Subscribe);
    click(page, QStringLiteral("ButtonInsertar"));
    typeIntoEditor(QStringLiteral("alta@x.es"));
    // Cancelar still saves the text left in the editor.
    click(form.get(), QStringLiteral("ButtonCancelar"));
    // Cancelar ends the window with result 2, not the 1 that Aceptar gives.
    QCOMPARE(form->result(), 2);
    QVERIFY(!form->isVisible());
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT LogType, ID_MAILINGS, LogText FROM MAILINGS_LOG")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("Subscribe"));
    QCOMPARE(q.value(1).toInt(), 0);
    // The typed row is stored as a global Subscribe row with campaign 0.
    QCOMPARE(q.value(2).toString(), QStringLiteral("alta@x.es"));
}

// QTEST_MAIN creates the QApplication that the real widgets in these tests need.
QTEST_MAIN(TestFormSuscripciones)
#include "tst_formsuscripciones.moc"
