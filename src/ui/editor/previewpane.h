#pragma once

#include <QSqlRecord>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;
class QWebEngineView;
class TPreviewCursor;
class TRibbon;

// The campaign as the editor holds it when the preview opens.
struct TPreviewMessage
{
    QSqlRecord list;     // the contact list's row; empty when none is chosen
    QSqlRecord account;  // the sending account's row; empty when none is chosen
    QString from;        // the account as "De:" names it
    QString subject;
    QString body;
    bool plainText = false;
    QStringList attachments;
};

// The campaign's preview: the message merged with one contact of its list at a
// time, the contact chosen by position in the ribbon's "Vista previa" tab, and a
// test message sent to an address of the user's choice (e-mail campaigns).
class TPreviewPane : public QWidget
{
    Q_OBJECT
public:
    // Adds the "Vista previa" tab to ribbon; the tab's controls are made in
    // parts, a hidden holder the tab's groups take them from (those no group
    // shows in SMS mode stay out of sight there).
    TPreviewPane(bool sms, TRibbon *ribbon, QWidget *parts, QWidget *parent = nullptr);
    ~TPreviewPane() override;

    // The index of the pane's tab in the ribbon.
    int ribbonTab() const { return m_ribbonTab; }
    // Who sends the message to whom: the window shows this bar above the
    // attachments while the preview is in front, as a mail reader does.
    QWidget *header() const { return m_header; }

    // Shows message merged with the list's first contact. The list's records are
    // opened afresh each time; their count is worked out on a worker.
    void showMessage(const TPreviewMessage &message);

    // Handlers (run through safeCall by the controls).
    void movePreview(int recNo);
    void DataSetOpExecute();
    void SpeedButtonTestMailClick();

private:
    QAction *action(const QString &name, const QString &text, const QString &themeIcon,
                    const std::function<void()> &handler);

    bool m_sms = false;
    int m_ribbonTab = -1;
    TPreviewMessage m_message;
    QString m_testAddressShown;  // what the "Email de prueba" box was last filled with
    std::unique_ptr<TPreviewCursor> m_cursor;

    QLineEdit *m_position = nullptr;
    QLabel *m_count = nullptr;
    QLineEdit *m_testAddress = nullptr;
    QAction *m_testMail = nullptr;
    QWidget *m_header = nullptr;
    QLabel *m_from = nullptr;
    QLabel *m_to = nullptr;
    QLabel *m_subject = nullptr;
    QStackedWidget *m_views = nullptr;
    QPlainTextEdit *m_memo = nullptr;
    QWebEngineView *m_html = nullptr;  // made the first time an HTML body is shown
};
