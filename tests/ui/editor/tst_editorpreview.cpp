// The editor's preview over a real CSV list, its test message, and a campaign
// written in it and sent, through the test SMTP server.
#include "core/datamodule.h"
#include "engine/senders/runharness.h"
#include "engine/senders/sendcampaign.h"
#include "support/campaignfixture.h"
#include "support/editorwindow.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"
#include "ui/editor/attachmentstrip.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/main/campaignrows.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

namespace {
// A 1x1 PNG.
const char kPng[] = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The parts of a MIME tree as Python's e-mail package sees it, depth first.
} // namespace

// The slots share one SMTP test server and its certificates, both set up once, so received
// messages pile up across slots. Qt Test runs slots in declaration order, which is why the first
// slot can read messages().first() while the two send tests call clearMessages() before sending.
class TestEditorPreview : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void previewWalksTheListAndSendsATest();
    void smsPreviewShowsTheMobileNumber();
    void editedTemplateReachesRecipientsWithItsImages();
    void backgroundSetInTheEditorReachesRecipients();

private:
    // Trusted certificates created in initTestCase and passed to the server's start, so they must
    // exist before the server does.
    TTestCertificates m_certs;
    // One server for every slot, whose port is written into each test's SMTP account or campaign
    // fixture so every outgoing mail lands here.
    TSmtpTestServer m_smtp;
};

// Runs once before any slot; a failed QVERIFY2 here stops the run and prints the component's own
// error string.
void TestEditorPreview::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
    QVERIFY2(m_smtp.start(m_certs, {}), qPrintable(m_smtp.errorString()));
}

// Builds two CSV lists, one with 250 contacts and one with a single contact, and a campaign on the
// first list whose subject and body merge [[Nombre]] and whose body holds a data-URI image. It
// then walks the preview, sends a test message and switches lists.
void TestEditorPreview::previewWalksTheListAndSendsATest()
{
    TTestApp app;
    const QString csv = app.folder.filePath(QStringLiteral("contactos.csv"));
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("Nombre,Correo\n");
        for (int i = 1; i <= 250; ++i)
            f.write(QStringLiteral("Contacto %1,c%1@pellimore.test\n").arg(i).toUtf8());
    }
    const QString other = app.folder.filePath(QStringLiteral("socios.csv"));
    {
        QFile f(other);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("Nombre,Correo\nSocia,socia@pellimore.test\n");
    }
    QSqlQuery q(app.dm->Connection());
    // Both lists go in one INSERT with positional placeholders, so the first addBindValue (csv)
    // fills list 1 and the second (other) fills list 2; swapping them swaps the lists.
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField, FieldList) "
                                     "VALUES (1, 'Clientes', 'CSV', ?, 'Correo', 'Nombre'), (2, 'Socios', 'CSV', ?, 'Correo', 'Nombre')")));
    q.addBindValue(csv);
    q.addBindValue(other);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    TTestAccount account;
    account.name = account.emailName = QStringLiteral("Ventas");
    account.email = QStringLiteral("ventas@pellimore.test");
    // The account sends through the test server, so ButtonTestMail's message can be caught and
    // inspected.
    account.smtpPort = m_smtp.port();
    account.verified = false;
    addSmtpAccount(*app.dm, account);
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Subject, Message, ID_MAILLISTS, ID_ACCOUNTS) "
                                     "VALUES (1, 'Hola [[Nombre]]', ?, 1, 1)")));
    // The image is inlined as a data URI; the checks after the test send show it leaving as a
    // cid-referenced inline part instead.
    q.addBindValue(QStringLiteral("<p>Querido [[Nombre]]</p><p><img src=\"data:image/png;base64,%1\" width=\"1\"></p>")
                       .arg(QString::fromLatin1(kPng)));
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    TEditorWindow editor(*app.dm, 1);
    QVERIFY(editor.ready());
    TFormHTML &form = *editor.form;

    auto *ribbon = form.findChild<QTabWidget *>(QStringLiteral("TabControlRibbon"));
    auto *position = form.findChild<QLineEdit *>(QStringLiteral("EditPosicion"));
    auto *count = form.findChild<QLabel *>(QStringLiteral("LabelCount"));
    auto *to = form.findChild<QLabel *>(QStringLiteral("LabelPreviewTo"));
    auto *subject = form.findChild<QLabel *>(QStringLiteral("LabelPreviewSubject"));
    auto *from = form.findChild<QLabel *>(QStringLiteral("LabelPreviewFrom"));
    // Looks a tool button up by object name and fails with that name if it is absent, then clicks
    // it.
    auto click = [&](const char *name) {
        auto *b = form.findChild<QToolButton *>(QString::fromLatin1(name));
        QVERIFY2(b, name);
        QTest::mouseClick(b, Qt::LeftButton);
    };
    // The preview tab is found by its caption, not by a fixed index, because the set of tabs
    // depends on the campaign (the SMS test shows only two).
    for (int i = 0; i < ribbon->count(); ++i)
        if (ribbon->tabText(i) == QStringLiteral("Vista previa"))
            ribbon->setCurrentIndex(i);
    QCOMPARE(position->text(), QStringLiteral("1"));
    // Polled rather than compared once, because the record count label may be filled after the tab
    // becomes current.
    QTRY_COMPARE(count->text(), QStringLiteral(" de 250"));
    QCOMPARE(to->text(), QStringLiteral("c1@pellimore.test"));
    QCOMPARE(subject->text(), QStringLiteral("Hola Contacto 1"));
    QCOMPARE(from->text(), QStringLiteral("Ventas"));
    // Two Next clicks from 1 give 3, Prior then gives 2 ("Hola Contacto 2"), Last gives 250 and
    // First returns to 1.
    click("ButtonNext");
    click("ButtonNext");
    QCOMPARE(position->text(), QStringLiteral("3"));
    QCOMPARE(to->text(), QStringLiteral("c3@pellimore.test"));
    click("ButtonPrior");
    QCOMPARE(subject->text(), QStringLiteral("Hola Contacto 2"));
    click("ButtonLast");
    QCOMPARE(position->text(), QStringLiteral("250"));
    click("ButtonFirst");
    QCOMPARE(position->text(), QStringLiteral("1"));
    position->setFocus();
    position->selectAll();
    // selectAll makes the typed "120" replace the old "1", and the preview follows the typed
    // position without any button press.
    QTest::keyClicks(position, QStringLiteral("120"));
    QCOMPARE(to->text(), QStringLiteral("c120@pellimore.test"));

    // The test message goes to the campaign account's own address, never to the
    // previewed contact; an address the user types stays while the preview moves.
    auto *testAddress = form.findChild<QLineEdit *>(QStringLiteral("EditTestEmail"));
    QCOMPARE(testAddress->text(), QStringLiteral("ventas@pellimore.test"));
    testAddress->setFocus();
    testAddress->selectAll();
    QTest::keyClicks(testAddress, QStringLiteral("revisora@pellimore.test"));
    // Prior then Next moves 120→119→120, so the contact is unchanged while the typed test address
    // must survive the moves.
    click("ButtonPrior");
    click("ButtonNext");
    QCOMPARE(to->text(), QStringLiteral("c120@pellimore.test"));
    QCOMPARE(testAddress->text(), QStringLiteral("revisora@pellimore.test"));
    click("ButtonTestMail");
    // This is the first slot to send, so the first message on the shared server is this test mail.
    QVERIFY(m_smtp.waitForMessages(1));
    const TReceivedMail mail = m_smtp.messages().first();
    // rcptTos holds the envelope recipients: the typed reviewer must be there and the previewed
    // contact must not.
    QVERIFY(mail.rcptTos.contains(QStringLiteral("revisora@pellimore.test")));
    QVERIFY(!mail.rcptTos.contains(QStringLiteral("c120@pellimore.test")));
    // The subject is merged with the record on screen (120), not with the first record.
    QCOMPARE(mail.header(QStringLiteral("Subject")), QStringLiteral("Hola Contacto 120"));
    QVERIFY(mail.raw.contains("Querido Contacto 120"));
    // The embedded image arrives as an inline part that the HTML names by its cid.
    QVERIFY(!mail.raw.contains("data:image/png"));
    const QList<QJsonObject> images = mail.parts(QStringLiteral("image/png"));
    // The last PNG part is taken; with none, an empty object is left and the QVERIFY2 below fails,
    // printing the first 3000 bytes of the raw mail.
    const QJsonObject image = images.isEmpty() ? QJsonObject() : images.constLast();
    const QString html = mail.partText(QStringLiteral("text/html"));
    QVERIFY2(!image.isEmpty(), mail.raw.left(3000).constData());
    QCOMPARE(image.value(QStringLiteral("disposition")).toString(), QStringLiteral("inline"));
    // The Content-ID value comes wrapped in angle brackets, which the HTML's "cid:" reference
    // omits, so they are stripped before matching.
    const QString cid = image.value(QStringLiteral("cid")).toString().remove(u'<').remove(u'>');
    QVERIFY(!cid.isEmpty());
    QVERIFY(html.contains(QStringLiteral("cid:") + cid));
    // The decoded part is exactly as large as the decoded kPng bytes, so the image went out
    // unaltered.
    QCOMPARE(image.value(QStringLiteral("size")).toInt(), QByteArray::fromBase64(kPng).size());
    // The user is told, once and asynchronously, that the test went out to the typed address.
    QTRY_COMPARE(app.ui.messages.size(), 1);
    QCOMPARE(app.ui.messages.first().kind, TMsgKind::Information);
    QVERIFY(app.ui.messages.first().text.contains(QStringLiteral("revisora@pellimore.test")));

    // Another list chosen in "Para:" shows its records at the next visit.
    ribbon->setCurrentIndex(0);
    auto *list = form.findChild<TLookupCombo *>(QStringLiteral("wwLookupComboPara"));
    // Picks list 2 ("Socios") by key; activated is emitted by hand to reproduce what a user's
    // choice in the combo sends.
    list->setKey(2);
    emit list->activated(list->currentIndex());
    for (int i = 0; i < ribbon->count(); ++i)
        if (ribbon->tabText(i) == QStringLiteral("Vista previa"))
            ribbon->setCurrentIndex(i);
    // Socios has one row, so the preview shows its only address and the count becomes " de 1".
    QCOMPARE(to->text(), QStringLiteral("socia@pellimore.test"));
    QTRY_COMPARE(count->text(), QStringLiteral(" de 1"));
}

// An SMS plain-text campaign over a list with a MobileField shows mobile numbers as the preview
// recipient and offers no e-mail test button.
void TestEditorPreview::smsPreviewShowsTheMobileNumber()
{
    TTestApp app;
    const QString csv = app.folder.filePath(QStringLiteral("moviles.csv"));
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("Nombre,Correo,Movil\nAna,ana@pellimore.test,600111222\nLuis,luis@pellimore.test,600333444\n");
    }
    QSqlQuery q(app.dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField, MobileField, "
                                     "FieldList) VALUES (1, 'Moviles', 'CSV', ?, 'Correo', 'Movil', 'Nombre')")));
    q.addBindValue(csv);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, SendVia, IsPlainText, Message, ID_MAILLISTS) VALUES "
                                  "(1, 'SMS', 1, 'Hola [[Nombre]]', 1)")));
    TEditorWindow editor(*app.dm, 1);
    QVERIFY(editor.ready());
    TFormHTML &form = *editor.form;
    auto *ribbon = form.findChild<QTabWidget *>(QStringLiteral("TabControlRibbon"));
    QStringList tabs;
    for (int i = 0; i < ribbon->count(); ++i)
        tabs << ribbon->tabText(i);
    // Exactly two tabs, so index 1 used below is the preview tab.
    QCOMPARE(tabs, (QStringList{QStringLiteral("SMS"), QStringLiteral("Vista previa")}));
    QVERIFY(!form.findChild<QToolButton *>(QStringLiteral("ButtonTestMail")));
    ribbon->setCurrentIndex(1);
    auto *memo = form.findChild<QPlainTextEdit *>(QStringLiteral("PreviewMemo"));
    QVERIFY(memo->isVisible());
    QCOMPARE(memo->toPlainText(), QStringLiteral("Hola Ana"));
    // For SMS the "To" label shows the Movil column, not Correo.
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("LabelPreviewTo"))->text(), QStringLiteral("600111222"));
    QTest::mouseClick(form.findChild<QToolButton *>(QStringLiteral("ButtonNext")), Qt::LeftButton);
    QCOMPARE(memo->toPlainText(), QStringLiteral("Hola Luis"));
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("LabelPreviewTo"))->text(), QStringLiteral("600333444"));
    QTRY_COMPARE(form.findChild<QLabel *>(QStringLiteral("LabelCount"))->text(), QStringLiteral(" de 2"));
}

// A newsletter template with an embedded logo and a local product image, opened
// in the editor, edited and saved, then sent as a campaign: every recipient
// gets both images as inline parts that the HTML names by cid.
void TestEditorPreview::editedTemplateReachesRecipientsWithItsImages()
{
    TTestApp app;
    // Two recipients given as "address,name" lines; the placeholder body is replaced by the
    // template opened below.
    TCampaignFixture::create(*app.dm, app.folder.path(), {QStringLiteral("ana@example.com,Ana"), QStringLiteral("luis@example.org,Luis")},
                             m_smtp.port(), QStringLiteral("Boletín para [[Nombre]]"), QStringLiteral("<p>&nbsp;</p>"));
    const QString product = app.folder.filePath(QStringLiteral("producto.png"));
    // A 20x10 PNG written to disk; its file size is later compared with the received inline part.
    QImage picture(20, 10, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QVERIFY(picture.save(product));
    QFile original(QFINDTESTDATA("newsletter.html"));
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QString templateFile = app.folder.filePath(QStringLiteral("plantilla.html"));
    {
        QFile f(templateFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The template's placeholder file URL is pointed at the real product image, so the editor
        // and the sender can read it.
        f.write(QString::fromUtf8(original.readAll())
                    .replace(QStringLiteral("file:///nonexistent/producto.png"), QStringLiteral("file://") + product)
                    .toUtf8());
    }
    TEditorWindow editor(*app.dm, 1);
    QVERIFY(editor.ready());
    TFormHTML &form = *editor.form;
    // Queued answer for the file dialog that ButtonAbrir opens.
    app.ui.fileAnswers << templateFile;
    QTest::mouseClick(form.findChild<QToolButton *>(QStringLiteral("ButtonAbrir")), Qt::LeftButton);
    // Editor content changes arrive asynchronously, so each step polls GetHTML or the caret state
    // for up to 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(form.GetHTML().contains(QStringLiteral("oferta")), 30000);
    form.htmlEditor()->runScript(QStringLiteral("pellimore.selectText('oferta')"));
    // Bold is clicked only once the caret state reports the scripted selection; otherwise it could
    // apply to nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!form.htmlEditor()->caretState().isEmpty(), 30000);
    QTest::mouseClick(form.findChild<QToolButton *>(QStringLiteral("ButtonBold")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form.GetHTML().contains(QStringLiteral("<b>oferta</b>")), 30000);
    QTest::mouseClick(form.findChild<QToolButton *>(QStringLiteral("ButtonGuardar")), Qt::LeftButton);
    // Save must write the edited HTML to MAILINGS.Message, which is what the send run reads.
    QVERIFY(campaignRow(*app.dm, 1).value(QStringLiteral("Message")).toString().contains(QStringLiteral("<b>oferta</b>")));
    editor.form.reset();

    // Drops messages from earlier slots so waitForMessages(2) counts only this campaign's mails.
    m_smtp.clearMessages();
    execOrFail(*app.dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = 1"));
    TTestRunControl control;
    // The run is created, then started, then awaited, in that order.
    TQSendCampaign::Create(*app.dm, 1, control);
    control.started();
    QVERIFY(control.waitDone());
    QVERIFY(m_smtp.waitForMessages(2));
    QFile productFile(product);
    QVERIFY(productFile.open(QIODevice::ReadOnly));
    const int productSize = int(productFile.size());
    for (const TReceivedMail &mail : m_smtp.messages()) {
        const QString html = mail.partText(QStringLiteral("text/html"));
        const QList<QJsonObject> images = mail.parts(QStringLiteral("image/png"));
        QVERIFY2(html.contains(QStringLiteral("<b>oferta</b>")), qPrintable(html));
        // Each mail's HTML is merged: the greeting is present and no [[Nombre]] remains.
        QVERIFY(html.contains(QStringLiteral("Hola ")) && !html.contains(QStringLiteral("[[Nombre]]")));
        // Both the embedded logo and the local file were turned into parts; no data URI or file
        // URL is left.
        QVERIFY(!html.contains(QStringLiteral("data:image")) && !html.contains(QStringLiteral("file://")));
        QCOMPARE(images.size(), 2);
        QList<int> sizes;
        for (const QJsonObject &image : images) {
            QCOMPARE(image.value(QStringLiteral("disposition")).toString(), QStringLiteral("inline"));
            const QString cid = image.value(QStringLiteral("cid")).toString().remove(u'<').remove(u'>');
            // Each cid must appear as a quoted src attribute, not just anywhere in the HTML.
            QVERIFY2(html.contains(QStringLiteral("src=\"cid:") + cid + u'"'), qPrintable(cid));
            sizes << image.value(QStringLiteral("size")).toInt();
        }
        std::sort(sizes.begin(), sizes.end());
        // After an ascending sort the sizes must equal {kPng bytes, product file bytes}, which
        // holds only if the 1x1 logo is the smaller of the two.
        QCOMPARE(sizes, (QList<int>{int(QByteArray::fromBase64(kPng).size()), productSize}));
    }
}

// A background put on a block with "Insertar imagen" ("Fondo", a file), saved
// as the editor writes it, goes out with the campaign: the picture arrives
// whole as an inline part that the HTML names by cid.
void TestEditorPreview::backgroundSetInTheEditorReachesRecipients()
{
    TTestApp app;
    // One recipient; the paragraph sits inside a div, the block that receives the background.
    TCampaignFixture::create(*app.dm, app.folder.path(), {QStringLiteral("ana@example.com,Ana")}, m_smtp.port(),
                             QStringLiteral("Fondo"), QStringLiteral("<div><p>Hola [[Nombre]]</p></div>"));
    // The space and "&" in the file name make the editor escape the path when it writes the URL.
    const QString paper = app.folder.filePath(QStringLiteral("fondo & papel.png"));
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::yellow);
    QVERIFY(picture.save(paper));
    TEditorWindow editor(*app.dm, 1);
    QVERIFY(editor.ready());
    TFormHTML &form = *editor.form;
    // Puts the caret at offset 0 of "Hola" and waits until the editor reports an element under it,
    // which the image dialog needs.
    form.htmlEditor()->runScript(QStringLiteral("pellimore.placeCaret('Hola', 0)"));
    QTRY_VERIFY_WITH_TIMEOUT(form.htmlEditor()->caretState().value(QStringLiteral("hasElement")).toBool(), 30000);
    app.ui.fileAnswers << paper;
    // Drives the image dialog: ButtonArchivo takes the queued file answer, "Fondo" makes it a
    // background, index 1 targets the div, and OK closes it; the return value says whether the
    // dialog was accepted.
    app.ui.dialogAnswers << [](QDialog &d) {
        QTest::mouseClick(d.findChild<QToolButton *>(QStringLiteral("ButtonArchivo")), Qt::LeftButton);
        d.findChild<QRadioButton *>(QStringLiteral("RadioFondo"))->setChecked(true);
        d.findChild<QComboBox *>(QStringLiteral("ComboElemento"))->setCurrentIndex(1);  // the div
        d.findChild<QPushButton *>(QStringLiteral("ButtonOK"))->click();
        return d.result() == QDialog::Accepted;
    };
    QTest::mouseClick(form.findChild<QToolButton *>(QStringLiteral("ButtonImagen")), Qt::LeftButton);
    // The background is in place once the editor's HTML carries a background-image style.
    QTRY_VERIFY_WITH_TIMEOUT(form.GetHTML().contains(QStringLiteral("background-image")), 30000);
    QTest::mouseClick(form.findChild<QToolButton *>(QStringLiteral("ButtonGuardar")), Qt::LeftButton);
    const QString saved = campaignRow(*app.dm, 1).value(QStringLiteral("Message")).toString();
    // The editor's own spelling: quotes and & as character references.
    QVERIFY2(saved.contains(QStringLiteral("url(&quot;file://")), qPrintable(saved));
    editor.form.reset();

    m_smtp.clearMessages();
    execOrFail(*app.dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = 1"));
    TTestRunControl control;
    TQSendCampaign::Create(*app.dm, 1, control);
    control.started();
    QVERIFY(control.waitDone());
    QVERIFY(m_smtp.waitForMessages(1));
    const TReceivedMail mail = m_smtp.messages().first();
    const QString html = mail.partText(QStringLiteral("text/html"));
    const QList<QJsonObject> images = mail.parts(QStringLiteral("image/png"));
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first().value(QStringLiteral("disposition")).toString(), QStringLiteral("inline"));
    QFile file(paper);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Equal SHA-256 of the part and the file shows the picture arrived byte for byte.
    QCOMPARE(images.first().value(QStringLiteral("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()));
    const QString cid = images.first().value(QStringLiteral("cid")).toString().remove(u'<').remove(u'>');
    // The sender swaps the file URL for the cid inside the same &quot;-quoted url(), leaving no
    // file: reference.
    QVERIFY2(html.contains(QStringLiteral("url(&quot;cid:%1&quot;)").arg(cid)), qPrintable(html));
    QVERIFY(!html.contains(QStringLiteral("file:")));
    QVERIFY(html.contains(QStringLiteral("Hola Ana")));
}

// QTEST_MAIN supplies main, which builds the application and runs the slots; the .moc include is
// needed because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestEditorPreview)
#include "tst_editorpreview.moc"
