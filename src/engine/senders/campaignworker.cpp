#include "campaignworker.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/lists/listdefinition.h"
#include "senderutil.h"

namespace {

// Opens a campaign's recipients at the row where its run resumes: the only row of
// a one-row list, otherwise row RecNo + 1 (past the end when nothing is left).
std::unique_ptr<TRecipientSource> openRecipientsAt(const QSqlRecord &list, const TListContext &ctx, int recNo)
{
    std::unique_ptr<TRecipientSource> source = engine::openRecipients(list, ctx);
    const int target = recNo + 1;
    if (target <= 1)
        return source;
    source->skipTo(target);
    // A list of exactly one row is always sent from that row.
    if (source->eof() && source->recNo() == 2) {
        source.reset();
        source = engine::openRecipients(list, ctx);
    }
    return source;
}

} // namespace

TQCampaignWorker::TQCampaignWorker(TDataModuleMain &dm, TRunControl &control, const QSqlRecord &campaign,
                                   const QString &serverLogType, const QString &skipText)
    : TQWorker(dm, control, campaign.value(QStringLiteral("ID_MAILINGS")).toInt()),
      sStartConnection(dm.qLocalize(QStringLiteral("Estableciendo conexión.."))),
      sConnected(dm.qLocalize(QStringLiteral("Conexión establecida."))),
      sSkip(dm.qLocalize(skipText)),
      sClosing(dm.qLocalize(QStringLiteral("Cerrando conexiones.."))),
      sFinally(dm.qLocalize(QStringLiteral("Tarea finalizada."))),
      m_serverLogType(serverLogType),
      m_campaign(campaign)
{
}

QString TQCampaignWorker::PrepareList(const QString &addressColumn)
{
    TDataModuleMain &dm = DataModule();
    m_list = engine::readRow(dm, QStringLiteral("MAILLISTS"), QStringLiteral("ID_MAILLISTS"),
                             m_campaign.value(QStringLiteral("ID_MAILLISTS")),
                             QStringLiteral("Debe asignar una lista de contactos para enviarle la campaña."));
    m_addressColumn = m_list.value(addressColumn).toString();
    if (m_addressColumn.isEmpty())
        throw EPellimoreError(
            dm.qLocalize(addressColumn == QLatin1String("MobileField")
                             ? QStringLiteral("La lista de contactos \"%1\" no indica qué columna tiene el móvil.")
                             : QStringLiteral("La lista de contactos \"%1\" no indica qué columna tiene el correo "
                                              "electrónico."))
                .arg(m_list.value(QStringLiteral("ListName")).toString()));
    m_listContext = TListContext::fromDataModule(dm, QStringLiteral("campaign"));
    m_listContext.requiredField = m_addressColumn;
    // The worker opens the list again on its own thread. A list on a database
    // server is opened there only: a server that is down or never answers must
    // not hold the user-interface thread (its failure ends the run and is shown).
    const QString type = m_list.value(QStringLiteral("DBType")).toString();
    if (type != engine::ListType::MySQL && type != engine::ListType::SQLServer)
        engine::openRecipients(m_list, m_listContext);
    m_listContext.ui = nullptr;
    return m_addressColumn;
}

void TQCampaignWorker::SkipRecipient(int recNo)
{
    RecipientDone(recNo, Outcome::Skipped, {{QStringLiteral("Skip"), sSkip, false}});
}

void TQCampaignWorker::Execute()
{
    int count = 0;
    bool exhausted = false;
    // An error other than a send's (the database, the list) ends the run as
    // interrupted and is logged, written to error.txt and shown.
    QString failure;
    const auto fail = [&](const QString &error) {
        if (!failure.isEmpty())
            return;
        failure = error;
        ReportFailure(error, QStringLiteral("La campaña \"%1\" se ha interrumpido: %2")
                                 .arg(m_campaign.value(QStringLiteral("CampaignName")).toString(), error));
    };
    try {
        LogMessage(sStartConnection, m_serverLogType, false);
        OpenConnection();
        LogMessage(sConnected, m_serverLogType, false);
        const QSqlRecord campaign = ReadCampaign();
        auto ds = openRecipientsAt(m_list, m_listContext, campaign.value(QStringLiteral("RecNo")).toInt());
        const int addressColumn = ds->requireField(m_addressColumn);
        // The stop request is read before the first recipient and after each
        // recipient's progress is recorded (which is also before the next one).
        bool stop = IsStop();
        bool interrupted = false;
        while (!ds->eof() && !stop) {
            if (ProcessRecipient(*ds, addressColumn) == Step::Interrupt) {
                interrupted = true;
                break;
            }
            if ((stop = StopAfterRecipient()))
                break;
            ++count;
            ds->next();
            if (PauseAfter() > 0 && count >= PauseAfter()) {
                if (!ds->eof())
                    ScheduleResume(QDateTime::currentDateTime().addMSecs(PauseMsecs()));
                break;
            }
        }
        // Recipients handed over and not yet recorded are recorded now (or, after
        // a stop, dropped): the list counts as exhausted only when every row of it
        // was. A stop asked while they were being recorded leaves the run
        // interrupted, as after any recipient.
        bool settled = true;
        if (!interrupted) {
            const Settle settle = SettleRecipients(stop);
            settled = settle != Settle::Interrupted;
            if (settle == Settle::Recorded && !stop)
                settled = !IsStopNow();
        }
        exhausted = ds->eof() && settled;
    } catch (const std::exception &e) {
        // Ends as interrupted: the next run resumes after the last recorded row.
        fail(ErrorText(e));
    } catch (...) {
        fail(QStringLiteral("Error desconocido."));
    }
    try {
        CampaignEnded(exhausted, !failure.isEmpty());
        if (!exhausted)
            OnInterrupted();
        if (!failure.isEmpty())
            LogMessage(failure, m_serverLogType, true);
        LogMessage(sClosing, m_serverLogType, false);
    } catch (const std::exception &e) {
        fail(ErrorText(e));
    }
    CloseRun();
    try {
        LogMessage(sFinally, m_serverLogType, false);
    } catch (const std::exception &e) {
        qWarning("Campaign %d: %s", m_idMailings, e.what());
    }
}
