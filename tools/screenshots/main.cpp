// pellimore-screenshots: builds a demo database in a temporary folder, opens each
// window offscreen and saves a PNG of it.
//
//   QT_QPA_PLATFORM=offscreen pellimore-screenshots OUTPUT_FOLDER
//
// Each window has one function below that opens it on the demo data and returns
// the widget to photograph; add a line to kShots for a new window.
#include "core/datamodule.h"
#include "core/errors.h"
#include "demodatabase.h"
#include "engine/phone/phonelink.h"
#include "engine/phone/phonelinkhost.h"
#include "framework/themeicon.h"
#include "framework/widgetsui.h"
#include "ui/main/campaigngrid.h"
#include "ui/main/mainform.h"
#include "ui/main/mainruncontrol.h"
#include "ui/main/livelogmodel.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/editor/insertdialogs.h"
#include "ui/main/campaigneditor.h"
#include "ui/main/campaignrows.h"
#include "ui/accounts/accountsform.h"
#include "ui/lists/maillistsform.h"
#include "ui/main/campaignlistmodel.h"
#include "ui/reports/reportscreenshots.h"
#include "ui/settings/formconfiguracion.h"

#include <QAction>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QSqlQuery>
#include <QElapsedTimer>
#include <QSqlTableModel>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLocale>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>

namespace {

// A user interface that never waits: the pictures are taken without a user.
class TSilentUserInterface : public TWidgetsUserInterface
{
public:
    TMsgResult MessageBox(TMsgKind, const QString &text, TMsgButtons) override
    {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        return TMsgResult::No;
    }
    void OpenShellFile(const QString &) override {}
};

struct TShot
{
    const char *file;
    std::function<QWidget *()> open;
};

std::unique_ptr<TMainForm> g_mainForm;
std::unique_ptr<QDialog> g_dialog;

TMainForm *mainForm()
{
    if (!g_mainForm) {
        g_mainForm = std::make_unique<TMainForm>();
        g_mainForm->show();
    }
    return g_mainForm.get();
}

// The main window on the campaign list.
QWidget *shotMain()
{
    TMainForm *form = mainForm();
    form->findChild<QTabWidget *>(QStringLiteral("Ribbon"))->setCurrentIndex(0);
    form->campaignGrid()->selectKey(5);
    return form;
}

// The "Sistema" tab of the ribbon.
QWidget *shotSystemTab()
{
    TMainForm *form = mainForm();
    form->findChild<QTabWidget *>(QStringLiteral("Ribbon"))->setCurrentIndex(1);
    return form;
}

// The main window alone on its campaign list: the earlier pictures' windows are
// closed (any other window of the application also holds the scheduler).
void backToCampaigns()
{
    TMainForm *form = mainForm();
    g_dialog.reset();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != form && w->isVisible())
            w->close();
    form->findChild<QTabWidget *>(QStringLiteral("Ribbon"))->setCurrentIndex(0);
    if (auto *pages = form->findChild<QTabWidget *>(QStringLiteral("PageTabs")))
        pages->setCurrentIndex(0);
}

// What KDE Connect would show for the picture: a paired phone and one that is
// not paired yet.
class TDemoPhoneLink : public TPhoneLink
{
public:
    bool isAvailable() override { return true; }
    QList<TPhoneDevice> devices() override
    {
        TPhoneDevice ana{QStringLiteral("demo_ana"), QStringLiteral("Pixel de Ana"), true, true, false, true};
        TPhoneDevice luis{QStringLiteral("demo_luis"), QStringLiteral("Galaxy de Luis"), true, false, false, true};
        return {ana, luis};
    }
    QString verificationKey(const QString &) override
    {
        return QStringLiteral("3fa91c07d2e84b5a96c1f0e7a2b4d8c6e1f3a5b7c9d0e2f4a6b8c0d2e4f6a8b0");
    }
    void requestPair(const QString &) override {}
    void acceptPairing(const QString &) override {}
    void rejectPairing(const QString &) override {}

protected:
    void deliverSms(const QString &, const QString &, const QString &) override {}
};

// The pairing panel over the main window, before an SMS campaign starts: the
// phone not paired yet is chosen, with its verification key.
QWidget *shotPairing()
{
    TMainForm *form = mainForm();
    backToCampaigns();
    form->runControl()->setPhoneLink(std::make_unique<TDemoPhoneLink>());
    form->runControl()->setPhoneId(QStringLiteral("demo_luis"));
    form->campaignGrid()->selectKey(6);
    form->ActionStartExecute();
    // The panel shows the link's answer, which comes from the link's own thread.
    QElapsedTimer waited;
    waited.start();
    while (form->runControl()->Phone()->isPending() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return form;
}

// A page of the main window opened from its ribbon action.
QWidget *shotPage(const char *action)
{
    TMainForm *form = mainForm();
    form->findChild<QTabWidget *>(QStringLiteral("Ribbon"))->setCurrentIndex(0);
    form->action(QString::fromLatin1(action))->trigger();
    return form;
}

// A dialog kept open until the next picture.
QWidget *keepDialog(QDialog *dialog)
{
    g_dialog.reset(dialog);
    dialog->show();
    return dialog;
}

// The campaign editor on a campaign of the demo database, once its HTML page is ready.
QWidget *shotEditor(int idMailings)
{
    static std::unique_ptr<QSqlTableModel> row;
    static TCampaignEditContext context;
    g_dialog.reset();
    row = ui::editCampaignRow(*core::dataModuleMain(), idMailings);
    context.row = row.get();
    context.caption = QStringLiteral("Modificar");
    auto *form = new TFormHTML(context);
    keepDialog(form);
    QElapsedTimer waited;
    waited.start();
    while (!form->htmlEditor()->isReady() && waited.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return form;
}

// The edit window of a new record, opened from a record list page of the main
// window ("Crear"): its defaults as a first-time user meets them.
template <typename List, typename Edit>
QWidget *shotNewRecord(const char *pageAction)
{
    g_dialog.reset();
    shotPage(pageAction);
    auto *list = mainForm()->findChild<List *>();
    if (!list)
        return mainForm();
    list->DataSetInsert1->trigger();
    Edit *edit = list->template findChild<Edit *>();
    return edit ? static_cast<QWidget *>(edit) : mainForm();
}

// The campaign list with an SMS campaign whose time has come and that waits for a
// paired phone (Estado and the status bar say so).
QWidget *shotWaitingForPhone()
{
    TMainForm *form = mainForm();
    // The pairing panel of the previous picture is cancelled.
    if (auto *panel = form->findChild<QWidget *>(QStringLiteral("PanelDevices")))
        if (auto *cancel = panel->findChild<QPushButton *>(QStringLiteral("Button1")); cancel && cancel->isVisible())
            cancel->click();
    backToCampaigns();
    // No phone reachable now.
    form->runControl()->setPhoneLink(nullptr);
    form->runControl()->setPhoneId({});
    QSqlQuery(core::dataModuleMain()->Connection())
        .exec(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = '2024-05-17 10:00' WHERE ID_MAILINGS = 6"));
    form->runControl()->clock = [] { return QDateTime(QDate(2024, 5, 17), QTime(10, 0, 10)); };
    form->QueryMailings()->refresh();
    form->runControl()->TimerStartTimer();
    form->campaignGrid()->selectKey(6);
    return form;
}

// The edit window of an existing contact list on its rows ("Lista de candidatos").
QWidget *shotListRows()
{
    g_dialog.reset();
    backToCampaigns();
    shotPage("ActionListas");
    auto *list = mainForm()->findChild<TQDBFormListMaillists *>();
    if (!list)
        return mainForm();
    list->DataSetEdit1->trigger();
    auto *edit = list->findChild<TQDBFormMailLists *>();
    if (!edit)
        return mainForm();
    QElapsedTimer waited;
    waited.start();
    while (edit->isBusy() && waited.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return edit;
}

// The statistics window on the failed messages and the servers' reasons.
QWidget *shotFailures()
{
    QDialog *form = ui::openStatisticsWindow(1);
    if (auto *pages = form->findChild<QTabWidget *>(QStringLiteral("PageControl")))
        pages->setCurrentWidget(form->findChild<QWidget *>(QStringLiteral("TabKo")));
    return keepDialog(form);
}

// The main window telling that the passwords stay unencrypted in the database
// (no password store on the computer): a band that holds nothing up.
QWidget *shotPasswordNotice()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != mainForm() && w->isVisible())
            w->close();
    backToCampaigns();
    TDataModuleMain *dm = core::dataModuleMain();
    QSqlQuery(dm->Connection()).exec(QStringLiteral("UPDATE ACCOUNTS SET SMTPPassword = 'demo' WHERE ID_ACCOUNTS = 1"));
    // Never the desktop's own store from a picture tool.
    dm->secretStoreFactory = [](QString *reason) {
        *reason = QStringLiteral("no está en marcha ningún almacén de contraseñas del escritorio");
        return std::shared_ptr<TSecretStore>();
    };
    dm->qMoveSecretsToStore();
    return mainForm();
}

// A new account that signs in with OAuth 2.0 at Microsoft: the provider chosen
// proposes its endpoints, scopes and servers; the client ID is the organisation's.
QWidget *shotOAuthAccount()
{
    QWidget *edit = shotNewRecord<TQDBFormListAccounts, TQDBFormAccounts>("ActionCuentas");
    auto *method = edit->findChild<QComboBox *>(QStringLiteral("ComboAuthMethod"));
    auto *provider = edit->findChild<QComboBox *>(QStringLiteral("ComboOAuthProvider"));
    auto *tabs = edit->findChild<QTabWidget *>(QStringLiteral("PageControl"));
    auto *page = edit->findChild<QWidget *>(QStringLiteral("PageOAuth"));
    if (!method || !provider || !tabs || !page)
        return edit;
    method->setCurrentIndex(method->findText(QStringLiteral("OAuth 2.0")));
    emit method->activated(method->currentIndex());
    provider->setCurrentIndex(0);
    emit provider->activated(0);
    tabs->setCurrentWidget(page);
    return edit;
}

// The campaign list with a campaign that a server's sending limit paused until
// its next try (Estado and the status bar say until when).
QWidget *shotLimitPause()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != mainForm() && w->isVisible())
            w->close();
    backToCampaigns();
    TMainForm *form = mainForm();
    // The notice of the previous picture is closed and the SMS campaign no longer due.
    if (auto *close = form->findChild<QAbstractButton *>(QStringLiteral("ButtonCerrarAviso")); close && close->isVisible())
        close->click();
    QSqlQuery q(core::dataModuleMain()->Connection());
    q.exec(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = '' WHERE ID_MAILINGS = 6"));
    q.exec(QStringLiteral("UPDATE MAILINGS SET ScheduleStart = '2024-05-18 09:45', LimitWait = 30, Pause = 1, "
                          "Start = 0, Finished = 0 WHERE ID_MAILINGS = 4"));
    form->runControl()->clock = [] { return QDateTime(QDate(2024, 5, 18), QTime(9, 15)); };
    form->QueryMailings()->refresh();
    form->runControl()->TimerStartTimer();
    form->campaignGrid()->selectKey(4);
    return form;
}

QWidget *shotSettings()
{
    return keepDialog(new TFormConfiguracion(core::dataModuleMain()->QueryConfiguracion));
}

const TShot kShots[] = {
    {"main.png", shotMain},
    {"main-sistema.png", shotSystemTab},
    {"cuentas.png", [] { return shotPage("ActionCuentas"); }},
    {"listas.png", [] { return shotPage("ActionListas"); }},
    {"configuracion.png", shotSettings},
    {"editor.png", [] { return shotEditor(5); }},
    {"editor-sms.png", [] { return shotEditor(6); }},
    {"editor-imagen.png", [] {
         static TSilentUserInterface silent;
         return keepDialog(new TImageDialog(silent, {QStringLiteral("p"), QStringLiteral("td"), QStringLiteral("tr"),
                                                      QStringLiteral("tbody"), QStringLiteral("table"), QStringLiteral("body")}));
     }},
    {"graficos.png", [] { return keepDialog(ui::openStatisticsWindow(1)); }},
    {"suscripciones.png", [] { return keepDialog(ui::openSubscriptionsWindow()); }},
    {"cuenta-nueva.png", [] { return shotNewRecord<TQDBFormListAccounts, TQDBFormAccounts>("ActionCuentas"); }},
    {"lista-nueva.png", [] { return shotNewRecord<TQDBFormListMaillists, TQDBFormMailLists>("ActionListas"); }},
    // The panel keeps the ribbon disabled while it is open.
    {"pairing.png", shotPairing},
    {"main-espera-telefono.png", shotWaitingForPhone},
    {"lista-candidatos.png", shotListRows},
    {"graficos-fallidos.png", shotFailures},
    {"main-aviso.png", shotPasswordNotice},
    {"cuenta-oauth.png", shotOAuthAccount},
    {"main-limite.png", shotLimitPause},
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellimore"));
    framework::useInstalledIconTheme();
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
    if (argc < 2) {
        std::fprintf(stderr, "usage: pellimore-screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);

    QTemporaryDir folder;
    const QString db = folder.filePath(QStringLiteral("DB.sqlite"));
    if (!QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), db)) {
        std::fprintf(stderr, "cannot copy the template database\n");
        return 1;
    }
    QFile::setPermissions(db, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TSilentUserInterface ui;
    TDataModuleMain dm(&ui, folder.path());
    int failures = 0;
    try {
        dm.DataModuleCreate();
        fillDemoDatabase(dm, dm.sPath);
        for (const TShot &shot : kShots) {
            QWidget *window = shot.open();
            // Let layouts, the column spreading and icons settle.
            QEventLoop wait;
            QTimer::singleShot(300, &wait, &QEventLoop::quit);
            wait.exec();
            const QString file = QDir(output).filePath(QString::fromLatin1(shot.file));
            if (window->grab().save(file)) {
                std::printf("%s\n", qPrintable(file));
            } else {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                ++failures;
            }
        }
    } catch (const EPellimoreError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    g_dialog.reset();
    g_mainForm.reset();
    return failures ? 1 : 0;
}
