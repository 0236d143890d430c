// The campaign editor on a real database, with real widgets and a real
// Chromium page offscreen.
#include "core/datamodule.h"
#include "core/formats.h"
#include "support/editorwindow.h"
#include "support/testapp.h"
#include "ui/editor/editorrules.h"
#include "ui/editor/attachmentstrip.h"
#include "ui/editor/editorrules.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/main/campaignrows.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAction>
#include <QBuffer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QWebEngineScript>
#include <QCheckBox>
#include <QFontDatabase>
#include <QPushButton>
#include <QRadioButton>
#include <QComboBox>
#include <QImage>
#include <QSpinBox>
#include <QCalendarWidget>
#include <QDateTimeEdit>
#include <QWebEngineView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

namespace {
// Timeout in milliseconds for every wait on the web page: the editor getting ready, script
// results, and the document changing.
const int kWait = 30000;
}

// Drives the real editor window against a real database. init builds a new TTestApp with two lists
// and one account; each test inserts a campaign, opens it through open() and acts as a user would.
// It then checks MAILINGS through stored(). Dialogs, message boxes, file and colour choosers are
// answered from queues on m_app->ui, so each answer must be queued before the click that opens it.
class TestFormHTML : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void newCampaignIsSavedAtOnce();
    void attachmentsAreStoredAndShown();
    void unreadableAttachmentStopsTheSave();
    void mergeFieldGoesWhereTheCaretIs();
    void resetIsDroppedUnlessSaved_data();
    void resetIsDroppedUnlessSaved();
    void scheduleIsStoredAndCleared();
    void scheduleCalendarOpensAtTheScheduleOrToday_data();
    void scheduleCalendarOpensAtTheScheduleOrToday();
    void unreadableScheduleWarnsAndTheRestLoads();
    void onlyEditedColumnsAreWritten();
    void copyStartsAfresh();
    void smsModeCountsCharactersAndMessages();
    void htmlToTextAndBack();
    void boldKeepsANewsletterTemplate();
    void sourceViewRoundTrip();
    void ctrlSSaves();
    void sizeBoxFollowsTheCaret_data();
    void sizeBoxFollowsTheCaret();
    void sizeBoxSetsPixels();
    void linkAndTableGoThroughTheirDialogs();
    void imageDialog_data();
    void imageDialog();
    void embeddedPictureIsReadOnceAndChecked_data();
    void embeddedPictureIsReadOnceAndChecked();
    void boxesFollowTheCaretAndWriteBack();
    void noClickLosesText_data();
    void noClickLosesText();
    void typingSendsNoDocument_data();
    void typingSendsNoDocument();
    void largeBodyLoadsAndSaves();
    void ribbonSpeaksAndShowsWholeAddresses();

private:
    int newCampaign(const QString &columns = {}, const QString &values = {});
    void open(std::unique_ptr<QSqlTableModel> row, bool isNew = false, bool isCopy = false);
    QVariant stored(int id, const QString &column);
    void exec(const QString &sql);
    void save();
    void answerDialog(const std::function<void(QDialog &)> &fill);
    // A missing control ends the whole run with qFatal. Every caller goes on to use the pointer it
    // returns.
    template <class T> T *child(const QString &name)
    {
        T *w = m_editor->form->findChild<T *>(name);
        if (!w)
            qFatal("no control %s", qPrintable(name));
        return w;
    }

    // Owns the database and the queued answers that stand in for the user.
    std::unique_ptr<TTestApp> m_app;
    // The open window and its row model. It is replaced on each open().
    std::unique_ptr<TEditorWindow> m_editor;
};

void TestFormHTML::init()
{
    // Each test gets a new app. The fixed keys 1 and 2 inserted next rely on that.
    m_app = std::make_unique<TTestApp>();
    // List 1's field list is two names joined by CR LF, and list 2's is one name. These become the
    // merge-field menu: two entries for list 1, one for list 2.
    exec(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, FieldList) VALUES "
                        "(1, 'Clientes', 'Nombre' || char(13,10) || 'Email'), (2, 'Socios', 'Socio')"));
    exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (1, 'Ventas')"));
    // Reselect so the lookup models see the rows that were just inserted with plain SQL.
    m_app->dm->QueryMaillists->select();
    m_app->dm->QueryAccounts->select();
}

void TestFormHTML::cleanup()
{
    // The editor goes first, because its row model works on the app's connection.
    m_editor.reset();
    m_app.reset();
}

void TestFormHTML::exec(const QString &sql)
{
    QSqlQuery q(m_app->dm->Connection());
    // QVERIFY2 prints the failing SQL. A failure returns from this helper only, although the test
    // is still marked failed.
    QVERIFY2(q.exec(sql), qPrintable(sql));
}

int TestFormHTML::newCampaign(const QString &columns, const QString &values)
{
    // qMax keeps the new key at 1 or above.
    const int id = qMax(ui::nextCampaignKey(*m_app->dm).toInt(), 1);
    // Columns and values are raw SQL, so string values carry their own quotes. For example,
    // ("Message", "'<p>x</p>'") with key 7 builds "INSERT INTO MAILINGS (ID_MAILINGS, Message)
    // VALUES (7, '<p>x</p>')".
    exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS%1) VALUES (%2%3)")
             .arg(columns.isEmpty() ? QString() : QStringLiteral(", ") + columns)
             .arg(id)
             .arg(values.isEmpty() ? QString() : QStringLiteral(", ") + values));
    return id;
}

QVariant TestFormHTML::stored(int id, const QString &column)
{
    QSqlQuery q(m_app->dm->Connection());
    // Reads one column of one campaign straight from the database; returns a null QVariant when
    // the row is missing.
    q.exec(QStringLiteral("SELECT %1 FROM MAILINGS WHERE ID_MAILINGS = %2").arg(column).arg(id));
    return q.next() ? q.value(0) : QVariant();
}

void TestFormHTML::open(std::unique_ptr<QSqlTableModel> row, bool isNew, bool isCopy)
{
    // The caption passed in follows isNew: "Crear" for a new campaign, "Modificar" otherwise.
    m_editor = std::make_unique<TEditorWindow>(std::move(row), isNew ? QStringLiteral("Crear") : QStringLiteral("Modificar"),
                                               isNew, isCopy);
    // Waits for the window to be shown, then up to kWait for the page in the HTML editor to load.
    QVERIFY(QTest::qWaitForWindowExposed(m_editor->form.get()));
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->form->htmlEditor()->isReady(), kWait);
}

void TestFormHTML::save()
{
    // Saves through a click on the button, the same way a user does.
    auto *button = m_editor->form->findChild<QToolButton *>(QStringLiteral("ButtonGuardar"));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

void TestFormHTML::newCampaignIsSavedAtOnce()
{
    // A new e-mail campaign; the SMS test passes true here.
    open(ui::insertCampaignRow(*m_app->dm, false), true);
    auto *saved = child<QLabel>(QStringLiteral("LabelGuardado"));
    QCOMPARE(saved->text(), QString());
    save();
    const int id = ui::campaignRowKey(*m_editor->row);  // the first campaign's key comes from the database
    QVERIFY(id > 0);
    // The save showed no message box.
    QCOMPARE(m_app->ui.messages.size(), 0);
    // The window says it saved.
    QVERIFY2(saved->isVisible() && saved->text().startsWith(QStringLiteral("Campaña guardada a las ")),
             qPrintable(saved->text()));
    QVERIFY2(m_editor->form->windowTitle().contains(QStringLiteral("guardada a las")), qPrintable(m_editor->form->windowTitle()));
    // An empty body: no blank (not even a non-breaking one) before what is typed later.
    QCOMPARE(stored(id, QStringLiteral("Message")).toString(), QStringLiteral("<p><br></p>"));
    QVERIFY(!stored(id, QStringLiteral("MessageTxt")).toString().contains(QChar(0xA0)));
    QCOMPARE(stored(id, QStringLiteral("MessageTxt")).toString().trimmed(), QString());
    // An almost empty body still counts as the minimum of 1 kB.
    QCOMPARE(stored(id, QStringLiteral("CampaignSize")).toInt(), 1);
    // The modification date is stored as today in the application's date format.
    QCOMPARE(stored(id, QStringLiteral("ModifiedDate")).toString(), QDate::currentDate().toString(Formats::Date));
    QCOMPARE(stored(id, QStringLiteral("ScheduleStart")).toString(), QString());
    QCOMPARE(stored(id, QStringLiteral("Attachment")).toString(), QString());
    // With no attachments the strip stays hidden.
    QVERIFY(!m_editor->form->findChild<TAttachmentStrip *>()->isVisibleTo(m_editor->form.get()));
    // A second save updates the same row.
    child<QLineEdit>(QStringLiteral("EditCampaignName"))->setFocus();
    QTest::keyClicks(child<QLineEdit>(QStringLiteral("EditCampaignName")), QStringLiteral("Verano"));
    save();
    QCOMPARE(stored(id, QStringLiteral("CampaignName")).toString(), QStringLiteral("Verano"));
    QSqlQuery q(m_app->dm->Connection());
    q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS"));
    QVERIFY(q.next());
    // One row in the table: the second save updated the first instead of inserting again.
    QCOMPARE(q.value(0).toInt(), 1);
}

void TestFormHTML::attachmentsAreStoredAndShown()
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.pdf"));
    const QString b = dir.filePath(QStringLiteral("b.doc"));
    for (const QString &path : {a, b}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Each file is 5000 bytes.
        f.write(QByteArray(5000, 'x'));
    }
    // The campaign starts with an empty attachment column.
    const int id = newCampaign(QStringLiteral("Message, Attachment"), QStringLiteral("'<p>Hola</p>', ''"));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *strip = m_editor->form->findChild<TAttachmentStrip *>();
    QVERIFY(!strip->isVisibleTo(m_editor->form.get()));
    // Each click on the attach button takes the next queued path: first a, then b.
    m_app->ui.fileAnswers << a << b;
    auto *attach = child<QToolButton>(QStringLiteral("ButtonAdjunto"));
    QVERIFY(attach->isVisibleTo(m_editor->form.get()));
    QTest::mouseClick(attach, Qt::LeftButton);
    QTest::mouseClick(attach, Qt::LeftButton);
    QVERIFY(strip->isVisibleTo(m_editor->form.get()));
    QCOMPARE(strip->count(), 2);
    QCOMPARE(strip->item(0)->text(), QStringLiteral("a.pdf"));
    QCOMPARE(strip->item(1)->text(), QStringLiteral("b.doc"));
    save();
    // Paths are stored in the order they were added, joined by ";".
    QCOMPARE(stored(id, QStringLiteral("Attachment")).toString(), a + u';' + b);
    // 5000 + 5000 + the 11 characters of "<p>Hola</p>" = 10011 bytes, and 10011 / 1024 rounded
    // down is 9.
    QCOMPARE(stored(id, QStringLiteral("CampaignSize")).toInt(), 9);  // 10011 bytes in all

    // Removing one from the strip.
    strip->item(0)->setSelected(true);
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonQuitarAdjunto")), Qt::LeftButton);
    save();
    QCOMPARE(stored(id, QStringLiteral("Attachment")).toString(), b);
}

void TestFormHTML::unreadableAttachmentStopsTheSave()
{
    const int id = newCampaign(QStringLiteral("Message, CampaignSize"), QStringLiteral("'<p>Hola</p>', 7"));
    open(ui::editCampaignRow(*m_app->dm, id));
    // Bypasses the file chooser to add a path that cannot be read.
    m_editor->form->AddAttachment(QStringLiteral("/nonexistent/informe.pdf"));
    save();
    // The save stops with one message naming the file. The old size 7 and the empty column show
    // that nothing was written.
    QCOMPARE(m_app->ui.messages.size(), 1);
    QVERIFY(m_app->ui.messages.first().text.contains(QStringLiteral("informe.pdf")));
    QCOMPARE(stored(id, QStringLiteral("CampaignSize")).toInt(), 7);
    QCOMPARE(stored(id, QStringLiteral("Attachment")).toString(), QString());
}

void TestFormHTML::mergeFieldGoesWhereTheCaretIs()
{
    // List 1 gives the menu its two fields, Nombre and Email.
    const int id = newCampaign(QStringLiteral("Message, Subject, ID_MAILLISTS"), QStringLiteral("'<p>Hola amigo</p>', 'Hola', 1"));
    open(ui::editCampaignRow(*m_app->dm, id));
    // Focus changes only take effect in the active window.
    QApplication::setActiveWindow(m_editor->form.get());
    auto *menu = child<QMenu>(QStringLiteral("PopupMenuFields"));
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("Nombre"));

    // Subject at its caret.
    auto *subject = child<QLineEdit>(QStringLiteral("EditSubject"));
    subject->setFocus();
    QTRY_VERIFY(subject->hasFocus());
    // Caret at the end of "Hola". The result shows the field placed after a blank.
    subject->setCursorPosition(4);
    menu->actions().at(0)->trigger();
    QCOMPARE(subject->text(), QStringLiteral("Hola [[Nombre]]"));

    // HTML editor at its caret.
    m_editor->form->htmlEditor()->setFocus();
    // Caret after "Hola " in the page, so the field goes between the blank and "amigo".
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.placeCaret('Hola amigo', 5)"));
    // Focus has moved into the web view's inner widget, which tells the menu to target the body.
    QTRY_VERIFY(m_editor->form->htmlEditor()->isAncestorOf(QApplication::focusWidget()));
    menu->actions().at(0)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_editor->form->GetHTML(), QStringLiteral("<p>Hola [[Nombre]]amigo</p>"), kWait);
    // Only the focused control receives the field; the subject keeps its earlier text.
    QCOMPARE(subject->text(), QStringLiteral("Hola [[Nombre]]"));

    // Another list replaces the menu.
    auto *list = child<TLookupCombo>(QStringLiteral("wwLookupComboPara"));
    // setKey alone is not a user's choice, so activated is emitted by hand. The menu is then
    // rebuilt from list 2's single field.
    list->setKey(2);
    emit list->activated(list->currentIndex());
    QCOMPARE(menu->actions().size(), 1);
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("Socio"));

    // Plain text: the memo at its caret.
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonTextoSinFormato")), Qt::LeftButton);
    auto *memo = child<QPlainTextEdit>(QStringLiteral("MemoHTML"));
    QTRY_VERIFY(memo->isVisible());
    memo->setFocus();
    QTRY_VERIFY(memo->hasFocus());
    QTextCursor cursor = memo->textCursor();
    // Caret at the very start, so the field lands before "Hola".
    cursor.setPosition(0);
    memo->setTextCursor(cursor);
    menu->actions().at(0)->trigger();
    QVERIFY(memo->toPlainText().startsWith(QStringLiteral("[[Socio]]Hola")));
    save();
    QVERIFY(stored(id, QStringLiteral("Message")).toString().startsWith(QStringLiteral("[[Socio]]Hola")));
    QCOMPARE(stored(id, QStringLiteral("Subject")).toString(), QStringLiteral("Hola [[Nombre]]"));
    // The chosen list is saved along with the body and subject.
    QCOMPARE(stored(id, QStringLiteral("ID_MAILLISTS")).toInt(), 2);
}

void TestFormHTML::resetIsDroppedUnlessSaved_data()
{
    QTest::addColumn<bool>("saveAfter");
    QTest::newRow("closed without saving") << false;
    QTest::newRow("saved") << true;
}

void TestFormHTML::resetIsDroppedUnlessSaved()
{
    QFETCH(bool, saveAfter);
    // A campaign already sent: flags set, counters 40/38/2 and a schedule. The log gets two rows
    // for it and one for key id + 1, to show that only its own rows go.
    const int id = newCampaign(QStringLiteral("Message, Start, Pause, Finished, RecNo, Completed, Failed, ScheduleStart"),
                               QStringLiteral("'<p>x</p>', 1, 1, 1, 40, 38, 2, '2030-01-01 09:00'"));
    exec(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogType) VALUES (%1, 'S'), (%1, 'E'), (%2, 'S')").arg(id).arg(id + 1));
    open(ui::editCampaignRow(*m_app->dm, id));
    // Reset clears the counters in the form at once (RecNo reads 0), but writes nothing until a
    // save.
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonReset")), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(QStringLiteral("EditRecNo"))->text(), QStringLiteral("0"));
    if (saveAfter)
        save();
    else
        m_app->ui.answers << TMsgResult::No;  // "¿Desea guardar los cambios...?" No
    m_editor->form->close();
    QVERIFY(!m_editor->form->isVisible());
    // Closing asks only when something would be lost.
    QCOMPARE(m_app->ui.messages.size(), saveAfter ? 0 : 1);
    m_editor->row->revertAll();  // what the main window does after the editor closed
    const QStringList columns{QStringLiteral("Start"), QStringLiteral("Pause"), QStringLiteral("Finished"),
                              QStringLiteral("RecNo"), QStringLiteral("Completed"), QStringLiteral("Failed")};
    const QList<int> before{1, 1, 1, 40, 38, 2};
    for (int i = 0; i < columns.size(); ++i)
        QCOMPARE(stored(id, columns[i]).toInt(), saveAfter ? 0 : before[i]);
    // Reset also drops the schedule, but only once saved.
    QCOMPARE(stored(id, QStringLiteral("ScheduleStart")).toString(), saveAfter ? QString() : QStringLiteral("2030-01-01 09:00"));
    QSqlQuery q(m_app->dm->Connection());
    q.exec(QStringLiteral("SELECT ID_MAILINGS, COUNT(*) FROM MAILINGS_LOG GROUP BY ID_MAILINGS ORDER BY 1"));
    QList<int> counts;
    while (q.next())
        counts << q.value(0).toInt() << q.value(1).toInt();
    // Pairs of (campaign, log rows). After the save only id + 1's single row is left.
    const QList<int> expected = saveAfter ? QList<int>{id + 1, 1} : QList<int>{id, 2, id + 1, 1};
    QCOMPARE(counts, expected);
}

void TestFormHTML::scheduleIsStoredAndCleared()
{
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'<p>x</p>'"));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *picker = child<QDateTimeEdit>(QStringLiteral("DateTimePickerSchedule"));
    // A null schedule shows as "Sin programar".
    QCOMPARE(picker->text(), QStringLiteral("Sin programar"));
    picker->setDateTime(QDateTime(QDate(2020, 7, 1), QTime(10, 30)));
    save();
    // Stored year first, without seconds.
    QCOMPARE(stored(id, QStringLiteral("ScheduleStart")).toString(), QStringLiteral("2020-07-01 10:30"));
    // The clear button empties the schedule in the form; the next save stores empty text.
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonClearSchedule")), Qt::LeftButton);
    QCOMPARE(picker->text(), QStringLiteral("Sin programar"));
    save();
    QCOMPARE(stored(id, QStringLiteral("ScheduleStart")).toString(), QString());
}

void TestFormHTML::scheduleCalendarOpensAtTheScheduleOrToday_data()
{
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<QDate>("month");
    // Today is taken when the row is built; only its year and month are compared.
    QTest::newRow("not scheduled: today") << QString() << QDate::currentDate();
    QTest::newRow("scheduled: its month") << QStringLiteral("2031-03-05 10:30") << QDate(2031, 3, 5);
}

void TestFormHTML::scheduleCalendarOpensAtTheScheduleOrToday()
{
    QFETCH(QString, schedule);
    QFETCH(QDate, month);
    // An empty schedule is stored as '' in the column.
    const int id = newCampaign(QStringLiteral("Message, ScheduleStart"), QStringLiteral("'<p>x</p>', '%1'").arg(schedule));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *picker = child<QDateTimeEdit>(QStringLiteral("DateTimePickerSchedule"));
    auto *ribbon = child<QTabWidget>(QStringLiteral("TabControlRibbon"));
    // The picker sits on one ribbon tab, which must be current for the click to reach it.
    for (int i = 0; i < ribbon->count(); ++i)
        if (ribbon->widget(i)->isAncestorOf(picker))
            ribbon->setCurrentIndex(i);
    QTRY_VERIFY(picker->isVisible());
    // A click on the box's arrow, at its right end, opens the calendar.
    QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(picker->width() - 6, picker->height() / 2));
    QCalendarWidget *calendar = picker->calendarWidget();
    QTRY_VERIFY(calendar->isVisible());
    QCOMPARE(calendar->yearShown(), month.year());
    QCOMPARE(calendar->monthShown(), month.month());
    // Closes the calendar popup without picking a day.
    calendar->window()->hide();
    // Looking chose nothing.
    QCOMPARE(picker->text() == QStringLiteral("Sin programar"), schedule.isEmpty());
    save();
    // Looking at the calendar changed nothing: the stored text is exactly what was there before.
    QCOMPARE(stored(id, QStringLiteral("ScheduleStart")).toString(), schedule);
}

void TestFormHTML::unreadableScheduleWarnsAndTheRestLoads()
{
    const int id = newCampaign(QStringLiteral("Message, Subject, ScheduleStart"),
                               QStringLiteral("'<p>Cuerpo</p>', 'Asunto', '31/02/2020 25:00'"));
    open(ui::editCampaignRow(*m_app->dm, id));
    // Opening shows one warning, which quotes the unreadable text.
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Warning);
    QVERIFY(m_app->ui.messages.first().text.contains(QStringLiteral("31/02/2020 25:00")));
    QCOMPARE(child<QLineEdit>(QStringLiteral("EditSubject"))->text(), QStringLiteral("Asunto"));
    QCOMPARE(m_editor->form->GetHTML(), QStringLiteral("<p>Cuerpo</p>"));
    save();
    QCOMPARE(stored(id, QStringLiteral("Message")).toString(), QStringLiteral("<p>Cuerpo</p>"));
    // The unreadable text is written back unchanged, not cleared.
    QCOMPARE(stored(id, QStringLiteral("ScheduleStart")).toString(), QStringLiteral("31/02/2020 25:00"));
}

void TestFormHTML::onlyEditedColumnsAreWritten()
{
    const int id = newCampaign(QStringLiteral("Message, RecNo, Completed, Failed, Start"), QStringLiteral("'<p>x</p>', 5, 5, 0, 1"));
    open(ui::editCampaignRow(*m_app->dm, id));
    // A worker goes on sending while the editor is open.
    exec(QStringLiteral("UPDATE MAILINGS SET RecNo = 90, Completed = 88, Failed = 2 WHERE ID_MAILINGS = %1").arg(id));
    auto *subject = child<QLineEdit>(QStringLiteral("EditSubject"));
    subject->setFocus();
    QTest::keyClicks(subject, QStringLiteral("Nuevo"));
    save();
    QCOMPARE(stored(id, QStringLiteral("Subject")).toString(), QStringLiteral("Nuevo"));
    // The values the other writer set survive. The save wrote the edited subject only.
    QCOMPARE(stored(id, QStringLiteral("RecNo")).toInt(), 90);
    QCOMPARE(stored(id, QStringLiteral("Completed")).toInt(), 88);
    QCOMPARE(stored(id, QStringLiteral("Failed")).toInt(), 2);
    // "Mensajes enviados" typed by the user is written.
    auto *recNo = child<QLineEdit>(QStringLiteral("EditRecNo"));
    recNo->setFocus();
    // selectAll makes the typed "10" replace the 90 shown.
    recNo->selectAll();
    QTest::keyClicks(recNo, QStringLiteral("10"));
    save();
    QCOMPARE(stored(id, QStringLiteral("RecNo")).toInt(), 10);
    // Completed was not edited, so the other writer's 88 stays.
    QCOMPARE(stored(id, QStringLiteral("Completed")).toInt(), 88);
}

void TestFormHTML::copyStartsAfresh()
{
    // The source has a name, counters, a start flag, a schedule and an old date.
    const int source = newCampaign(QStringLiteral("CampaignName, Message, RecNo, Completed, Start, ScheduleStart, ModifiedDate"),
                                   QStringLiteral("'Rebajas', '<p>x</p>', 4, 4, 1, '2030-01-01 09:00', '2020-01-01'"));
    // Opened as a new copy: both isNew and isCopy are true.
    open(ui::copyCampaignRow(*m_app->dm, source), true, true);
    const int id = ui::campaignRowKey(*m_editor->row);
    // The copy's name gets " copia" after the source's name.
    QCOMPARE(child<QLineEdit>(QStringLiteral("EditCampaignName"))->text(), QStringLiteral("Rebajas copia"));
    save();
    QCOMPARE(stored(id, QStringLiteral("CampaignName")).toString(), QStringLiteral("Rebajas copia"));
    // The counters, start flag and schedule start empty, and the date is today.
    QCOMPARE(stored(id, QStringLiteral("RecNo")).toInt(), 0);
    QCOMPARE(stored(id, QStringLiteral("Start")).toInt(), 0);
    QCOMPARE(stored(id, QStringLiteral("ScheduleStart")).toString(), QString());
    QCOMPARE(stored(id, QStringLiteral("ModifiedDate")).toString(), QDate::currentDate().toString(Formats::Date));
    // The source row is left untouched.
    QCOMPARE(stored(source, QStringLiteral("RecNo")).toInt(), 4);
}

void TestFormHTML::smsModeCountsCharactersAndMessages()
{
    // true makes the new campaign an SMS.
    open(ui::insertCampaignRow(*m_app->dm, true), true);
    // In SMS mode the window has a fixed 692 × 461 size.
    QCOMPARE(m_editor->form->size(), QSize(692, 461));
    QVERIFY(!child<QLineEdit>(QStringLiteral("EditSubject"))->isVisible());
    QVERIFY(!child<TLookupCombo>(QStringLiteral("wwLookupComboDe"))->isVisible());
    auto *ribbon = child<QTabWidget>(QStringLiteral("TabControlRibbon"));
    QCOMPARE(ribbon->tabText(ribbon->currentIndex()), QStringLiteral("SMS"));
    // The "Inicio" and "Opciones" tabs are absent in SMS mode.
    for (int i = 0; i < ribbon->count(); ++i)
        QVERIFY(ribbon->tabText(i) != QStringLiteral("Inicio") && ribbon->tabText(i) != QStringLiteral("Opciones"));
    auto *memo = child<QPlainTextEdit>(QStringLiteral("MemoHTML"));
    QVERIFY(memo->isVisible());
    // In SMS mode this label shows the character counter.
    auto *counter = child<QLabel>(QStringLiteral("LabelSubject"));
    memo->setFocus();
    QTest::keyClicks(memo, QString(42, u'a'));
    QCOMPARE(counter->text(), QStringLiteral("42 caracteres · 1 SMS"));
    memo->insertPlainText(QStringLiteral("á"));  // typed with a dead key
    // á makes the text Unicode, and 43 is still within 70, so one message.
    QCOMPARE(counter->text(), QStringLiteral("43 caracteres · 1 SMS"));
    QTest::keyClicks(memo, QString(30, u'b'));
    // 73 exceeds Unicode's 70, so two messages are needed (up to 134).
    QCOMPARE(counter->text(), QStringLiteral("73 caracteres · 2 SMS"));
    save();
    const int id = ui::campaignRowKey(*m_editor->row);
    // An SMS body is stored as the memo's plain text, with no separate text version, and the send
    // route is "SMS".
    QCOMPARE(stored(id, QStringLiteral("Message")).toString(), memo->toPlainText());
    QCOMPARE(stored(id, QStringLiteral("MessageTxt")).toString(), QString());
    QCOMPARE(stored(id, QStringLiteral("SendVia")).toString(), QStringLiteral("SMS"));
}

void TestFormHTML::htmlToTextAndBack()
{
    // Two paragraphs, one with a bold word.
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'<p>Uno <b>dos</b></p><p>tres</p>'"));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *memo = child<QPlainTextEdit>(QStringLiteral("MemoHTML"));
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonTextoSinFormato")), Qt::LeftButton);
    // Paragraphs stay apart in the text.
    QCOMPARE(memo->toPlainText(), QStringLiteral("Uno dos\n\ntres"));
    QVERIFY(memo->isVisible());
    // Formatting buttons are disabled in plain text.
    QVERIFY(!child<QToolButton>(QStringLiteral("ButtonBold"))->isEnabled());
    save();
    // The plain-text flag is set, and the message holds the plain text itself.
    QCOMPARE(stored(id, QStringLiteral("IsPlainText")).toInt(), 1);
    QCOMPARE(stored(id, QStringLiteral("Message")).toString(), QStringLiteral("Uno dos\n\ntres"));

    // The memo text contains tags on purpose.
    memo->setPlainText(QStringLiteral("línea 1\nlínea <i>2</i>"));
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonFormatoHTML")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->form->htmlEditor()->isReady(), kWait);
    QVERIFY(m_editor->form->htmlEditor()->isVisible());
    // Going back to HTML takes the memo text as HTML source, unchanged, so "<i>2</i>" becomes
    // markup.
    QCOMPARE(m_editor->form->GetHTML(), QStringLiteral("línea 1\nlínea <i>2</i>"));
    save();
    QCOMPARE(stored(id, QStringLiteral("IsPlainText")).toInt(), 0);
    // As HTML the line break of the source is a blank; the text says what a reader sees.
    QCOMPARE(stored(id, QStringLiteral("MessageTxt")).toString(), QStringLiteral("línea 1 línea 2"));
}

void TestFormHTML::boldKeepsANewsletterTemplate()
{
    // QFINDTESTDATA finds newsletter.html next to the test's sources.
    QFile file(QFINDTESTDATA("newsletter.html"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString original = QString::fromUtf8(file.readAll());
    // The template is written with a bound value, so its quotes need no escaping.
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("''"));
    {
        QSqlQuery q(m_app->dm->Connection());
        q.prepare(QStringLiteral("UPDATE MAILINGS SET Message = ? WHERE ID_MAILINGS = ?"));
        q.addBindValue(original);
        q.addBindValue(id);
        QVERIFY(q.exec());
    }
    open(ui::editCampaignRow(*m_app->dm, id));
    m_editor->form->htmlEditor()->setFocus();
    // Selects the word in the page so bold acts on it.
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.selectText('oferta')"));
    // Waits until the page has reported a caret state, so the button acts on the selection.
    QTRY_VERIFY_WITH_TIMEOUT(!m_editor->form->htmlEditor()->caretState().isEmpty(), kWait);
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonBold")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->form->GetHTML().contains(QStringLiteral("<b>oferta</b>")), kWait);
    // The bold button follows the bold state at the caret.
    QTRY_VERIFY(child<QToolButton>(QStringLiteral("ButtonBold"))->isChecked());
    save();
    const QString saved = stored(id, QStringLiteral("Message")).toString();
    // The structure stays: doctype, head styles, every table, cell and image, inline styles.
    QVERIFY(saved.startsWith(QStringLiteral("<!DOCTYPE html>")));
    // Each of these tags appears as many times as in the template.
    for (const char *tag : {"<table", "<td", "<img", "<style", "<tr"})
        QCOMPARE(saved.count(QString::fromLatin1(tag)), original.count(QString::fromLatin1(tag)));
    // Either spacing of the style is accepted, since the page may write the style back in its own
    // form.
    QVERIFY(saved.contains(QStringLiteral("background-color: #f4f4f4")) || saved.contains(QStringLiteral("background-color:#f4f4f4")));
    // The editing attribute the page uses is not saved with the body.
    QVERIFY(!saved.contains(QStringLiteral("contenteditable")));
    QVERIFY(saved.contains(QStringLiteral("<b>oferta</b>")));
}

void TestFormHTML::sourceViewRoundTrip()
{
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'<p>Antes</p>'"));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *memo = child<QPlainTextEdit>(QStringLiteral("MemoHTML"));
    auto *source = child<QToolButton>(QStringLiteral("ButtonCodigoHTML"));
    // "Código HTML" shows the body's source in the memo; a second click goes back.
    QTest::mouseClick(source, Qt::LeftButton);
    QVERIFY(memo->isVisible());
    QCOMPARE(memo->toPlainText(), QStringLiteral("<p>Antes</p>"));
    memo->setPlainText(QStringLiteral("<p>Después</p>"));
    save();  // while the view is on, the memo is the body
    QCOMPARE(stored(id, QStringLiteral("Message")).toString(), QStringLiteral("<p>Después</p>"));
    // The text version is derived from the saved HTML.
    QCOMPARE(stored(id, QStringLiteral("MessageTxt")).toString(), QStringLiteral("Después"));
    QTest::mouseClick(source, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->form->htmlEditor()->isReady(), kWait);
    QVERIFY(m_editor->form->htmlEditor()->isVisible());
    QCOMPARE(m_editor->form->GetHTML(), QStringLiteral("<p>Después</p>"));
}

void TestFormHTML::ctrlSSaves()
{
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'<p>x</p>'"));
    open(ui::editCampaignRow(*m_app->dm, id));
    QApplication::setActiveWindow(m_editor->form.get());
    auto *subject = child<QLineEdit>(QStringLiteral("EditSubject"));
    subject->setFocus();
    QTRY_VERIFY(subject->hasFocus());
    QTest::keyClicks(subject, QStringLiteral("Atajo"));
    // Ctrl+S saves from inside a text field.
    QTest::keyClick(subject, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(stored(id, QStringLiteral("Subject")).toString(), QStringLiteral("Atajo"));
    // The same keys did not also toggle strikethrough.
    QVERIFY(!child<QToolButton>(QStringLiteral("ButtonStrike"))->isChecked());
}

void TestFormHTML::sizeBoxFollowsTheCaret_data()
{
    QTest::addColumn<int>("pixels");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("added");
    // Each shown value is pixelsToPoints of the row's pixels.
    QTest::newRow("16 px") << 16 << QStringLiteral("12") << false;
    QTest::newRow("14 px") << 14 << QStringLiteral("10") << false;
    QTest::newRow("18 px") << 18 << QStringLiteral("14") << false;
    // 36 px gives 27, which is not a designed size, so the box adds one entry for it.
    QTest::newRow("36 px") << 36 << QStringLiteral("27") << true;
}

void TestFormHTML::sizeBoxFollowsTheCaret()
{
    QFETCH(int, pixels);
    QFETCH(QString, shown);
    QFETCH(bool, added);
    // An uninstalled family tests how the font box reacts to a font it does not list.
    const QString body = QStringLiteral("<p style=\"font-size: %1px; font-family: NoSuchFont\">texto</p>").arg(pixels);
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'%1'").arg(body));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *size = child<QComboBox>(QStringLiteral("FontSizeCombo"));
    const int designed = int(ui::designedFontSizes().size());
    QTest::qWait(300);  // the caret follow-up starts 250 ms after the window
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.placeCaret('texto', 2)"));
    QTRY_COMPARE_WITH_TIMEOUT(size->currentText(), shown, kWait);
    // The box grows by one entry only when the size is not a designed one.
    QCOMPARE(size->count(), designed + (added ? 1 : 0));
    // The font is not installed: no entry chosen. The document is unchanged.
    QCOMPARE(child<QComboBox>(QStringLiteral("FontCombo"))->currentIndex(), -1);
    QCOMPARE(m_editor->form->GetHTML(), body);
}

void TestFormHTML::sizeBoxSetsPixels()
{
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'<p>uno dos</p>'"));
    open(ui::editCampaignRow(*m_app->dm, id));
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.selectText('dos')"));
    auto *size = child<QComboBox>(QStringLiteral("FontSizeCombo"));
    // 10 points is 13 pixels by pointsToPixels.
    size->setCurrentIndex(size->findText(QStringLiteral("10")));
    // QComboBox emits activated only on a user's choice, so it is emitted by hand.
    emit size->activated(size->currentIndex());
    // Only the selected word is wrapped in a span with the pixel size.
    QTRY_COMPARE_WITH_TIMEOUT(m_editor->form->GetHTML(), QStringLiteral("<p>uno <span style=\"font-size: 13px;\">dos</span></p>"), kWait);
}

// Answers the next dialog of the window: fill sets its controls as a user
// would, then "OK" is clicked (a disabled "OK" leaves the dialog cancelled).
void TestFormHTML::answerDialog(const std::function<void(QDialog &)> &fill)
{
    // Each call queues one answer for one dialog. A dialog with no queued answer stays cancelled,
    // as the first part of linkAndTableGoThroughTheirDialogs shows.
    m_app->ui.dialogAnswers << [fill](QDialog &dialog) {
        fill(dialog);
        auto *ok = dialog.findChild<QPushButton *>(QStringLiteral("ButtonOK"));
        if (!ok || !ok->isEnabled())
            return false;
        ok->click();
        // Clicking OK may still leave the dialog open, so the answer is whether it was accepted.
        return dialog.result() == QDialog::Accepted;
    };
}

void TestFormHTML::linkAndTableGoThroughTheirDialogs()
{
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'<p>visite la web</p>'"));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *editor = m_editor->form->htmlEditor();
    const QString before = m_editor->form->GetHTML();
    // Cancelled dialogs change nothing.
    editor->runScript(QStringLiteral("pellimore.selectText('web')"));
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonLink")), Qt::LeftButton);
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonTable")), Qt::LeftButton);
    // Both dialogs were opened and recorded by title. With no answers queued, both were cancelled.
    QCOMPARE(m_app->ui.dialogs, (QStringList{QStringLiteral("Insertar enlace"), QStringLiteral("Insertar tabla")}));
    // Gives the page time to apply anything before the unchanged body is checked.
    QTest::qWait(200);
    QCOMPARE(m_editor->form->GetHTML(), before);

    // A link keeps the scheme it was given.
    answerDialog([](QDialog &d) {
        d.findChild<QLineEdit *>(QStringLiteral("EditLinkAddress"))->setText(QStringLiteral("mailto:info@orvel.es"));
    });
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonLink")), Qt::LeftButton);
    // The selected word becomes a link, and its mailto scheme is kept.
    QTRY_COMPARE_WITH_TIMEOUT(m_editor->form->GetHTML(), QStringLiteral("<p>visite la <a href=\"mailto:info@orvel.es\">web</a></p>"), kWait);

    // A table of the chosen size with the collapse style.
    editor->runScript(QStringLiteral("pellimore.placeCaret('visite', 0)"));
    answerDialog([](QDialog &d) {
        // The dialog opens with 3 rows and border 0.
        QCOMPARE(d.findChild<QSpinBox *>(QStringLiteral("SpinFilas"))->value(), 3);
        QCOMPARE(d.findChild<QSpinBox *>(QStringLiteral("SpinBorde"))->value(), 0);
        d.findChild<QSpinBox *>(QStringLiteral("SpinColumnas"))->setValue(2);
    });
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonTable")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->form->GetHTML().contains(QStringLiteral("<table")), kWait);
    const QString html = m_editor->form->GetHTML();
    // 3 rows × 2 columns = 6 cells.
    QCOMPARE(html.count(QStringLiteral("<tr>")), 3);
    QCOMPARE(html.count(QStringLiteral("<td>")), 6);
    QVERIFY(html.contains(QStringLiteral("border=\"0\" cellspacing=\"0\" cellpadding=\"0\"")));
    QVERIFY(html.contains(QStringLiteral("border-collapse: collapse")));
}

void TestFormHTML::imageDialog_data()
{
    // file: "png" is a real image file of the test; placement: radio button.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("placement");
    QTest::addColumn<int>("element");
    QTest::addColumn<bool>("embed");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");  // in the document; %1 is the image file's path

    // Embedded at the caret with width 30: a data: address, and the width is checked separately.
    QTest::newRow("embedded, sized") << "png" << "" << "RadioAlCursor" << 0 << true << 30
                                     << "<p><img src=\"data:image/png;base64,";
    QTest::newRow("linked file, left") << "png" << "" << "RadioIzquierda" << 0 << false << 0
                                       << "<img src=\"file://%1\" align=\"left\">";
    QTest::newRow("address without scheme") << "" << "ejemplo.es/a.png" << "RadioDerecha" << 0 << false << 30
                                            << "<img src=\"http://ejemplo.es/a.png\" width=\"30\" align=\"right\">";
    QTest::newRow("address keeps its scheme") << "" << "HTTPS://ejemplo.es/a.png" << "RadioAlCursor" << 0 << false << 0
                                              << "<img src=\"HTTPS://ejemplo.es/a.png\">";
    // As a background the address goes into url() even with the embed box ticked.
    QTest::newRow("background of the block") << "" << "https://ejemplo.es/f.png" << "RadioFondo" << 0 << true << 0
                                             << "<p style=\"background-image: url(&quot;https://ejemplo.es/f.png&quot;);\">";
    // Element 1 is the parent div, by the chooser order p, div, body.
    QTest::newRow("background of its parent") << "png" << "" << "RadioFondo" << 1 << true << 0
                                              << "<div style=\"background-image: url(&quot;file://%1&quot;);\"><p>";
    // No file and no address leave the document unchanged.
    QTest::newRow("nothing chosen") << "" << "" << "RadioAlCursor" << 0 << false << 0 << "";
}

void TestFormHTML::imageDialog()
{
    QFETCH(QString, file);
    QFETCH(QString, url);
    QFETCH(QString, placement);
    QFETCH(int, element);
    QFETCH(bool, embed);
    QFETCH(int, width);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("logo.png"));
    // A small 4 × 4 image, saved as a real PNG file.
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(png));
    const QString body = QStringLiteral("<div><p>visite</p></div>");
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'%1'").arg(body));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *editor = m_editor->form->htmlEditor();
    editor->runScript(QStringLiteral("pellimore.placeCaret('visite', 0)"));
    // Waits until the caret is inside an element, so the dialog can list it and its ancestors.
    QTRY_VERIFY_WITH_TIMEOUT(editor->caretState().value(QStringLiteral("hasElement")).toBool(), kWait);

    QStringList chooser;
    // Rows without a file queue an empty answer; only a click on ButtonArchivo uses the queue.
    m_app->ui.fileAnswers << (file.isEmpty() ? QString() : png);
    answerDialog([&](QDialog &d) {
        auto *elements = d.findChild<QComboBox *>(QStringLiteral("ComboElemento"));
        for (int i = 0; i < elements->count(); ++i)
            chooser << elements->itemText(i);
        if (!file.isEmpty())
            QTest::mouseClick(d.findChild<QToolButton *>(QStringLiteral("ButtonArchivo")), Qt::LeftButton);
        d.findChild<QLineEdit *>(QStringLiteral("EditURL"))->setText(url);
        d.findChild<QRadioButton *>(placement)->setChecked(true);
        elements->setCurrentIndex(element);
        d.findChild<QCheckBox *>(QStringLiteral("CheckIncrustar"))->setChecked(embed);
        d.findChild<QSpinBox *>(QStringLiteral("SpinAncho"))->setValue(width);
    });
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonImagen")), Qt::LeftButton);
    // The chooser lists the element at the caret and its ancestors, from innermost out.
    QCOMPARE(chooser, (QStringList{QStringLiteral("p"), QStringLiteral("div"), QStringLiteral("body")}));
    if (expected.isEmpty()) {
        QTest::qWait(200);
        QCOMPARE(m_editor->form->GetHTML(), body);
        return;
    }
    // Puts the real image path into the expected text.
    expected.replace(QStringLiteral("%1"), png);
    QTRY_VERIFY2_WITH_TIMEOUT(m_editor->form->GetHTML().contains(expected), qPrintable(m_editor->form->GetHTML()), kWait);
    // An embedded image placed in the text also carries the chosen width.
    if (embed && placement != QStringLiteral("RadioFondo"))
        QVERIFY(m_editor->form->GetHTML().contains(QStringLiteral(" width=\"30\"")));
    save();
    // The saved body carries the same image markup.
    QVERIFY(stored(id, QStringLiteral("Message")).toString().contains(expected));
}

// "Incrustar imagen en el documento" takes a picture of at most 10 MB, of the
// type its bytes are, whatever its name; anything else is refused with a
// message that names the file, and the document stays as it was.
void TestFormHTML::embeddedPictureIsReadOnceAndChecked_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("sparseSize");  // the file grown to this size with a hole (0: as written)
    QTest::addColumn<QString>("expected");   // the image's address begins so; empty: refused
    QTest::addColumn<QString>("refusal");    // a word of the refusal
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // A real PNG, accepted under its own name.
    QTest::newRow("PNG") << "logo.png" << png << qint64(0) << "data:image/png;base64," << "";
    QTest::newRow("PNG and a web page in one, named .html")
        << "folleto.html" << png + "<html><script>alert(1)</script></html>" << qint64(0) << "data:image/png;base64," << "";
    // Text bytes under a .png name are refused, and the refusal says the file is not an image.
    QTest::newRow("text named .png") << "notas.png" << QByteArray("Contraseñas\n") << qint64(0) << "" << "no es una imagen";
    // 1536 × 1024 × 1024 bytes, far over 10 MB; the refusal names the limit.
    QTest::newRow("1.5 GB beginning as a PNG") << "enorme.png" << png << qint64(1536) * 1024 * 1024 << "" << "10 MB";
}

void TestFormHTML::embeddedPictureIsReadOnceAndChecked()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(qint64, sparseSize);
    QFETCH(QString, expected);
    QFETCH(QString, refusal);
    // The file goes into the test app's folder.
    const QString path = m_app->folder.filePath(name);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // resize grows the file past the written bytes without writing the rest.
        if (sparseSize > 0)
            QVERIFY(f.resize(sparseSize));
    }
    const QString body = QStringLiteral("<p>visite</p>");
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'%1'").arg(body));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *editor = m_editor->form->htmlEditor();
    editor->runScript(QStringLiteral("pellimore.placeCaret('visite', 0)"));
    QTRY_VERIFY_WITH_TIMEOUT(editor->caretState().value(QStringLiteral("hasElement")).toBool(), kWait);
    m_app->ui.fileAnswers << path;
    answerDialog([](QDialog &d) {
        QTest::mouseClick(d.findChild<QToolButton *>(QStringLiteral("ButtonArchivo")), Qt::LeftButton);
        d.findChild<QRadioButton *>(QStringLiteral("RadioAlCursor"))->setChecked(true);
        d.findChild<QCheckBox *>(QStringLiteral("CheckIncrustar"))->setChecked(true);
    });
    QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonImagen")), Qt::LeftButton);
    if (expected.isEmpty()) {
        // A refusal is one error that names the path and the reason, and the body stays as it was.
        QCOMPARE(m_app->ui.messages.size(), 1);
        QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
        const QString text = m_app->ui.messages.first().text;
        QVERIFY2(text.contains(path) && text.contains(refusal), qPrintable(text));
        QTest::qWait(200);
        QCOMPARE(m_editor->form->GetHTML(), body);
        return;
    }
    QVERIFY(m_app->ui.messages.isEmpty());
    // The whole file, trailing bytes included, is the base64 payload after the prefix the row
    // expects.
    const QString src = QStringLiteral("<img src=\"") + expected + QString::fromLatin1(content.toBase64()) + u'"';
    QTRY_VERIFY2_WITH_TIMEOUT(m_editor->form->GetHTML().contains(src), qPrintable(m_editor->form->GetHTML().left(300)), kWait);
}

void TestFormHTML::boxesFollowTheCaretAndWriteBack()
{
    // The first installed family, so the font box has an entry to match.
    const QString family = QFontDatabase::families().value(0);
    QVERIFY(!family.isEmpty());
    const QString body = QStringLiteral("<p>uno <span style=\"font-family: '%1'; color: rgb(255, 0, 0); "
                                        "background-color: rgb(0, 255, 0);\">rojo</span> dos</p>").arg(family);
    // The body's single quotes are doubled for the SQL literal.
    const int id = newCampaign(QStringLiteral("Message"), QStringLiteral("'%1'").arg(QString(body).replace(u'\'', QStringLiteral("''"))));
    open(ui::editCampaignRow(*m_app->dm, id));
    auto *font = child<QComboBox>(QStringLiteral("FontCombo"));
    auto *colour = child<QToolButton>(QStringLiteral("ColorCombo"));
    auto *background = child<QToolButton>(QStringLiteral("BGColorCombo"));
    QTest::qWait(300);  // the caret follow-up starts 250 ms after the window
    const QString loaded = m_editor->form->GetHTML();
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.placeCaret('rojo', 2)"));
    // The font box shows the span's family once the caret is inside it.
    QTRY_COMPARE_WITH_TIMEOUT(font->currentText(), family, kWait);
    // The colour boxes hold the caret's colours as "#rrggbb" in a property.
    QTRY_COMPARE_WITH_TIMEOUT(colour->property("colour").toString(), QStringLiteral("#ff0000"), kWait);
    QCOMPARE(background->property("colour").toString(), QStringLiteral("#00ff00"));
    // Back in plain text the boxes follow again; the document never changes.
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.placeCaret('dos', 1)"));
    // Outside the span the boxes show black text on white.
    QTRY_COMPARE_WITH_TIMEOUT(colour->property("colour").toString(), QStringLiteral("#000000"), kWait);
    QCOMPARE(background->property("colour").toString(), QStringLiteral("#ffffff"));
    QCOMPARE(m_editor->form->GetHTML(), loaded);

    // The colour box colours the selection; a cancelled picker changes nothing.
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.selectText('uno')"));
    // No colour answer is queued, so the picker is cancelled and the body stays as loaded.
    QTest::mouseClick(colour, Qt::LeftButton);
    QTest::qWait(200);
    QCOMPARE(m_editor->form->GetHTML(), loaded);
    // The next picker answers blue.
    m_app->ui.colorAnswers << QStringLiteral("#0000ff");
    m_editor->form->htmlEditor()->runScript(QStringLiteral("pellimore.selectText('uno')"));
    QTest::mouseClick(colour, Qt::LeftButton);
    // The selection is wrapped in a span with the chosen colour.
    QTRY_VERIFY2_WITH_TIMEOUT(m_editor->form->GetHTML().startsWith(QStringLiteral("<p><span style=\"color: rgb(0, 0, 255);\">uno</span>")),
                              qPrintable(m_editor->form->GetHTML()), kWait);
}

// Each way the old window lost text, as one row: the body or the boxes after
// the action hold what the user wrote.
void TestFormHTML::noClickLosesText_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("message");  // stored before
    QTest::addColumn<bool>("plain");
    QTest::addColumn<QString>("column");  // what is checked after the save
    QTest::addColumn<QString>("expected");
    // Pressing the mode that is already on keeps the body.
    QTest::newRow("pressed \"Formato HTML\" again") << "html again" << "<p>Cuerpo</p>" << false << "Message" << "<p>Cuerpo</p>";
    // Pressing "Texto sin formato" while already in it keeps the edit made in the memo.
    QTest::newRow("pressed \"Texto sin formato\" again") << "text again" << "Texto" << true << "Message" << "Texto editado";
    // Each "typed" row acts before the page has reported the edit to the window.
    QTest::newRow("typed, then Ctrl+S at once") << "type, Ctrl+S" << "<p>Hola</p>" << false << "Message" << "<p>Hola mundo</p>";
    QTest::newRow("typed, then \"Guardar\" at once") << "type, Guardar" << "<p>Hola</p>" << false << "Message" << "<p>Hola mundo</p>";
    QTest::newRow("typed, then \"Texto sin formato\" at once") << "type, to text" << "<p>Hola</p>" << false << "Message" << "Hola mundo";
    QTest::newRow("typed, then \"Código HTML\" at once") << "type, source" << "<p>Hola</p>" << false << "Message" << "<p>Hola mundo</p>";
    QTest::newRow("typed, then \"Cerrar\", saving") << "type, Cerrar" << "<p>Hola</p>" << false << "Message" << "<p>Hola mundo</p>";
    // Escape asks first; Cancel keeps the edit and Yes saves it.
    QTest::newRow("Escape asks and keeps the name") << "Escape" << "<p>x</p>" << false << "CampaignName" << "Nueva";
    QTest::newRow("typed, then Escape in the body: asks, saving")
        << "type, Escape" << "<p>Hola</p>" << false << "Message" << "<p>Hola mundo</p>";
    // A value set through the accessibility interface must reach the save.
    QTest::newRow("subject set through accessibility") << "accessible" << "<p>x</p>" << false << "Subject" << "Asunto leído";
    QTest::newRow("size at a bare caret: the next text only")
        << "size at caret" << "<p>uno <font size=\"7\">grande</font></p>" << false << "Message"
        << "<p>uno <span style=\"font-size: 48px;\">abc</span><font size=\"7\">grande</font></p>";
    QTest::newRow("size of a selection: nothing else")
        << "size of selection" << "<p>uno dos <font size=\"7\">grande</font></p>" << false << "Message"
        << "<p>uno <span style=\"font-size: 13px;\">dos</span> <font size=\"7\">grande</font></p>";
}

void TestFormHTML::noClickLosesText()
{
    QFETCH(QString, action);
    QFETCH(QString, message);
    QFETCH(bool, plain);
    QFETCH(QString, column);
    QFETCH(QString, expected);
    // The row's message goes inside an SQL literal, so no row may contain a single quote.
    const int id = newCampaign(QStringLiteral("Message, IsPlainText, CampaignName"),
                               QStringLiteral("'%1', %2, 'Antigua'").arg(message).arg(plain ? 1 : 0));
    open(ui::editCampaignRow(*m_app->dm, id));
    QApplication::setActiveWindow(m_editor->form.get());
    THtmlEditorView *editor = m_editor->form->htmlEditor();
    auto *memo = child<QPlainTextEdit>(QStringLiteral("MemoHTML"));
    // The text goes in as an edit inside the page, as typing does, and the action
    // follows at once: the page has not reported it to the window yet. (Keys sent
    // through the offscreen platform are now and then dropped before the page
    // has the focus, which would test the platform, not the window.)
    auto typeInEditor = [&](const QString &text) {
        editor->setFocus();
        editor->runScript(QStringLiteral("pellimore.placeCaret('Hola', 4)"));
        QVERIFY(editor->refresh());  // answered after the caret was placed
        editor->insertText(text);
        QCOMPARE(editor->html(), message);  // not read from the page yet
    };

    if (action == QLatin1String("html again")) {
        // The button stays checked, and the body is saved as loaded.
        QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonFormatoHTML")), Qt::LeftButton);
        QVERIFY(child<QToolButton>(QStringLiteral("ButtonFormatoHTML"))->isChecked());
        save();
    } else if (action == QLatin1String("text again")) {
        memo->moveCursor(QTextCursor::End);
        memo->insertPlainText(QStringLiteral(" editado"));
        QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonTextoSinFormato")), Qt::LeftButton);
        QCOMPARE(memo->toPlainText(), QStringLiteral("Texto editado"));
        save();
    } else if (action == QLatin1String("type, Ctrl+S")) {
        typeInEditor(QStringLiteral(" mundo"));
        // Keys go to the widget that takes the web view's input.
        QTest::keyClick(editor->view()->focusProxy(), Qt::Key_S, Qt::ControlModifier);
    } else if (action == QLatin1String("type, Guardar")) {
        typeInEditor(QStringLiteral(" mundo"));
        save();
    } else if (action == QLatin1String("type, to text")) {
        typeInEditor(QStringLiteral(" mundo"));
        QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonTextoSinFormato")), Qt::LeftButton);
        QCOMPARE(memo->toPlainText(), QStringLiteral("Hola mundo"));
        save();
    } else if (action == QLatin1String("type, source")) {
        typeInEditor(QStringLiteral(" mundo"));
        QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
        QCOMPARE(memo->toPlainText(), QStringLiteral("<p>Hola mundo</p>"));
        save();
    } else if (action == QLatin1String("type, Cerrar")) {
        typeInEditor(QStringLiteral(" mundo"));
        // "Yes" to saving at close.
        m_app->ui.answers << TMsgResult::Yes;
        QTest::mouseClick(child<QToolButton>(QStringLiteral("ButtonCerrar")), Qt::LeftButton);
        QCOMPARE(m_app->ui.messages.size(), 1);
        // Closing with unsaved text offers Yes, No and Cancel.
        QCOMPARE(m_app->ui.messages.first().buttons, TMsgButtons::YesNoCancel);
        QVERIFY(!m_editor->form->isVisible());
    } else if (action == QLatin1String("type, Escape")) {
        // The body has the focus: Escape asks as it does everywhere else.
        typeInEditor(QStringLiteral(" mundo"));
        // Cancel keeps the window open. A second Escape answered Yes saves and closes.
        m_app->ui.answers << TMsgResult::Cancel;
        QTest::keyClick(editor->view()->focusProxy(), Qt::Key_Escape);
        QCOMPARE(m_app->ui.messages.size(), 1);
        QCOMPARE(m_app->ui.messages.first().buttons, TMsgButtons::YesNoCancel);
        QVERIFY(m_editor->form->isVisible());
        m_app->ui.answers << TMsgResult::Yes;
        QTest::keyClick(editor->view()->focusProxy(), Qt::Key_Escape);
        QCOMPARE(m_app->ui.messages.size(), 2);
        QVERIFY(!m_editor->form->isVisible());
    } else if (action == QLatin1String("Escape")) {
        auto *name = child<QLineEdit>(QStringLiteral("EditCampaignName"));
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Nueva"));
        m_app->ui.answers << TMsgResult::Cancel;
        // Escape from a field asks too; Cancel keeps the typed name.
        QTest::keyClick(name, Qt::Key_Escape);
        QCOMPARE(m_app->ui.messages.size(), 1);
        QVERIFY(m_editor->form->isVisible());
        QCOMPARE(name->text(), QStringLiteral("Nueva"));
        m_app->ui.answers << TMsgResult::Yes;
        QTest::keyClick(name, Qt::Key_Escape);
        QCOMPARE(m_app->ui.messages.size(), 2);
        QVERIFY(!m_editor->form->isVisible());
    } else if (action == QLatin1String("accessible")) {
        auto *subject = child<QLineEdit>(QStringLiteral("EditSubject"));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(subject);
        QVERIFY(iface);
        // Sets the text as a screen reader would, not through the widget's own setter.
        iface->setText(QAccessible::Value, QStringLiteral("Asunto leído"));
        QCOMPARE(subject->text(), QStringLiteral("Asunto leído"));
        save();
    } else if (action == QLatin1String("size of selection")) {
        editor->setFocus();
        editor->runScript(QStringLiteral("pellimore.selectText('dos')"));
        QVERIFY(editor->refresh());
        auto *size = child<QComboBox>(QStringLiteral("FontSizeCombo"));
        size->setCurrentIndex(size->findText(QStringLiteral("10")));
        emit size->activated(size->currentIndex());
        // Waits until the page's document holds the new size before saving.
        QTRY_VERIFY_WITH_TIMEOUT(editor->currentHtml().value_or(QString()).contains(QStringLiteral("13px")), kWait);
        save();
    } else if (action == QLatin1String("size at caret")) {
        editor->setFocus();
        editor->runScript(QStringLiteral("pellimore.placeCaret('uno', 4)"));
        QVERIFY(editor->refresh());  // answered after the caret was placed
        auto *size = child<QComboBox>(QStringLiteral("FontSizeCombo"));
        size->setCurrentIndex(size->findText(QStringLiteral("36")));
        emit size->activated(size->currentIndex());
        QVERIFY(editor->refresh());  // the size is set before the keys arrive
        QTest::keyClicks(editor->view()->focusProxy(), QStringLiteral("abc"));
        QTRY_VERIFY_WITH_TIMEOUT(editor->currentHtml().value_or(QString()).contains(QStringLiteral("abc")), kWait);
        save();
    }
    // Every branch ends in a save; only the row's column is checked.
    QCOMPARE(stored(id, column).toString(), expected);
}

// Typing sends the window no copy of the document: the page only reports that
// it changed, however big the document; the window reads the document when it
// needs it, and that read holds every key typed up to it.
void TestFormHTML::typingSendsNoDocument_data()
{
    QTest::addColumn<QString>("message");
    QImage picture(300, 300, QImage::Format_RGB32);
    // A fixed seed gives the same picture on every run.
    QRandomGenerator noise(5);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, noise.generate());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    QTest::newRow("body with an embedded picture")
        << QStringLiteral("<p>Hola</p><p><img src=\"data:image/png;base64,%1\"></p>").arg(QString::fromLatin1(png.toBase64()));
    QString rows;
    // Rows are added until the text reaches 300 KiB.
    for (int i = 0; rows.size() < 300 * 1024; ++i)
        rows += QStringLiteral("<tr><td>Fila %1</td><td>Texto de relleno de la fila %1.</td></tr>").arg(i);
    QTest::newRow("whole page with a long table")
        << QStringLiteral("<!DOCTYPE html>\n<html><head><title>Boletín</title></head><body><p>Hola</p><table>%1</table></body></html>")
               .arg(rows);
}

void TestFormHTML::typingSendsNoDocument()
{
    QFETCH(QString, message);
    // Both rows exceed 200 KiB, so the one-tenth limit on channel traffic below (about 20 KiB) is
    // far smaller than the document.
    QVERIFY(message.size() > 200 * 1024);
    // The body is too big for a literal built by newCampaign, so it is bound in an update instead.
    const int id = newCampaign();
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("UPDATE MAILINGS SET Message = ? WHERE ID_MAILINGS = ?")));
    q.addBindValue(message);
    q.addBindValue(id);
    QVERIFY(q.exec());
    open(ui::editCampaignRow(*m_app->dm, id));
    QApplication::setActiveWindow(m_editor->form.get());
    THtmlEditorView *editor = m_editor->form->htmlEditor();
    // The window's own copy of the document.
    const QString loaded = editor->html();
    QVERIFY(loaded.contains(QStringLiteral("Hola")));
    QWebEnginePage *page = editor->view()->page();
    // Everything the page sends the window over the web channel, counted in the
    // editor's own world where the channel lives.
    editor->runScript(QStringLiteral("(function () {"
                                     "  var transport = qt.webChannelTransport, send = transport.send;"
                                     "  window.channelTraffic = {messages: 0, characters: 0, largest: 0};"
                                     "  transport.send = function (data) {"
                                     "    var n = String(data).length;"
                                     "    channelTraffic.messages += 1; channelTraffic.characters += n;"
                                     "    channelTraffic.largest = Math.max(channelTraffic.largest, n);"
                                     "    return send.call(transport, data);"
                                     "  };"
                                     "})();"));
    // Runs an expression in the page and waits for the result. The callback writes through shared
    // pointers that it keeps alive itself.
    const auto pageValue = [page](const QString &expression) {
        auto value = std::make_shared<QVariant>();
        auto given = std::make_shared<bool>(false);
        page->runJavaScript(expression, QWebEngineScript::ApplicationWorld, [value, given](const QVariant &v) {
            *value = v;
            *given = true;
        });
        // No answer within kWait ends the run.
        if (!QTest::qWaitFor([given] { return *given; }, kWait))
            qFatal("the page did not answer");
        return *value;
    };
    const auto traffic = [&] { return pageValue(QStringLiteral("window.channelTraffic")).toMap(); };
    // The view's focus proxy is where key events go.
    QWidget *keys = editor->view()->focusProxy();
    editor->setFocus();
    QTRY_VERIFY(keys->hasFocus());
    // Through the offscreen platform the keys of the first document of the
    // process now and then insert nothing until an element of the page has the
    // focus (a click gives it): the test gives it, and puts the caret.
    editor->runScript(QStringLiteral("document.body.focus(); pellimore.placeCaret('Hola', 4)"));
    QVERIFY(editor->refresh());  // the caret placed and the counter in place

    // The page reports each key, and nothing it sends holds the document: the
    // window's copy stays as it was.
    QSignalSpy changes(editor, &THtmlEditorView::documentChanged);
    const QString first = QStringLiteral(" amigos");
    QTest::keyClicks(keys, first);
    // One documentChanged signal per key: " amigos" is 7 keys.
    QTRY_COMPARE(changes.count(), first.size());
    // The reports carried no document, so the window's copy is still the loaded one.
    QCOMPARE(editor->html(), loaded);
    const QVariantMap sent = traffic();
    // Each key sent at least one message, yet no message reached 4096 characters and the total
    // stayed under a tenth of the body.
    QVERIFY(sent.value(QStringLiteral("messages")).toInt() >= first.size());
    QVERIFY2(sent.value(QStringLiteral("largest")).toInt() < 4096, qPrintable(sent.value(QStringLiteral("largest")).toString()));
    QVERIFY2(sent.value(QStringLiteral("characters")).toInt() < message.size() / 10,
             qPrintable(sent.value(QStringLiteral("characters")).toString()));

    // Read at once after more keys, before the page has reported them: every
    // key is in it.
    const QString typed = first + QStringLiteral(" del boletin");
    // Sends " del boletin" and reads at once, before the page reports it.
    QTest::keyClicks(keys, typed.mid(first.size()));
    // currentHtml asks the page for the document now; it is empty when no answer came.
    const std::optional<QString> current = editor->currentHtml();
    QVERIFY(current);
    // Position just after "Hola" in the loaded body.
    const qsizetype at = loaded.indexOf(QStringLiteral("Hola")) + 4;
    // The short slice makes a failure readable; the next line checks the whole body.
    QCOMPARE(current->mid(at - 4, typed.size() + 12), (QStringLiteral("Hola") + typed + loaded.mid(at, 8)));
    QCOMPARE(*current, QString(loaded).insert(at, typed));
    // The read also refreshed the window's copy.
    QCOMPARE(editor->html(), *current);
    // In the end every one of the 19 keys was reported.
    QTRY_COMPARE(changes.count(), typed.size());
    QVERIFY(traffic().value(QStringLiteral("largest")).toInt() < 4096);

    // What was typed reaches the saved body whole.
    save();
    const QString saved = stored(id, QStringLiteral("Message")).toString();
    // The save stores exactly what the read returned.
    QCOMPARE(saved, *current);
}

// A body far over setHtml's 2 MB limit (a photo embedded in it) loads and is
// saved whole.
void TestFormHTML::largeBodyLoadsAndSaves()
{
    QImage photo(1000, 800, QImage::Format_RGB32);
    QRandomGenerator noise(17);  // a photo compresses little: noise neither
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, noise.generate());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    photo.save(&buffer, "PNG");
    const QString body = QStringLiteral("<p>Foto</p><p><img src=\"data:image/png;base64,%1\"></p><p>Fin</p>")
                             .arg(QString::fromLatin1(png.toBase64()));
    // The body exceeds 3 MiB.
    QVERIFY2(body.size() > 3 * 1024 * 1024, qPrintable(QString::number(body.size())));
    const int id = newCampaign();
    // Base64 and these tags contain no single quote, so a plain literal is enough.
    exec(QStringLiteral("UPDATE MAILINGS SET Message = '%1' WHERE ID_MAILINGS = %2").arg(body).arg(id));
    open(ui::editCampaignRow(*m_app->dm, id));
    // A body this large is checked again for a loaded page, then for its last paragraph.
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->form->htmlEditor()->isReady(), kWait);
    QVERIFY(m_editor->form->htmlEditor()->html().contains(QStringLiteral("<p>Fin</p>")));
    save();
    QCOMPARE(stored(id, QStringLiteral("Message")).toString(), body);
}

// A screen reader hears what the one-letter toggles do, and a usual test address
// is seen whole.
void TestFormHTML::ribbonSpeaksAndShowsWholeAddresses()
{
    open(ui::insertCampaignRow(*m_app->dm, false), true);
    const QList<QPair<QString, QString>> toggles{{QStringLiteral("ButtonBold"), QStringLiteral("Negrita")},
                                                 {QStringLiteral("ButtonStrike"), QStringLiteral("Tachado")},
                                                 {QStringLiteral("ButtonItalic"), QStringLiteral("Cursiva")},
                                                 {QStringLiteral("ButtonUnderline"), QStringLiteral("Subrayado")}};
    // Each one-letter toggle has a spoken name.
    for (const auto &[name, spoken] : toggles)
        QCOMPARE(child<QToolButton>(name)->accessibleName(), spoken);
    // Captions of the ribbon, word for word.
    auto buddyText = [&](QWidget *buddy) {
        for (QLabel *label : m_editor->form->findChildren<QLabel *>())
            if (label->buddy() == buddy)
                return label->text();
        return QString();
    };
    QCOMPARE(buddyText(child<QComboBox>(QStringLiteral("ComboSendVia"))), QStringLiteral("Enviar vía:"));
    // The group's last label carries the caption "Test".
    const QList<QLabel *> testGroup = child<QWidget>(QStringLiteral("GroupTest"))->findChildren<QLabel *>();
    QVERIFY(!testGroup.isEmpty());
    QCOMPARE(testGroup.last()->text(), QStringLiteral("Test"));
    auto *address = child<QLineEdit>(QStringLiteral("EditTestEmail"));
    const QString usual = QStringLiteral("nombre.apellido@empresa-ejemplo.es");
    // The field's minimum width exceeds the pixel width of a typical address in its own font.
    QVERIFY(address->minimumWidth() > address->fontMetrics().horizontalAdvance(usual));
}

// A full application, because the widgets and the web view need one.
QTEST_MAIN(TestFormHTML)
#include "tst_formhtml.moc"
