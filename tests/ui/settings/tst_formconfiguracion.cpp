/*
 * Tests the settings window against the SETTINGS row: what each input shows, what Aceptar writes,
 * that Cancelar or Escape undo every edit, and which characters the numeric inputs accept. init()
 * gives each test a fresh TTestApp, sets known values in four columns and reselects
 * QueryConfiguracion so that the model matches the table before any window opens. Tests of the
 * modal flow go through runEdit, which queues a zero-delay timer that drives the window once
 * TFormConfiguracion::Edit has shown it. They then read the table back with storedRow or stored.
 */
#include "core/datamodule.h"
#include "support/testapp.h"
#include "ui/settings/formconfiguracion.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

namespace {

// Every column of the stored settings row, as the database holds it.
QVariantList storedRow(TDataModuleMain &dm)
{
    QSqlQuery q(dm.Connection());
    // Returns an empty list when the query fails or the table has no row.
    if (!q.exec(QStringLiteral("SELECT * FROM SETTINGS")) || !q.next())
        return {};
    QVariantList values;
    for (int i = 0; i < q.record().count(); ++i)
        values << q.value(i);
    return values;
}

// Copies a record's values in column order, so that two records can be compared with one QCOMPARE.
QVariantList values(const QSqlRecord &record)
{
    QVariantList list;
    for (int i = 0; i < record.count(); ++i)
        list << record.value(i);
    return list;
}

// A failed query returns the text "<error>" rather than a null, so the null check in
// emptyNumberIsStoredAsNothing cannot pass because of a query failure.
QVariant stored(TDataModuleMain &dm, const QString &column)
{
    QSqlQuery q(dm.Connection());
    if (!q.exec(QStringLiteral("SELECT %1, typeof(%1) FROM SETTINGS").arg(column)) || !q.next())
        return QStringLiteral("<error>");
    return q.value(0);
}

// A missing child is returned as null after a warning that names it, so the log shows which object
// name was not found.
template<class T>
T *input(QWidget *form, const char *name)
{
    T *w = form->findChild<T *>(QLatin1String(name));
    if (!w)
        qWarning() << "no input" << name;
    return w;
}

// Replaces an input's text the way a user does: focus, select all, type, leave.
void typeInto(QWidget *w, const QString &text)
{
    w->setFocus();
    QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(w, Qt::Key_Delete);
    QTest::keyClicks(w, text);
}

// Runs the settings edit as the ribbon action does; `drive` acts on the open window.
bool runEdit(TDataModuleMain &dm, const std::function<void(QDialog *)> &drive)
{
    bool driven = false;
    // Edit() shows the window modally and returns only when it closes, so the driving code is
    // queued on a zero-delay timer that fires inside the modal event loop.
    QTimer::singleShot(0, [&] {
        auto *form = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // A failed QVERIFY returns from the lambda only; driven then stays false and the warning
        // below is logged.
        QVERIFY(form);
        QVERIFY(QTest::qWaitForWindowExposed(form));
        drive(form);
        driven = true;
    });
    const bool saved = TFormConfiguracion::Edit(&dm);
    if (!driven)
        qWarning() << "the window was not driven";
    return saved;
}

// Edits every input of the window.
void editEverything(QDialog *form)
{
    // DisableLog starts at 0 after init(), so this click stores 1.
    input<QCheckBox>(form, "CheckBoxDisableLog")->click();
    typeInto(input<QLineEdit>(form, "EditCC"), QStringLiteral("copia@ejemplo.es"));
    typeInto(input<QLineEdit>(form, "EditBCC"), QStringLiteral("oculta@ejemplo.es"));
    typeInto(input<QLineEdit>(form, "EditCheckBounceTime"), QStringLiteral("5"));
    typeInto(input<QPlainTextEdit>(form, "MemoSubscribeText"), QStringLiteral("alta"));
    // Return inside a memo adds a line break, which aceptarSavesTheEdits expects to find stored as
    // CRLF.
    QTest::keyClick(input<QPlainTextEdit>(form, "MemoSubscribeText"), Qt::Key_Return);
    QTest::keyClicks(input<QPlainTextEdit>(form, "MemoSubscribeText"), QStringLiteral("quiero el boletin"));
    typeInto(input<QPlainTextEdit>(form, "MemoUnSubscribeText"), QStringLiteral("baja total"));
    typeInto(input<QPlainTextEdit>(form, "MemoBounceFailed"), QStringLiteral("devuelto"));
    // Page 1 is made current so that its inputs are visible while they are typed into.
    input<QTabWidget>(form, "TabControl")->setCurrentIndex(1);
    typeInto(input<QLineEdit>(form, "EditDelayMobile"), QStringLiteral("7"));
    typeInto(input<QLineEdit>(form, "EditPauseMessagesMobile"), QStringLiteral("40"));
    typeInto(input<QLineEdit>(form, "EditPauseTimeMobile"), QStringLiteral("15"));
    input<QTabWidget>(form, "TabControl")->setCurrentIndex(2);
    typeInto(input<QLineEdit>(form, "EditConfirmSubject"), QStringLiteral("Confirme el alta"));
    typeInto(input<QPlainTextEdit>(form, "MemoConfirmText"), QStringLiteral("Responda para volver"));
    QTest::keyClick(input<QPlainTextEdit>(form, "MemoConfirmText"), Qt::Key_Return);
    QTest::keyClicks(input<QPlainTextEdit>(form, "MemoConfirmText"), QStringLiteral("Gracias"));
    input<QTabWidget>(form, "TabControl")->setCurrentIndex(1);
    // Leave the last input so that it is written into the row too.
    input<QLineEdit>(form, "EditDelayMobile")->setFocus();
}

} // namespace

class TestFormConfiguracion : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void windowShowsEveryColumnOfTheRow_data();
    void windowShowsEveryColumnOfTheRow();
    void everyInputHasAName();
    void disableLogShowsTheStoredValue_data();
    void disableLogShowsTheStoredValue();
    void aceptarSavesTheEdits();
    void aceptarRewritesNothingUntouched();
    void cancelarRestoresEveryValue_data();
    void cancelarRestoresEveryValue();
    void numericInputsTakeDigitsOnly_data();
    void numericInputsTakeDigitsOnly();
    void emptyNumberIsStoredAsNothing();

private:
    std::unique_ptr<TTestApp> m_app;
};

void TestFormConfiguracion::init()
{
    m_app = std::make_unique<TTestApp>();
    QSqlQuery q(m_app->dm->Connection());
    // Known values for four columns, so each test starts from the same row.
    QVERIFY(q.exec(QStringLiteral("UPDATE SETTINGS SET CC = 'cc@ejemplo.es', BCC = 'bcc@ejemplo.es', "
                                  "CheckBounceTime = 10, DisableLog = 0")));
    // Reselected so that the model shows the values just written by SQL.
    QVERIFY(m_app->dm->QueryConfiguracion->select());
}

void TestFormConfiguracion::cleanup()
{
    m_app.reset();
}

void TestFormConfiguracion::windowShowsEveryColumnOfTheRow_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("shown");
    // Culture is shown as a language name in the combo box.
    QTest::newRow("Culture") << "ComboBoxIdioma" << "Español";
    QTest::newRow("CC") << "EditCC" << "cc@ejemplo.es";
    QTest::newRow("BCC") << "EditBCC" << "bcc@ejemplo.es";
    QTest::newRow("CheckBounceTime") << "EditCheckBounceTime" << "10";
    QTest::newRow("SubscribeText") << "MemoSubscribeText" << "darme de alta\ndadme de alta\n";
    QTest::newRow("UnSubscribeText") << "MemoUnSubscribeText" << "darme de baja\ndadme de baja\n";
    QTest::newRow("BounceFailed") << "MemoBounceFailed" << "Undelivered Mail Returned to Sender\n";
    QTest::newRow("DelayMobile") << "EditDelayMobile" << "3";
    QTest::newRow("PauseMessagesMobile") << "EditPauseMessagesMobile" << "30";
    QTest::newRow("PauseTimeMobile") << "EditPauseTimeMobile" << "30";
    QTest::newRow("ConfirmSubject") << "EditConfirmSubject" << "Confirme que desea volver a recibir nuestros mensajes";
    QTest::newRow("ConfirmText") << "MemoConfirmText" << "Hemos recibido una petición para volver a enviar";
}

void TestFormConfiguracion::windowShowsEveryColumnOfTheRow()
{
    QFETCH(QString, objectName);
    QFETCH(QString, shown);
    TFormConfiguracion form(m_app->dm->QueryConfiguracion);
    QCOMPARE(form.windowTitle(), QStringLiteral("Configuración"));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Everything fits the designed size.
    QCOMPARE(form.size(), QSize(789, 441));
    QWidget *w = form.findChild<QWidget *>(objectName);
    QVERIFY(w);
    QString text;
    if (auto *edit = qobject_cast<QLineEdit *>(w))
        text = edit->text();
    else if (auto *memo = qobject_cast<QPlainTextEdit *>(w))
        text = memo->toPlainText();
    else if (auto *combo = qobject_cast<QComboBox *>(w))
        text = combo->currentText();
    // Memos show the start of their keyword list, one keyword per line.
    QVERIFY2(text.startsWith(shown), qPrintable(text));
    // The stored line ends appear as plain line feeds, and no carriage return may reach an input.
    QVERIFY(!text.contains(u'\r'));
}

void TestFormConfiguracion::everyInputHasAName()
{
    TFormConfiguracion form(m_app->dm->QueryConfiguracion);
    QSet<QWidget *> labelled;
    for (QLabel *label : form.findChildren<QLabel *>())
        if (label->buddy())
            labelled << label->buddy();
    int inputs = 0;
    for (QWidget *w : form.findChildren<QWidget *>()) {
        // Only widgets with a dataField property count as bound inputs.
        if (w->property("dataField").toString().isEmpty())
            continue;
        ++inputs;
        const auto *check = qobject_cast<QCheckBox *>(w);
        // An input passes when a label points at it as its buddy, when it has an accessible name,
        // or when it is a check box with its own text.
        QVERIFY2(labelled.contains(w) || !w->accessibleName().isEmpty() || (check && !check->text().isEmpty()),
                 qPrintable(w->objectName()));
    }
    // 13 bound inputs: the 12 checked in windowShowsEveryColumnOfTheRow plus CheckBoxDisableLog.
    QCOMPARE(inputs, 13);
}

void TestFormConfiguracion::disableLogShowsTheStoredValue_data()
{
    QTest::addColumn<QVariant>("storedValue");
    QTest::addColumn<bool>("ticked");
    // Any nonzero stored value ticks the box, and NULL leaves it unticked.
    QTest::newRow("0") << QVariant(0) << false;
    QTest::newRow("1") << QVariant(1) << true;
    QTest::newRow("2") << QVariant(2) << true;
    // A null QVariant of type Int binds as SQL NULL.
    QTest::newRow("NULL") << QVariant(QMetaType(QMetaType::Int)) << false;
}

void TestFormConfiguracion::disableLogShowsTheStoredValue()
{
    QFETCH(QVariant, storedValue);
    QFETCH(bool, ticked);
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("UPDATE SETTINGS SET DisableLog = ?")));
    q.addBindValue(storedValue);
    QVERIFY(q.exec());
    QVERIFY(m_app->dm->QueryConfiguracion->select());
    TFormConfiguracion form(m_app->dm->QueryConfiguracion);
    QCOMPARE(form.findChild<QCheckBox *>(QStringLiteral("CheckBoxDisableLog"))->isChecked(), ticked);
}

void TestFormConfiguracion::aceptarSavesTheEdits()
{
    const bool saved = runEdit(*m_app->dm, [](QDialog *form) {
        editEverything(form);
        // The input being typed into is taken too, without leaving it.
        typeInto(input<QLineEdit>(form, "EditPauseTimeMobile"), QStringLiteral("16"));
        QTest::mouseClick(input<QPushButton>(form, "ButtonAceptar"), Qt::LeftButton);
    });
    QVERIFY(saved);
    // The click in editEverything changed 0 to 1.
    QCOMPARE(stored(*m_app->dm, QStringLiteral("DisableLog")).toInt(), 1);
    QCOMPARE(stored(*m_app->dm, QStringLiteral("CC")).toString(), QStringLiteral("copia@ejemplo.es"));
    QCOMPARE(stored(*m_app->dm, QStringLiteral("BCC")).toString(), QStringLiteral("oculta@ejemplo.es"));
    QCOMPARE(stored(*m_app->dm, QStringLiteral("CheckBounceTime")).toInt(), 5);
    // The line break typed with Return is stored as CRLF.
    QCOMPARE(stored(*m_app->dm, QStringLiteral("SubscribeText")).toString(), QStringLiteral("alta\r\nquiero el boletin"));
    QCOMPARE(stored(*m_app->dm, QStringLiteral("UnSubscribeText")).toString(), QStringLiteral("baja total"));
    QCOMPARE(stored(*m_app->dm, QStringLiteral("BounceFailed")).toString(), QStringLiteral("devuelto"));
    QCOMPARE(stored(*m_app->dm, QStringLiteral("DelayMobile")).toInt(), 7);
    QCOMPARE(stored(*m_app->dm, QStringLiteral("PauseMessagesMobile")).toInt(), 40);
    // 16, typed last, replaces the 15 from editEverything.
    QCOMPARE(stored(*m_app->dm, QStringLiteral("PauseTimeMobile")).toInt(), 16);
    QCOMPARE(stored(*m_app->dm, QStringLiteral("ConfirmSubject")).toString(), QStringLiteral("Confirme el alta"));
    QCOMPARE(stored(*m_app->dm, QStringLiteral("ConfirmText")).toString(), QStringLiteral("Responda para volver\r\nGracias"));
    // Numbers are stored as numbers.
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT typeof(DelayMobile), typeof(DisableLog) FROM SETTINGS")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("integer"));
    QCOMPARE(q.value(1).toString(), QStringLiteral("integer"));
    // The data module's row shows the saved values.
    QCOMPARE(m_app->dm->SettingText(QStringLiteral("CC")), QStringLiteral("copia@ejemplo.es"));
    // After saving, the model holds no unsaved changes.
    QVERIFY(!m_app->dm->QueryConfiguracion->isDirty());
}

void TestFormConfiguracion::aceptarRewritesNothingUntouched()
{
    QSqlQuery q(m_app->dm->Connection());
    // 2 is a stored value that a write from the ticked check box would change to the 1 that a
    // click stores, so the row compare catches a needless write.
    QVERIFY(q.exec(QStringLiteral("UPDATE SETTINGS SET DisableLog = 2")));
    QVERIFY(m_app->dm->QueryConfiguracion->select());
    const QVariantList before = storedRow(*m_app->dm);
    QVERIFY(runEdit(*m_app->dm, [](QDialog *form) {
        // Focus moves through two inputs without any typing.
        input<QLineEdit>(form, "EditCC")->setFocus();
        input<QPlainTextEdit>(form, "MemoBounceFailed")->setFocus();
        QTest::mouseClick(input<QPushButton>(form, "ButtonAceptar"), Qt::LeftButton);
    }));
    // Keyword lists keep their line ends, DisableLog keeps its 2.
    QCOMPARE(storedRow(*m_app->dm), before);
}

void TestFormConfiguracion::cancelarRestoresEveryValue_data()
{
    QTest::addColumn<bool>("byButton");
    QTest::newRow("Cancelar") << true;
    QTest::newRow("Escape closes the window") << false;
}

void TestFormConfiguracion::cancelarRestoresEveryValue()
{
    QFETCH(bool, byButton);
    const QVariantList before = storedRow(*m_app->dm);
    // Captures the model's values as well, to prove that Cancelar also rolls back the row the
    // window edited.
    const QVariantList shownBefore = values(m_app->dm->QueryConfiguracion->record(0));
    const bool saved = runEdit(*m_app->dm, [&](QDialog *form) {
        editEverything(form);
        QVERIFY(m_app->dm->QueryConfiguracion->isDirty());  // the inputs reached the row
        if (byButton)
            QTest::mouseClick(input<QPushButton>(form, "ButtonCancelar"), Qt::LeftButton);
        else
            QTest::keyClick(form, Qt::Key_Escape);
    });
    QVERIFY(!saved);
    QCOMPARE(storedRow(*m_app->dm), before);
    // The model's row is restored too, not only the table.
    QCOMPARE(values(m_app->dm->QueryConfiguracion->record(0)), shownBefore);
    QVERIFY(!m_app->dm->QueryConfiguracion->isDirty());
}

void TestFormConfiguracion::numericInputsTakeDigitsOnly_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::newRow("Comprobar cada") << "EditCheckBounceTime";
    QTest::newRow("Pausa entre cada SMS") << "EditDelayMobile";
    QTest::newRow("mensajes") << "EditPauseMessagesMobile";
    QTest::newRow("minutos") << "EditPauseTimeMobile";
}

void TestFormConfiguracion::numericInputsTakeDigitsOnly()
{
    QFETCH(QString, objectName);
    TFormConfiguracion form(m_app->dm->QueryConfiguracion);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *edit = form.findChild<QLineEdit *>(objectName);
    QVERIFY(edit);
    form.findChild<QTabWidget *>(QStringLiteral("TabControl"))
        ->setCurrentIndex(objectName == QLatin1String("EditCheckBounceTime") ? 0 : 1);
    // Of "1a5 -,.x0" only the digits 1, 5 and 0 are kept; letters, space, minus sign, comma and
    // dot are refused.
    typeInto(edit, QStringLiteral("1a5 -,.x0"));
    QCOMPARE(edit->text(), QStringLiteral("150"));
}

void TestFormConfiguracion::emptyNumberIsStoredAsNothing()
{
    QVERIFY(runEdit(*m_app->dm, [](QDialog *form) {
        input<QTabWidget>(form, "TabControl")->setCurrentIndex(1);
        // The input is emptied completely, which typeInto's Delete makes possible.
        typeInto(input<QLineEdit>(form, "EditDelayMobile"), QString());
        QTest::mouseClick(input<QPushButton>(form, "ButtonAceptar"), Qt::LeftButton);
    }));
    // An empty number is stored as SQL NULL, not as 0 or an empty string.
    QVERIFY(stored(*m_app->dm, QStringLiteral("DelayMobile")).isNull());
}

// QTEST_MAIN creates the QApplication that the window and its modal loop need.
QTEST_MAIN(TestFormConfiguracion)
#include "tst_formconfiguracion.moc"
