/*
 * Builds the main window and wires it to the run control. A table of named actions becomes ribbon
 * buttons; each trigger looks up a handler by name, runs it through safeCall and then re-evaluates
 * every action's enabled state. The campaign grid is a fixed first tab, and other windows open as
 * closable tabs keyed by a "pageKey" property. Run-control signals refresh single campaign rows,
 * the status bar and the log grid. A pairing request disables the ribbon and tabs until the
 * pairing panel is accepted or cancelled. Closing waits for any stop in progress, then stops every
 * worker while keeping schedules.
 */
#include "mainform.h"

#include "campaigneditor.h"
#include "campaigngrid.h"
#include "campaignlistmodel.h"
#include "campaignrows.h"
#include "databasemaintenance.h"
#include "engine/phone/phonelink.h"
#include "core/applocation.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/ribbon.h"
#include "framework/safecall.h"
#include "framework/themeicon.h"
#include "framework/windowsetup.h"
#include "loggrid.h"
#include "mainruncontrol.h"
#include "noticebar.h"
#include "pairingpanel.h"
#include "ui/accounts/accountsform.h"
#include "ui/lists/maillistsform.h"
#include "ui/reports/formgraficos.h"
#include "ui/reports/formsuscripciones.h"
#include "ui/settings/formconfiguracion.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QSqlTableModel>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

// Opened by the support action through the data module's shell opener.
const char *const TMainForm::SupportAddress = "https://pellimore.org/soporte";

namespace {

// One row of the action table in createActions: object name, caption, theme icon name with a
// standard style pixmap as fallback, tooltip, and an optional shortcut that is also appended to
// the tooltip.
struct TActionDef
{
    const char *name;
    const char *caption;
    const char *themeIcon;
    QStyle::StandardPixmap fallback;
    const char *tooltip;
    QKeySequence shortcut;
};

// Appended to the tooltip of any action that has no handler yet.
const QString kNotAvailable = QStringLiteral(" (todavía no disponible en esta versión)");

// A long caption is broken at the blank nearest its middle.
QString ribbonCaption(const QString &caption)
{
    // Captions of 12 characters or fewer stay on one line. Example: "Crear envío email" has 17
    // characters, so the middle is 8. Its blanks at 5 and 11 are both 3 away, and the strict
    // comparison keeps the first, giving "Crear\nenvío email".
    if (caption.size() <= 12)
        return caption;
    int best = -1;
    for (int i = 0; i < caption.size(); ++i)
        if (caption.at(i) == u' ' && (best < 0 || qAbs(i - caption.size() / 2) < qAbs(best - caption.size() / 2)))
            best = i;
    // A long caption without any blank is returned unchanged.
    if (best < 0)
        return caption;
    QString text = caption;
    text[best] = u'\n';
    return text;
}

// The form assumes the global data module exists for its whole life; every helper reaches it
// through here.
TDataModuleMain &dm()
{
    return *core::dataModuleMain();
}

} // namespace

// Order matters: the actions exist before the ribbon groups them and before the grid receives the
// Delete action. updateActions returns early while m_grid is null, so its final call here is the
// first one that evaluates anything.
TMainForm::TMainForm(QWidget *parent)
    : QMainWindow(parent),
      m_run(new TMainRunControl(dm(), this)),
      m_campaigns(new TCampaignListModel(dm().Connection(), this)),
      m_fullScreenTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("TMainForm"));
    setWindowTitle(QStringLiteral("Pellimore"));
    m_run->setMainWindow(this);

    createActions();
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_ribbon = new TRibbon(central);
    layout->addWidget(m_ribbon);
    createRibbon();
    m_notice = new TNoticeBar(central);
    layout->addWidget(m_notice);

    m_pages = new QTabWidget(central);
    m_pages->setObjectName(QStringLiteral("PageTabs"));
    m_pages->setDocumentMode(true);
    m_pages->setTabsClosable(true);
    m_pages->setTabBarAutoHide(true);
    m_grid = new TCampaignGrid(m_pages);
    m_grid->setCampaigns(m_campaigns);
    // Delete removes a campaign only while the grid has the focus.
    m_grid->addAction(m_actions.value(QStringLiteral("ActionEliminar")));
    m_pages->addTab(m_grid, QStringLiteral("Campañas"));
    // The grid tab loses its close buttons on both sides, so only the other pages can be closed.
    m_pages->tabBar()->setTabButton(0, QTabBar::RightSide, nullptr);
    m_pages->tabBar()->setTabButton(0, QTabBar::LeftSide, nullptr);
    layout->addWidget(m_pages, 1);
    // A page goes away only if its close() accepts; a refusal keeps the tab. The tab is then
    // removed by looking the widget up again rather than trusting the emitted index, and the
    // widget is deleted later, outside this signal.
    connect(m_pages, &QTabWidget::tabCloseRequested, this, [this](int index) {
        QWidget *page = m_pages->widget(index);
        if (index == 0 || !page || !page->close())
            return;
        m_pages->removeTab(m_pages->indexOf(page));
        page->deleteLater();
    });

    // Shown by showRunState only while a worker runs and logging is enabled.
    m_logGrid = new TLogGrid(m_run->QueryLog(), central);
    m_logGrid->hide();
    layout->addWidget(m_logGrid);
    setCentralWidget(central);

    m_pairingPanel = new TPairingPanel(m_run->Phone(), central);
    // The panel follows the run control's current link whenever setPhoneLink replaces it.
    connect(m_run, &TMainRunControl::phoneLinkChanged, m_pairingPanel,
            [this] { m_pairingPanel->setLink(m_run->Phone()); });
    // The chosen device is stored before endPairing asks the run control to start the waiting
    // campaign.
    connect(m_pairingPanel, &TPairingPanel::accepted, this, [this](const QString &deviceId) {
        framework::safeCall([this, deviceId] {
            m_run->setPhoneId(deviceId);
            endPairing(true);
        });
    });
    connect(m_pairingPanel, &TPairingPanel::cancelled, this, [this] { framework::safeCall([this] { endPairing(false); }); });

    m_indicator = new QProgressBar(this);
    m_indicator->setObjectName(QStringLiteral("AniIndicator"));
    m_indicator->setAccessibleName(QStringLiteral("Trabajando"));
    // A 0..0 range makes the bar a busy indicator with no percentage.
    m_indicator->setRange(0, 0);
    m_indicator->setTextVisible(false);
    m_indicator->setFixedWidth(120);
    m_indicator->setMaximumHeight(14);
    m_labelStatus = new QLabel(this);
    m_labelStatus->setObjectName(QStringLiteral("LabelStatus"));
    statusBar()->addWidget(m_indicator);
    statusBar()->addWidget(m_labelStatus, 1);
    // Both stay hidden until showRunState reports work or a status text.
    m_indicator->hide();
    m_labelStatus->hide();

    connect(m_run, &TMainRunControl::stateChanged, this, &TMainForm::showRunState);
    // Workers change only the rows of the campaigns they send: those rows are
    // re-read, not the whole list.
    connect(m_run, &TMainRunControl::campaignsChanged, this, [this] {
        framework::safeCall([this] { m_campaigns->refreshRunning(); });
    });
    connect(m_run, &TMainRunControl::campaignRowsChanged, this, [this](const QList<int> &ids) {
        framework::safeCall([this, ids] {
            // The waiting set goes to the model first, so the refreshed rows show which campaigns
            // wait for a phone.
            m_campaigns->setWaitingForPhone(m_run->waitingForPhone());
            m_campaigns->refreshRows(ids);
            updateActions();
        });
    });
    connect(m_run, &TMainRunControl::pairingRequested, this,
            [this](int id) { framework::safeCall([this, id] { beginPairing(id); }); });
    connect(m_grid, &TCampaignGrid::currentCampaignChanged, this, &TMainForm::updateActions);
    // A double-click modifies whatever runs.
    connect(m_grid, &TCampaignGrid::modifyRequested, this, [this] {
        dm().qLoadMask({}, true);
        framework::safeCall([this] { ActionModificarExecute(); });
    });

    // Single-shot and restarted by each resize, so leaveFullScreen runs one second after the last
    // resize or full-screen change.
    m_fullScreenTimer->setSingleShot(true);
    m_fullScreenTimer->setInterval(1000);
    connect(m_fullScreenTimer, &QTimer::timeout, this, &TMainForm::leaveFullScreen);

    setMinimumSize(640, 400);
    resize(960, 600);
    if (const QScreen *screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        // Centres the window on the available area. For example, a 1920x1040 area has its centre
        // at 959,519, which puts the 960x600 window's top-left at 479,219.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    framework::setMainConfig(this);
    updateActions();
}

TMainForm::TMainForm(std::unique_ptr<TPhoneLink> phone, QWidget *parent) : TMainForm(parent)
{
    // Delegating first builds the whole window. The link is handed over afterwards, which emits
    // phoneLinkChanged so the pairing panel picks it up.
    m_run->setPhoneLink(std::move(phone));
}

TMainForm::~TMainForm()
{
    // The notice callback captures this form, so it is cleared before the form goes away and the
    // data module no longer calls into it.
    if (TDataModuleMain *module = core::dataModuleMain())
        module->onNotice = nullptr;
    // Workers still running are stopped with their schedules kept.
    if (m_run->threadCount() > 0)
        m_run->ActionStopExecute(true);
}

void TMainForm::createActions()
{
    // The ribbon placement of these actions comes from createRibbon, not from this order.
    static const TActionDef defs[] = {
        {"ActionCrear", "Crear envío email", "mail-message-new", QStyle::SP_FileIcon,
         "Crea una campaña de correo electrónico nueva", QKeySequence::New},
        {"ActionCrearSMS", "Crear envío SMS", "phone", QStyle::SP_FileDialogNewFolder,
         "Crea una campaña de SMS nueva", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)},
        {"ActionModificar", "Modificar", "accessories-text-editor", QStyle::SP_FileDialogContentsView,
         "Abre la campaña seleccionada en el editor (también con doble clic o Intro)", {}},
        {"ActionEliminar", "Eliminar", "edit-delete", QStyle::SP_TrashIcon, "Elimina la campaña seleccionada",
         QKeySequence::Delete},
        {"ActionCopiar", "Copiar", "edit-copy", QStyle::SP_FileLinkIcon,
         "Crea una campaña nueva copiada de la seleccionada", QKeySequence(Qt::CTRL | Qt::Key_D)},
        {"ActionCuentas", "Correos de envío", "system-users", QStyle::SP_DirHomeIcon,
         "Cuentas de correo desde las que se envían las campañas", {}},
        {"ActionListas", "Listas de contactos", "x-office-address-book", QStyle::SP_FileDialogListView,
         "Listas de contactos a las que se envían las campañas", {}},
        {"ActionStart", "Enviar campaña", "mail-send", QStyle::SP_MediaPlay, "Envía ahora la campaña seleccionada",
         QKeySequence(Qt::Key_F9)},
        {"ActionStop", "Detener todos los procesos", "process-stop", QStyle::SP_MediaStop,
         "Detiene todos los envíos y comprobaciones en curso", QKeySequence(Qt::SHIFT | Qt::Key_F9)},
        {"ActionGraficos", "Gráficos y estadísticas", "x-office-spreadsheet", QStyle::SP_FileDialogInfoView,
         "Estadísticas y gráfico de la campaña seleccionada", {}},
        {"ActionSuscripciones", "Suscripciones y correos devueltos", "mail-mark-junk", QStyle::SP_MessageBoxWarning,
         "Altas, bajas y correos devueltos", {}},
        {"ActionConfiguracion", "Configuración general...", "preferences-system", QStyle::SP_ComputerIcon,
         "Ajustes generales de la aplicación", {}},
        {"ActionOptimizarBD", "Compactar y reparar", "system-run", QStyle::SP_BrowserReload,
         "Compacta y repara la base de datos", {}},
        {"ActionCrearCopia", "Crear copia de seguridad", "document-save-as", QStyle::SP_DialogSaveButton,
         "Guarda una copia de seguridad de la base de datos", {}},
        {"ActionRestaurarCopia", "Restaurar copia de seguridad", "document-open", QStyle::SP_DialogOpenButton,
         "Sustituye la base de datos por una copia de seguridad", {}},
        {"ActionAyuda", "Ayuda", "help-contents", QStyle::SP_DialogHelpButton, "Abre la guía de uso",
         QKeySequence::HelpContents},
        {"ActionSoporte", "Soporte remoto...", "help-browser", QStyle::SP_DriveNetIcon,
         "Abre la página de soporte de Pellimore en el navegador", {}},
        {"ActionAcercaDe", "Acerca de Pellimore", "help-about", QStyle::SP_MessageBoxInformation,
         "Versión de Pellimore y carpeta donde guarda sus datos", {}},
    };
    for (const TActionDef &def : defs) {
        auto *action = new QAction(framework::themeIcon(QString::fromLatin1(def.themeIcon), def.fallback),
                                   QString::fromUtf8(def.caption), this);
        const QString name = QString::fromLatin1(def.name);
        action->setObjectName(name);
        // Buttons show the caption whole ("Configuración general..."), long ones
        // on two lines.
        action->setIconText(ribbonCaption(action->text()));
        QString tooltip = QString::fromUtf8(def.tooltip);
        // Without a shortcut the tooltip stays plain; otherwise the platform's text for the
        // shortcut is appended, for example " (F9)".
        if (!def.shortcut.isEmpty()) {
            action->setShortcut(def.shortcut);
            tooltip += QStringLiteral(" (") + def.shortcut.toString(QKeySequence::NativeText) + u')';
        }
        // The plain tooltip is kept so updateActions can restore it or add the not-available
        // suffix each time without stacking suffixes.
        m_tooltips.insert(name, tooltip);
        action->setToolTip(tooltip);
        m_actions.insert(name, action);
        // Added to the window so their shortcuts work anywhere in it; Delete is the exception,
        // being limited to the grid below.
        addAction(action);
        // The handler is looked up when triggered, so handlers set later take effect and an action
        // without one does nothing. Exceptions from the handler stop at safeCall, and the enabled
        // states are re-evaluated afterwards.
        connect(action, &QAction::triggered, this, [this, name] {
            const std::function<void()> handler = m_handlers.value(name);
            if (!handler)
                return;
            dm().qLoadMask({}, true);
            framework::safeCall(handler);
            updateActions();
        });
    }
    // Delete removes a campaign only while the grid has the focus, never while
    // typing in a page.
    m_actions.value(QStringLiteral("ActionEliminar"))->setShortcutContext(Qt::WidgetShortcut);

    // Each setActionHandler call also runs updateActions, which returns early here because the
    // grid does not exist yet.
    setActionHandler(QStringLiteral("ActionCrear"), [this] { ActionCrearExecute(false); });
    setActionHandler(QStringLiteral("ActionCrearSMS"), [this] { ActionCrearExecute(true); });
    setActionHandler(QStringLiteral("ActionModificar"), [this] { ActionModificarExecute(); });
    setActionHandler(QStringLiteral("ActionEliminar"), [this] { ActionEliminarExecute(); });
    setActionHandler(QStringLiteral("ActionCopiar"), [this] { ActionCopiarExecute(); });
    setActionHandler(QStringLiteral("ActionStart"), [this] { ActionStartExecute(); });
    setActionHandler(QStringLiteral("ActionStop"), [this] { ActionStopExecute(); });
    setActionHandler(QStringLiteral("ActionAyuda"), [this] { ActionAyudaExecute(); });
    setActionHandler(QStringLiteral("ActionSoporte"), [this] { ActionSoporteExecute(); });
    // The about text is built from the data module's sPath.
    setActionHandler(QStringLiteral("ActionAcercaDe"),
                     [this] { dm().ShowMessage(TMsgKind::Information, core::aboutText(dm().sPath)); });
    // The handlers for windows and database maintenance are registered there.
    createWindowActions();
}

int TMainForm::currentCampaignId() const
{
    // Returns 0 when the list is not open or no row is current; the reports dialog receives that
    // value as is.
    const TCampaignListRow *row = m_campaigns->isOpen() ? m_campaigns->rowAt(m_grid->currentIndex().row()) : nullptr;
    return row ? row->id : 0;
}

// The windows reached from the ribbon: accounts and lists as pages of the main
// window, reports and settings as dialogs, and the database maintenance.
void TMainForm::createWindowActions()
{
    setActionHandler(QStringLiteral("ActionCuentas"), [this] {
        OpenPage(QStringLiteral("cuentas"), QStringLiteral("Correos de envío"),
                 [] { return new TQDBFormListAccounts; });
    });
    setActionHandler(QStringLiteral("ActionListas"), [this] {
        OpenPage(QStringLiteral("listas"), QStringLiteral("Listas de contactos"),
                 [] { return new TQDBFormListMaillists; });
    });
    setActionHandler(QStringLiteral("ActionGraficos"), [this] {
        TFormGraficos form(this);
        form.SetCampaign(currentCampaignId());
        form.exec();
    });
    setActionHandler(QStringLiteral("ActionSuscripciones"), [this] {
        TFormSuscripciones form(this);
        form.exec();
    });
    setActionHandler(QStringLiteral("ActionConfiguracion"), [this] {
        // When Edit returns true the bounce timer is re-armed, which reads CheckBounceTime again.
        if (TFormConfiguracion::Edit(&dm(), this))
            m_run->ArmMonitorTimer();
        // Log visibility is recomputed whatever Edit returned, from the thread count and the log
        // setting.
        m_logGrid->setVisible(m_run->threadCount() != 0 && m_run->logEnabled());
    });
    // Maintenance receives a busy test that is true while any worker runs or a stop is in
    // progress. It is parented to the form and shared by the three database handlers.
    auto *maintenance = new TDatabaseMaintenance(
        &dm(), [this] { return m_run->threadCount() != 0 || m_run->isStopping(); }, this);
    setActionHandler(QStringLiteral("ActionOptimizarBD"), [maintenance] { maintenance->Compact(); });
    setActionHandler(QStringLiteral("ActionCrearCopia"), [maintenance] { maintenance->Backup(); });
    setActionHandler(QStringLiteral("ActionRestaurarCopia"), [this, maintenance] {
        // The pages work on the datasets a restore replaces: they close first.
        for (const QString &key : {QStringLiteral("cuentas"), QStringLiteral("listas")}) {
            // Emitting the signal runs the tab-close handler, so each page gets its chance to
            // refuse.
            if (QWidget *open = page(key))
                emit m_pages->tabCloseRequested(m_pages->indexOf(open));
            // A page still open at this point refused to close, so the restore is abandoned with a
            // warning.
            if (page(key)) {
                dm().ShowMessage(TMsgKind::Warning,
                                 dm().qLocalize(QStringLiteral("Cierre las ventanas abiertas antes de restaurar una copia.")));
                return;
            }
        }
        maintenance->Restore();
        // The campaign list is re-read from the restored database.
        refreshCampaigns();
    });
}

void TMainForm::createRibbon()
{
    // Collects the named actions in list order and passes them to the ribbon under the given tab
    // and group caption.
    auto group = [this](const QString &tab, const QString &caption, const QStringList &names) {
        QList<QAction *> actions;
        for (const QString &name : names)
            actions << m_actions.value(name);
        m_ribbon->addGroup(tab, caption, actions);
    };
    const QString inicio = QStringLiteral("Inicio");
    group(inicio, QStringLiteral("Campañas"),
          {QStringLiteral("ActionCrear"), QStringLiteral("ActionCrearSMS"), QStringLiteral("ActionModificar"),
           QStringLiteral("ActionEliminar"), QStringLiteral("ActionCopiar")});
    group(inicio, QStringLiteral("Cuentas"), {QStringLiteral("ActionCuentas"), QStringLiteral("ActionListas")});
    group(inicio, QStringLiteral("Envíos"), {QStringLiteral("ActionStart"), QStringLiteral("ActionStop")});
    group(inicio, QStringLiteral("Informes"),
          {QStringLiteral("ActionGraficos"), QStringLiteral("ActionSuscripciones")});
    group(QStringLiteral("Sistema"), QStringLiteral("Administración"), {QStringLiteral("ActionConfiguracion")});
    group(QStringLiteral("Sistema"), QStringLiteral("Administrar la base de datos"),
          {QStringLiteral("ActionOptimizarBD"), QStringLiteral("ActionCrearCopia"),
           QStringLiteral("ActionRestaurarCopia")});
    group(QStringLiteral("Ayuda"), QStringLiteral("Soporte técnico"),
          {QStringLiteral("ActionAyuda"), QStringLiteral("ActionSoporte"), QStringLiteral("ActionAcercaDe")});
}

QAction *TMainForm::action(const QString &name) const
{
    return m_actions.value(name);
}

void TMainForm::setActionHandler(const QString &name, const std::function<void()> &handler)
{
    // Names without an action are ignored; a second call for the same name replaces the earlier
    // handler.
    if (!m_actions.contains(name))
        return;
    m_handlers.insert(name, handler);
    updateActions();
}

void TMainForm::updateActions()
{
    // Called during construction before the grid exists; nothing is evaluated until then.
    if (!m_grid)
        return;
    const int threads = m_run->threadCount();
    // A stop in progress counts as busy even after the thread count has dropped to 0.
    const bool noWorkers = threads == 0 && !m_run->isStopping();
    const TCampaignListRow *row = m_campaigns->isOpen() ? m_campaigns->rowAt(m_grid->currentIndex().row()) : nullptr;
    const bool hasRow = row != nullptr;
    // Any sendVia other than "SMS" counts as email, so the two report actions stay off for SMS
    // campaigns.
    const bool emailRow = hasRow && row->sendVia != QLatin1String("SMS");
    // While the pairing panel is open every action is disabled, including those whose rule is
    // true.
    const bool pairing = m_pairingPanel && m_pairingPanel->isOpen();

    // An action missing from this table gets false from value() and stays disabled. Start defers
    // to canStart; for example, a selected row that has a schedule is startable only while it
    // waits for a phone.
    const QHash<QString, bool> rules = {
        {QStringLiteral("ActionCrear"), noWorkers},
        {QStringLiteral("ActionCrearSMS"), true},
        {QStringLiteral("ActionModificar"), noWorkers && hasRow},
        {QStringLiteral("ActionEliminar"), noWorkers && hasRow},
        {QStringLiteral("ActionCopiar"), noWorkers && hasRow},
        {QStringLiteral("ActionCuentas"), noWorkers},
        {QStringLiteral("ActionListas"), noWorkers},
        {QStringLiteral("ActionStart"),
         m_run->canStart(hasRow, hasRow && row->finished, hasRow && row->start, hasRow ? row->scheduleStart : QString(),
                         hasRow && m_campaigns->isWaitingForPhone(row->id))},
        {QStringLiteral("ActionStop"), threads > 0 && !m_run->isStopping()},
        {QStringLiteral("ActionGraficos"), noWorkers && emailRow},
        {QStringLiteral("ActionSuscripciones"), noWorkers && emailRow},
        {QStringLiteral("ActionConfiguracion"), noWorkers},
        {QStringLiteral("ActionOptimizarBD"), noWorkers},
        {QStringLiteral("ActionCrearCopia"), noWorkers},
        {QStringLiteral("ActionRestaurarCopia"), noWorkers},
        {QStringLiteral("ActionAyuda"), true},
        {QStringLiteral("ActionSoporte"), true},
        {QStringLiteral("ActionAcercaDe"), true},
    };
    for (auto it = m_actions.cbegin(); it != m_actions.cend(); ++it) {
        const bool available = m_handlers.contains(it.key());
        // An action is enabled only when it has a handler, no pairing is open and its rule holds.
        // Its tooltip is rebuilt from the stored plain text.
        it.value()->setEnabled(available && !pairing && rules.value(it.key()));
        it.value()->setToolTip(available ? m_tooltips.value(it.key()) : m_tooltips.value(it.key()) + kNotAvailable);
    }
}

void TMainForm::showRunState()
{
    const bool working = m_run->threadCount() != 0;
    m_indicator->setVisible(working);
    m_labelStatus->setText(m_run->statusText());
    // The label also stays visible when idle if statusText returns something, such as the message
    // about campaigns waiting for a phone.
    m_labelStatus->setVisible(working || m_run->isStopping() || !m_labelStatus->text().isEmpty());
    m_logGrid->setVisible(working && m_run->logEnabled());
    updateActions();
}

void TMainForm::refreshCampaigns()
{
    m_grid->refresh();
    updateActions();
}

void TMainForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Only the first show runs FormShow; later shows do not repeat it.
    if (m_shown)
        return;
    m_shown = true;
    framework::safeCall([this] { FormShow(); });
}

void TMainForm::FormShow()
{
    // Notices of the start-up (and any later one) go to the band at the top.
    for (const QString &text : dm().TakeNotices())
        m_notice->showNotice(text);
    // This callback is cleared again in the destructor.
    dm().onNotice = [this](const QString &text) { m_notice->showNotice(text); };
    // The run control first resets rows left marked as running, then runs this callback to load
    // the list and select its first row, and finally arms the bounce timer.
    m_run->FormShow([this] {
        m_campaigns->refresh();
        // An empty list selects nothing; the grid still takes the focus.
        if (m_campaigns->rowCount() > 0)
            m_grid->selectKey(m_campaigns->rowAt(0)->id);
        m_grid->setFocus();
    });
    updateActions();
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    if (m_run->isStopping()) {
        // The stop in progress ends first; the window closes afterwards.
        m_closeAfterStop = true;
        event->ignore();
        return;
    }
    // An open pairing is cancelled, so no paired start follows the close.
    if (m_pairingPanel->isOpen()) {
        m_pairingPanel->dismiss();
        endPairing(false);
    }
    // Every worker ends before the application does; their schedules are kept,
    // so interrupted campaigns resume at the next start.
    m_run->ActionStopExecute(true);
    // Both timers are stopped so neither starts new work while the window closes.
    m_run->TimerStart->stop();
    m_run->TimerBounce->stop();
    event->accept();
}

void TMainForm::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Only entering full screen starts the timer; other state changes do not.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowFullScreen))
        m_fullScreenTimer->start();
}

void TMainForm::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // Every resize restarts the one-second timer; if the window is still full screen when it
    // fires, full screen is left.
    m_fullScreenTimer->start();
    // While open, the panel is re-centred on the new size.
    if (m_pairingPanel && m_pairingPanel->isOpen())
        m_pairingPanel->centre();
}

void TMainForm::leaveFullScreen()
{
    // If the window has already left full screen when the timer fires, no message is shown.
    if (!(windowState() & Qt::WindowFullScreen))
        return;
    setWindowState(windowState() & ~Qt::WindowFullScreen);
    dm().ShowMessage(TMsgKind::Information, QStringLiteral("El modo de pantalla completa está deshabilitado"));
}

QWidget *TMainForm::page(const QString &key) const
{
    // Index 0 is the campaign grid and is never a page. Pages are matched by the "pageKey"
    // property that OpenPage sets.
    for (int i = 1; i < m_pages->count(); ++i)
        if (m_pages->widget(i)->property("pageKey").toString() == key)
            return m_pages->widget(i);
    return nullptr;
}

QWidget *TMainForm::OpenPage(const QString &key, const QString &title, const std::function<QWidget *()> &create)
{
    QWidget *existing = page(key);
    if (!existing) {
        // A factory that returns null opens nothing, and nullptr is returned.
        existing = create();
        if (!existing)
            return nullptr;
        existing->setProperty("pageKey", key);
        // The tab-close handler removes the page and schedules its deletion itself, so close()
        // must not delete it.
        existing->setAttribute(Qt::WA_DeleteOnClose, false);
        m_pages->addTab(existing, title);
        framework::setMainConfig(existing);
    }
    m_pages->setCurrentWidget(existing);
    return existing;
}

void TMainForm::openEditor(std::unique_ptr<QSqlTableModel> row, const QString &caption, bool isNew, bool isCopy)
{
    // The editor factory may return null, in which case only a message is shown.
    std::unique_ptr<TCampaignEditor> editor = TCampaignEditor::Create();
    if (!editor) {
        // The unposted row goes away with its model.
        dm().ShowMessage(TMsgKind::Information, QStringLiteral("El editor de campañas no está disponible todavía."));
        return;
    }
    TCampaignEditContext context;
    // The editor gets a raw pointer; the row model stays owned here and is destroyed when this
    // method returns.
    context.row = row.get();
    context.caption = caption;
    context.isNew = isNew;
    context.isCopy = isCopy;
    // Editing mode keeps the run control's timers from starting workers while the editor is open.
    // Every path resets it, including an exception, which also reverts the row and refreshes the
    // list before rethrowing.
    m_run->setEditing(true);
    try {
        editor->Execute(this, context);
    } catch (...) {
        m_run->setEditing(false);
        row->revertAll();
        refreshCampaigns();
        throw;
    }
    m_run->setEditing(false);
    // Whatever the editor did not post is cancelled.
    if (row->isDirty())
        row->revertAll();
    // The key is read after the revert; only a positive key switches to the grid and selects that
    // campaign.
    const int key = ui::campaignRowKey(*row);
    refreshCampaigns();
    if (key > 0) {
        // The campaign just saved is shown, whatever page was open before.
        m_pages->setCurrentWidget(m_grid);
        m_grid->selectKey(key);
    }
}

void TMainForm::ActionCrearExecute(bool sms)
{
    // A new row of the requested kind opens with caption "Crear" as a new campaign.
    openEditor(ui::insertCampaignRow(dm(), sms), QStringLiteral("Crear"), true, false);
}

void TMainForm::ActionModificarExecute()
{
    const int key = m_grid->currentKey();
    // A key of 0 means there is no campaign to act on, so nothing happens; the same guard appears
    // in the other campaign actions.
    if (key == 0)
        return;
    // The selected campaign is loaded for editing as an existing row.
    openEditor(ui::editCampaignRow(dm(), key), QStringLiteral("Modificar"), false, false);
}

void TMainForm::ActionCopiarExecute()
{
    const int key = m_grid->currentKey();
    if (key == 0)
        return;
    // A copy opens as a new campaign with isCopy set, under the caption "Crear".
    openEditor(ui::copyCampaignRow(dm(), key), QStringLiteral("Crear"), true, true);
}

void TMainForm::ActionEliminarExecute()
{
    const int key = m_grid->currentKey();
    if (key == 0)
        return;
    // Only Yes deletes; No and Cancel both leave the campaign.
    if (dm().ShowMessage(TMsgKind::Confirmation, QStringLiteral("¿Desea eliminar esta campaña?"),
                         TMsgButtons::YesNoCancel)
        != TMsgResult::Yes)
        return;
    ui::deleteCampaign(dm(), key);
    refreshCampaigns();
}

void TMainForm::ActionStartExecute()
{
    const int key = m_grid->currentKey();
    if (key == 0)
        return;
    // The run control decides what happens. An SMS campaign asks for pairing instead of starting,
    // and an email campaign needs confirmation, an account and a list.
    m_run->ActionStartExecute(key);
}

void TMainForm::ActionStopExecute()
{
    // Returns once the stop has finished; a close attempted meanwhile has set m_closeAfterStop.
    m_run->ActionStopExecute();
    if (m_closeAfterStop) {
        m_closeAfterStop = false;
        // Queued so the window closes after this handler and its updateActions have finished.
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void TMainForm::ActionAyudaExecute()
{
    const QString help = dm().sHelpFile;
    // A missing help file gives a warning naming its path instead of a failed open.
    if (!QFileInfo::exists(help)) {
        dm().ShowMessage(TMsgKind::Warning, QStringLiteral("No se encuentra el archivo de ayuda \"%1\".").arg(help));
        return;
    }
    dm().OpenShellFile(help);
}

void TMainForm::ActionSoporteExecute()
{
    dm().OpenShellFile(QString::fromLatin1(SupportAddress));
}

void TMainForm::beginPairing(int idMailings)
{
    // Kept until endPairing, which starts this campaign only when the pairing is accepted.
    m_pairingId = idMailings;
    // The ribbon and pages are disabled, and the run control is told that pairing is open, which
    // keeps its timers from starting workers.
    m_ribbon->setEnabled(false);
    m_pages->setEnabled(false);
    m_run->setPairingOpen(true);
    try {
        m_pairingPanel->open(m_run->PhoneId());
    } catch (...) {
        m_run->setPairingOpen(false);
        m_ribbon->setEnabled(true);
        m_pages->setEnabled(true);
        throw;
    }
    updateActions();
}

void TMainForm::endPairing(bool accepted)
{
    m_ribbon->setEnabled(true);
    m_pages->setEnabled(true);
    m_run->setPairingOpen(false);
    const int id = m_pairingId;
    // Cleared before the start, so a second endPairing call finds 0 and starts nothing.
    m_pairingId = 0;
    updateActions();
    // Only an accepted pairing with a campaign id starts it. StartPaired still refuses when
    // workers run, a stop is in progress, or the campaign has started or finished.
    if (accepted && id > 0)
        m_run->StartPaired(id);
    m_grid->setFocus();
}
