#pragma once

#include "ui/main/campaigneditor.h"

#include <QDialog>
#include <QHash>
#include <QSqlRecord>
#include <QVariantMap>
#include <functional>

class QAction;
class QActionGroup;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QSpinBox;
class QStackedWidget;
class QToolButton;
class TAttachmentStrip;
class THtmlEditorView;
class TLookupCombo;
class TPreviewPane;
class TRibbon;

// The campaign editor: edits the campaign row the main window hands over
// (TCampaignEditContext) and posts it with "Guardar". Only the columns the user
// changed are written.
class TFormHTML : public QDialog
{
    Q_OBJECT
public:
    TFormHTML(TCampaignEditContext &context, QWidget *parent = nullptr);
    ~TFormHTML() override;

    bool isSmsMode() const { return m_sms; }
    bool isPlainText() const;
    // The document of the HTML editor as HTML text: the page is asked for its
    // current document (bounded wait; the last one it handed over otherwise).
    QString GetHTML();
    // True when something would be lost by closing now.
    bool hasUnsavedChanges();
    THtmlEditorView *htmlEditor() const { return m_html; }

    // Handlers (run through safeCall by the controls).
    void SpeedButtonSaveClick();
    void SpeedButtonHTMLClick();
    void SpeedButtonTextClick();
    void ButtonClearClick();
    void SpeedButtonResetClick();
    void AddAttachment(const QString &sFile);
    void MenuItemFieldClick(const QString &field);
    void SpeedButtonHTMLCodeClick(bool pressed);
    void TabControlRibbonChange();
    void ActionImagenExecute();
    void ActionTableExecute();
    void ActionLinkExecute();

    // Closing (the window's close button, Escape, "Cerrar") asks to save first
    // when something would be lost.
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *ribbonParts();
    void buildRibbon();
    void buildBody();
    void FormShow();
    void applyMode();
    void rebuildFieldMenu();
    void updateSmsCounter();
    void followCaret(const QVariantMap &state);
    void setFontSizeBox(int points);
    QAction *action(const QString &name, const QString &text, const QString &tip,
                    const std::function<void()> &handler, const QKeySequence &shortcut = {});
    QAction *command(const QString &name, const QString &text, const QString &jsCommand,
                     const QKeySequence &shortcut = {}, bool toggle = true);
    QVariant field(const QString &column) const;
    void setField(const QString &column, const QVariant &value);
    void setFieldIfChanged(const QString &column, const QVariant &value);
    void commitChangedBoxes();
    void openDocumentFile();
    void saveDocumentFile();
    void newDocument();
    void enterPreview();
    QSqlRecord listRow() const;
    QSqlRecord accountRecord() const;
    // The page's current document (typed a moment ago included), or an error
    // when the page does not answer.
    QString editorDocument();
    // The body as the save would store it (Message, and MessageTxt for HTML).
    QString currentBody(QString *text = nullptr);
    void markSaved();

    TCampaignEditContext &m_ctx;
    bool m_sms = false;
    bool m_loaded = false;
    bool m_followCaret = false;
    bool m_scheduleUnreadable = false;
    bool m_scheduleTouched = false;
    bool m_updatingBoxes = false;
    QString m_pendingLogKey;  // ID_MAILINGS whose log rows the next saves delete
    // What the last load or save left, to tell whether closing loses anything.
    QString m_savedBody;
    QStringList m_savedAttachments;
    bool m_baselinePending = false;

    TRibbon *m_ribbon = nullptr;
    QWidget *m_ribbonParts = nullptr;
    QLineEdit *m_name = nullptr;
    TLookupCombo *m_list = nullptr;
    TLookupCombo *m_account = nullptr;
    QLineEdit *m_subject = nullptr;
    QLabel *m_subjectLabel = nullptr;
    QLabel *m_savedLabel = nullptr;  // when "Guardar" last saved
    QLabel *m_accountLabel = nullptr;
    QWidget *m_attachmentRow = nullptr;
    TAttachmentStrip *m_attachments = nullptr;
    QStackedWidget *m_body = nullptr;  // the editor, the text box or the preview
    THtmlEditorView *m_html = nullptr;
    QPlainTextEdit *m_memo = nullptr;
    QComboBox *m_sendVia = nullptr;
    QDateTimeEdit *m_schedule = nullptr;
    QLineEdit *m_recNo = nullptr;
    QComboBox *m_font = nullptr;
    QComboBox *m_fontSize = nullptr;
    QToolButton *m_color = nullptr;
    QToolButton *m_bgColor = nullptr;
    QMenu *m_fieldMenu = nullptr;
    QWidget *m_fieldTarget = nullptr;
    QAction *m_formatHtml = nullptr;
    QAction *m_formatText = nullptr;
    QAction *m_sourceView = nullptr;
    QAction *m_priority = nullptr;
    QAction *m_confirm = nullptr;
    QWidget *m_header = nullptr;
    TPreviewPane *m_preview = nullptr;
    QHash<QString, QAction *> m_toggles;  // document command -> toggle
    QList<QAction *> m_htmlOnly;          // enabled only for an HTML body
    QList<QWidget *> m_htmlOnlyWidgets;
    struct Binding
    {
        QWidget *widget;
        QString column;
        QByteArray property;
    };
    QList<Binding> m_bindings;
};
