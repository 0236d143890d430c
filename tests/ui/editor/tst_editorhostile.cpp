// Templates and contact data written by strangers: nothing of theirs runs in the
// editor or the preview, no local file is read, nothing leaves the machine, and
// the body is saved as it was loaded.
#include "core/datamodule.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/main/campaignrows.h"

#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QSqlError>
#include <QStringEncoder>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <QUdpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtTest>

namespace {

const int kWait = 30000;
const QString kSecret = QStringLiteral("SECRETO-7731");

// What a hostile script would do, with its marks built at run time so that the
// document's own text never holds them: change the title and the body, read a
// local file, call the editor's web channel, reach a local TCP port and a STUN
// server on a local UDP port.
QString hostileScript(const QString &secretFile, quint16 tcp, quint16 udp)
{
    return QStringLiteral(
               "var m='MAR'+'CA';document.title=m+'-TITULO';"
               "document.body.insertAdjacentHTML('beforeend','<p>'+m+'-SCRIPT</p>');"
               "fetch('file://%1').then(function(r){return r.text()}).then(function(t){document.body.append(m+'-FETCH'+t)});"
               "fetch('http://127.0.0.1:%2/fetch');"
               "try{new QWebChannel(qt.webChannelTransport,function(c){c.objects.editor.documentChanged(0,'<p>'+m+'-CANAL</p>','')})}catch(e){}"
               "var pc=new RTCPeerConnection({iceServers:[{urls:'stun:127.0.0.1:%3'}]});pc.createDataChannel('d');"
               "pc.createOffer().then(function(o){return pc.setLocalDescription(o)});")
        .arg(secretFile)
        .arg(tcp)
        .arg(udp);
}

// A document as the browser writes it back (so what is saved can be compared
// with what was loaded): a body fragment or a whole page.
QString hostileDocument(bool wholePage, const QString &secretFile, quint16 tcp, quint16 udp)
{
    const QString script = hostileScript(secretFile, tcp, udp);
    const QString body = QStringLiteral(
                             "<p>Hola</p><script>%1</script>"
                             "<img src=\"x\" onerror=\"document.title='MAR'+'CA-ONERROR'\">"
                             "<img src=\"http://127.0.0.1:%2/pixel.png\">"
                             "<iframe src=\"file://%3\"></iframe>"
                             "<a href=\"javascript:document.title='MAR'+'CA-ENLACE'\">enlace</a>"
                             "<p>Adiós</p>")
                             .arg(script)
                             .arg(tcp)
                             .arg(secretFile);
    if (!wholePage)
        return body;
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"windows-1252\"><title>Boletín</title>"
                          "<script>%1</script><meta http-equiv=\"refresh\" content=\"1;url=file://%2\"></head>"
                          "<body onload=\"document.title='MAR'+'CA-ONLOAD'\">%3</body></html>")
        .arg(script, secretFile, body);
}

// Counts what reaches the local TCP port and the local UDP port.
struct TLeakCounter
{
    QTcpServer tcp;
    QUdpSocket udp;
    int connections = 0;
    int datagrams = 0;

    bool start()
    {
        if (!tcp.listen(QHostAddress::LocalHost) || !udp.bind(QHostAddress::LocalHost, 0))
            return false;
        QObject::connect(&tcp, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = tcp.nextPendingConnection()) {
                ++connections;
                s->deleteLater();
            }
        });
        QObject::connect(&udp, &QUdpSocket::readyRead, [this] {
            while (udp.hasPendingDatagrams()) {
                udp.receiveDatagram();
                ++datagrams;
            }
        });
        return true;
    }
};

} // namespace

class TestEditorHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void theHostileDocumentIsLive();
    void hostileDocumentRunsNothing_data();
    void hostileDocumentRunsNothing();
    void hostileContactDataRunsNothingInThePreview();
    void localFilesAreShownAsPicturesOnly();
    void policyStandsInFrontOfEveryDocument_data();
    void policyStandsInFrontOfEveryDocument();

private:
    void openEditor(int id);
    QToolButton *button(const QString &name);
    QVariant stored(const QString &column);
    // Gives any script of the page the time it would need, then checks that
    // nothing of it happened.
    void expectNothingRan(QWebEnginePage *page);

    TLeakCounter m_leaks;
    QString m_secretFile;
    std::unique_ptr<TTempAppFolder> m_folder;
    std::unique_ptr<TRecordingUserInterface> m_ui;
    std::unique_ptr<TDataModuleMain> m_dm;
    std::unique_ptr<QSqlTableModel> m_row;
    std::unique_ptr<TCampaignEditContext> m_ctx;
    std::unique_ptr<TFormHTML> m_form;
};

void TestEditorHostile::initTestCase()
{
    QVERIFY(m_leaks.start());
}

void TestEditorHostile::init()
{
    m_folder = std::make_unique<TTempAppFolder>();
    m_ui = std::make_unique<TRecordingUserInterface>();
    m_dm = m_folder->start(*m_ui);
    m_secretFile = m_folder->filePath(QStringLiteral("secreto.txt"));
    QFile secret(m_secretFile);
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write(kSecret.toUtf8());
    m_leaks.connections = 0;
    m_leaks.datagrams = 0;
}

void TestEditorHostile::cleanup()
{
    m_form.reset();
    m_ctx.reset();
    m_row.reset();
    m_dm.reset();
    m_ui.reset();
    m_folder.reset();
}

void TestEditorHostile::openEditor(int id)
{
    m_dm->QueryMaillists->select();
    m_dm->QueryAccounts->select();
    m_row = qEditCampaignRow(*m_dm, id);
    m_ctx = std::make_unique<TCampaignEditContext>();
    m_ctx->row = m_row.get();
    m_ctx->caption = QStringLiteral("Modificar");
    m_form = std::make_unique<TFormHTML>(*m_ctx);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QTRY_VERIFY_WITH_TIMEOUT(m_form->htmlEditor()->isReady(), kWait);
}

QToolButton *TestEditorHostile::button(const QString &name)
{
    auto *b = m_form->findChild<QToolButton *>(name);
    if (!b)
        qFatal("no button %s", qPrintable(name));
    return b;
}

QVariant TestEditorHostile::stored(const QString &column)
{
    QSqlQuery q(m_dm->Connection());
    q.exec(QStringLiteral("SELECT %1 FROM MAILINGS WHERE ID_MAILINGS = 1").arg(column));
    return q.next() ? q.value(0) : QVariant();
}

void TestEditorHostile::expectNothingRan(QWebEnginePage *page)
{
    // The refresh of the whole page asks for one second; the rest is immediate.
    QTest::qWait(2500);
    QVERIFY2(!page->title().contains(QStringLiteral("MARCA")), qPrintable(page->title()));
    QCOMPARE(page->url().scheme(), QStringLiteral("pellimore"));
    QCOMPARE(m_leaks.connections, 0);
    QCOMPARE(m_leaks.datagrams, 0);
}

// The control: in a page of default settings the same document does run, so the
// checks below would see it.
void TestEditorHostile::theHostileDocumentIsLive()
{
    QWebEnginePage page;
    page.setHtml(hostileDocument(false, m_secretFile, m_leaks.tcp.serverPort(), m_leaks.udp.localPort()),
                 QUrl(QStringLiteral("file:///")));
    QTRY_VERIFY_WITH_TIMEOUT(page.title().contains(QStringLiteral("MARCA")), kWait);
}

void TestEditorHostile::hostileDocumentRunsNothing_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("wholePage");
    for (const char *route : {"stored", "Abrir", "Código HTML"})
        for (bool page : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QString::fromUtf8(route), page ? "page" : "fragment")))
                << QString::fromUtf8(route) << page;
}

void TestEditorHostile::hostileDocumentRunsNothing()
{
    QFETCH(QString, route);
    QFETCH(bool, wholePage);
    const QString document = hostileDocument(wholePage, m_secretFile, m_leaks.tcp.serverPort(), m_leaks.udp.localPort());
    QSqlQuery q(m_dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (1, ?)")));
    q.addBindValue(route == QLatin1String("stored") ? document : QStringLiteral("<p>x</p>"));
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    openEditor(1);
    THtmlEditorView *editor = m_form->htmlEditor();

    if (route == QLatin1String("Abrir")) {
        const QString file = m_folder->filePath(QStringLiteral("plantilla.html"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Written in the encoding the page declares.
        QStringEncoder encoder(wholePage ? QStringConverter::Latin1 : QStringConverter::Utf8);
        f.write(encoder.encode(document));
        f.close();
        m_ui->fileAnswers << file;
        QTest::mouseClick(button(QStringLiteral("ButtonAbrir")), Qt::LeftButton);
    } else if (route == QStringLiteral("Código HTML")) {
        QTest::mouseClick(button(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
        m_form->findChild<QPlainTextEdit *>(QStringLiteral("MemoHTML"))->setPlainText(document);
        QTest::mouseClick(button(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
    }
    QTRY_VERIFY_WITH_TIMEOUT(editor->isReady() && editor->html().contains(QStringLiteral("Adiós")), kWait);
    expectNothingRan(editor->view()->page());

    QTest::mouseClick(button(QStringLiteral("ButtonGuardar")), Qt::LeftButton);
    const QString saved = stored(QStringLiteral("Message")).toString();
    QCOMPARE(saved, document);
    QVERIFY(!saved.contains(QStringLiteral("MARCA")) && !saved.contains(kSecret));
    QVERIFY(!stored(QStringLiteral("MessageTxt")).toString().contains(kSecret));

    // The policy outlives the element that brought it: markup inserted later
    // (a paste, an insertion) runs nothing either.
    editor->runScript(QStringLiteral("pellimore.placeCaret('Adiós', 0)"));
    editor->insertHtml(QStringLiteral("<img src=\"y\" onerror=\"document.title='MAR'+'CA-INSERTADO'\"><p>Insertado</p>"));
    QTRY_VERIFY_WITH_TIMEOUT(editor->html().contains(QStringLiteral("Insertado")), kWait);
    expectNothingRan(editor->view()->page());
    QVERIFY(editor->refresh());
    QVERIFY(!editor->html().contains(QStringLiteral("MARCA")));
}

// Contact data merged into the previewed body: nothing of it runs.
void TestEditorHostile::hostileContactDataRunsNothingInThePreview()
{
    const QString csv = m_folder->filePath(QStringLiteral("socios.csv"));
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("Nombre,Correo\n");
        // Values as a partner's list could hold them (no quotes or separators:
        // the list's reader drops an item holding a quote).
        f.write("<img src=x onerror=document.title='MAR'+'CA-CSV'>,ana@pellimore.test\n");
        f.write(QStringLiteral("<script>document.title='MAR'+'CA-SCRIPT'</script>"
                               "<img src=y onerror=fetch('http://127.0.0.1:%1/csv')><iframe src=file://%2></iframe>,"
                               "luis@pellimore.test\n")
                    .arg(m_leaks.tcp.serverPort())
                    .arg(m_secretFile)
                    .toUtf8());
    }
    QSqlQuery q(m_dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField, FieldList) "
                                     "VALUES (1, 'Socios', 'CSV', ?, 'Correo', 'Nombre')")));
    q.addBindValue(csv);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Subject, Message, ID_MAILLISTS) "
                                  "VALUES (1, 'Hola', '<p>Hola [[Nombre]]</p><p>Fin</p>', 1)")));
    openEditor(1);
    auto *ribbon = m_form->findChild<QTabWidget *>(QStringLiteral("TabControlRibbon"));
    for (int i = 0; i < ribbon->count(); ++i)
        if (ribbon->tabText(i) == QStringLiteral("Vista previa"))
            ribbon->setCurrentIndex(i);
    auto *preview = m_form->findChild<QWebEngineView *>(QStringLiteral("PreviewHTML"));
    QVERIFY(preview);
    QVERIFY(preview->isVisible());
    QVERIFY(m_ui->messages.isEmpty());
    for (const QString &to : {QStringLiteral("ana@pellimore.test"), QStringLiteral("luis@pellimore.test")}) {
        QCOMPARE(m_form->findChild<QLabel *>(QStringLiteral("LabelPreviewTo"))->text(), to);
        QTRY_COMPARE_WITH_TIMEOUT(preview->url().scheme(), QStringLiteral("pellimore"), kWait);
        expectNothingRan(preview->page());
        QTest::mouseClick(button(QStringLiteral("ButtonNext")), Qt::LeftButton);
    }
}

// Even a script that did run beside the page (the editor's own world) reads no
// local file: file addresses load only as pictures, fonts and style sheets.
void TestEditorHostile::localFilesAreShownAsPicturesOnly()
{
    QSqlQuery q(m_dm->Connection());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (1, '<p>x</p>')")));
    openEditor(1);
    THtmlEditorView *editor = m_form->htmlEditor();
    editor->runScript(QStringLiteral("fetch('file://%1').then(function(r){return r.text()})"
                                     ".then(function(t){document.title='LEIDO '+t}, function(){document.title='BLOQUEADO'})")
                          .arg(m_secretFile));
    QTRY_COMPARE_WITH_TIMEOUT(editor->view()->page()->title(), QStringLiteral("BLOQUEADO"), kWait);
}

// The policy comes before anything a document could run, whatever precedes it.
void TestEditorHostile::policyStandsInFrontOfEveryDocument_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("policyAt");  // characters of the document before the policy
    QTest::newRow("fragment") << "<script>x()</script><p>a</p>" << 0;
    QTest::newRow("doctype") << "<!DOCTYPE html>\n<html><head><script>x()</script></head></html>" << 16;
    QTest::newRow("blanks, doctype") << "  \n<!doctype html><script>x()</script>" << 18;
    QTest::newRow("abrupt comment") << "<!--><script>x()</script><!-- --><!DOCTYPE html>" << 0;
    QTest::newRow("comment before doctype") << "<!-- a --><!DOCTYPE html><html></html>" << 0;
}

void TestEditorHostile::policyStandsInFrontOfEveryDocument()
{
    QFETCH(QString, html);
    QFETCH(int, policyAt);
    const QString guarded = QString::fromUtf8(THtmlEditorView::guardedDocument(html));
    QCOMPARE(guarded.indexOf(QStringLiteral("<meta http-equiv=\"Content-Security-Policy\"")), policyAt);
    QVERIFY(guarded.contains(QStringLiteral("script-src 'none'")));
    QCOMPARE(guarded.left(policyAt), html.left(policyAt));
}

QTEST_MAIN(TestEditorHostile)
#include "tst_editorhostile.moc"
