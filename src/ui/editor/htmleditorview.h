#pragma once

#include <QVariantMap>
#include <QWebEnginePage>
#include <QWidget>

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;
class THtmlEditorBridge;

// The HTML editor: the document as an editable Chromium page. The page reports
// every change of the document and the style at the caret through a web channel,
// so html() and text() are always at hand without a round trip. The page loads
// nothing from the network (http, https, ws and ftp requests are refused).
// One page serves every editor: it is loaded once and each editor that opens
// takes it over and replaces its document (only one editor is open at a time).
class THtmlEditorView : public QWidget
{
    Q_OBJECT
public:
    explicit THtmlEditorView(QWidget *parent = nullptr);
    ~THtmlEditorView() override;

    // Loads a document (a fragment or a whole page). isReady() is false until the
    // page has loaded and reported back (documentReady).
    void setDocument(const QString &html);
    bool isReady() const { return m_ready; }
    // The document as HTML (the body's inner HTML, or the whole page when a whole
    // page was loaded) and its text content.
    QString html() const { return m_html; }
    QString text() const;
    QVariantMap caretState() const { return m_caret; }

    // A document command (execCommand name, plus "fontSizePx" with a pixel size).
    void exec(const QString &command, const QVariant &value = {});
    void insertText(const QString &text);
    void insertHtml(const QString &html);
    void insertImage(const QString &src, int width, int height, const QString &align);
    void setBackground(int levels, const QString &url);
    void createLink(const QString &url);
    void triggerAction(QWebEnginePage::WebAction action);
    // Runs a script of the page's own functions (window.pellimore).
    void runScript(const QString &script);

    QWebEngineView *view() const { return m_view; }
    // The profile of every page of the editor (shared; network requests refused).
    static QWebEngineProfile *profile();
    // Starts the browser engine and loads the shared page ahead of the first editor.
    static void prepare();

signals:
    void documentReady();
    void documentChanged();
    void caretMoved(const QVariantMap &state);

private:
    friend class THtmlEditorBridge;
    void call(const QString &function, const QVariantList &arguments);

    void load();

    QWebEngineView *m_view = nullptr;
    QString m_html;
    mutable QString m_text;
    mutable bool m_textKnown = false;  // false: worked out from m_html when asked
    QVariantMap m_caret;
    bool m_ready = false;
    int m_generation = 0;  // of the last document handed to the page
};

// The object the shared page sees as "editor": it reports to the editor that
// holds the page.
class THtmlEditorBridge : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    THtmlEditorView *view = nullptr;
    bool pageIsReady = false;

public slots:
    void documentChanged(const QString &html, const QString &text);
    void caretMoved(const QVariantMap &state);
    void pageReady();
    void ready(int generation, const QString &html, const QString &text);
};
