/*
 * Checks that TWidgetsUserInterface::MessageBox shows its text without reading it as markup, and
 * returns the result of the button the user clicks. MessageBox blocks in its own modal loop. While
 * it waits, a 20 ms polling timer finds the visible QMessageBox, records the text and format of
 * both the box and its internal label, and clicks the row's button. A second timer closes any
 * modal still open after 10 s, so the loop always ends.
 */
#include "framework/widgetsui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

// The message boxes of the widgets user interface show their text as it is:
// server replies and list values are never taken for markup.
class TestMessageBox : public QObject
{
    Q_OBJECT
private slots:
    void showsTextAsPlainText_data();
    void showsTextAsPlainText();
};

void TestMessageBox::showsTextAsPlainText_data()
{
    // Enum values travel as int columns and are cast back in the test, so the enums need no
    // QMetaType registration.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("answer");  // the button the user clicks
    QTest::addColumn<int>("result");

    const auto row = [](const char *name, const QString &text, TMsgKind kind, TMsgButtons buttons,
                        QMessageBox::StandardButton answer, TMsgResult result) {
        QTest::newRow(name) << text << int(kind) << int(buttons) << int(answer) << int(result);
    };
    row("bold markup", QStringLiteral("<b>x</b>"), TMsgKind::Error, TMsgButtons::Ok, QMessageBox::Ok, TMsgResult::Ok);
    row("server reply with an address",
        QStringLiteral("550 5.1.1 <ana@x.es>: Recipient address rejected: User unknown"), TMsgKind::Warning,
        TMsgButtons::Ok, QMessageBox::Ok, TMsgResult::Ok);
    row("list value in a question",
        QStringLiteral("¿Desea activar el envío de la campaña <i>Rebajas</i> & <a href=\"http://x\">más</a>?"),
        TMsgKind::Confirmation, TMsgButtons::YesNo, QMessageBox::No, TMsgResult::No);
    row("entities stay entities", QStringLiteral("Tom &amp; Jerry &lt;br&gt;\n<br>segunda línea"),
        TMsgKind::Information, TMsgButtons::YesNoCancel, QMessageBox::Cancel, TMsgResult::Cancel);
}

void TestMessageBox::showsTextAsPlainText()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(int, buttons);
    QFETCH(int, answer);
    QFETCH(int, result);

    // While the box waits for the user, look at it and answer it.
    bool seen = false;
    // These start as AutoText, so a box that is never seen, or a label that is not found, fails
    // the PlainText comparisons below.
    Qt::TextFormat boxFormat = Qt::AutoText;
    Qt::TextFormat labelFormat = Qt::AutoText;
    QString boxText;
    QString labelText;
    QTimer watcher;
    watcher.setInterval(20);
    // This slot is the only place where the box can be inspected and answered while MessageBox
    // runs. It does nothing until a visible QMessageBox is the active modal widget.
    connect(&watcher, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        watcher.stop();
        seen = true;
        boxFormat = box->textFormat();
        boxText = box->text();
        if (const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
            labelFormat = label->textFormat();
            labelText = label->text();
        }
        // If the box lacks the requested button, reject() ends the dialog anyway. The row then
        // fails on its result rather than waiting.
        if (QAbstractButton *button = box->button(QMessageBox::StandardButton(answer)))
            QTest::mouseClick(button, Qt::LeftButton);
        else
            box->reject();
    });
    watcher.start();
    // Closes a box the watcher could not find, so that a failure never hangs the test.
    QPointer<QTimer> guard = new QTimer(this);
    guard->setSingleShot(true);
    connect(guard, &QTimer::timeout, this, [] {
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard->start(10000);

    TWidgetsUserInterface ui;
    const TMsgResult answered = ui.MessageBox(TMsgKind(kind), text, TMsgButtons(buttons));
    // Deleting the guard as soon as MessageBox returns keeps its 10-second close from reaching the
    // next row's box.
    delete guard;

    QVERIFY(seen);
    QCOMPARE(boxFormat, Qt::PlainText);
    QCOMPARE(labelFormat, Qt::PlainText);
    // The text must come back identical, so no escaping or entity conversion took place on the way
    // to the box or its label.
    QCOMPARE(boxText, text);
    QCOMPARE(labelText, text);
    QCOMPARE(int(answered), result);
}

QTEST_MAIN(TestMessageBox)
#include "tst_messagebox.moc"
