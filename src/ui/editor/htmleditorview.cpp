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

THtmlEditorView::THtmlEditorView(QWidget *parent) : QWidget(parent)
{
    initEditorResources();
    setObjectName(QStringLiteral("HtmlEditor"));
    setAccessibleName(QStringLiteral("Editor HTML"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QWebEngineView(this);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    auto *page = new TEditorPage(profile(), m_view);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page->settings()->setDefaultTextEncoding(QStringLiteral("utf-8"));
    m_view->setPage(page);
    m_bridge = new THtmlEditorBridge(this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("editor"), m_bridge);
    page->setWebChannel(m_channel);
    page->scripts().insert(script(QStringLiteral("qwebchannel"),
                                  resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")),
                                  QWebEngineScript::DocumentCreation));
    page->scripts().insert(script(QStringLiteral("pellimore"),
                                  resourceText(QStringLiteral(":/htmleditor/htmleditor.js")),
                                  QWebEngineScript::DocumentReady));
    layout->addWidget(m_view);
    setFocusProxy(m_view);
}

THtmlEditorView::~THtmlEditorView() = default;

void THtmlEditorView::setDocument(const QString &html)
{
    m_ready = false;
    m_bridge->fullDocument = isWholePage(html);
    // Until the page reports, the document is what was given.
    m_html = html;
    m_text = QTextDocumentFragment::fromHtml(html).toPlainText();
    m_view->page()->setHtml(html, QUrl(QStringLiteral("file:///")));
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
    m_view->m_html = html;
    m_view->m_text = text;
    emit m_view->documentChanged();
}

void THtmlEditorBridge::caretMoved(const QVariantMap &state)
{
    m_view->m_caret = state;
    emit m_view->caretMoved(state);
}

void THtmlEditorBridge::ready()
{
    m_view->m_ready = true;
    emit m_view->documentReady();
}
