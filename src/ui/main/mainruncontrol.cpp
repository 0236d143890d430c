#include "mainruncontrol.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/phone/phonelinkhost.h"
#include "engine/senders/bouncecheck.h"
#include "framework/safecall.h"
#include "livelogmodel.h"

#include <QApplication>
#include <QEventLoop>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QTimer>
#include <QWidget>

namespace {

// Row of a data-module dataset whose key column holds key; -1 when there is none.
int findRow(const QSqlTableModel *model, const QString &keyColumn, const QVariant &key)
{
    if (!model || key.isNull() || key.toString().isEmpty())
        return -1;
    const int column = model->fieldIndex(keyColumn);
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row, column).data().toString() == key.toString())
            return row;
    return -1;
}

} // namespace

TMainRunControl::TMainRunControl(TDataModuleMain &dm, QObject *parent)
    : QObject(parent),
      TimerStart(new QTimer(this)),
      TimerBounce(new QTimer(this)),
      m_dm(dm),
      m_scheduler(dm),
      m_queryLog(new TLiveLogModel(this))
{
    clock = [] { return QDateTime::currentDateTime(); };
    TimerStart->setObjectName(QStringLiteral("TimerStart"));
    TimerStart->setInterval(10000);
    connect(TimerStart, &QTimer::timeout, this, [this] { framework::safeCall([this] { TimerStartTimer(); }); });
    TimerStart->start();
    TimerBounce->setObjectName(QStringLiteral("TimerBounce"));
    connect(TimerBounce, &QTimer::timeout, this, [this] { framework::safeCall([this] { TimerBounceTimer(); }); });
}

TMainRunControl::~TMainRunControl()
{
    // Workers hold a reference to this object: none may outlive it.
    if (m_threadCount > 0)
        ActionStopExecute(true);
    m_retiredPhones.clear();
    m_phone.reset();
}

void TMainRunControl::ThreadDone()
{
    if (m_threadCount > 0)
        --m_threadCount;
    if (m_threadCount == 0) {
        // Nothing runs now: a row a worker could not mark as ended (the database
        // refused its last write) must not stay "running" and unstartable.
        m_scheduler.ClearStaleRunning();
        m_retiredPhones.clear();
        if (m_stopLoop)
            m_stopLoop->quit();
        m_scheduledId = 0;
        setStatus({});
    }
    emit stateChanged();
}

void TMainRunControl::WorkerFailed(const QString &text)
{
    // A failed run has been left Idle with its schedule emptied by the worker
    // (the scheduler does not try it again); the grid shows its row as it is now.
    if (m_scheduledId > 0) {
        const int id = m_scheduledId;
        m_scheduledId = 0;
        QTimer::singleShot(0, this, [this, id] { emit campaignRowsChanged({id}); });
    }
    // The worker waits for this call: the message is shown once it has gone on.
    QTimer::singleShot(0, this, [this, text] { m_dm.ShowMessage(TMsgKind::Error, text); });
}

void TMainRunControl::LogAdded(const TLogRow &row)
{
    m_queryLog->append(row);
}

void TMainRunControl::RefreshCampaigns()
{
    emit campaignsChanged();
}

TPhoneLink *TMainRunControl::PhoneLink()
{
    return m_phone ? m_phone->link() : nullptr;
}

void TMainRunControl::setPhoneLink(std::unique_ptr<TPhoneLink> link)
{
    if (m_phone) {
        disconnect(m_phone.get(), nullptr, this, nullptr);
        if (m_threadCount > 0)
            m_retiredPhones.push_back(std::move(m_phone));
    }
    m_phone = link ? std::make_unique<TPhoneLinkHost>(std::move(link)) : nullptr;
    // A phone that pairs (or comes back) lets a due SMS campaign that waits for it
    // start at once instead of at the next tick.
    if (m_phone)
        connect(m_phone.get(), &TPhoneLinkHost::devicesChanged, this, [this] {
            if (!m_waitingForPhone.isEmpty())
                QTimer::singleShot(0, this, [this] { framework::safeCall([this] { TimerStartTimer(); }); });
        });
    emit phoneLinkChanged();
}

bool TMainRunControl::logEnabled() const
{
    return m_dm.Setting(QStringLiteral("DisableLog")).toInt() == 0;
}

void TMainRunControl::FormShow(const std::function<void()> &openList)
{
    // No campaign can be running yet: rows an earlier run left marked as running
    // become startable again.
    m_scheduler.ResetRunning();
    if (openList)
        openList();
    ArmMonitorTimer();
}

void TMainRunControl::ArmMonitorTimer()
{
    const int minutes = m_dm.Setting(QStringLiteral("CheckBounceTime")).toInt();
    if (minutes > 0) {
        TimerBounce->setInterval(minutes * 60000);
        TimerBounce->start();
    } else {
        TimerBounce->stop();
    }
}

bool TMainRunControl::otherWindowOpen() const
{
    if (QApplication::activeModalWidget())
        return true;
    const auto windows = QApplication::topLevelWidgets();
    for (const QWidget *w : windows) {
        if (w == m_mainWindow || !w->isVisible())
            continue;
        const Qt::WindowType type = w->windowType();
        if (type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet)
            return true;
    }
    return false;
}

bool TMainRunControl::timersMayStart() const
{
    return m_threadCount == 0 && !m_stopping && !m_editing && !m_pairingOpen && !otherWindowOpen();
}

void TMainRunControl::setStatus(const QString &text)
{
    m_status = text;
}

QString TMainRunControl::statusText() const
{
    if (!m_status.isEmpty() || m_waitingForPhone.isEmpty())
        return m_status;
    if (m_waitingForPhone.size() == 1)
        return QStringLiteral("La campaña %1 espera a que se empareje un teléfono móvil.")
            .arg(m_waitingForPhone.cbegin().value());
    return QStringLiteral("%1 campañas SMS esperan a que se empareje un teléfono móvil.")
        .arg(m_waitingForPhone.size());
}

bool TMainRunControl::phonePaired()
{
    if (!m_phone)
        return false;
    // The last answer decides now; the link is asked again meanwhile, and a
    // different answer brings the next tick forward.
    m_phone->refresh();
    return !m_phone->readyDevice(m_phoneId).isEmpty();
}

void TMainRunControl::setPairingOpen(bool open)
{
    m_pairingOpen = open;
    if (!open && !m_waitingForPhone.isEmpty())
        QTimer::singleShot(0, this, [this] { framework::safeCall([this] { TimerStartTimer(); }); });
}

QSet<int> TMainRunControl::waitingForPhone() const
{
    QSet<int> ids;
    for (auto it = m_waitingForPhone.cbegin(); it != m_waitingForPhone.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

void TMainRunControl::setWaitingForPhone(const QHash<int, QString> &campaigns)
{
    if (campaigns == m_waitingForPhone)
        return;
    QSet<int> changed = waitingForPhone();
    for (auto it = campaigns.cbegin(); it != campaigns.cend(); ++it)
        changed.insert(it.key());
    m_waitingForPhone = campaigns;
    emit campaignRowsChanged(changed.values());
    emit stateChanged();
}

bool TMainRunControl::startWorker(const TCampaignRow &campaign, TStartKind kind)
{
    m_isStop = false;
    if (!m_scheduler.Start(campaign, *this, kind)) {
        if (kind == TStartKind::Scheduler)
            emit campaignRowsChanged({campaign.id});
        return false;
    }
    m_scheduledId = kind == TStartKind::Scheduler ? campaign.id : 0;
    ++m_threadCount;
    setStatus(QStringLiteral("Enviando campaña ") + campaign.name + QStringLiteral("..."));
    emit campaignRowsChanged({campaign.id});
    emit stateChanged();
    return true;
}

void TMainRunControl::TimerStartTimer()
{
    if (!timersMayStart())
        return;
    // The due campaigns, earliest first. An SMS campaign cannot go anywhere
    // without a paired phone: it waits (and says so) without being started, and
    // the next due campaign goes instead.
    const QList<TCampaignRow> due = m_scheduler.DueCampaigns(clock());
    // Whether a phone can take texts is asked only when an SMS campaign is due.
    int pairedState = -1;
    const auto paired = [&] {
        if (pairedState < 0)
            pairedState = phonePaired() ? 1 : 0;
        return pairedState == 1;
    };
    QHash<int, QString> waiting;
    const TCampaignRow *next = nullptr;
    for (const TCampaignRow &campaign : due) {
        if (campaign.sms && !paired()) {
            waiting.insert(campaign.id, campaign.name);
            continue;
        }
        next = &campaign;
        break;
    }
    if (next) {
        // Campaigns after this one were not looked at: those that waited still do
        // unless a phone is paired now.
        if (!m_waitingForPhone.isEmpty() && !paired())
            for (auto it = m_waitingForPhone.cbegin(); it != m_waitingForPhone.cend(); ++it)
                waiting.insert(it.key(), it.value());
        waiting.remove(next->id);
    }
    setWaitingForPhone(waiting);
    if (next)
        startWorker(*next, TStartKind::Scheduler);
}

void TMainRunControl::TimerBounceTimer()
{
    if (!timersMayStart())
        return;
    m_isStop = false;
    try {
        TQBounceCheck::Create(m_dm, *this);
    } catch (const EPellimoreError &e) {
        m_dm.ShowMessage(TMsgKind::Error, e.message());
        return;
    }
    m_queryLog->clear();
    ++m_threadCount;
    setStatus(QStringLiteral("Comprobando correos recibidos..."));
    emit stateChanged();
}

bool TMainRunControl::canStart(bool hasRow, bool finished, bool started, const QString &scheduleStart,
                              bool waitingForPhone) const
{
    return m_threadCount == 0 && !m_stopping && hasRow && !finished && !started
           && (scheduleStart.isEmpty() || waitingForPhone);
}

bool TMainRunControl::ActionStartExecute(int idMailings)
{
    // Read once: the questions, the checks and the worker all go by this row.
    const TCampaignRow campaign = m_scheduler.Campaign(idMailings);
    if (campaign.sms) {
        emit pairingRequested(idMailings);
        return false;
    }
    if (m_dm.ShowMessage(TMsgKind::Confirmation,
                         QStringLiteral("¿Desea activar el envío de la campaña %1?").arg(campaign.name),
                         TMsgButtons::YesNo)
        != TMsgResult::Yes)
        return false;
    const int account = findRow(m_dm.QueryAccounts, QStringLiteral("ID_ACCOUNTS"),
                                campaign.record.value(QStringLiteral("ID_ACCOUNTS")));
    if (account < 0) {
        m_dm.ShowMessage(TMsgKind::Warning, QStringLiteral("Debe asignar una cuenta de envío para esta campaña."));
        return false;
    }
    if (m_dm.QueryAccounts->record(account).value(QStringLiteral("Verified")).toInt() == 0
        && m_dm.ShowMessage(TMsgKind::Confirmation,
                            QStringLiteral("La cuenta de envío no está verificada. ¿Desea enviar de todas formas?."),
                            TMsgButtons::YesNo)
               != TMsgResult::Yes)
        return false;
    if (findRow(m_dm.QueryMaillists, QStringLiteral("ID_MAILLISTS"),
                campaign.record.value(QStringLiteral("ID_MAILLISTS")))
        < 0) {
        m_dm.ShowMessage(TMsgKind::Warning,
                         QStringLiteral("Debe asignar una lista de contactos para enviarle la campaña."));
        return false;
    }
    return startWorker(campaign, TStartKind::User);
}

bool TMainRunControl::StartPaired(int idMailings)
{
    const TCampaignRow campaign = m_scheduler.Campaign(idMailings);
    if (m_threadCount > 0 || m_stopping || campaign.started() || campaign.finished())
        return false;
    return startWorker(campaign, TStartKind::User);
}

void TMainRunControl::ActionStopExecute(bool keepSchedules)
{
    if (m_stopping)
        return;
    // The campaigns being sent now, to leave them Idle once stopped.
    QList<int> running;
    if (!keepSchedules)
        running = m_scheduler.RunningCampaigns();
    m_stopping = true;
    m_isStop = true;
    setStatus(m_threadCount > 0 ? QStringLiteral("Deteniendo los procesos...") : QString());
    emit stateChanged();
    // The workers' end steps run on this thread: keep handling events until each
    // has run.
    if (m_threadCount > 0) {
        QEventLoop loop;
        m_stopLoop = &loop;
        loop.exec();
        m_stopLoop = nullptr;
    }
    m_threadCount = 0;
    m_isStop = false;
    m_stopping = false;
    // A campaign the scheduler started still has its (past) schedule time and
    // would start again ten seconds later: the user's stop leaves it Idle. It
    // continues after RecNo when started again.
    for (int id : std::as_const(running)) {
        try {
            m_scheduler.LeaveIdle(id);
        } catch (const EPellimoreError &e) {
            m_dm.ShowMessage(TMsgKind::Error, e.message());
        }
    }
    setStatus({});
    emit stateChanged();
    emit campaignsChanged();
    emit campaignRowsChanged(running);
}
