#pragma once

#include <QHash>
#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QProgressBar;
class QSqlTableModel;
class QTabWidget;
class QTimer;
class TCampaignGrid;
class TCampaignListModel;
class TLogGrid;
class TMainRunControl;
class TNoticeBar;
class TPairingPanel;
class TPhoneLink;
class TRibbon;

// The main window: the ribbon, the campaign grid (and pages of other windows
// beside it), the live log, the pairing panel and the status bar. Starting,
// scheduling and stopping work is the run control's; the window shows it.
class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
    // phone: the link to the phone that sends the SMS texts (the window keeps it).
    explicit TMainForm(std::unique_ptr<TPhoneLink> phone, QWidget *parent = nullptr);
    ~TMainForm() override;

    TMainRunControl *runControl() const { return m_run; }
    TCampaignListModel *QueryMailings() const { return m_campaigns; }
    TCampaignGrid *campaignGrid() const { return m_grid; }

    // A ribbon action by name ("ActionCrear", ...).
    QAction *action(const QString &name) const;
    // Gives an action what it does. An action without one stays disabled, its
    // tooltip saying that it is not available yet.
    void setActionHandler(const QString &name, const std::function<void()> &handler);

    // Opens a page inside the main window, once: a closable tab beside the
    // campaign grid. When a page of that key is open it is shown and returned;
    // otherwise create() makes it. Closing the tab closes and deletes the page
    // (a page may refuse by ignoring its close event).
    QWidget *OpenPage(const QString &key, const QString &title, const std::function<QWidget *()> &create);
    QWidget *page(const QString &key) const;

    // The campaign operations of the ribbon.
    void ActionCrearExecute(bool sms);
    void ActionModificarExecute();
    void ActionCopiarExecute();
    void ActionEliminarExecute();
    void ActionStartExecute();
    void ActionStopExecute();
    void ActionAyudaExecute();
    void ActionSoporteExecute();

    // Enables the actions by their rules and shows the run state.
    void updateActions();

    // The project's web page ("Soporte remoto...").
    static const char *const SupportAddress;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int currentCampaignId() const;
    void createActions();
    void createRibbon();
    void createWindowActions();
    void FormShow();
    void showRunState();
    void refreshCampaigns();
    void openEditor(std::unique_ptr<QSqlTableModel> row, const QString &caption, bool isNew, bool isCopy);
    void beginPairing(int idMailings);
    void endPairing(bool accepted);
    void leaveFullScreen();

    TMainRunControl *m_run;
    TCampaignListModel *m_campaigns;
    TRibbon *m_ribbon = nullptr;
    QTabWidget *m_pages = nullptr;
    TCampaignGrid *m_grid = nullptr;
    TLogGrid *m_logGrid = nullptr;
    TPairingPanel *m_pairingPanel = nullptr;
    TNoticeBar *m_notice = nullptr;
    QLabel *m_labelStatus = nullptr;
    QProgressBar *m_indicator = nullptr;
    QTimer *m_fullScreenTimer = nullptr;
    QHash<QString, QAction *> m_actions;
    QHash<QString, std::function<void()>> m_handlers;
    QHash<QString, QString> m_tooltips;
    bool m_shown = false;
    bool m_closeAfterStop = false;
    int m_pairingId = 0;
};
