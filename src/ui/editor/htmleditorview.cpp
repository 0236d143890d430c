#include "htmleditorview.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <memory>

static void initEditorResources()
{
    Q_INIT_RESOURCE(htmleditor);
}

namespace {

const QByteArray kScheme = QByteArrayLiteral("pellimore");

// The policy every document is shown under: no script of the document runs
// (neither <script> nor event handlers nor javascript: addresses), nothing is
// embedded, framed or connected to, no form is sent. Images and styles load
// (remote ones are refused by the request blocker below).
const QString kPolicy = QStringLiteral(
    "script-src 'none'; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
    "connect-src 'none'; form-action 'none'; base-uri 'none'; manifest-src 'none'");

// The document scheme is known to the browser engine before it starts (it
// refuses schemes registered later).
void registerDocumentScheme()
{
    if (QWebEngineUrlScheme::schemeByName(kScheme).name() == kScheme)
        return;
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Its documents may show local pictures (<img src="file:...">), which the
    // request blocker limits to images, fonts and style sheets.
    scheme.setFlags(QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// Serves the documents of the editor and the preview from memory, whatever
// their size (setHtml stops at about 2 MB).
class TDocumentScheme : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    // Keeps html as the document of slot and returns its address; the slot's
    // earlier document is dropped.
    QUrl put(const QString &slot, int generation, const QString &html)
    {
        const QString path = QStringLiteral("%1/%2").arg(slot).arg(generation);
        const QString old = m_current.value(slot);
        if (!old.isEmpty())
            m_documents.remove(old);
        m_current.insert(slot, path);
        m_documents.insert(path, THtmlEditorView::guardedDocument(html));
        QUrl url;
        url.setScheme(QString::fromLatin1(kScheme));
        url.setPath(path);
        return url;
    }
    void drop(const QString &slot) { m_documents.remove(m_current.take(slot)); }

    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        const auto it = m_documents.constFind(job->requestUrl().path());
        if (job->requestMethod() != QByteArrayLiteral("GET") || it == m_documents.constEnd()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto *buffer = new QBuffer(job);
        buffer->setData(it.value());
        job->reply(QByteArrayLiteral("text/html;charset=utf-8"), buffer);
    }

private:
    QHash<QString, QByteArray> m_documents;  // path -> served bytes
    QHash<QString, QString> m_current;       // slot -> path
};

TDocumentScheme *documentScheme()
{
    static TDocumentScheme *scheme = nullptr;
    if (!scheme) {
        scheme = new TDocumentScheme(QCoreApplication::instance());
        THtmlEditorView::profile()->installUrlSchemeHandler(kScheme, scheme);
    }
    return scheme;
}

// Nothing leaves the machine: remote images, style sheets and scripts of a
// loaded or pasted document are not fetched. Local files are only shown as
// pictures, fonts or style sheets, never handed to a frame, a fetch or a media
// element.
class TNetworkBlocker : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QString scheme = info.requestUrl().scheme().toLower();
        if (scheme == QLatin1String("file")) {
            const auto type = info.resourceType();
            if (type != QWebEngineUrlRequestInfo::ResourceTypeImage
                && type != QWebEngineUrlRequestInfo::ResourceTypeStylesheet
                && type != QWebEngineUrlRequestInfo::ResourceTypeFontResource)
                info.block(true);
            return;
        }
        static const QStringList local{QString::fromLatin1(kScheme), QStringLiteral("data"), QStringLiteral("blob"),
                                       QStringLiteral("about"), QStringLiteral("qrc")};
        if (!local.contains(scheme))
            info.block(true);
    }
};

// The pages follow no link, refresh or form of a document: they show only the
// documents the application hands them, each loaded once, and open no window. A
// refresh to the document's own address is refused as well: it would load the
// document again and throw away what the user typed.
class TGuardedPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;
    QUrl shown;  // the last document handed to the page

    void show(const QUrl &url)
    {
        shown = url;
        m_pending = url;
        load(url);
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        if (!isMainFrame || m_pending.isEmpty() || url != m_pending)
            return false;
        m_pending.clear();
        return true;
    }
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

private:
    QUrl m_pending;  // the load show() started, not yet accepted
};

void guardSettings(QWebEngineSettings *s)
{
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    s->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    s->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    s->setDefaultTextEncoding(QStringLiteral("utf-8"));
}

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
    s.setWorldId(QWebEngineScript::ApplicationWorld);
    s.setRunsOnSubFrames(false);
    return s;
}

int nextGeneration()
{
    static int generation = 0;
    return ++generation;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(registerDocumentScheme)

void THtmlEditorView::guardBrowserEngine()
{
    // WebRTC reaches the network on its own sockets, past the request blocker:
    // a script that ran (a document's, had it found a way past the policy)
    // could send STUN packets anywhere. Chromium then uses no UDP of its own at
    // all (only through a proxy, and none is set). Qt WebEngine reads the
    // switch from this variable when its engine starts, for every page of the
    // process; a value given twice counts as the last one.
    static const QByteArray flag = QByteArrayLiteral("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").trimmed();
    if (flags.endsWith(flag))
        return;
    if (!flags.isEmpty())
        flags += ' ';
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + flag);
}

namespace {
// Every process that shows documents (the application, its tests) starts its
// engine under that switch, also when main() did not ask for it first.
void guardBrowserEngineAtStart()
{
    THtmlEditorView::guardBrowserEngine();
}
} // namespace

Q_COREAPP_STARTUP_FUNCTION(guardBrowserEngineAtStart)

bool THtmlEditorView::isWholePage(const QString &html)
{
    static const QRegularExpression page(QStringLiteral("<\\s*(!doctype|html|body)[\\s>]"),
                                         QRegularExpression::CaseInsensitiveOption);
    return page.match(html).hasMatch();
}

namespace {

// The white space HTML's parser passes over before a DOCTYPE: nothing else.
bool isHtmlBlank(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == u' ';
}

// Characters nobody sees that a template may carry in front of its DOCTYPE:
// byte-order marks, control and format characters, other kinds of blank. The
// parser reads each of them as text, which opens the body.
bool isInvisible(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Whether html holds word (ASCII, lower case) at at, letters in any case.
bool hasAsciiWord(const QString &html, qsizetype at, QLatin1String word)
{
    if (at + word.size() > html.size())
        return false;
    for (qsizetype k = 0; k < word.size(); ++k) {
        const char16_t c = html.at(at + k).unicode();
        const char16_t w = char16_t(word.at(k).unicode());
        if (c != w && !(w >= u'a' && w <= u'z' && c == w - 0x20))
            return false;
    }
    return true;
}

// Where the comment that starts at at ("<!--") ends, as HTML's tokenizer ends
// it ("<!-->", "<!--->", "-->" or "--!>"); -1 when it runs to the end of the
// text. Reads no further than that end, so a run of comments costs one pass.
qsizetype commentEnd(const QString &html, qsizetype at)
{
    const qsizetype body = at + 4;
    if (QStringView(html).mid(body, 1) == QLatin1String(">"))
        return body + 1;
    if (QStringView(html).mid(body, 2) == QLatin1String("->"))
        return body + 2;
    for (qsizetype dashes = html.indexOf(QLatin1String("--"), body); dashes >= 0;
         dashes = html.indexOf(QLatin1String("--"), dashes + 1)) {
        if (QStringView(html).mid(dashes + 2, 1) == QLatin1String(">"))
            return dashes + 3;
        if (QStringView(html).mid(dashes + 2, 2) == QLatin1String("!>"))
            return dashes + 4;
    }
    return -1;
}

} // namespace

QByteArray THtmlEditorView::guardedDocument(const QString &html)
{
    // The policy must be the first thing of <head>: Chromium ignores a policy
    // element anywhere else, and the document's scripts would run. So the served
    // text begins either with the policy element, or with a DOCTYPE followed at
    // once by it (the tokenizer always ends a DOCTYPE at its first '>'), with
    // only HTML's own blanks in front (those that followed the DOCTYPE too, which
    // the parser passes over all the same). What a template carries in front of its
    // DOCTYPE besides blanks (byte-order marks, control characters, comments,
    // processing instructions) is dropped, so the page keeps its DOCTYPE and its
    // rendering mode; anything else there is content, and the policy goes in
    // front of all of it. The editor's script removes the element once the page
    // is parsed (the policy stays in force), so it never reaches the saved body.
    const QString meta = QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"%1\" data-pellimore=\"%2\">")
                             .arg(kPolicy, isWholePage(html) ? QStringLiteral("page") : QStringLiteral("fragment"));
    QString blanks;
    qsizetype i = 0;
    while (i < html.size()) {
        const QChar c = html.at(i);
        if (isHtmlBlank(c)) {
            blanks += c;
            ++i;
        } else if (isInvisible(c)) {
            ++i;
        } else if (hasAsciiWord(html, i, QLatin1String("<!doctype"))) {
            const qsizetype end = html.indexOf(u'>', i);
            if (end < 0)
                break;
            // HTML's blanks right after the DOCTYPE are passed over by the
            // parser there as in front of it: they go in front, so the policy
            // follows the DOCTYPE at once and they do not become text of <head>.
            qsizetype rest = end + 1;
            while (rest < html.size() && isHtmlBlank(html.at(rest)))
                ++rest;
            return (blanks + html.mid(end + 1, rest - end - 1) + html.mid(i, end + 1 - i) + meta + html.mid(rest)).toUtf8();
        } else if (hasAsciiWord(html, i, QLatin1String("<!--"))) {
            const qsizetype end = commentEnd(html, i);
            if (end < 0)
                break;
            i = end;
        } else if (hasAsciiWord(html, i, QLatin1String("<?")) || hasAsciiWord(html, i, QLatin1String("<!"))) {
            // A processing instruction or another markup declaration: a comment
            // to HTML, ended by the first '>'.
            const qsizetype end = html.indexOf(u'>', i);
            if (end < 0)
                break;
            i = end + 1;
        } else {
            break;
        }
    }
    return (meta + html).toUtf8();
}

QWebEngineProfile *THtmlEditorView::profile()
{
    static QWebEngineProfile *shared = [] {
        registerDocumentScheme();  // no-op when done at start-up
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
    TGuardedPage *page = nullptr;
    THtmlEditorBridge *bridge = nullptr;
};

void releaseSharedPage();

TSharedPage &sharedPage()
{
    static TSharedPage shared;
    if (!shared.page) {
        documentScheme();
        auto *page = new TGuardedPage(THtmlEditorView::profile(), nullptr);
        guardSettings(page->settings());
        shared.bridge = new THtmlEditorBridge(page);
        auto *channel = new QWebChannel(page);
        channel->registerObject(QStringLiteral("editor"), shared.bridge);
        // Only the editor's own world sees the channel.
        page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
        page->scripts().insert(script(QStringLiteral("qwebchannel"),
                                      resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")),
                                      QWebEngineScript::DocumentCreation));
        page->scripts().insert(script(QStringLiteral("pellimore"),
                                      resourceText(QStringLiteral(":/htmleditor/htmleditor.js")),
                                      QWebEngineScript::DocumentReady));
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
    TSharedPage &shared = sharedPage();
    // Starts the engine's processes with an empty document.
    if (shared.page->shown.isEmpty())
        shared.page->show(documentScheme()->put(QStringLiteral("editor"), nextGeneration(), QString()));
}

QWebEnginePage *THtmlEditorView::createPreviewPage(QObject *parent)
{
    documentScheme();
    auto *page = new TGuardedPage(profile(), parent);
    guardSettings(page->settings());
    // The preview needs no script at all.
    page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    return page;
}

void THtmlEditorView::showInPreview(QWebEnginePage *page, const QString &html)
{
    auto *guarded = dynamic_cast<TGuardedPage *>(page);
    if (!guarded)
        return;
    const QString slot = QStringLiteral("preview-%1").arg(quintptr(page), 0, 16);
    if (!page->property("pellimoreSlot").isValid()) {
        page->setProperty("pellimoreSlot", slot);
        QObject::connect(page, &QObject::destroyed, documentScheme(), [slot] { documentScheme()->drop(slot); });
    }
    guarded->show(documentScheme()->put(slot, nextGeneration(), html));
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
    m_refused = false;
    // Until the page reports, the document is what was given.
    m_html = html;
    m_generation = nextGeneration();
    m_flushSent = 0;  // the new page counts from nought
    load();
}

void THtmlEditorView::load()
{
    TSharedPage &shared = sharedPage();
    shared.page->show(documentScheme()->put(QStringLiteral("editor"), m_generation, m_html));
}

std::optional<QString> THtmlEditorView::currentHtml(int timeoutMs)
{
    // A refused document was never editable: it is the text that was given.
    if (m_refused)
        return m_html;
    if (!refresh(timeoutMs))
        return std::nullopt;
    return m_html;
}

bool THtmlEditorView::refresh(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    if (m_refused)
        return false;
    if (!m_ready) {
        QEventLoop loop;
        connect(this, &THtmlEditorView::documentReady, &loop, &QEventLoop::quit);
        connect(this, &THtmlEditorView::documentRefused, &loop, &QEventLoop::quit);
        QTimer::singleShot(int(deadline.remainingTime()), &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!m_ready)
            return false;
    }
    // Keys typed a moment ago travel to the page on another channel than this
    // question. A key that nothing uses (F24) is sent after them on their own
    // channel; once the page has counted it, it has handled every key before it.
    int flushWanted = 0;
    QWidget *keys = m_view->focusProxy();
    if (keys && keys->hasFocus()) {
        flushWanted = ++m_flushSent;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F24, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_F24, Qt::NoModifier);
        QCoreApplication::sendEvent(keys, &press);
        QCoreApplication::sendEvent(keys, &release);
    }
    // A page that never counts the key (it lost the focus on the way) is read
    // as it is after a second.
    const QDeadlineTimer flushDeadline(qMin<qint64>(1000, qMax<qint64>(deadline.remainingTime(), 0)));
    struct Answer
    {
        bool given = false;
        QVariant value;
        QPointer<QEventLoop> loop;
    };
    QVariantList snapshot;
    for (;;) {
        auto answer = std::make_shared<Answer>();
        QEventLoop loop;
        answer->loop = &loop;
        m_view->page()->runJavaScript(QStringLiteral("window.pellimore && window.pellimore.snapshot ? window.pellimore.snapshot() : null"),
                                      QWebEngineScript::ApplicationWorld, [answer](const QVariant &value) {
                                          answer->given = true;
                                          answer->value = value;
                                          if (answer->loop)
                                              answer->loop->quit();
                                      });
        if (!answer->given) {
            QTimer::singleShot(int(qMax<qint64>(deadline.remainingTime(), 0)), &loop, &QEventLoop::quit);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        answer->loop = nullptr;
        snapshot = answer->value.toList();
        if (!answer->given || snapshot.size() != 3 || snapshot.at(0).toInt() != m_generation)
            return false;
        if (snapshot.at(2).toInt() >= flushWanted || flushDeadline.hasExpired())
            break;
        QEventLoop pause;
        QTimer::singleShot(10, &pause, &QEventLoop::quit);
        pause.exec(QEventLoop::ExcludeUserInputEvents);
    }
    m_html = snapshot.at(1).toString();
    return true;
}

void THtmlEditorView::call(const QString &function, const QVariantList &arguments)
{
    const QByteArray args = QJsonDocument::fromVariant(arguments).toJson(QJsonDocument::Compact);
    // The arguments travel as a JSON array literal: no text is spliced into code.
    runScript(QStringLiteral("window.pellimore && window.pellimore.%1 && window.pellimore.%1.apply(null, %2);")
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
    m_view->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld);
}

void THtmlEditorBridge::documentChanged(int generation)
{
    if (!view || !view->m_ready || generation != view->m_generation)
        return;
    emit view->documentChanged();
}

void THtmlEditorBridge::caretMoved(int generation, const QVariantMap &state)
{
    if (!view || !view->m_ready || generation != view->m_generation)
        return;
    view->m_caret = state;
    emit view->caretMoved(state);
}

void THtmlEditorBridge::ready(int generation, const QString &html)
{
    // Once per document: the starting point is not replaced later.
    if (!view || generation != view->m_generation || view->m_ready || view->m_refused)
        return;
    view->m_ready = true;
    view->m_html = html;
    emit view->documentReady();
}

void THtmlEditorBridge::refused(int generation)
{
    if (!view || generation != view->m_generation || view->m_ready)
        return;
    view->m_refused = true;
    emit view->documentRefused();
}
