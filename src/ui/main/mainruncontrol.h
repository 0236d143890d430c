#pragma once

#include "engine/senders/runcontrol.h"
#include "engine/senders/campaignscheduler.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QHash>
#include <QSet>
#include <functional>
#include <memory>
#include <vector>

class QEventLoop;
class QTimer;
class QWidget;
class TDataModuleMain;
class TLiveLogModel;
class TPhoneLinkHost;

// Decides when background work runs and counts it: the scheduler (TimerStart,
// every 10 s), the mailbox monitor (TimerBounce, every CheckBounceTime minutes),
// the user's start and stop, and the end step of every worker. Holds no widgets;
// the main window forwards its actions here and shows what it reports.
class TMainRunControl : public QObject, public TRunControl
{
    Q_OBJECT
public:
    explicit TMainRunControl(TDataModuleMain &dm, QObject *parent = nullptr);
    ~TMainRunControl() override;

    // TRunControl: what the workers call on the user-interface thread.
    bool IsStop() const override { return m_isStop; }
    void ThreadDone() override;
    void LogAdded(const TLogRow &row) override;
    void RefreshCampaigns() override;
    void WorkerFailed(const QString &text) override;
    // The link itself, which lives on a thread of its own (workers hand their
    // texts over there).
    TPhoneLink *PhoneLink() override;
    QString PhoneId() const override { return m_phoneId; }
    // The phone chosen in the pairing panel for the texts.
    void setPhoneId(const QString &deviceId) { m_phoneId = deviceId; }
    // The link to the phone that sends the texts (none until one is given: the
    // application gives the one to KDE Connect). It goes to a thread of its own;
    // the window and the scheduler use what it last answered (Phone()).
    void setPhoneLink(std::unique_ptr<TPhoneLink> link);
    // The link as the window sees it: its last answer, asked again without waiting.
    TPhoneLinkHost *Phone() const { return m_phone.get(); }

    // The live log dataset (QueryLog): rows the workers added since it was last cleared.
    TLiveLogModel *QueryLog() const { return m_queryLog; }

    // The time the scheduler compares with (tests set their own clock).
    std::function<QDateTime()> clock;
    // The main window; any other visible window of the application holds the timers.
    void setMainWindow(QWidget *window) { m_mainWindow = window; }
    // The campaign list is being edited or inserted into (the editor is open).
    void setEditing(bool editing) { m_editing = editing; }
    bool isEditing() const { return m_editing; }

    int threadCount() const { return m_threadCount; }
    bool isStopping() const { return m_stopping; }
    // What the status bar says: the work in hand, or else the SMS campaigns that
    // are due and wait for a paired phone; empty when there is nothing to say.
    QString statusText() const;
    // SMS campaigns whose time has come and that wait for a paired phone (as of
    // the scheduler's last tick).
    QSet<int> waitingForPhone() const;
    // The pairing panel is open: the scheduler starts nothing meanwhile. When it
    // closes, a due SMS campaign that waited starts at once if a phone paired.
    void setPairingOpen(bool open);
    // Whether the settings ask for a live log (DisableLog 0).
    bool logEnabled() const;

    // Start steps of the main window: every Start back to 0, then openList(), then
    // the monitor timer armed from CheckBounceTime.
    void FormShow(const std::function<void()> &openList);
    // (Re)arms the monitor timer from the settings' CheckBounceTime (0: off).
    void ArmMonitorTimer();

    // "Enviar campaña" on a campaign: the questions and checks of an e-mail
    // campaign, then its worker; an SMS campaign asks for pairing first
    // (pairingRequested). Returns true when a worker was started.
    bool ActionStartExecute(int idMailings);
    // The enabled rule of "Enviar campaña" for a row with these values. A due SMS
    // campaign that waits for a phone may be started by hand (the pairing panel
    // opens for it).
    // A campaign paused by a limit (limitPaused) may be started by hand before
    // its time.
    bool canStart(bool hasRow, bool finished, bool started, const QString &scheduleStart, bool limitPaused,
                  bool waitingForPhone = false) const;
    // "Ok" of the pairing panel: starts the SMS campaign.
    bool StartPaired(int idMailings);

    // "Detener todos los procesos": asks every worker to stop and waits, handling
    // events, until each has run its end step. A user's stop leaves every campaign
    // it interrupted Idle, so the scheduler does not start it again ten seconds
    // later; keepSchedules (closing the application) leaves their schedule times
    // so they resume at the next start.
    void ActionStopExecute(bool keepSchedules = false);

    // The timer steps (also called by tests).
    void TimerStartTimer();
    void TimerBounceTimer();

    // Whether a window of this application other than the main window is open
    // (a modal dialog, an editor): then the timers start nothing. The desktop's
    // focus being elsewhere does not count.
    bool otherWindowOpen() const;

    QTimer *TimerStart = nullptr;
    QTimer *TimerBounce = nullptr;

signals:
    // The worker count, the status text or the stop state changed.
    void stateChanged();
    // The running campaigns' rows changed (progress, end, stop).
    void campaignsChanged();
    // These campaigns' rows changed (marked as running, left Idle by a stop or a
    // failed scheduled start, waiting for the phone or no longer).
    void campaignRowsChanged(const QList<int> &ids);
    // An SMS campaign waits for the phone: the pairing panel opens for it.
    void pairingRequested(int idMailings);
    // The phone link was replaced.
    void phoneLinkChanged();

private:
    bool startWorker(const TCampaignRow &campaign, TStartKind kind);
    bool timersMayStart() const;
    void setWaitingForPhone(const QHash<int, QString> &campaigns);
    bool phonePaired();
    void setStatus(const QString &text);

    TDataModuleMain &m_dm;
    TCampaignScheduler m_scheduler;
    TLiveLogModel *m_queryLog;
    std::unique_ptr<TPhoneLinkHost> m_phone;
    // Links replaced while workers ran: kept until none runs (a worker may be
    // handing a text over on one).
    std::vector<std::unique_ptr<TPhoneLinkHost>> m_retiredPhones;
    QString m_phoneId;
    QPointer<QWidget> m_mainWindow;
    int m_threadCount = 0;
    bool m_isStop = false;
    bool m_stopping = false;
    QEventLoop *m_stopLoop = nullptr;
    bool m_editing = false;
    bool m_pairingOpen = false;
    QString m_status;
    // The campaign the scheduler started and that runs now (0: none): when its
    // run fails (the worker leaves it Idle with its schedule emptied) its row is
    // shown again at once.
    int m_scheduledId = 0;
    QHash<int, QString> m_waitingForPhone;  // key and name of each
};
