#include "htmleditorview.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTextDocumentFragment>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

static void initEditorResources()
{
    Q_INIT_RESOURCE(htmleditor);
}

namespace {

// Nothing leaves the machine by itself: remote images, style sheets and scripts
// of a pasted or loaded document are not fetched.
class TNetworkBlocker : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        static const QStringList blocked{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ws"),
                                         QStringLiteral("wss"), QStringLiteral("ftp")};
        if (blocked.contains(info.requestUrl().scheme().toLower()))
            info.block(true);
    }
};

// The editor's page follows no link and submits no form.
class TEditorPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &, NavigationType type, bool) override
    {
        return type != NavigationTypeLinkClicked && type != NavigationTypeFormSubmitted;
    }
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
};

QString resourceText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QWebEngineScript script(const QString &name, const QString &source, QWebEngineScript::InjectionPoint point)
{
    QWebEngineScript s;
    s.setName(name);
    s.setSourceCode(source);
    s.setInjectionPoint(point);
    s.setWorldId(QWebEngineScript::MainWorld);
    s.setRunsOnSubFrames(false);
    return s;
}

bool isWholePage(const QString &html)
{
    static const QRegularExpression page(QStringLiteral("<\\s*(!doctype|html|body)[\\s>]"),
                                         QRegularExpression::CaseInsensitiveOption);
    return page.match(html).hasMatch();
}

} // namespace

QWebEngineProfile *THtmlEditorView::profile()
{
    static QWebEngineProfile *shared = [] {
        auto *p = new QWebEngineProfile(QCoreApplication::instance());  // off the record
        p->setUrlRequestInterceptor(new TNetworkBlocker(p));
        p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        return p;
    }();
    return shared;
}

namespace {

struct TSharedPage
{
    QWebEnginePage *page = nullptr;
    THtmlEditorBridge *bridge = nullptr;
};

void releaseSharedPage();

TSharedPage &sharedPage()
{
    static TSharedPage shared;
    if (!shared.page) {
        auto *page = new TEditorPage(THtmlEditorView::profile(), nullptr);
        page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        page->settings()->setDefaultTextEncoding(QStringLiteral("utf-8"));
        shared.bridge = new THtmlEditorBridge(page);
        auto *channel = new QWebChannel(page);
        channel->registerObject(QStringLiteral("editor"), shared.bridge);
        page->setWebChannel(channel);
        page->scripts().insert(script(QStringLiteral("qwebchannel"),
                                      resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")),
                                      QWebEngineScript::DocumentCreation));
        page->scripts().insert(script(QStringLiteral("pellimore"),
                                      resourceText(QStringLiteral(":/htmleditor/htmleditor.js")),
                                      QWebEngineScript::DocumentReady));
        page->setHtml(QStringLiteral("<!DOCTYPE html><html><head></head><body></body></html>"),
                      QUrl(QStringLiteral("file:///")));
        shared.page = page;
        // The page goes before the profile it runs on.
        qAddPostRoutine(releaseSharedPage);
    }
    return shared;
}

void releaseSharedPage()
{
    TSharedPage &shared = sharedPage();
    delete shared.page;
    shared.page = nullptr;
    shared.bridge = nullptr;
}

} // namespace

void THtmlEditorView::prepare()
{
    initEditorResources();
    sharedPage();
}

THtmlEditorView::THtmlEditorView(QWidget *parent) : QWidget(parent)
{
    initEditorResources();
    setObjectName(QStringLiteral("HtmlEditor"));
    setAccessibleName(QStringLiteral("Editor HTML"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QWebEngineView(this);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    TSharedPage &shared = sharedPage();
    m_view->setPage(shared.page);
    shared.bridge->view = this;
    layout->addWidget(m_view);
    setFocusProxy(m_view);
}

THtmlEditorView::~THtmlEditorView()
{
    TSharedPage &shared = sharedPage();
    if (shared.bridge && shared.bridge->view == this) {
        shared.bridge->view = nullptr;
        m_view->setPage(nullptr);
    }
}

void THtmlEditorView::setDocument(const QString &html)
{
    m_ready = false;
    // Until the page reports, the document is what was given.
    m_html = html;
    m_textKnown = false;
    if (sharedPage().bridge->pageIsReady)
        load();
}

void THtmlEditorView::load()
{
    call(QStringLiteral("load"), {m_html, isWholePage(m_html), ++m_generation});
}

QString THtmlEditorView::text() const
{
    if (!m_textKnown) {
        m_text = QTextDocumentFragment::fromHtml(m_html).toPlainText();
        m_textKnown = true;
    }
    return m_text;
}

void THtmlEditorView::call(const QString &function, const QVariantList &arguments)
{
    const QByteArray args = QJsonDocument::fromVariant(arguments).toJson(QJsonDocument::Compact);
    // The arguments travel as a JSON array literal: no text is spliced into code.
    m_view->page()->runJavaScript(QStringLiteral("window.pellimore && window.pellimore.%1.apply(null, %2);")
                                      .arg(function, QString::fromUtf8(args)));
}

void THtmlEditorView::exec(const QString &command, const QVariant &value)
{
    call(QStringLiteral("exec"), {command, value});
}

void THtmlEditorView::insertText(const QString &text)
{
    call(QStringLiteral("insertText"), {text});
}

void THtmlEditorView::insertHtml(const QString &html)
{
    call(QStringLiteral("insertHtml"), {html});
}

void THtmlEditorView::insertImage(const QString &src, int width, int height, const QString &align)
{
    call(QStringLiteral("insertImage"), {src, width, height, align});
}

void THtmlEditorView::setBackground(int levels, const QString &url)
{
    call(QStringLiteral("setBackground"), {levels, url});
}

void THtmlEditorView::createLink(const QString &url)
{
    call(QStringLiteral("createLink"), {url});
}

void THtmlEditorView::triggerAction(QWebEnginePage::WebAction action)
{
    m_view->page()->triggerAction(action);
}

void THtmlEditorView::runScript(const QString &script)
{
    m_view->page()->runJavaScript(script);
}

void THtmlEditorBridge::documentChanged(const QString &html, const QString &text)
{
    if (!view || !view->m_ready)
        return;
    view->m_html = html;
    view->m_text = text;
    view->m_textKnown = true;
    emit view->documentChanged();
}

void THtmlEditorBridge::caretMoved(const QVariantMap &state)
{
    if (!view || !view->m_ready)
        return;
    view->m_caret = state;
    emit view->caretMoved(state);
}

void THtmlEditorBridge::pageReady()
{
    pageIsReady = true;
    if (view)
        view->load();
}

void THtmlEditorBridge::ready(int generation, const QString &html, const QString &text)
{
    if (!view || generation != view->m_generation)
        return;
    view->m_ready = true;
    view->m_html = html;
    view->m_text = text;
    view->m_textKnown = true;
    emit view->documentReady();
}
