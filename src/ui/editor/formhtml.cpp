/*
 * The campaign editor dialog puts a ribbon of commands above a header of campaign boxes, an
 * attachment strip, and a stacked body that holds an HTML editor view, a plain-text memo and a
 * preview pane. It reads the single row of the campaign model into the boxes once through a
 * QDataWidgetMapper and then drops the mapping. After that each box flags itself "edited", and the
 * save writes back only flagged boxes plus the body, attachments, size and schedule. FormShow runs
 * once, at the first show: it loads the document, attachments, schedule, format and toggles, and
 * applyMode then chooses which body widget is in front. A save works out the body before touching
 * the row, then submits the row and, after a reset, deletes the send log inside one transaction.
 * Closing compares the current state with the last saved baseline and asks before anything is
 * dropped.
 */
#include "formhtml.h"

#include "attachmentstrip.h"
#include "htmleditorview.h"
#include "insertdialogs.h"
#include "previewpane.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/formats.h"
#include "engine/lists/previewcursor.h"
#include "framework/ribbon.h"
#include "framework/safecall.h"
#include "framework/themeicon.h"
#include "framework/windowsetup.h"
#include "engine/lists/recipientsource.h"
#include "mail/compose/campaignmessage.h"
#include "mail/compose/mergefields.h"
#include "mail/compose/mimebuilder.h"
#include "mail/mailaccount.h"
#include "mail/orvelemail.h"
#include "ui/editor/editorrules.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QCalendarWidget>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QIcon>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QTime>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <functional>

namespace {

// Shorthand for the main data module: it dereferences the pointer from core::dataModuleMain, so
// every caller relies on that module existing.
TDataModuleMain &dm()
{
    return *core::dataModuleMain();
}

// An empty paragraph that holds the caret; typing replaces its line break.
const QString kEmptyDocument = QStringLiteral("<p><br></p>");
// Marks "not scheduled". It is the schedule box's minimum, so the box shows its special text at
// this value, and a save writes an empty ScheduleStart for any date not after it.
const QDateTime kNoSchedule(QDate(2000, 1, 1), QTime(0, 0));

// Icons of the desktop's theme for the ribbon's commands; a command whose icon
// the theme lacks shows its text only.
QIcon ribbonIcon(const QString &actionName)
{
    // Maps a ribbon action's object name to an icon-theme name and is built on the first call.
    // Actions missing from the table, such as ActionTable or ActionCodigoHTML, get no icon.
    static const QHash<QString, QString> names{
        {QStringLiteral("ActionGuardar"), QStringLiteral("document-save")},
        {QStringLiteral("ActionInsertarCampo"), QStringLiteral("insert-text")},
        {QStringLiteral("ActionBold"), QStringLiteral("format-text-bold")},
        {QStringLiteral("ActionStrike"), QStringLiteral("format-text-strikethrough")},
        {QStringLiteral("ActionItalic"), QStringLiteral("format-text-italic")},
        {QStringLiteral("ActionUnderline"), QStringLiteral("format-text-underline")},
        {QStringLiteral("ActionAlignLeft"), QStringLiteral("format-justify-left")},
        {QStringLiteral("ActionAlignCenter"), QStringLiteral("format-justify-center")},
        {QStringLiteral("ActionAlignRight"), QStringLiteral("format-justify-right")},
        {QStringLiteral("ActionNumbered"), QStringLiteral("view-list-ordered")},
        {QStringLiteral("ActionBullets"), QStringLiteral("view-list-bullet")},
        {QStringLiteral("ActionOutdent"), QStringLiteral("format-indent-less")},
        {QStringLiteral("ActionIndent"), QStringLiteral("format-indent-more")},
        {QStringLiteral("ActionNuevo"), QStringLiteral("document-new")},
        {QStringLiteral("ActionAbrir"), QStringLiteral("document-open")},
        {QStringLiteral("ActionGuardarComo"), QStringLiteral("document-save-as")},
        {QStringLiteral("ActionDeshacer"), QStringLiteral("edit-undo")},
        {QStringLiteral("ActionCopiar"), QStringLiteral("edit-copy")},
        {QStringLiteral("ActionCortar"), QStringLiteral("edit-cut")},
        {QStringLiteral("ActionPegar"), QStringLiteral("edit-paste")},
        {QStringLiteral("ActionAdjunto"), QStringLiteral("mail-attachment")},
        {QStringLiteral("ActionQuitarAdjunto"), QStringLiteral("list-remove")},
        {QStringLiteral("ActionImagen"), QStringLiteral("insert-image")},
        {QStringLiteral("ActionLink"), QStringLiteral("insert-link")},
        {QStringLiteral("ActionReset"), QStringLiteral("edit-clear")},
        {QStringLiteral("ActionClearSchedule"), QStringLiteral("edit-clear")},
    };
    // QHash::value returns an empty string for an unknown key, which selects the null QIcon below
    // instead of a theme lookup.
    const QString name = names.value(actionName);
    return name.isEmpty() ? QIcon() : framework::themeIcon(name);
}

// Runs fn each time widget is shown.
class TShowWatcher : public QObject
{
public:
    // The watcher is parented to the widget, so it lives and dies with it, and it filters that
    // widget's events from construction on.
    TShowWatcher(QWidget *widget, std::function<void()> fn) : QObject(widget), m_fn(std::move(fn))
    {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only Show events of the watched widget itself (the watcher's parent) run fn. Returning
        // false lets every event reach the widget as usual.
        if (event->type() == QEvent::Show && watched == parent())
            m_fn();
        return false;
    }

private:
    std::function<void()> m_fn;
};

// The watcher is not stored: the widget owns it through the QObject parent.
void onShow(QWidget *widget, std::function<void()> fn)
{
    new TShowWatcher(widget, std::move(fn));
}

// Style sheet that paints a colour button's face with the given colour. For example "#ff0000"
// gives a red box at least 24 px wide with a grey border.
QString swatch(const QString &colour)
{
    return QStringLiteral("background-color: %1; border: 1px solid #a9a9a9; min-width: 24px;").arg(colour);
}

} // namespace

// Throws before building anything unless the context's row model holds exactly one row. The build
// order matters: buildBody creates m_html before buildRibbon adds shortcut actions to it.
// buildRibbon creates m_sendVia and m_recNo before the bindings below use them. The preview needs
// ribbonParts and m_body. Field values are loaded later, in FormShow.
TFormHTML::TFormHTML(TCampaignEditContext &context, QWidget *parent)
    : QDialog(parent), m_ctx(context)
{
    if (!m_ctx.row || m_ctx.row->rowCount() != 1)
        throw EPellimoreError(QStringLiteral("No hay ninguna campaña que editar."));
    setObjectName(QStringLiteral("FormHTML"));
    // Closing does not delete the dialog; the caller keeps ownership.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(m_ctx.caption);
    // SMS mode is decided once, from SendVia compared case-insensitively. It decides which ribbon
    // groups and header boxes appear, and a later change of SendVia does not switch it.
    m_sms = field(QStringLiteral("SendVia")).toString().compare(QStringLiteral("SMS"), Qt::CaseInsensitive) == 0;

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_ribbon = new TRibbon(this, TRibbon::Density::CompactRows);
    m_ribbon->setObjectName(QStringLiteral("TabControlRibbon"));
    layout->addWidget(m_ribbon);

    // Campaign header.
    auto *header = m_header = new QWidget(this);
    header->setObjectName(QStringLiteral("PanelHeader"));
    auto *form = new QGridLayout(header);
    form->setContentsMargins(0, 0, 0, 0);
    m_name = new QLineEdit(header);
    m_name->setObjectName(QStringLiteral("EditCampaignName"));
    m_list = new TLookupCombo(header);
    m_list->setObjectName(QStringLiteral("wwLookupComboPara"));
    // The list combo offers the rows of the maillist query: the stored key is ID_MAILLISTS and the
    // shown text is ListName.
    m_list->fill(dm().QueryMaillists, QStringLiteral("ID_MAILLISTS"), QStringLiteral("ListName"));
    m_subject = new QLineEdit(header);
    m_subject->setObjectName(QStringLiteral("EditSubject"));
    m_account = new TLookupCombo(header);
    m_account->setObjectName(QStringLiteral("wwLookupComboDe"));
    m_account->fill(dm().QueryAccounts, QStringLiteral("ID_ACCOUNTS"), QStringLiteral("AccountName"));
    // The subject and account labels are kept as members because FormShow hides or rewrites them
    // in SMS mode, where the subject label becomes the character counter.
    m_subjectLabel = framework::buddyLabel(QStringLiteral("Asunto:"), m_subject, header);
    m_subjectLabel->setObjectName(QStringLiteral("LabelSubject"));
    m_accountLabel = framework::buddyLabel(QStringLiteral("De:"), m_account, header);
    form->addWidget(framework::buddyLabel(QStringLiteral("Campaña:"), m_name, header), 0, 0);
    form->addWidget(m_name, 0, 1);
    form->addWidget(framework::buddyLabel(QStringLiteral("Para:"), m_list, header), 0, 2);
    form->addWidget(m_list, 0, 3);
    form->addWidget(m_subjectLabel, 1, 0);
    form->addWidget(m_subject, 1, 1);
    form->addWidget(m_accountLabel, 1, 2);
    form->addWidget(m_account, 1, 3);
    // Stretches of 2 and 1 give the name and subject column twice the spare width of the list and
    // account column.
    form->setColumnStretch(1, 2);
    form->setColumnStretch(3, 1);
    layout->addWidget(header);

    // Attachment strip, shown while it has items.
    m_attachmentRow = new QWidget(this);
    auto *strip = new QHBoxLayout(m_attachmentRow);
    strip->setContentsMargins(0, 0, 0, 0);
    m_attachments = new TAttachmentStrip(m_attachmentRow);
    strip->addWidget(framework::buddyLabel(QStringLiteral("Adjuntos:"), m_attachments, m_attachmentRow));
    strip->addWidget(m_attachments, 1);
    m_attachmentRow->setVisible(false);
    // A count of zero hides the whole strip, label included, so an empty list takes no room.
    connect(m_attachments, &TAttachmentStrip::countChanged, this, [this](int n) { m_attachmentRow->setVisible(n > 0); });
    layout->addWidget(m_attachmentRow);

    // buildBody must run first: action() adds shortcut actions to m_html, which it creates.
    buildBody();
    buildRibbon();
    // The preview: its tab last in the ribbon, its body beside the editor's.
    m_preview = new TPreviewPane(m_sms, m_ribbon, ribbonParts(), m_body);
    m_body->addWidget(m_preview);
    // safeCall catches what entering the preview throws (for example a page that does not hand
    // over its document) instead of letting it escape the signal.
    connect(m_ribbon, &QTabWidget::currentChanged, this, [this] { framework::safeCall([this] { TabControlRibbonChange(); }); });
    // The preview's own header goes directly below the campaign header; TabControlRibbonChange
    // shows one of the two at a time.
    layout->insertWidget(layout->indexOf(m_header) + 1, m_preview->header());
    layout->addWidget(m_body, 1);

    // Bound boxes: read through the mapper; written at the save only when the user changed them.
    auto *mapper = new QDataWidgetMapper(this);
    // Manual submit: the mapper itself never writes to the row.
    mapper->setModel(m_ctx.row);
    mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    m_bindings = {{m_name, QStringLiteral("CampaignName"), "text"},
                  {m_subject, QStringLiteral("Subject"), "text"},
                  {m_list, QStringLiteral("ID_MAILLISTS"), "key"},
                  {m_account, QStringLiteral("ID_ACCOUNTS"), "key"},
                  {m_sendVia, QStringLiteral("SendVia"), "currentText"},
                  {m_recNo, QStringLiteral("RecNo"), "text"}};
    for (const Binding &b : m_bindings)
        mapper->addMapping(b.widget, m_ctx.row->fieldIndex(b.column), b.property);
    // Copies row 0 into each box's mapped property: text for line edits, key for lookup combos,
    // currentText for the SendVia combo.
    mapper->toFirst();
    // The boxes are written by the save, never by the mapper: without its
    // delegate in between, Escape in a box no longer puts the stored value back
    // (it closes the window, which asks first).
    mapper->clearMapping();
    // Every bound box starts unflagged. The flag is what hasUnsavedChanges and commitChangedBoxes
    // read, and it is set only by the connections below, which are made after loading, so the load
    // itself sets nothing.
    for (const Binding &b : m_bindings)
        b.widget->setProperty("edited", false);
    // Any change of text counts, also one made through the accessibility
    // interface (a screen reader, a paste by assistive technology).
    for (QLineEdit *box : {m_name, m_subject, m_recNo})
        connect(box, &QLineEdit::textChanged, this, [box] { box->setProperty("edited", true); });
    // Combos count only user choices (activated), not programmatic index changes.
    connect(m_sendVia, qOverload<int>(&QComboBox::activated), this, [this] { m_sendVia->setProperty("edited", true); });
    connect(m_account, qOverload<int>(&QComboBox::activated), this, [this] { m_account->setProperty("edited", true); });
    // A different list has different field names, so the insert-field menu is rebuilt from the new
    // list's FieldList.
    connect(m_list, qOverload<int>(&QComboBox::activated), this, [this] {
        m_list->setProperty("edited", true);
        framework::safeCall([this] { rebuildFieldMenu(); });
    });

    // A visible way out ("Cerrar"), as the window's close button and Escape: it
    // asks before anything unsaved is dropped.
    auto *closeButton = new QToolButton(m_ribbon);
    closeButton->setObjectName(QStringLiteral("ButtonCerrar"));
    closeButton->setText(QStringLiteral("Cerrar"));
    closeButton->setToolTip(QStringLiteral("Cierra la ventana (pregunta antes si hay cambios sin guardar)"));
    closeButton->setAccessibleName(QStringLiteral("Cerrar"));
    closeButton->setIcon(framework::themeIcon(QStringLiteral("window-close")));
    closeButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    closeButton->setAutoRaise(true);
    // Same path as Escape and the window's close button: reject asks first.
    connect(closeButton, &QToolButton::clicked, this, &TFormHTML::reject);
    // What "Guardar" did, beside the way out.
    auto *corner = new QWidget(m_ribbon);
    auto *cornerLayout = new QHBoxLayout(corner);
    cornerLayout->setContentsMargins(0, 0, 0, 0);
    m_savedLabel = new QLabel(corner);
    m_savedLabel->setObjectName(QStringLiteral("LabelGuardado"));
    // Disabled so it reads as a greyed note; it stays empty until the first save.
    m_savedLabel->setEnabled(false);
    cornerLayout->addWidget(m_savedLabel);
    cornerLayout->addWidget(closeButton);
    m_ribbon->setCornerWidget(corner, Qt::TopRightCorner);

    auto *save = new QAction(this);
    save->setShortcut(QKeySequence::Save);
    save->setShortcutContext(Qt::WindowShortcut);
    // Window-wide Ctrl+S. A failing save is reported by safeCall and leaves the window open.
    connect(save, &QAction::triggered, this, [this] { framework::safeCall([this] { SpeedButtonSaveClick(); }); });
    addAction(save);
    // Escape closes (asking first) wherever the focus is: the message body, a
    // browser page, keeps the key to itself otherwise.
    auto *escape = new QAction(this);
    escape->setShortcut(QKeySequence(Qt::Key_Escape));
    escape->setShortcutContext(Qt::WindowShortcut);
    connect(escape, &QAction::triggered, this, &TFormHTML::reject);
    addAction(escape);

    resize(900, 600);
    // The SMS window is the default size divided by 1.3, that is 692 x 461.
    if (m_sms)
        resize(int(900 / 1.3), int(600 / 1.3));
    framework::setMainConfig(this);
    // Until this runs, 250 ms after construction, followCaret returns at once, so the page's first
    // caret reports do not drive the ribbon boxes. Afterwards the last reported state is applied
    // and focus goes to whichever body is in front.
    QTimer::singleShot(250, this, [this] {
        m_followCaret = true;
        // The style at the caret the page reported meanwhile.
        if (!m_html->caretState().isEmpty())
            framework::safeCall([this] { followCaret(m_html->caretState()); });
        if (m_sms || isPlainText())
            m_memo->setFocus();
        else
            m_html->setFocus();
    });
}

TFormHTML::~TFormHTML() = default;

// Reads the column in row 0. An unknown column gives fieldIndex -1 and an invalid index, so the
// result is an invalid QVariant.
QVariant TFormHTML::field(const QString &column) const
{
    return m_ctx.row->data(m_ctx.row->index(0, m_ctx.row->fieldIndex(column)));
}

// Throws, naming the column and the model's last error, when the column is unknown or the model
// refuses the value.
void TFormHTML::setField(const QString &column, const QVariant &value)
{
    const int at = m_ctx.row->fieldIndex(column);
    if (at < 0 || !m_ctx.row->setData(m_ctx.row->index(0, at), value))
        throw EPellimoreError(QStringLiteral("No se pudo cambiar %1: %2").arg(column, m_ctx.row->lastError().text()));
}

// Compares null-ness and string form, so 0 against "0" counts as equal. An equal value is not
// written, which keeps the row's dirty state as it was.
void TFormHTML::setFieldIfChanged(const QString &column, const QVariant &value)
{
    const QVariant current = field(column);
    if (current.isNull() != value.isNull() || current.toString() != value.toString())
        setField(column, value);
}

// SMS always counts as plain text, whatever IsPlainText holds.
bool TFormHTML::isPlainText() const
{
    return m_sms || field(QStringLiteral("IsPlainText")).toInt() != 0;
}

namespace {
// How long a save, a switch or closing waits for the page to hand over its
// document (it answers within milliseconds unless it hangs).
const int kPageAnswerMs = 5000;
} // namespace

// Never throws. In plain mode it returns the view's last html(); otherwise it asks the page and
// falls back to that same html() if no answer comes within 5 s.
QString TFormHTML::GetHTML()
{
    if (isPlainText())
        return m_html->html();
    return m_html->currentHtml(kPageAnswerMs).value_or(m_html->html());
}

// Used where acting on an old copy would lose recent typing (save, switching format or to the
// source view, preview, Save as): a silent page aborts the step rather than falling back.
QString TFormHTML::editorDocument()
{
    const std::optional<QString> html = m_html->currentHtml(kPageAnswerMs);
    if (!html)
        throw EPellimoreError(QStringLiteral("El editor no ha entregado el documento a tiempo; no se ha hecho nada. "
                                             "Vuelva a intentarlo."));
    return *html;
}

// Plain mode returns the memo text and leaves the text part empty. HTML mode takes the memo while
// the source view is pressed, otherwise the page's document, and derives the plain-text part from
// it. text may be null when only the body is wanted.
QString TFormHTML::currentBody(QString *text)
{
    QString message, messageTxt;
    if (isPlainText()) {
        message = m_memo->toPlainText();
    } else {
        message = m_sourceView->isChecked() ? m_memo->toPlainText() : editorDocument();
        messageTxt = mail::htmlToPlainText(message);
    }
    if (text)
        *text = messageTxt;
    return message;
}

// Takes the current body and attachment list as the baseline that hasUnsavedChanges compares with.
void TFormHTML::markSaved()
{
    m_savedBody = currentBody();
    m_savedAttachments = m_attachments->paths();
}

// The cheap checks run first (dirty row, touched schedule, attachments differing from the
// baseline, any edited box). Only then is the page asked, which can take up to 5 s.
bool TFormHTML::hasUnsavedChanges()
{
    if (m_ctx.row->isDirty() || m_scheduleTouched || m_attachments->paths() != m_savedAttachments)
        return true;
    for (const Binding &b : m_bindings)
        if (b.widget->property("edited").toBool())
            return true;
    if (!isPlainText() && !m_sourceView->isChecked()) {
        // A page that does not answer may hold changes: the user decides. A
        // page that refused its document holds nothing of the user's.
        const std::optional<QString> html = m_html->currentHtml(kPageAnswerMs);
        if (!html)
            return true;
        // While the baseline is pending (the page has not reported its loaded document yet) the
        // body does not count as changed.
        return !m_baselinePending && *html != m_savedBody;
    }
    // In plain mode or with the source view pressed, the memo's current body is compared with the
    // baseline.
    return !m_baselinePending && currentBody() != m_savedBody;
}

// Nothing is compared before the first show (m_loaded). close becomes true only when the lambda
// runs to its end, so Cancel, or an exception thrown by the save, leaves the dialog open.
void TFormHTML::reject()
{
    bool close = false;
    framework::safeCall([&] {
        if (m_loaded && hasUnsavedChanges()) {
            const TMsgResult answer = dm().ui()->MessageBox(
                TMsgKind::Confirmation, QStringLiteral("¿Desea guardar los cambios de la campaña antes de cerrar?"),
                TMsgButtons::YesNoCancel);
            if (answer == TMsgResult::Cancel)
                return;
            if (answer == TMsgResult::Yes)
                SpeedButtonSaveClick();  // a failed save keeps the window open
        }
        close = true;
    });
    if (close)
        QDialog::reject();
}

// The HTML view and the memo are the first two pages of the stack; the preview pane is added later
// by the constructor.
void TFormHTML::buildBody()
{
    m_body = new QStackedWidget(this);
    m_body->setObjectName(QStringLiteral("PanelBody"));
    m_html = new THtmlEditorView(m_body);
    m_memo = new QPlainTextEdit(m_body);
    m_memo->setObjectName(QStringLiteral("MemoHTML"));
    m_memo->setAccessibleName(QStringLiteral("Texto del mensaje"));
    m_body->addWidget(m_html);
    m_body->addWidget(m_memo);
    // Each change of the memo refreshes the counter, which does nothing outside SMS mode.
    connect(m_memo, &QPlainTextEdit::textChanged, this, [this] { updateSmsCounter(); });
    // Caret reports from the page update the ribbon's font, size, colour and toggle boxes.
    connect(m_html, &THtmlEditorView::caretMoved, this, [this](const QVariantMap &state) {
        framework::safeCall([&] { followCaret(state); });
    });
    // Told once the page has answered, outside its call.
    connect(
        m_html, &THtmlEditorView::documentRefused, this,
        [this] {
            dm().ShowMessage(TMsgKind::Error,
                             QStringLiteral("Este documento no se puede editar: está escrito de forma que impide "
                                            "aplicarle las protecciones del editor, y podría ejecutar código. "
                                            "No se ha abierto para editar; puede revisar su código con \"Código HTML\" "
                                            "(pestaña \"Opciones\")."));
        },
        Qt::QueuedConnection);
}

// Every ribbon command is made here: an icon looked up by object name, a tip that defaults to the
// text, and a handler run through safeCall so its exceptions are shown, not propagated. Actions
// with a shortcut are added to m_html with a widget-with-children context, so those keys act only
// while the editor view or one of its children has focus.
QAction *TFormHTML::action(const QString &name, const QString &text, const QString &tip,
                           const std::function<void()> &handler, const QKeySequence &shortcut)
{
    auto *a = new QAction(ribbonIcon(name), text, this);
    a->setObjectName(name);
    a->setToolTip(tip.isEmpty() ? text : tip);
    if (!shortcut.isEmpty()) {
        a->setShortcut(shortcut);
        // Formatting keys act while the HTML editor has the focus.
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        m_html->addAction(a);
    }
    connect(a, &QAction::triggered, this, [handler] { framework::safeCall(handler); });
    return a;
}

QAction *TFormHTML::command(const QString &name, const QString &text, const QString &jsCommand,
                            const QKeySequence &shortcut, bool toggle)
{
    // The handler runs jsCommand in the page, for example "bold" or "justifyLeft".
    QAction *a = action(name, text, {}, [this, jsCommand] { m_html->exec(jsCommand); }, shortcut);
    a->setCheckable(toggle);
    a->setProperty("iconOnly", true);  // the tip names it
    // Toggles are stored under their command name because followCaret reads the caret state under
    // those same keys to check or uncheck them.
    if (toggle)
        m_toggles.insert(jsCommand, a);
    // Listed so applyMode disables it in plain-text mode.
    m_htmlOnly << a;
    return a;
}

// The ribbon's controls are made on a hidden holder; the groups of the current
// mode take theirs, and the others (another mode's) stay out of sight.
QWidget *TFormHTML::ribbonParts()
{
    // Created on first use and shared by buildRibbon and the preview pane.
    if (!m_ribbonParts) {
        m_ribbonParts = new QWidget(this);
        m_ribbonParts->hide();
    }
    return m_ribbonParts;
}

// The controls are created in every mode, so members such as m_sourceView, m_formatHtml and
// m_recNo exist for SMS too. Only the groups differ: SMS gets an SMS group with save and
// insert-field plus the planning groups on the SMS tab, while e-mail gets the Inicio and Opciones
// groups.
void TFormHTML::buildRibbon()
{
    QWidget *r = ribbonParts();
    auto *save = action(QStringLiteral("ActionGuardar"), QStringLiteral("Guardar"),
                        QStringLiteral("Guarda la campaña (Ctrl+S)"), [this] { SpeedButtonSaveClick(); });
    m_fieldMenu = new QMenu(this);
    m_fieldMenu->setObjectName(QStringLiteral("PopupMenuFields"));
    auto *fields = action(QStringLiteral("ActionInsertarCampo"), QStringLiteral("Insertar campo"),
                          QStringLiteral("Inserta un campo de la lista en el asunto o en el mensaje"), [this] {
                              // The focused box is remembered before the menu takes the focus, so
                              // MenuItemFieldClick inserts the field where the user was writing.
                              m_fieldTarget = QApplication::focusWidget();
                              m_fieldMenu->popup(QCursor::pos());
                          });
    auto fieldButton = [&](QWidget *parent) {
        auto *b = TRibbon::button(fields, parent);
        // No focus, so clicking the button does not pull the focus away from the subject or body
        // that the field will go into.
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };

    if (m_sms)
        m_ribbon->addGroup(QStringLiteral("SMS"), QStringLiteral("Edición"), {{TRibbon::button(save, r), fieldButton(r)}});

    // Inicio: text.
    m_font = new QComboBox(r);
    m_font->setObjectName(QStringLiteral("FontCombo"));
    m_font->setAccessibleName(QStringLiteral("Fuente"));
    QStringList fonts = QFontDatabase::families();
    fonts.sort(Qt::CaseInsensitive);
    m_font->addItems(fonts);
    // No font is shown as chosen until a caret report names one.
    m_font->setCurrentIndex(-1);
    m_font->setMaxVisibleItems(20);
    m_fontSize = new QComboBox(r);
    m_fontSize->setObjectName(QStringLiteral("FontSizeCombo"));
    m_fontSize->setAccessibleName(QStringLiteral("Tamaño"));
    m_fontSize->addItems(ui::designedFontSizes());
    m_fontSize->setCurrentIndex(-1);
    m_color = new QToolButton(r);
    m_color->setObjectName(QStringLiteral("ColorCombo"));
    m_color->setAccessibleName(QStringLiteral("Color del texto"));
    m_color->setToolTip(QStringLiteral("Color del texto"));
    m_color->setProperty("colour", QStringLiteral("#ffffff"));
    m_color->setStyleSheet(swatch(QStringLiteral("#ffffff")));
    m_bgColor = new QToolButton(r);
    m_bgColor->setObjectName(QStringLiteral("BGColorCombo"));
    m_bgColor->setAccessibleName(QStringLiteral("Color de fondo"));
    m_bgColor->setToolTip(QStringLiteral("Color de fondo"));
    m_bgColor->setProperty("colour", QStringLiteral("#ffffff"));
    m_bgColor->setStyleSheet(swatch(QStringLiteral("#ffffff")));
    // The guard keeps a box set by followCaret from sending a command back to the page.
    connect(m_font, qOverload<int>(&QComboBox::activated), this, [this] {
        if (!m_updatingBoxes)
            framework::safeCall([this] { m_html->exec(QStringLiteral("fontName"), m_font->currentText()); });
    });
    connect(m_fontSize, qOverload<int>(&QComboBox::activated), this, [this] {
        if (!m_updatingBoxes)
            framework::safeCall([this] {
                // The box lists points; the page receives pixels.
                m_html->exec(QStringLiteral("fontSizePx"), ui::pointsToPixels(m_fontSize->currentText().toInt()));
                m_html->setFocus();
            });
    });
    // The picker opens at the box's current colour. An empty answer (cancelled) changes nothing;
    // otherwise the swatch is updated and the colour applied through foreColor or hiliteColor.
    auto pickColour = [this](QToolButton *box, const QString &command) {
        framework::safeCall([=] {
            const QString colour = dm().ui()->GetColor(box->property("colour").toString());
            if (colour.isEmpty())
                return;
            box->setProperty("colour", colour);
            box->setStyleSheet(swatch(colour));
            m_html->exec(command, colour);
        });
    };
    connect(m_color, &QToolButton::clicked, this, [=] { pickColour(m_color, QStringLiteral("foreColor")); });
    connect(m_bgColor, &QToolButton::clicked, this, [=] { pickColour(m_bgColor, QStringLiteral("hiliteColor")); });
    m_htmlOnlyWidgets << m_font << m_fontSize << m_color << m_bgColor;

    // The buttons show one letter each; their tips are set next.
    const QList<QAction *> row1{command(QStringLiteral("ActionBold"), QStringLiteral("N"), QStringLiteral("bold"), QKeySequence::Bold),
                                command(QStringLiteral("ActionStrike"), QStringLiteral("T"), QStringLiteral("strikeThrough")),
                                command(QStringLiteral("ActionItalic"), QStringLiteral("K"), QStringLiteral("italic"), QKeySequence::Italic),
                                command(QStringLiteral("ActionUnderline"), QStringLiteral("S"), QStringLiteral("underline"), QKeySequence::Underline)};
    row1[0]->setToolTip(QStringLiteral("Negrita (Ctrl+B)"));
    row1[1]->setToolTip(QStringLiteral("Tachado"));
    row1[2]->setToolTip(QStringLiteral("Cursiva (Ctrl+I)"));
    row1[3]->setToolTip(QStringLiteral("Subrayado (Ctrl+U)"));
    // Outdent and indent pass false, so they are not toggles and caret reports never check them;
    // alignment and list commands are followed.
    const QList<QAction *> row2{
        command(QStringLiteral("ActionAlignLeft"), QStringLiteral("Izquierda"), QStringLiteral("justifyLeft"), QKeySequence(Qt::CTRL | Qt::Key_L)),
        command(QStringLiteral("ActionAlignCenter"), QStringLiteral("Centro"), QStringLiteral("justifyCenter"), QKeySequence(Qt::CTRL | Qt::Key_E)),
        command(QStringLiteral("ActionAlignRight"), QStringLiteral("Derecha"), QStringLiteral("justifyRight"), QKeySequence(Qt::CTRL | Qt::Key_R)),
        command(QStringLiteral("ActionNumbered"), QStringLiteral("1. Lista"), QStringLiteral("insertOrderedList")),
        command(QStringLiteral("ActionBullets"), QStringLiteral("• Lista"), QStringLiteral("insertUnorderedList")),
        command(QStringLiteral("ActionOutdent"), QStringLiteral("« Sangría"), QStringLiteral("outdent"), {}, false),
        command(QStringLiteral("ActionIndent"), QStringLiteral("Sangría »"), QStringLiteral("indent"), QKeySequence(Qt::CTRL | Qt::Key_M), false)};
    // The top row holds the font and colour boxes plus the four style toggles; the bottom row
    // holds alignment, lists and indentation.
    QList<QWidget *> top{m_font, m_fontSize, m_color, m_bgColor}, bottom;
    // The toggles show one letter; a screen reader says what they do.
    const QStringList row1Names{QStringLiteral("Negrita"), QStringLiteral("Tachado"), QStringLiteral("Cursiva"),
                                QStringLiteral("Subrayado")};
    for (int i = 0; i < row1.size(); ++i) {
        QToolButton *b = TRibbon::button(row1[i], r);
        b->setAccessibleName(row1Names[i]);
        top << b;
    }
    for (QAction *a : row2)
        bottom << TRibbon::button(a, r);
    if (!m_sms)
        m_ribbon->addGroup(QStringLiteral("Inicio"), QStringLiteral("Texto"), {top, bottom});

    // Inicio: editing.
    auto web = [this](const QString &name, const QString &text, QWebEnginePage::WebAction act) {
        QAction *a = action(name, text, {}, [this, act] { m_html->triggerAction(act); });
        m_htmlOnly << a;
        return a;
    };
    auto *newDoc = action(QStringLiteral("ActionNuevo"), QStringLiteral("Nuevo"), QStringLiteral("Documento vacío"), [this] { newDocument(); });
    auto *open = action(QStringLiteral("ActionAbrir"), QStringLiteral("Abrir"), QStringLiteral("Abre un archivo HTML (Ctrl+O)"),
                        [this] { openDocumentFile(); }, QKeySequence::Open);
    auto *saveAs = action(QStringLiteral("ActionGuardarComo"), QStringLiteral("Guardar como"),
                          QStringLiteral("Guarda el documento en un archivo HTML"), [this] { saveDocumentFile(); });
    // New, Open and Save as act on the HTML document, so plain mode disables them.
    m_htmlOnly << newDoc << open << saveAs;
    if (!m_sms)
        m_ribbon->addGroup(QStringLiteral("Inicio"), QStringLiteral("Edición"),
                 {{TRibbon::button(save, r), TRibbon::button(newDoc, r), TRibbon::button(open, r), TRibbon::button(saveAs, r)},
                  {TRibbon::button(web(QStringLiteral("ActionDeshacer"), QStringLiteral("Deshacer"), QWebEnginePage::Undo), r),
                   TRibbon::button(web(QStringLiteral("ActionCopiar"), QStringLiteral("Copiar"), QWebEnginePage::Copy), r),
                   TRibbon::button(web(QStringLiteral("ActionCortar"), QStringLiteral("Cortar"), QWebEnginePage::Cut), r),
                   TRibbon::button(web(QStringLiteral("ActionPegar"), QStringLiteral("Pegar"), QWebEnginePage::Paste), r)}});

    // Inicio: insert.
    auto *attach = action(QStringLiteral("ActionAdjunto"), QStringLiteral("Adjuntar archivo"), {}, [this] {
        // An empty name means the dialog was cancelled, and nothing is added.
        const QString file = dm().ui()->GetOpenFileName(QStringLiteral("Adjuntar archivo"), QStringLiteral("Todos los archivos (*)"));
        if (file.isEmpty())
            return;
        core::refuseDatabaseFile(file, dm().databaseFile());
        AddAttachment(file);
    });
    auto *detach = action(QStringLiteral("ActionQuitarAdjunto"), QStringLiteral("Quitar adjunto"),
                          QStringLiteral("Quita de la lista los adjuntos seleccionados (también con Supr)"),
                          [this] { m_attachments->removeSelected(); });
    auto *image = action(QStringLiteral("ActionImagen"), QStringLiteral("Insertar imagen"),
                         QStringLiteral("Inserta una imagen o la pone de fondo"), [this] { ActionImagenExecute(); });
    auto *table = action(QStringLiteral("ActionTable"), QStringLiteral("Insertar tabla"), {}, [this] { ActionTableExecute(); });
    auto *link = action(QStringLiteral("ActionLink"), QStringLiteral("Insertar enlace"), QStringLiteral("Enlaza el texto seleccionado (Ctrl+K)"),
                        [this] { ActionLinkExecute(); }, QKeySequence(Qt::CTRL | Qt::Key_K));
    m_htmlOnly << image << table << link;
    if (!m_sms)
        m_ribbon->addGroup(QStringLiteral("Inicio"), QStringLiteral("Insertar"),
                 {{TRibbon::button(attach, r), TRibbon::button(detach, r), fieldButton(r)},
                  {TRibbon::button(image, r), TRibbon::button(table, r), TRibbon::button(link, r)}});

    // Opciones.
    m_sourceView = action(QStringLiteral("ActionCodigoHTML"), QStringLiteral("Código HTML"), {}, [this] {
        // The handler runs after the toggle, so isChecked already holds the new state.
        SpeedButtonHTMLCodeClick(m_sourceView->isChecked());
    });
    m_sourceView->setCheckable(true);
    m_htmlOnly << m_sourceView;
    m_formatHtml = action(QStringLiteral("ActionFormatoHTML"), QStringLiteral("Formato HTML"), {}, [this] { SpeedButtonHTMLClick(); });
    m_formatText = action(QStringLiteral("ActionTextoSinFormato"), QStringLiteral("Texto sin formato"), {}, [this] { SpeedButtonTextClick(); });
    // A QActionGroup is exclusive by default, so exactly one of the two format buttons stays
    // checked.
    auto *formats = new QActionGroup(this);
    for (QAction *a : {m_formatHtml, m_formatText}) {
        a->setCheckable(true);
        formats->addAction(a);
    }
    m_sendVia = new QComboBox(r);
    m_sendVia->setObjectName(QStringLiteral("ComboSendVia"));
    m_sendVia->addItems({QStringLiteral("TO"), QStringLiteral("CC"), QStringLiteral("BCC")});
    auto *sendViaLabel = framework::buddyLabel(QStringLiteral("Enviar vía:"), m_sendVia, r);
    // Priority and read confirmation are written to the row at once, which makes it dirty until
    // the save.
    m_priority = action(QStringLiteral("ActionImportancia"), QStringLiteral("Importancia alta"), {}, [this] {
        setField(QStringLiteral("Priority"), m_priority->isChecked() ? 1 : 0);
    });
    m_confirm = action(QStringLiteral("ActionConfirmacion"), QStringLiteral("Confirmar lectura"), {}, [this] {
        setField(QStringLiteral("ConfirmReading"), m_confirm->isChecked() ? 1 : 0);
    });
    m_priority->setCheckable(true);
    m_confirm->setCheckable(true);
    m_schedule = new QDateTimeEdit(r);
    m_schedule->setObjectName(QStringLiteral("DateTimePickerSchedule"));
    m_schedule->setDisplayFormat(Formats::DisplayDate + QStringLiteral(" HH:mm"));
    m_schedule->setCalendarPopup(true);
    m_schedule->setMinimumDateTime(kNoSchedule);
    m_schedule->setSpecialValueText(QStringLiteral("Sin programar"));
    // Starts unscheduled; FormShow sets the stored date.
    m_schedule->setDateTime(kNoSchedule);
    // Unscheduled, the box holds a date long past: its calendar opens at today's
    // month all the same (nothing is chosen until the user clicks a day).
    QCalendarWidget *calendar = m_schedule->calendarWidget();
    onShow(calendar, [this, calendar] {
        if (m_schedule->dateTime() <= kNoSchedule)
           calendar->setCurrentPage(QDate::currentDate().year(), QDate::currentDate().month());
    });
    auto *scheduleLabel = framework::buddyLabel(QStringLiteral("Programar envío:"), m_schedule, r);
    auto *clear = action(QStringLiteral("ActionClearSchedule"), QStringLiteral("Quitar"), QStringLiteral("Quita la programación"),
                         [this] { ButtonClearClick(); });
    auto *reset = action(QStringLiteral("ActionReset"), QStringLiteral("Comenzar desde el principio"),
                         QStringLiteral("La próxima vez se enviará desde el primer contacto (al guardar se borra el registro de envíos)"),
                         [this] { SpeedButtonResetClick(); });
    m_recNo = new QLineEdit(r);
    m_recNo->setObjectName(QStringLiteral("EditRecNo"));
    m_recNo->setMaximumWidth(90);
    auto *recNoLabel = framework::buddyLabel(QStringLiteral("Mensajes enviados"), m_recNo, r);
    const QString options = QStringLiteral("Opciones");
    // In SMS mode the planning groups join the SMS tab, since there is no Opciones tab.
    const QString planTab = m_sms ? QStringLiteral("SMS") : options;
    if (!m_sms) {
        m_ribbon->addGroup(options, QStringLiteral("Formato"),
                 {{TRibbon::button(m_sourceView, r), TRibbon::button(m_formatHtml, r), TRibbon::button(m_formatText, r)}, {sendViaLabel, m_sendVia}});
        m_ribbon->addGroup(options, QStringLiteral("Importancia"), {{TRibbon::button(m_confirm, r)}, {TRibbon::button(m_priority, r)}});
    } else {
        sendViaLabel->hide();
        m_sendVia->hide();
    }
    m_ribbon->addGroup(planTab, QStringLiteral("Planificación"), {{scheduleLabel}, {m_schedule, TRibbon::button(clear, r)}});
    m_ribbon->addGroup(planTab, QStringLiteral("Elementos enviados"), {{TRibbon::button(reset, r)}, {recNoLabel, m_recNo}});
}

// Linear search of the maillist query for the chosen key, compared as text. No list chosen or no
// match gives an empty record.
QSqlRecord TFormHTML::listRow() const
{
    QSqlTableModel *lists = dm().QueryMaillists;
    const QString key = m_list->key().toString();
    for (int r = 0; lists && !key.isEmpty() && r < lists->rowCount(); ++r)
        if (lists->record(r).value(QStringLiteral("ID_MAILLISTS")).toString() == key)
            return lists->record(r);
    return {};
}

// On the preview tab, the preview header replaces the campaign header and attachments cannot be
// changed. Any other tab brings back the editing body through applyMode.
void TFormHTML::TabControlRibbonChange()
{
    const bool preview = m_ribbon->currentIndex() == m_preview->ribbonTab();
    m_preview->header()->setVisible(preview);
    m_header->setVisible(!preview);
    m_attachments->setEnabled(!preview);
    if (preview) {
        enterPreview();
    } else {
        applyMode();
    }
}

void TFormHTML::enterPreview()
{
    // The body as it is now (typed a moment ago included); the editor stays
    // in front when the page does not hand it over.
    TPreviewMessage message;
    // In plain mode or with the source view pressed the memo is previewed; otherwise the page's
    // document, which may throw before the preview is shown.
    message.body = isPlainText() || m_sourceView->isChecked() ? m_memo->toPlainText() : editorDocument();
    message.plainText = isPlainText();
    message.list = listRow();
    message.account = accountRecord();
    // From is the account combo's shown text, alongside the full account record.
    message.from = m_account->currentText();
    message.subject = m_subject->text();
    message.attachments = m_attachments->paths();
    m_body->setCurrentWidget(m_preview);
    m_preview->showMessage(message);
}

// Same lookup as listRow, on the accounts query by ID_ACCOUNTS.
QSqlRecord TFormHTML::accountRecord() const
{
    QSqlTableModel *accounts = dm().QueryAccounts;
    const QString key = m_account->key().toString();
    for (int r = 0; accounts && !key.isEmpty() && r < accounts->rowCount(); ++r)
        if (accounts->record(r).value(QStringLiteral("ID_ACCOUNTS")).toString() == key)
            return accounts->record(r);
    return {};
}

// m_loaded is set before FormShow, so loading runs once even if the window is shown again, and
// reject starts comparing from then on.
void TFormHTML::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_loaded) {
        m_loaded = true;
        framework::safeCall([this] { FormShow(); });
    }
}

// The order matters: the document must be set before the baseline flag, and the schedule and
// format before applyMode picks the body.
void TFormHTML::FormShow()
{
    // 1. SMS mode: the subject caption counts characters; no subject, no account.
    if (m_sms) {
        m_subject->hide();
        m_account->hide();
        m_accountLabel->hide();
        m_subjectLabel->setText(QString());
        m_ribbon->setCurrentIndex(0);
    }
    // 2. The document. What the page makes of it is what closing compares with.
    const QString message = field(QStringLiteral("Message")).toString();
    // A blank or whitespace-only message becomes the single empty paragraph, so the page has a
    // line for the caret.
    m_html->setDocument(message.trimmed().isEmpty() ? kEmptyDocument : message);
    // The connection stays, but it acts only while the baseline is pending and the HTML view is in
    // front, so later loads (Nuevo, Abrir, leaving the source view) do not move the baseline.
    m_baselinePending = !isPlainText();
    connect(m_html, &THtmlEditorView::documentReady, this, [this] {
        if (m_baselinePending && !isPlainText() && !m_sourceView->isChecked()) {
            m_baselinePending = false;
            m_savedBody = m_html->html();
        }
    });
    // 3. Attachments.
    m_attachments->setPaths(ui::splitAttachments(field(QStringLiteral("Attachment")).toString()));
    m_savedAttachments = m_attachments->paths();
    // 4. No reset pending.
    m_pendingLogKey.clear();
    // 5. A copy starts afresh.
    if (m_ctx.isCopy) {
        const QString name = field(QStringLiteral("CampaignName")).toString();
        if (!name.isEmpty()) {
            setField(QStringLiteral("CampaignName"), name + QStringLiteral(" copia"));
            m_name->setText(name + QStringLiteral(" copia"));
        }
        for (const char *column : {"RecNo", "Completed", "Failed", "Pause", "Finished", "Start"})
            setField(QString::fromLatin1(column), 0);
        setField(QStringLiteral("ScheduleStart"), QString());
        setField(QStringLiteral("ModifiedDate"), QString());
        m_recNo->setText(QStringLiteral("0"));
    }
    // 6. Schedule: a text that cannot be read is reported and kept as it is.
    m_schedule->setDateTime(kNoSchedule);
    bool ok = true;
    const QString stored = field(QStringLiteral("ScheduleStart")).toString();
    const QDateTime when = ui::readSchedule(stored, &ok);
    // Keeps the save from replacing an unreadable stored text unless the user touches the
    // schedule.
    m_scheduleUnreadable = !ok;
    if (when.isValid())
        m_schedule->setDateTime(when);
    // Connected after loading, so the dates set above do not count as the user's change.
    connect(m_schedule, &QDateTimeEdit::dateTimeChanged, this, [this] { m_scheduleTouched = true; });
    // 7. Format.
    if (isPlainText()) {
        // In plain mode the memo and the baseline both take the stored message as it is.
        m_memo->setPlainText(message);
        m_savedBody = message;
        m_formatText->setChecked(true);
    } else {
        m_formatHtml->setChecked(true);
    }
    // 8. Toggles.
    m_priority->setChecked(field(QStringLiteral("Priority")).toInt() != 0);
    m_confirm->setChecked(field(QStringLiteral("ConfirmReading")).toInt() != 0);
    // The field menu needs the list key that the mapper put into m_list.
    rebuildFieldMenu();
    applyMode();
    updateSmsCounter();
    if (!ok)
        dm().ShowMessage(TMsgKind::Warning,
                         QStringLiteral("La fecha programada \"%1\" no es válida; se ha dejado como estaba.").arg(stored));
}

// The memo is in front in plain mode or while the source view is pressed. HTML-only commands and
// boxes are disabled in plain mode. The format buttons are disabled in SMS, so SMS stays plain
// text.
void TFormHTML::applyMode()
{
    const bool plain = isPlainText();
    m_body->setCurrentWidget(plain || m_sourceView->isChecked() ? static_cast<QWidget *>(m_memo) : m_html);
    for (QAction *a : m_htmlOnly)
        a->setEnabled(!plain);
    for (QWidget *w : m_htmlOnlyWidgets)
        w->setEnabled(!plain);
    m_formatHtml->setEnabled(!m_sms);
    m_formatText->setEnabled(!m_sms);
}

void TFormHTML::updateSmsCounter()
{
    if (m_sms)
        m_subjectLabel->setText(ui::smsCounterText(m_memo->toPlainText()));
}

// Finds the chosen list's row and refills the menu from its FieldList, one name per line (LF or
// CRLF), skipping blank lines. With no list chosen or no matching row the menu keeps its previous
// items.
void TFormHTML::rebuildFieldMenu()
{
    QSqlTableModel *lists = dm().QueryMaillists;
    if (!lists)
        return;
    const int keyCol = lists->fieldIndex(QStringLiteral("ID_MAILLISTS"));
    const int fieldsCol = lists->fieldIndex(QStringLiteral("FieldList"));
    const QString key = m_list->key().toString();
    for (int r = 0; r < lists->rowCount(); ++r) {
        if (key.isEmpty() || lists->index(r, keyCol).data().toString() != key)
            continue;
        m_fieldMenu->clear();
        const QStringList names = lists->index(r, fieldsCol).data().toString().split(QRegularExpression(QStringLiteral("\r?\n")));
        for (const QString &name : names) {
            if (name.isEmpty())
                continue;
            QAction *item = m_fieldMenu->addAction(name);
            connect(item, &QAction::triggered, this, [this, name] { framework::safeCall([&] { MenuItemFieldClick(name); }); });
        }
        return;
    }
}

void TFormHTML::MenuItemFieldClick(const QString &field)
{
    // The merge tag, for example [[Nombre]] for the field Nombre.
    const QString tag = QStringLiteral("[[") + field + QStringLiteral("]]");
    QWidget *target = m_fieldTarget ? m_fieldTarget : QApplication::focusWidget();
    // In the subject the tag goes at the caret. For example, "Hola" with the caret at 4 becomes
    // "Hola [[Nombre]]", while a caret after a blank or at 0 gets no extra blank.
    if (target == m_subject) {
        // At the caret, a blank before the tag when it would touch a word.
        const int at = m_subject->cursorPosition();
        const QString text = m_subject->text();
        m_subject->insert(at > 0 && !text.at(at - 1).isSpace() ? QStringLiteral(" ") + tag : tag);
        m_subject->setProperty("edited", true);
    } else if (isPlainText() || m_sourceView->isChecked()) {
        m_memo->insertPlainText(tag);  // undoable, caret after the tag
        m_memo->setFocus();
    } else {
        m_html->insertText(tag);
        m_html->setFocus();
    }
    // Cleared so a later insertion follows the focus of that moment.
    m_fieldTarget = nullptr;
}

// Leaving plain text hands the memo's text to the page as the new document and closes the source
// view.
void TFormHTML::SpeedButtonHTMLClick()
{
    // Already HTML: the button stays pressed and nothing changes.
    if (!isPlainText()) {
        m_formatHtml->setChecked(true);
        return;
    }
    setField(QStringLiteral("IsPlainText"), 0);
    m_sourceView->setChecked(false);
    m_html->setDocument(m_memo->toPlainText());
    m_formatHtml->setChecked(true);
    applyMode();
}

void TFormHTML::SpeedButtonTextClick()
{
    // Already plain text: the memo keeps what the user wrote.
    if (isPlainText()) {
        m_formatText->setChecked(true);
        return;
    }
    // Worked out before any field changes, so a page that does not answer leaves the format as it
    // was.
    const QString text = mail::htmlToPlainText(m_sourceView->isChecked() ? m_memo->toPlainText() : editorDocument());
    setField(QStringLiteral("IsPlainText"), 1);
    m_sourceView->setChecked(false);
    m_memo->setPlainText(text);
    m_formatText->setChecked(true);
    applyMode();
}

// Pressing puts the page's document into the memo. If the page does not answer, the button is
// unchecked again and the error rethrown for safeCall to report. Releasing hands the memo's text
// back to the page.
void TFormHTML::SpeedButtonHTMLCodeClick(bool pressed)
{
    if (pressed) {
        QString html;
        try {
            html = editorDocument();
        } catch (...) {
            m_sourceView->setChecked(false);
            throw;
        }
        m_memo->setPlainText(html);
    }
    else
        m_html->setDocument(m_memo->toPlainText());
    applyMode();
}

// Marks the schedule as touched so the save writes the empty value, even when the stored text was
// unreadable.
void TFormHTML::ButtonClearClick()
{
    m_schedule->setDateTime(kNoSchedule);
    m_scheduleTouched = true;
    setField(QStringLiteral("ScheduleStart"), QString());
}

// Zeroes the send counters and clears the schedule. The send log itself is deleted only at the
// next save, via m_pendingLogKey.
void TFormHTML::SpeedButtonResetClick()
{
    for (const char *column : {"Start", "Finished", "Pause", "RecNo", "Completed", "Failed"})
        setField(QString::fromLatin1(column), 0);
    ButtonClearClick();
    m_recNo->setText(QStringLiteral("0"));
    // Unflagged so commitChangedBoxes does not write the box over the zero just set.
    m_recNo->setProperty("edited", false);
    m_pendingLogKey = field(QStringLiteral("ID_MAILINGS")).toString();
}

void TFormHTML::AddAttachment(const QString &sFile)
{
    m_attachments->AddAttachment(sFile);
}

// Writes only boxes the user changed. RecNo must parse as a non-negative whole number after
// trimming: " 12 " becomes 12, while "-1" or "12a" throws.
void TFormHTML::commitChangedBoxes()
{
    for (const Binding &b : m_bindings) {
        if (!b.widget->property("edited").toBool())
            continue;
        QVariant value = b.widget->property(b.property.constData());
        if (b.column == QStringLiteral("RecNo")) {
            bool ok = false;
            const qint64 recNo = value.toString().trimmed().toLongLong(&ok);
            if (!ok || recNo < 0)
                throw EPellimoreError(QStringLiteral("\"Mensajes enviados\" debe ser un número entero."));
            value = recNo;
        }
        setFieldIfChanged(b.column, value);
    }
}

void TFormHTML::SpeedButtonSaveClick()
{
    // Everything that can fail is worked out before the row changes; the body is
    // the page's current document (typed a moment ago included).
    QString messageTxt;
    // Body, attachments and size are worked out first, so a page that does not answer aborts the
    // save before any field is written.
    const QString message = currentBody(&messageTxt);
    const QStringList attachments = m_attachments->paths();
    const qint64 size = ui::campaignSizeKb(ui::campaignBytes(message, messageTxt, attachments));

    commitChangedBoxes();
    setField(QStringLiteral("Message"), message);
    setField(QStringLiteral("MessageTxt"), messageTxt);
    setFieldIfChanged(QStringLiteral("Attachment"), ui::joinAttachments(attachments));
    setField(QStringLiteral("ModifiedDate"), QDate::currentDate().toString(Formats::Date));
    setField(QStringLiteral("CampaignSize"), size);
    // An unreadable stored schedule is left alone unless the user touched the box. Otherwise a
    // date after kNoSchedule is formatted and anything else is written as an empty text.
    if (!m_scheduleUnreadable || m_scheduleTouched)
        setFieldIfChanged(QStringLiteral("ScheduleStart"),
                          m_schedule->dateTime() > kNoSchedule ? core::formatSchedule(m_schedule->dateTime()) : QString());

    QSqlDatabase db = m_ctx.row->database();
    // transaction is false when the database gives none. The row and the log deletion then run
    // without rollback.
    const bool transaction = db.transaction();
    if (!m_ctx.row->submitAll()) {
        const QString error = m_ctx.row->lastError().text();
        if (transaction)
            db.rollback();
        throw EPellimoreError(QStringLiteral("No se pudo guardar la campaña: ") + error);
    }
    // After Comenzar desde el principio, the campaign's send log is deleted by its ID_MAILINGS
    // key, inside the same transaction as the row.
    if (!m_pendingLogKey.isEmpty()) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM MAILINGS_LOG WHERE ID_MAILINGS = ?"));
        q.addBindValue(m_pendingLogKey.toLongLong());
        if (!q.exec()) {
            const QString error = q.lastError().text();
            if (transaction)
                db.rollback();
            throw EPellimoreError(QStringLiteral("No se pudo borrar el registro de envíos: ") + error);
        }
    }
    if (transaction && !db.commit())
        throw EPellimoreError(QStringLiteral("No se pudo guardar la campaña: ") + db.lastError().text());
    // After a successful commit the copy and new flags, schedule flags and box flags are cleared,
    // and the body and attachments just written become the baseline.
    m_ctx.isNew = false;
    m_ctx.isCopy = false;
    m_scheduleUnreadable = false;
    m_scheduleTouched = false;
    for (const Binding &b : m_bindings)
        b.widget->setProperty("edited", false);
    m_savedBody = message;
    m_savedAttachments = attachments;
    // The time of the save, for example "14:05", goes into the corner label and the window title.
    const QString when = QTime::currentTime().toString(QStringLiteral("HH:mm"));
    m_savedLabel->setText(QStringLiteral("Campaña guardada a las %1").arg(when));
    m_savedLabel->setAccessibleName(m_savedLabel->text());
    setWindowTitle(QStringLiteral("%1 (guardada a las %2)").arg(m_ctx.caption, when));
}

// Restore clears m_updatingBoxes on every exit, including the early return and exceptions. Toggles
// are checked from the state under their command names. Without a caret element only the toggles
// are updated.
void TFormHTML::followCaret(const QVariantMap &state)
{
    if (!m_followCaret)
        return;
    m_updatingBoxes = true;
    struct Restore
    {
        bool &flag;
        ~Restore() { flag = false; }
    } restore{m_updatingBoxes};
    for (auto it = m_toggles.cbegin(); it != m_toggles.cend(); ++it)
        it.value()->setChecked(state.value(it.key()).toBool());
    if (!state.value(QStringLiteral("hasElement")).toBool())
        return;
    const QString font = state.value(QStringLiteral("fontName")).toString();
    // The font is looked up case-insensitively, then by the element's font family. If neither is
    // in the box, index -1 leaves it blank.
    if (m_font->currentIndex() < 0 || m_font->currentText().compare(font, Qt::CaseInsensitive) != 0) {
        int at = m_font->findText(font, Qt::MatchFixedString);
        if (at < 0)
            at = m_font->findText(state.value(QStringLiteral("elementFontFamily")).toString(), Qt::MatchFixedString);
        m_font->setCurrentIndex(at);
    }
    for (auto [box, key] : {std::pair{m_color, "color"}, std::pair{m_bgColor, "backgroundColor"}}) {
        const QString colour = state.value(QString::fromLatin1(key)).toString();
        // An empty colour, or one equal to the box's current colour, leaves the swatch as it is.
        if (!colour.isEmpty() && colour != box->property("colour").toString()) {
            box->setProperty("colour", colour);
            box->setStyleSheet(swatch(colour));
        }
    }
    // The page reports pixels and the box lists points.
    setFontSizeBox(ui::pixelsToPoints(state.value(QStringLiteral("fontSize")).toDouble()));
}

// A size not in the list is appended and selected; for example 13, if missing, becomes the last
// item.
void TFormHTML::setFontSizeBox(int points)
{
    const QString text = QString::number(points);
    int at = m_fontSize->findText(text, Qt::MatchExactly);
    if (at < 0) {
        m_fontSize->addItem(text);
        at = m_fontSize->count() - 1;
    }
    m_fontSize->setCurrentIndex(at);
}

void TFormHTML::ActionImagenExecute()
{
    // Without an element at the caret there is nowhere to put an image, and nothing happens.
    const QVariantMap caret = m_html->caretState();
    if (!caret.value(QStringLiteral("hasElement")).toBool())
        return;
    TImageDialog dialog(*dm().ui(), caret.value(QStringLiteral("blocks")).toStringList(), this);
    if (!dm().ui()->ExecDialog(dialog))
        return;
    const TImageRequest request = dialog.request();
    if (!request.file.isEmpty())
        core::refuseDatabaseFile(request.file, dm().databaseFile());
    // Left and Right placements give the align value; any other placement gives none.
    const QString align = request.placement == TImageRequest::Left    ? QStringLiteral("left")
                          : request.placement == TImageRequest::Right ? QStringLiteral("right")
                                                                      : QString();
    // An embedded picture goes in as a data: URL with its content type and base64 bytes.
    if (!request.file.isEmpty() && request.embed) {
        // Read once, at most the size a message takes, and only a picture, of
        // the type its bytes are.
        const TPicture picture = mail::readPicture(request.file);
        m_html->insertImage(
            QStringLiteral("data:%1;base64,%2").arg(picture.contentType, QString::fromLatin1(picture.data.toBase64())),
            request.width, request.height, align);
        return;
    }
    // Without a file the URL is used; otherwise the file's address. The Background placement sets
    // it on the chosen element instead of inserting an image.
    const QString path = request.file.isEmpty() ? ui::linkAddress(request.url) : ui::imageFileAddress(request.file);
    if (request.placement == TImageRequest::Background)
        m_html->setBackground(request.element, path);
    else
        m_html->insertImage(path, request.width, request.height, align);
}

void TFormHTML::ActionTableExecute()
{
    TTableDialog dialog(this);
    if (!dm().ui()->ExecDialog(dialog))
        return;
    // The border width comes from the dialog. The rows and columns loops make, for example, 2 rows
    // of 3 cells each, each cell holding a non-breaking space so it keeps its height.
    QString html = QStringLiteral("<table border=\"%1\" cellspacing=\"0\" cellpadding=\"0\" "
                                  "style=\"border-collapse: collapse; resize: horizontal\"><tbody>")
                       .arg(dialog.border());
    for (int r = 0; r < dialog.rows(); ++r) {
        html += QStringLiteral("<tr>");
        for (int c = 0; c < dialog.columns(); ++c)
            html += QStringLiteral("<td>&nbsp;</td>");
        html += QStringLiteral("</tr>");
    }
    html += QStringLiteral("</tbody></table>");
    m_html->insertHtml(html);
    m_html->setFocus();
}

void TFormHTML::ActionLinkExecute()
{
    TLinkDialog dialog({}, this);
    if (!dm().ui()->ExecDialog(dialog))
        return;
    // A dialog address that ui::linkAddress turns into an empty text inserts no link.
    const QString address = ui::linkAddress(dialog.address());
    if (address.isEmpty())
        return;
    m_html->createLink(address);
    m_html->setFocus();
}

void TFormHTML::newDocument()
{
    // The baseline stays as it was, so closing after Nuevo counts the blank document as a change.
    m_html->setDocument(kEmptyDocument);
}

void TFormHTML::openDocumentFile()
{
    const QString file = dm().ui()->GetOpenFileName(QStringLiteral("Abrir"),
                                                    QStringLiteral("Documentos HTML (*.htm *.html);;Todos los archivos (*)"));
    if (file.isEmpty())
        return;
    // The chosen file is passed together with the database file to core::refuseDatabaseFile before
    // it is read.
    core::refuseDatabaseFile(file, dm().databaseFile());
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw EPellimoreError(QStringLiteral("No se puede abrir \"%1\": %2").arg(file, f.errorString()));
    // The whole file is read and decoded by ui::decodeHtmlDocument before the page gets it.
    m_html->setDocument(ui::decodeHtmlDocument(f.readAll()));
}

void TFormHTML::saveDocumentFile()
{
    const QString file = dm().ui()->GetSaveFileName(QStringLiteral("Guardar como"),
                                                    QStringLiteral("Documentos HTML (*.htm *.html)"));
    if (file.isEmpty())
        return;
    core::refuseDatabaseFile(file, dm().databaseFile());
    // The page's document is fetched after the file is chosen but before the file is opened, so a
    // silent page leaves any existing file untouched.
    const QString html = editorDocument();
    QFile f(file);
    // Opening truncates an existing file; the document is written as UTF-8.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(html.toUtf8()) < 0)
        throw EPellimoreError(QStringLiteral("No se puede guardar \"%1\": %2").arg(file, f.errorString()));
}
