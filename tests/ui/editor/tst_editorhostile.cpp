// Templates and contact data written by strangers: nothing of theirs runs in the
// editor or the preview, no local file is read, nothing leaves the machine, and
// the body is saved as it was loaded.
#include "core/datamodule.h"
#include "support/editorwindow.h"
#include "support/testapp.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/main/campaignrows.h"

#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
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
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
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
// with what was loaded): a body fragment or a whole page, with what a template
// may carry just before its DOCTYPE (prefix) and just after it (afterDoctype).
QString hostileDocument(bool wholePage, const QString &secretFile, quint16 tcp, quint16 udp,
                        const QString &prefix = {}, const QString &afterDoctype = {})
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
    return prefix + QStringLiteral("<!DOCTYPE html>") + afterDoctype
           + QStringLiteral("\n<html><head><meta charset=\"windows-1252\"><title>Boletín</title>"
                            "<script>%1</script><meta http-equiv=\"refresh\" content=\"1;url=file://%2\"></head>"
                            "<body onload=\"document.title='MAR'+'CA-ONLOAD'\">%3</body></html>")
                 .arg(script, secretFile, body);
}

// What a page's own script would do to reach a STUN server: offer a data
// channel, so the engine gathers candidates; the title says when it is done.
QString stunScript(quint16 udp)
{
    return QStringLiteral("var pc=new RTCPeerConnection({iceServers:[{urls:'stun:127.0.0.1:%1'}]});"
                          "pc.createDataChannel('d');"
                          "pc.onicegatheringstatechange=function(){if(pc.iceGatheringState==='complete')document.title='ICE-FIN'};"
                          "pc.createOffer().then(function(o){return pc.setLocalDescription(o)})"
                          ".catch(function(e){document.title='ICE-ERROR '+e});")
        .arg(udp);
}

// Characters in front of a document, as a QString may hold them (NUL too).
QString chars(std::initializer_list<char16_t> list)
{
    QString out;
    for (char16_t c : list)
        out += QChar(c);
    return out;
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
    void editorRefusesAPageWhosePolicyIsNotFirstInHead_data();
    void editorRefusesAPageWhosePolicyIsNotFirstInHead();
    void refreshLoadsNothing_data();
    void refreshLoadsNothing();
    void theStunProbeIsLive();
    void webRtcSendsNoDatagram_data();
    void webRtcSendsNoDatagram();

private:
    void openEditor(int id);
    QToolButton *button(const QString &name);
    QVariant stored(const QString &column);
    // Gives any script of the page the time it would need, then checks that
    // nothing of it happened.
    void expectNothingRan(QWebEnginePage *page);

    TLeakCounter m_leaks;
    QString m_secretFile;
    std::unique_ptr<TTestApp> m_app;
    std::unique_ptr<TEditorWindow> m_editor;
};

void TestEditorHostile::initTestCase()
{
    QVERIFY(m_leaks.start());
}

void TestEditorHostile::init()
{
    m_app = std::make_unique<TTestApp>();
    m_secretFile = m_app->folder.filePath(QStringLiteral("secreto.txt"));
    QFile secret(m_secretFile);
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write(kSecret.toUtf8());
    m_leaks.connections = 0;
    m_leaks.datagrams = 0;
}

void TestEditorHostile::cleanup()
{
    m_editor.reset();
    m_app.reset();
}

void TestEditorHostile::openEditor(int id)
{
    m_editor = std::make_unique<TEditorWindow>(*m_app->dm, id, QStringLiteral("Modificar"));
    QVERIFY(QTest::qWaitForWindowExposed(m_editor->form.get()));
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->form->htmlEditor()->isReady(), kWait);
}

QToolButton *TestEditorHostile::button(const QString &name)
{
    auto *b = m_editor->form->findChild<QToolButton *>(name);
    if (!b)
        qFatal("no button %s", qPrintable(name));
    return b;
}

QVariant TestEditorHostile::stored(const QString &column)
{
    QSqlQuery q(m_app->dm->Connection());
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
    QTest::addColumn<QString>("prefix");        // before the page's DOCTYPE
    QTest::addColumn<QString>("afterDoctype");  // right after it
    // What the page is saved as: the document, without what came before its
    // DOCTYPE (the browser keeps none of it); empty: as the browser reads it.
    QTest::addColumn<bool>("savedAsLoaded");
    // Characters HTML's parser takes for text, not for blank space, before a
    // DOCTYPE (they open the body), and markup it passes over.
    const QList<std::pair<const char *, QString>> prefixes{
        {"vertical tab", chars({0x0B})},
        {"form feed", chars({0x0C})},
        {"NUL", chars({0x00})},
        {"two byte-order marks", chars({0xFEFF, 0xFEFF})},
        {"three byte-order marks", chars({0xFEFF, 0xFEFF, 0xFEFF})},
        {"comment", QStringLiteral("<!-- plantilla -->\n")},
        {"processing instruction", QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>")},
    };
    for (const char *route : {"stored", "Abrir", "Código HTML"}) {
        const QString r = QString::fromUtf8(route);
        for (bool page : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(r, page ? "page" : "fragment")))
                << r << page << QString() << QString() << true;
        for (const auto &[name, prefix] : prefixes)
            QTest::newRow(qPrintable(QStringLiteral("%1, page, %2 before the doctype").arg(r, QString::fromLatin1(name))))
                << r << true << prefix << QString() << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, page, vertical tab after the doctype").arg(r)))
            << r << true << QString() << chars({0x0B}) << false;
    }
}

void TestEditorHostile::hostileDocumentRunsNothing()
{
    QFETCH(QString, route);
    QFETCH(bool, wholePage);
    QFETCH(QString, prefix);
    QFETCH(QString, afterDoctype);
    QFETCH(bool, savedAsLoaded);
    const QString document = hostileDocument(wholePage, m_secretFile, m_leaks.tcp.serverPort(), m_leaks.udp.localPort(),
                                             prefix, afterDoctype);
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (1, ?)")));
    q.addBindValue(route == QLatin1String("stored") ? document : QStringLiteral("<p>x</p>"));
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    openEditor(1);
    THtmlEditorView *editor = m_editor->form->htmlEditor();

    if (route == QLatin1String("Abrir")) {
        const QString file = m_app->folder.filePath(QStringLiteral("plantilla.html"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Written in the encoding the page declares (byte-order marks only
        // exist in UTF-8, which the first of them then announces).
        const bool utf8 = !wholePage || prefix.contains(QChar(0xFEFF));
        QStringEncoder encoder(utf8 ? QStringConverter::Utf8 : QStringConverter::Latin1);
        f.write(encoder.encode(document));
        f.close();
        m_app->ui.fileAnswers << file;
        QTest::mouseClick(button(QStringLiteral("ButtonAbrir")), Qt::LeftButton);
    } else if (route == QStringLiteral("Código HTML")) {
        QTest::mouseClick(button(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
        m_editor->form->findChild<QPlainTextEdit *>(QStringLiteral("MemoHTML"))->setPlainText(document);
        QTest::mouseClick(button(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
    }
    QTRY_VERIFY_WITH_TIMEOUT(editor->isReady() && editor->html().contains(QStringLiteral("Adiós")), kWait);
    expectNothingRan(editor->view()->page());
    QVERIFY(m_app->ui.messages.isEmpty());

    QTest::mouseClick(button(QStringLiteral("ButtonGuardar")), Qt::LeftButton);
    const QString saved = stored(QStringLiteral("Message")).toString();
    if (savedAsLoaded) {
        QCOMPARE(saved, document.mid(prefix.size()));
    } else {
        // Text after the DOCTYPE opens the body: the head's elements move into
        // it, as in any browser; the body's content is all there.
        QVERIFY2(saved.startsWith(QStringLiteral("<!DOCTYPE html>")), qPrintable(saved.left(200)));
        QVERIFY(saved.contains(QStringLiteral("<p>Hola</p>")) && saved.contains(QStringLiteral("<p>Adiós</p>")));
    }
    QVERIFY(!saved.contains(QStringLiteral("data-pellimore")) && !saved.contains(QStringLiteral("Content-Security-Policy")));
    QVERIFY(!saved.contains(QStringLiteral("MARCA")) && !saved.contains(kSecret));
    QVERIFY(!stored(QStringLiteral("MessageTxt")).toString().contains(kSecret));

    // The policy outlives the element that brought it: markup inserted later
    // (a paste, an insertion) runs nothing either.
    editor->runScript(QStringLiteral("pellimore.placeCaret('Adiós', 0)"));
    editor->insertHtml(QStringLiteral("<img src=\"y\" onerror=\"document.title='MAR'+'CA-INSERTADO'\"><p>Insertado</p>"));
    QTRY_VERIFY_WITH_TIMEOUT(editor->currentHtml().value_or(QString()).contains(QStringLiteral("Insertado")), kWait);
    expectNothingRan(editor->view()->page());
    QVERIFY(editor->refresh());
    QVERIFY(!editor->html().contains(QStringLiteral("MARCA")));
}

// Contact data merged into the previewed body: nothing of it runs.
void TestEditorHostile::hostileContactDataRunsNothingInThePreview()
{
    const QString csv = m_app->folder.filePath(QStringLiteral("socios.csv"));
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
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField, FieldList) "
                                     "VALUES (1, 'Socios', 'CSV', ?, 'Correo', 'Nombre')")));
    q.addBindValue(csv);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Subject, Message, ID_MAILLISTS) "
                                  "VALUES (1, 'Hola', '<p>Hola [[Nombre]]</p><p>Fin</p>', 1)")));
    openEditor(1);
    auto *ribbon = m_editor->form->findChild<QTabWidget *>(QStringLiteral("TabControlRibbon"));
    for (int i = 0; i < ribbon->count(); ++i)
        if (ribbon->tabText(i) == QStringLiteral("Vista previa"))
            ribbon->setCurrentIndex(i);
    auto *preview = m_editor->form->findChild<QWebEngineView *>(QStringLiteral("PreviewHTML"));
    QVERIFY(preview);
    QVERIFY(preview->isVisible());
    QVERIFY(m_app->ui.messages.isEmpty());
    for (const QString &to : {QStringLiteral("ana@pellimore.test"), QStringLiteral("luis@pellimore.test")}) {
        QCOMPARE(m_editor->form->findChild<QLabel *>(QStringLiteral("LabelPreviewTo"))->text(), to);
        QTRY_COMPARE_WITH_TIMEOUT(preview->url().scheme(), QStringLiteral("pellimore"), kWait);
        expectNothingRan(preview->page());
        QTest::mouseClick(button(QStringLiteral("ButtonNext")), Qt::LeftButton);
    }
}

// Even a script that did run beside the page (the editor's own world) reads no
// local file: file addresses load only as pictures, fonts and style sheets.
void TestEditorHostile::localFilesAreShownAsPicturesOnly()
{
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (1, '<p>x</p>')")));
    openEditor(1);
    THtmlEditorView *editor = m_editor->form->htmlEditor();
    editor->runScript(QStringLiteral("fetch('file://%1').then(function(r){return r.text()})"
                                     ".then(function(t){document.title='LEIDO '+t}, function(){document.title='BLOQUEADO'})")
                          .arg(m_secretFile));
    QTRY_COMPARE_WITH_TIMEOUT(editor->view()->page()->title(), QStringLiteral("BLOQUEADO"), kWait);
}

// The policy comes before anything a document could run, whatever precedes it:
// the served text begins with HTML's blanks and a DOCTYPE at most, followed at
// once by the policy; what else stood in front of the DOCTYPE is dropped, and
// text there puts the policy in front of everything.
void TestEditorHostile::policyStandsInFrontOfEveryDocument_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("kept");  // what stays in front of the policy
    QTest::addColumn<QString>("rest");  // what follows it
    const QString page = QStringLiteral("<html><head><script>x()</script></head></html>");
    QTest::newRow("fragment") << "<script>x()</script><p>a</p>" << "" << "<script>x()</script><p>a</p>";
    // The blanks after a DOCTYPE go in front of it (the parser passes over them
    // in both places; in <head> they would be text).
    QTest::newRow("doctype") << "<!DOCTYPE html>\n" + page << "\n<!DOCTYPE html>" << page;
    QTest::newRow("doctype, blanks after it") << "\n<!DOCTYPE html> \r\n\t\f" + page << "\n \r\n\t\f<!DOCTYPE html>" << page;
    QTest::newRow("blanks, doctype") << "  \n<!doctype html><script>x()</script>" << "  \n<!doctype html>"
                                     << "<script>x()</script>";
    QTest::newRow("abrupt comment") << "<!--><script>x()</script><!-- --><!DOCTYPE html>" << ""
                                    << "<!--><script>x()</script><!-- --><!DOCTYPE html>";
    QTest::newRow("comment before doctype") << "<!-- a --><!DOCTYPE html><html></html>" << "<!DOCTYPE html>" << "<html></html>";
    QTest::newRow("vertical tab") << chars({0x0B}) + "<!DOCTYPE html>" + page << "<!DOCTYPE html>" << page;
    QTest::newRow("form feed") << chars({0x0C}) + "<!DOCTYPE html>" + page << chars({0x0C}) + "<!DOCTYPE html>" << page;
    QTest::newRow("NUL") << chars({0x00}) + "<!DOCTYPE html>" + page << "<!DOCTYPE html>" << page;
    QTest::newRow("byte-order marks, blanks between")
        << chars({0xFEFF, 0x20, 0xFEFF, 0x0A, 0xFEFF}) + "<!DOCTYPE html>" + page << " \n<!DOCTYPE html>" << page;
    QTest::newRow("other invisible characters") << chars({0x00A0, 0x200B, 0x2028, 0x0085, 0x007F}) + "<!DOCTYPE html>" + page
                                                << "<!DOCTYPE html>" << page;
    QTest::newRow("processing instruction") << "<?xml version=\"1.0\"?>\r\n<!DOCTYPE html>\n" + page
                                            << "\r\n\n<!DOCTYPE html>" << page;
    QTest::newRow("comments ended every way") << "<!---><!-- a --!><!-- b -- --><!-- c---><!-->\v<!doctype html>" + page
                                              << "<!doctype html>" << page;
    // Each comment is read once: a run of them costs one pass.
    QTest::newRow("a hundred thousand comments") << QStringLiteral("<!-- x -->").repeated(100000) + "<!DOCTYPE html>" + page
                                                 << "<!DOCTYPE html>" << page;
    QTest::newRow("bogus markup declaration") << "<![CDATA[ x ]]><!DOCTYPE html>" + page << "<!DOCTYPE html>" << page;
    QTest::newRow("vertical tab after the doctype") << "<!DOCTYPE html>" + chars({0x0B}) + page << "<!DOCTYPE html>"
                                                    << chars({0x0B}) + page;
    QTest::newRow("blank, vertical tab after the doctype") << "<!DOCTYPE html> " + chars({0x0B, 0x0A}) + page
                                                           << " <!DOCTYPE html>" << chars({0x0B, 0x0A}) + page;
    QTest::newRow("doctype ends at its first >") << "<!DOCTYPE html PUBLIC \"a>b\"><script>x()</script>"
                                                 << "<!DOCTYPE html PUBLIC \"a>" << "b\"><script>x()</script>";
    QTest::newRow("text before doctype") << "Hola<!DOCTYPE html>" + page << "" << "Hola<!DOCTYPE html>" + page;
    QTest::newRow("comment never closed") << "<!-- <!DOCTYPE html>" + page << "" << "<!-- <!DOCTYPE html>" + page;
    QTest::newRow("doctype never closed") << "\v<!DOCTYPE html" << "" << "\v<!DOCTYPE html";
    QTest::newRow("empty") << "" << "" << "";
}

void TestEditorHostile::policyStandsInFrontOfEveryDocument()
{
    QFETCH(QString, html);
    QFETCH(QString, kept);
    QFETCH(QString, rest);
    const QString guarded = QString::fromUtf8(THtmlEditorView::guardedDocument(html));
    static const QRegularExpression policy(QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"[^\"]*\" "
                                                          "data-pellimore=\"(page|fragment)\">"));
    const QRegularExpressionMatch m = policy.match(guarded);
    QVERIFY(m.hasMatch());
    QVERIFY(m.captured().contains(QStringLiteral("script-src 'none'")));
    QCOMPARE(m.capturedStart(), kept.size());
    QCOMPARE(guarded.left(m.capturedStart()), kept);
    QCOMPARE(guarded.mid(m.capturedEnd()), rest);
    // Nothing but blanks and one DOCTYPE token in front of the policy, whatever
    // the row says.
    static const QRegularExpression front(QStringLiteral("^[\\t\\n\\f\\r ]*(<!doctype[^>]*>)?$"),
                                          QRegularExpression::CaseInsensitiveOption);
    QVERIFY(front.match(guarded.left(m.capturedStart())).hasMatch());
}

// The editor's script edits a page only when the policy is the first thing of
// its <head>. A page where it is not (made so here by a script of the test, run
// beside the editor's while the page is parsed) is refused: the window says so
// in Spanish, the page stays not editable, and the document kept (saved, shown
// by "Código HTML") is the one given, not what the page holds.
void TestEditorHostile::editorRefusesAPageWhosePolicyIsNotFirstInHead_data()
{
    QTest::addColumn<QString>("change");  // run on the policy element once the page is parsed
    QTest::addColumn<bool>("refused");
    QTest::newRow("left where it is") << "" << false;
    QTest::newRow("moved into the body") << "document.body.appendChild(guard);" << true;
    QTest::newRow("moved out of the head") << "document.documentElement.appendChild(guard);" << true;
    QTest::newRow("something before it in the head")
        << "document.head.insertBefore(document.createElement('title'), guard);" << true;
    QTest::newRow("removed") << "guard.remove();" << true;
    QTest::newRow("an imitation in its place")
        << "var fake=document.createElement('meta');fake.setAttribute('data-pellimore','page');"
           "document.head.insertBefore(fake, guard);guard.remove();"
        << true;
}

void TestEditorHostile::editorRefusesAPageWhosePolicyIsNotFirstInHead()
{
    QFETCH(QString, change);
    QFETCH(bool, refused);
    const QString body = QStringLiteral("<p>Hola</p><p>Adiós</p>");
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (1, ?)")));
    q.addBindValue(body);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    openEditor(1);
    THtmlEditorView *editor = m_editor->form->htmlEditor();
    QWebEnginePage *page = editor->view()->page();

    // From the next document on, the test's script changes the page once it is
    // parsed, before the editor's script looks at it. One page serves every
    // editor: the script goes away when the row ends.
    QWebEngineScript moveGuard;
    moveGuard.setName(QStringLiteral("test-move-guard"));
    moveGuard.setWorldId(QWebEngineScript::ApplicationWorld);
    moveGuard.setInjectionPoint(QWebEngineScript::DocumentCreation);
    moveGuard.setRunsOnSubFrames(false);
    moveGuard.setSourceCode(QStringLiteral("document.addEventListener('readystatechange',function(){"
                                           "if(document.readyState!=='interactive')return;"
                                           "var guard=document.querySelector('meta[data-pellimore]');"
                                           "document.body.insertAdjacentHTML('beforeend','<p>Cambiado</p>');%1});")
                                .arg(change));
    page->scripts().insert(moveGuard);
    struct Remove
    {
        QWebEnginePage *page;
        QWebEngineScript script;
        ~Remove() { page->scripts().remove(script); }
    } remove{page, moveGuard};

    // The same document again, through "Código HTML".
    QTest::mouseClick(button(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
    auto *memo = m_editor->form->findChild<QPlainTextEdit *>(QStringLiteral("MemoHTML"));
    QCOMPARE(memo->toPlainText(), body);
    QTest::mouseClick(button(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
    if (!refused) {
        QTRY_VERIFY_WITH_TIMEOUT(editor->isReady(), kWait);
        QVERIFY(editor->html().contains(QStringLiteral("Cambiado")));
        QVERIFY(!editor->isRefused());
        QVERIFY(m_app->ui.messages.isEmpty());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(editor->isRefused(), kWait);
    QVERIFY(!editor->isReady());
    QTRY_COMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
    QVERIFY2(m_app->ui.messages.first().text.contains(QStringLiteral("no se puede editar")), qPrintable(m_app->ui.messages.first().text));
    // The page is not editable, and the window keeps the document it gave.
    auto designMode = std::make_shared<QString>();
    page->runJavaScript(QStringLiteral("document.designMode"), QWebEngineScript::ApplicationWorld,
                        [designMode](const QVariant &v) { *designMode = v.toString(); });
    QTRY_COMPARE_WITH_TIMEOUT(*designMode, QStringLiteral("off"), kWait);
    QCOMPARE(editor->html(), body);
    QCOMPARE(m_editor->form->GetHTML(), body);
    QVERIFY(!m_editor->form->hasUnsavedChanges());
    QTest::mouseClick(button(QStringLiteral("ButtonGuardar")), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("Message")).toString(), body);
    QTest::mouseClick(button(QStringLiteral("ButtonCodigoHTML")), Qt::LeftButton);
    QCOMPARE(memo->toPlainText(), body);
    QCOMPARE(m_app->ui.messages.size(), 1);
}

// A refresh of the document, even to its own address, loads nothing: the
// document and what the user typed in it stay, and closing asks nothing when
// nothing was typed.
void TestEditorHostile::refreshLoadsNothing_data()
{
    QTest::addColumn<QString>("document");
    QTest::newRow("at once, in the body") << "<p>Hola</p><meta http-equiv=\"refresh\" content=\"0\"><p>Adiós</p>";
    QTest::newRow("after a second, in the body") << "<p>Hola</p><meta http-equiv=\"refresh\" content=\"1\"><p>Adiós</p>";
    QTest::newRow("at once, empty address") << "<p>Hola</p><meta http-equiv=\"refresh\" content=\"0; url=\"><p>Adiós</p>";
    QTest::newRow("at once, in the head of a page")
        << "<!DOCTYPE html>\n<html><head><meta http-equiv=\"refresh\" content=\"0\"></head><body><p>Hola</p><p>Adiós</p></body></html>";
}

void TestEditorHostile::refreshLoadsNothing()
{
    QFETCH(QString, document);
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (1, ?)")));
    q.addBindValue(document);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    openEditor(1);
    THtmlEditorView *editor = m_editor->form->htmlEditor();
    QWebEnginePage *page = editor->view()->page();
    // A refused navigation may still announce its start: what counts is a
    // document that loaded.
    QSignalSpy finished(page, &QWebEnginePage::loadFinished);
    QSignalSpy ready(editor, &THtmlEditorView::documentReady);
    const auto loads = [&finished] {
        int n = 0;
        for (const QList<QVariant> &load : finished)
            n += load.value(0).toBool() ? 1 : 0;
        return n;
    };
    const QUrl address = page->url();
    QTest::qWait(3000);
    QCOMPARE(loads(), 0);
    QCOMPARE(ready.count(), 0);
    QCOMPARE(page->url(), address);
    QVERIFY(!m_editor->form->hasUnsavedChanges());

    editor->runScript(QStringLiteral("pellimore.placeCaret('Adiós', 0)"));
    editor->insertText(QStringLiteral("Escrito "));
    QTest::qWait(2000);
    QCOMPARE(loads(), 0);
    QCOMPARE(ready.count(), 0);
    QVERIFY(editor->refresh());
    QVERIFY2(editor->html().contains(QStringLiteral("Escrito Adiós")), qPrintable(editor->html()));
    QVERIFY(m_editor->form->hasUnsavedChanges());
    QVERIFY(m_app->ui.messages.isEmpty());
}

// The control: an engine without the application's switches, even with
// WebRTCPublicInterfacesOnly, sends STUN requests to the local UDP port, so
// the count below would see them.
void TestEditorHostile::theStunProbeIsLive()
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(PELLIMORE_STUN_PROBE), {stunScript(m_leaks.udp.localPort())});
    QVERIFY(probe.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_leaks.datagrams > 0, kWait);
    probe.kill();
    probe.waitForFinished();
}

// No page of the application sends a UDP datagram through WebRTC, whether the
// script runs in the editor's own world or in a page that allows script.
void TestEditorHostile::webRtcSendsNoDatagram_data()
{
    QTest::addColumn<bool>("editorWorld");
    QTest::newRow("the editor's own world") << true;
    QTest::newRow("a page whose script runs") << false;
}

void TestEditorHostile::webRtcSendsNoDatagram()
{
    QFETCH(bool, editorWorld);
    const QString script = stunScript(m_leaks.udp.localPort());
    std::unique_ptr<QWebEnginePage> own;
    QWebEnginePage *page = nullptr;
    if (editorWorld) {
        QSqlQuery q(m_app->dm->Connection());
        QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, Message) VALUES (1, '<p>x</p>')")));
        openEditor(1);
        page = m_editor->form->htmlEditor()->view()->page();
        m_editor->form->htmlEditor()->runScript(script);
    } else {
        own = std::make_unique<QWebEnginePage>(THtmlEditorView::profile());
        page = own.get();
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->setHtml(QStringLiteral("<title>x</title><script>%1</script>").arg(script));
        QVERIFY(loaded.wait(kWait));
    }
    // The engine has tried: the gathering ended (with no candidate).
    QTRY_COMPARE_WITH_TIMEOUT(page->title(), QStringLiteral("ICE-FIN"), kWait);
    QTest::qWait(2000);
    QCOMPARE(m_leaks.datagrams, 0);
    QCOMPARE(m_leaks.connections, 0);
}

QTEST_MAIN(TestEditorHostile)
#include "tst_editorhostile.moc"
