#pragma once

#include <QVariantMap>
#include <QWebEnginePage>
#include <QWidget>

#include <optional>

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;
class THtmlEditorBridge;

// The HTML editor: the document as an editable Chromium page.
//
// Nothing of a document runs. Every document (the editor's and the preview's) is
// served by the application's own URL scheme with a Content-Security-Policy
// placed first in its <head> that allows no script, no event handler, no
// plug-in, no frame and no connection (the editor's script refuses to edit a
// page where it is not); the editor's own script runs in an isolated world
// (QWebEngineScript::ApplicationWorld), and the web channel to the window exists
// only there. Local files may be shown as images, never read; nothing is fetched
// from the network, and WebRTC sends no UDP; the page follows no link or
// refresh of its own.
//
// The page reports that the document changed (documentChanged) and the style at
// the caret; it never sends the document by itself, so a key costs the same in
// a template of megabytes as in an empty one. The window reads the document
// when it needs it: currentHtml() asks the page for it and waits (bounded) for
// the answer, the keys typed a moment ago included.
// One page serves every editor: each editor that opens takes it over and loads
// its document into it (only one editor is open at a time).
class THtmlEditorView : public QWidget
{
    Q_OBJECT
public:
    explicit THtmlEditorView(QWidget *parent = nullptr);
    ~THtmlEditorView() override;

    // Loads a document (a fragment or a whole page). isReady() is false until the
    // page has loaded it and reported back (documentReady).
    void setDocument(const QString &html);
    bool isReady() const { return m_ready; }
    // The page refused to edit the document: its policy did not stand at the
    // start of <head> (documentRefused). The document is then not editable and
    // html() keeps the text that was given.
    bool isRefused() const { return m_refused; }
    // The document as it is in the page now, typing up to this moment included
    // (the body's inner HTML, or the whole page when a whole page was loaded):
    // asks the page and waits up to timeoutMs for the answer (also for a
    // document still loading). Nothing when the page did not answer in time. A
    // refused document is the text that was given.
    std::optional<QString> currentHtml(int timeoutMs = 3000);
    // The document as the page last handed it over: when it was loaded, or at
    // the last currentHtml() or refresh(). It does not follow typing.
    QString html() const { return m_html; }
    // Takes the page's document into html() (currentHtml()); false when the
    // page did not answer in time or refused its document.
    bool refresh(int timeoutMs = 3000);
    QVariantMap caretState() const { return m_caret; }

    // A document command (execCommand name, plus "fontSizePx" with a pixel size).
    void exec(const QString &command, const QVariant &value = {});
    void insertText(const QString &text);
    void insertHtml(const QString &html);
    void insertImage(const QString &src, int width, int height, const QString &align);
    void setBackground(int levels, const QString &url);
    void createLink(const QString &url);
    void triggerAction(QWebEnginePage::WebAction action);
    // Runs a script in the editor's isolated world (where window.pellimore lives).
    void runScript(const QString &script);

    QWebEngineView *view() const { return m_view; }
    // The profile of every page of the editor and the preview (shared; network
    // requests refused; the document scheme installed).
    static QWebEngineProfile *profile();
    // Starts the browser engine and loads the shared page ahead of the first editor.
    static void prepare();
    // A read-only page with the same rules as the editor's, for the preview, and
    // how a document is shown in it.
    static QWebEnginePage *createPreviewPage(QObject *parent);
    static void showInPreview(QWebEnginePage *page, const QString &html);
    // The bytes the document scheme serves for html: the document with the
    // policy as the first thing of its <head> (right after a leading DOCTYPE).
    static QByteArray guardedDocument(const QString &html);
    static bool isWholePage(const QString &html);
    // Puts the engine's switches of every page (WebRTC without UDP) in place;
    // to be called before the application object is built. Also runs by itself
    // when the application object is built, before any page exists.
    static void guardBrowserEngine();

signals:
    void documentReady();
    void documentRefused();
    // The user or a command changed the document (it is not sent along).
    void documentChanged();
    void caretMoved(const QVariantMap &state);

private:
    friend class THtmlEditorBridge;
    void call(const QString &function, const QVariantList &arguments);
    void load();

    QWebEngineView *m_view = nullptr;
    QString m_html;
    QVariantMap m_caret;
    bool m_ready = false;
    bool m_refused = false;
    int m_generation = 0;  // of the last document handed to the page
    int m_flushSent = 0;   // marker keys sent to that page after the user's keys
};

// The object the editor's isolated world sees as "editor": it reports to the
// editor that holds the page.
class THtmlEditorBridge : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    THtmlEditorView *view = nullptr;

public slots:
    // Only that the document changed: the window reads it when it needs it.
    void documentChanged(int generation);
    void caretMoved(int generation, const QVariantMap &state);
    // The document as the page made it: the window's starting point.
    void ready(int generation, const QString &html);
    void refused(int generation);
};
