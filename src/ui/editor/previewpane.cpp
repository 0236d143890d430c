/*
 * Shows the campaign merged with one contact of its list at a time, and sends a test copy. The
 * constructor builds the ribbon controls in parts and the header and body views in the pane.
 * showMessage stores the campaign, opens a new TPreviewCursor over the list and counts its records
 * on a worker thread. The navigation actions and the position box call movePreview, and
 * DataSetOpExecute then merges the stored subject and body with the cursor's current record and
 * refills every view. DataSetOpExecute keeps the merged body in the memo's "mergedBody" property,
 * so SpeedButtonTestMailClick sends what is on screen, from a worker of its own.
 */
#include "previewpane.h"

#include "htmleditorview.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/lists/recipientsource.h"
#include "framework/ribbon.h"
#include "framework/safecall.h"
#include "framework/themeicon.h"
#include "framework/windowsetup.h"
#include "ui/editor/editorrules.h"
#include "mail/mailaccount.h"
#include "mail/compose/mergefields.h"
#include "mail/oauth/oauthlogin.h"
#include "mail/orvelemail.h"
#include "engine/lists/previewcursor.h"

#include <QAction>
#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <limits>

namespace {

// The returned pointer is dereferenced without a check, so every caller here needs the main data
// module to exist.
TDataModuleMain &dm()
{
    return *core::dataModuleMain();
}

} // namespace

// Only the header and the stacked views belong to the pane; the ribbon groups take their buttons
// and boxes from parts.
TPreviewPane::TPreviewPane(bool sms, TRibbon *ribbon, QWidget *parts, QWidget *parent)
    : QWidget(parent), m_sms(sms)
{
    setObjectName(QStringLiteral("PanelPreview"));
    const QString tab = QStringLiteral("Vista previa");
    m_position = new QLineEdit(parts);
    m_position->setObjectName(QStringLiteral("EditPosicion"));
    m_position->setMaximumWidth(80);
    m_count = new QLabel(QStringLiteral(" de "), parts);
    m_count->setObjectName(QStringLiteral("LabelCount"));
    // Each action works out its target when it is triggered, not when it is built, so Prior and
    // Next read the cursor's position at click time. On record 5, Next asks for 6 and Prior for 4.
    // Without a cursor both ask for 1, and movePreview then does nothing.
    auto move = [this](const QString &name, const QString &text, const QString &icon, const std::function<int()> &target) {
        return action(name, text, icon, [this, target] { movePreview(target()); });
    };
    auto *first = move(QStringLiteral("ActionFirst"), QStringLiteral("Primero"), QStringLiteral("go-first"), [] { return 1; });
    auto *prior = move(QStringLiteral("ActionPrior"), QStringLiteral("Anterior"), QStringLiteral("go-previous"),
                       [this] { return m_cursor ? m_cursor->recNo() - 1 : 1; });
    auto *next = move(QStringLiteral("ActionNext"), QStringLiteral("Siguiente"), QStringLiteral("go-next"),
                      [this] { return m_cursor ? m_cursor->recNo() + 1 : 1; });
    // Last asks for the largest int, and TPreviewCursor::moveTo decides where that lands.
    auto *last = move(QStringLiteral("ActionLast"), QStringLiteral("Último"), QStringLiteral("go-last"),
                      [] { return std::numeric_limits<int>::max(); });
    // textEdited fires only on the user's typing, not on the setText in DataSetOpExecute, so
    // refreshing the box does not move the preview again.
    connect(m_position, &QLineEdit::textEdited, this, [this](const QString &text) {
        // A blank box is ignored, so the user can clear it and type a new number. " 12 " moves to
        // record 12, while "12a" raises the error below inside safeCall.
        if (!text.trimmed().isEmpty())
            framework::safeCall([&] {
                bool ok = false;
                const int n = text.trimmed().toInt(&ok);
                if (!ok)
                    throw EPellimoreError(QStringLiteral("\"%1\" no es un número de registro.").arg(text));
                movePreview(n);
            });
    });
    ribbon->addGroup(tab, QStringLiteral("Lista de candidatos"),
                     {{framework::buddyLabel(QStringLiteral("Posición"), m_position, parts), m_position, m_count},
                      {TRibbon::button(first, parts), TRibbon::button(prior, parts), TRibbon::button(next, parts),
                       TRibbon::button(last, parts)}});
    m_testAddress = new QLineEdit(parts);
    m_testAddress->setObjectName(QStringLiteral("EditTestEmail"));
    // Wide enough for a usual address to be read whole.
    m_testAddress->setMinimumWidth(m_testAddress->fontMetrics().horizontalAdvance(
                                       QStringLiteral("nombre.apellido@empresa-ejemplo.es"))
                                   + 16);
    m_testMail = action(QStringLiteral("ActionTestMail"), QStringLiteral("Enviar email de prueba"),
                        QStringLiteral("mail-send"), [this] { SpeedButtonTestMailClick(); });
    // In SMS mode the test group is not added, and its action and address box stay in parts.
    if (!m_sms)
        ribbon->addGroup(tab, QStringLiteral("Test"),
                         {{TRibbon::button(m_testMail, parts)},
                          {framework::buddyLabel(QStringLiteral("Email de prueba"), m_testAddress, parts), m_testAddress}});
    // Taken after all groups are added, on the assumption that the tab they went into is the
    // ribbon's last.
    m_ribbonTab = ribbon->count() - 1;

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("PanelPreviewHeader"));
    auto *grid = new QFormLayout(m_header);
    grid->setContentsMargins(0, 0, 0, 0);
    // The values can be selected so that an address or subject can be copied.
    auto value = [this](const QString &name) {
        auto *label = new QLabel(m_header);
        label->setObjectName(name);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    m_from = value(QStringLiteral("LabelPreviewFrom"));
    m_to = value(QStringLiteral("LabelPreviewTo"));
    m_subject = value(QStringLiteral("LabelPreviewSubject"));
    // In SMS mode only the "Para:" row exists. The from and subject labels are still made, and
    // DataSetOpExecute blanks them.
    if (!m_sms)
        grid->addRow(QStringLiteral("De:"), m_from);
    grid->addRow(QStringLiteral("Para:"), m_to);
    if (!m_sms)
        grid->addRow(QStringLiteral("Asunto:"), m_subject);
    // The pane never shows the header itself.
    m_header->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_views = new QStackedWidget(this);
    layout->addWidget(m_views);
    // The memo is the first page. The web view is added after it only when an HTML body first
    // needs showing.
    m_memo = new QPlainTextEdit(m_views);
    m_memo->setObjectName(QStringLiteral("PreviewMemo"));
    m_memo->setReadOnly(true);
    m_views->addWidget(m_memo);
}

TPreviewPane::~TPreviewPane() = default;

// The handler runs through framework::safeCall, so an EPellimoreError it throws is handled there
// and does not leave the slot.
QAction *TPreviewPane::action(const QString &name, const QString &text, const QString &themeIcon,
                              const std::function<void()> &handler)
{
    auto *a = new QAction(framework::themeIcon(themeIcon), text, this);
    a->setObjectName(name);
    a->setToolTip(text);
    connect(a, &QAction::triggered, this, [handler] { framework::safeCall(handler); });
    return a;
}

// The message is stored whole because every later refresh merges from these originals.
void TPreviewPane::showMessage(const TPreviewMessage &message)
{
    m_message = message;
    if (message.plainText) {
        m_views->setCurrentWidget(m_memo);
    } else {
        // Once made, the web view is kept and reused for later HTML messages.
        if (!m_html) {
            // A read-only page of its own under the editor's rules: merged contact
            // data runs no script and nothing is fetched from the network.
            m_html = new QWebEngineView(m_views);
            m_html->setObjectName(QStringLiteral("PreviewHTML"));
            m_html->setContextMenuPolicy(Qt::NoContextMenu);
            m_html->setPage(THtmlEditorView::createPreviewPage(m_html));
            m_views->addWidget(m_html);
        }
        m_views->setCurrentWidget(m_html);
    }
    // The test message goes to the campaign account's own address unless the
    // user typed another; the previewed contact never gets an unfinished message.
    if (m_testAddress->text().trimmed().isEmpty() || m_testAddress->text() == m_testAddressShown) {
        m_testAddressShown = message.account.value(QStringLiteral("Email")).toString().trimmed();
        m_testAddress->setText(m_testAddressShown);
    }
    // The list's records opened again every time.
    m_cursor.reset();
    // Until the worker reports, no total is shown.
    m_count->setText(QStringLiteral(" de "));
    if (!message.list.isEmpty()) {
        const QSqlRecord list = message.list;
        // The GUI thread's cursor uses the "vistaprevia" connection prefix.
        const TListContext context = TListContext::fromDataModule(dm(), QStringLiteral("vistaprevia"));
        // The closure captures copies of the row and the context, so the cursor can reopen the
        // records whenever it needs to.
        auto open = [list, context] { return engine::openRecipients(list, context); };
        m_cursor = std::make_unique<TPreviewCursor>(open);
        m_cursor->moveTo(1);
        // The count walks the list on a worker: the window stays responsive.
        TListContext quiet = context;
        // The worker's copy has no ui pointer and uses its own connection prefix, because a Qt SQL
        // connection must not be used from two threads.
        quiet.ui = nullptr;
        quiet.connectionPrefix = QStringLiteral("vistapreviacuenta");
        // -1 means "no count". The heap int is shared with the finished handler, which deletes it.
        auto *counted = new int(-1);
        QThread *worker = QThread::create([list, quiet, counted] {
            try {
                *counted = TPreviewCursor::countRecords([&] { return engine::openRecipients(list, quiet); });
            } catch (...) {
                *counted = -1;
            }
        });
        QPointer<TPreviewPane> self(this);
        TPreviewCursor *cursor = m_cursor.get();
        // The worker cleans up after itself also when the window has gone meanwhile.
        connect(worker, &QThread::finished, worker, [self, cursor, counted, worker] {
            // The count is applied only if the pane still exists, still holds the same cursor (a
            // second showMessage replaces it) and the count succeeded.
            if (self && self->m_cursor.get() == cursor && *counted >= 0) {
                cursor->setCount(*counted);
                self->m_count->setText(QStringLiteral(" de %1").arg(*counted));
            }
            delete counted;
            worker->deleteLater();
        });
        worker->start();
    }
    // Renders the first record, which moveTo(1) selected above.
    DataSetOpExecute();
}

// Does nothing until showMessage has opened a cursor for a list.
void TPreviewPane::movePreview(int recNo)
{
    if (!m_cursor)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The guard restores the cursor even when moveTo or the refresh throws.
    struct Restore
    {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    m_cursor->moveTo(recNo);
    DataSetOpExecute();
}

// Merges from copies of the stored text, so merging another record never starts from text already
// merged.
void TPreviewPane::DataSetOpExecute()
{
    QString subject = m_message.subject;
    QString body = m_message.body;
    // With no cursor or an empty list, the unmerged subject and body are shown.
    if (m_cursor && !m_cursor->isEmpty()) {
        const TMergeRecord record = m_cursor->record();
        mail::previewData(&record, subject, body);
    }
    // The box is left alone while it has focus, so a number the user is typing is not overwritten.
    if (!m_position->hasFocus())
        m_position->setText(m_cursor ? QString::number(m_cursor->recNo()) : QString());
    if (m_message.plainText)
        m_memo->setPlainText(body);
    else if (m_html)
        THtmlEditorView::showInPreview(m_html->page(), body);
    // The recipient column is named by the list row: MobileField for SMS and EmailField for
    // e-mail. A missing cursor leaves "Para:" empty.
    const QString column = m_message.list.value(m_sms ? QStringLiteral("MobileField") : QStringLiteral("EmailField")).toString();
    const QString to = m_cursor ? m_cursor->value(column) : QString();
    m_from->setText(m_sms ? QString() : m_message.from);
    m_subject->setText(m_sms ? QString() : subject);
    m_to->setText(to);
    // The test mail reads this property, so it sends the body of the contact shown, whichever view
    // displays it.
    m_memo->setProperty("mergedBody", body);
}

// Checks run in order: an account is needed first, then a test address. Each failure shows a
// warning and sends nothing.
void TPreviewPane::SpeedButtonTestMailClick()
{
    const QSqlRecord account = m_message.account;
    if (account.isEmpty()) {
        dm().ShowMessage(TMsgKind::Warning, QStringLiteral("Elija en \"De:\" la cuenta con la que enviar el mensaje de prueba."));
        return;
    }
    const QString to = m_testAddress->text().trimmed();
    if (to.isEmpty()) {
        dm().ShowMessage(TMsgKind::Warning, QStringLiteral("Escriba la dirección a la que enviar el mensaje de prueba."));
        return;
    }
    // The subject comes from the header label, so it is the merged subject of the contact shown.
    const QString subject = m_subject->text();
    const QString body = m_memo->property("mergedBody").toString();
    const QString attachments = ui::joinAttachments(m_message.attachments);
    // Everything read here; the worker touches neither the database nor the windows.
    const TMailAccount mailAccount = TMailAccount::fromRecord(account, dm().Passwords());
    // An account that signs in with OAuth 2.0 gets its token on the worker.
    const TOAuthLogin login = TOAuthLogin::forAccount(account, dm().secrets());
    TOrvelOptions options;
    options.sCC = dm().SettingText(QStringLiteral("CC"));
    options.sBCC = dm().SettingText(QStringLiteral("BCC"));
    // Shared with the finished handler, which deletes it. The send result "1" means success; any
    // other string is shown as the error.
    auto *result = new QString;
    QThread *worker = QThread::create([=] {
        try {
            // Captures by copy are const in a non-mutable lambda, and signIn changes both objects,
            // so local copies are made first.
            TMailAccount signedIn = mailAccount;
            TOAuthLogin signer = login;
            signer.signIn(signedIn);
            *result = mail::orvelEmail(signedIn, false, to, subject, body, attachments, options);
        } catch (const EPellimoreError &e) {
            *result = e.message();
        } catch (const std::exception &e) {
            *result = QString::fromUtf8(e.what());
        }
    });
    // The button stays disabled until the send finishes, so only one test send runs at a time.
    m_testMail->setEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    QPointer<TPreviewPane> self(this);
    connect(worker, &QThread::finished, worker, [self, result, worker, to] {
        // The busy cursor is restored even when the pane is gone, since it was set for the whole
        // application.
        QApplication::restoreOverrideCursor();
        if (self) {
            self->m_testMail->setEnabled(true);
            if (*result == QStringLiteral("1"))
                dm().ShowMessage(TMsgKind::Information, QStringLiteral("Mensaje de prueba enviado a %1.").arg(to));
            else
                dm().ShowMessage(TMsgKind::Error, QStringLiteral("No se pudo enviar el mensaje de prueba: %1").arg(*result));
        }
        delete result;
        worker->deleteLater();
    });
    worker->start();
}
