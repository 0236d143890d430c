/*
 * Handles the user's side of backup, restore and compact: each action first checks the busy
 * callback, then asks for a file or a confirmation, masks the window and runs the slow store work
 * on a worker thread through runInBackground, then unmasks and reports success or the error's
 * message. Every action is wrapped in framework::safeCall, and EPellimoreError is caught around
 * the work itself so that the mask is always lifted before any message is shown. Compact
 * disconnects the data module before touching the file and reopens its queries on both paths.
 */
#include "databasemaintenance.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/safecall.h"
#include "store/maintenance.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <exception>

namespace {

const QString kSuccess = QStringLiteral("Se ha completado el proceso con éxito.");
const QString kSameFile = QStringLiteral("Error: No se puede usar el archivo origen como destino.");

// The message of the action followed by what went wrong.
QString withDetail(const QString &text, const EPellimoreError &e)
{
    return e.message().isEmpty() ? text : text + QStringLiteral("\n\n") + e.message();
}

// Runs long work on a thread of its own while a modal "please wait" window keeps
// the application painted and takes the user's input (nothing else starts
// meanwhile: the scheduler stays idle while a modal window is open). Rethrows
// what the work threw.
void runInBackground(const QString &text, const std::function<void()> &work)
{
    std::exception_ptr error;
    // Busy indicator: a range of 0 to 0 with no cancel button, shown at once because the minimum
    // duration is 0, so it can neither be cancelled nor report progress.
    QProgressDialog progress(text, QString(), 0, 0, QApplication::activeWindow());
    progress.setObjectName(QStringLiteral("ProgressMantenimiento"));
    progress.setWindowTitle(QStringLiteral("Pellimore"));
    progress.setCancelButton(nullptr);
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    progress.show();

    QEventLoop loop;
    // The work runs on a new thread. An exception from it is caught there and stored in error,
    // because an exception must not escape a thread's function.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    }));
    // Connected before start(), so the loop is told to quit even when the work ends at once.
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    // Runs until the thread finishes, with user input events excluded. The work only uses its
    // captured locals after this point, so they must outlive it.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // finished can arrive before the thread's function has fully returned. Waiting here makes sure
    // error is final and the QThread can be destroyed.
    thread->wait();
    progress.hide();
    if (error)
        std::rethrow_exception(error);
}

} // namespace

TDatabaseMaintenance::TDatabaseMaintenance(TDataModuleMain *dataModule, std::function<bool()> isBusy,
                                           QObject *parent)
    : QObject(parent), m_dm(dataModule), m_isBusy(std::move(isBusy))
{
}

QString TDatabaseMaintenance::proposedBackupName()
{
    return QDate::currentDate().toString(QStringLiteral("dd-MM-yyyy")) + QStringLiteral(".sqlite");
}

// A missing callback counts as never busy. When it is busy, the given text is shown as an error,
// and true tells the caller to stop.
bool TDatabaseMaintenance::refuseWhileBusy(const QString &text)
{
    if (!m_isBusy || !m_isBusy())
        return false;
    m_dm->ShowMessage(TMsgKind::Error, text);
    return true;
}

bool TDatabaseMaintenance::isDatabaseFile(const QString &path) const
{
    // The database and the files SQLite keeps beside it, under any name: copying
    // or overwriting them as files would also take SQLite's locks off them.
    const QString db = m_dm->databaseFile();
    // Besides the core check, the path is compared with the database and with each SQLite
    // companion file: the write-ahead log (-wal), shared memory (-shm) and rollback journal
    // (-journal).
    if (core::isDatabaseFile(path, db))
        return true;
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
        if (store::sameFile(path, db + suffix))
            return true;
    return false;
}

void TDatabaseMaintenance::Backup()
{
    framework::safeCall([this] {
        if (refuseWhileBusy(QStringLiteral("No es posible crear la copia de seguridad mientras hay campañas en proceso de envío")))
            return;
        const QString chosen = m_dm->ui()->GetSaveFileName(m_dm->qLocalize(QStringLiteral("Crear copia de seguridad")),
                                                           backupFilter(), QDir(m_dm->sPath).filePath(proposedBackupName()));
        if (chosen.isEmpty())
            return;
        // The extension is added before the comparison: "DB" in the application
        // folder is the database itself.
        const QString target = store::backupFileName(chosen);
        // Both the chosen name and the name with the extension are checked, so no spelling of the
        // path lets the backup overwrite the live database.
        if (isDatabaseFile(chosen) || isDatabaseFile(target)) {
            m_dm->ShowMessage(TMsgKind::Error, kSameFile);
            return;
        }
        m_dm->qLoadMask(QString(), true);
        try {
            const QString source = m_dm->databaseFile();
            runInBackground(QStringLiteral("Creando la copia de seguridad..."),
                            [&] { store::backupDatabase(source, target); });
        } catch (const EPellimoreError &e) {
            m_dm->qLoadMask(QString(), false);
            m_dm->ShowMessage(TMsgKind::Error,
                              withDetail(QStringLiteral("Error: No ha sido posible crear la copia de seguridad."), e));
            return;
        }
        m_dm->qLoadMask(QString(), false);
        m_dm->ShowMessage(TMsgKind::Information, store::backupDoneText(*m_dm));
    });
}

void TDatabaseMaintenance::Restore()
{
    framework::safeCall([this] {
        if (refuseWhileBusy(QStringLiteral("No es posible restaurar la copia de seguridad mientras hay campañas en proceso de envío")))
            return;
        const QString chosen = m_dm->ui()->GetOpenFileName(m_dm->qLocalize(QStringLiteral("Restaurar copia de seguridad")),
                                                           backupFilter(), m_dm->sPath);
        if (chosen.isEmpty())
            return;
        if (isDatabaseFile(chosen)) {
            m_dm->ShowMessage(TMsgKind::Error, kSameFile);
            return;
        }
        if (m_dm->ShowMessage(TMsgKind::Confirmation,
                              QStringLiteral("¿Está seguro que desea reemplazar la base de datos actual?"),
                              TMsgButtons::YesNoCancel)
            != TMsgResult::Yes)
            return;
        m_dm->qLoadMask(QString(), true);
        try {
            // The copy is checked and upgraded while the current database stays in use.
            QString prepared;
            const QString current = m_dm->databaseFile();
            runInBackground(QStringLiteral("Comprobando la copia de seguridad..."),
                            [&] { prepared = store::prepareRestore(current, chosen); });
            store::installRestoredDatabase(*m_dm, prepared);
        } catch (const EPellimoreError &e) {
            m_dm->qLoadMask(QString(), false);
            m_dm->ShowMessage(TMsgKind::Error,
                              withDetail(QStringLiteral("Error: No ha sido posible restaurar la copia de seguridad."), e));
            return;
        }
        m_dm->qLoadMask(QString(), false);
        m_dm->ShowMessage(TMsgKind::Information, store::restoreDoneText(*m_dm));
    });
}

void TDatabaseMaintenance::Compact()
{
    framework::safeCall([this] {
        if (refuseWhileBusy(QStringLiteral("No es posible compactar ya que hay campañas en proceso de envío")))
            return;
        m_dm->qLoadMask(QString(), true);
        // The connection is closed before the file is compacted, so the data module holds nothing
        // open on it while the work runs.
        m_dm->Disconnect();
        try {
            const QString file = m_dm->databaseFile();
            runInBackground(QStringLiteral("Compactando la base de datos..."), [&] { store::compactDatabaseFile(file); });
        } catch (const EPellimoreError &e) {
            // The datasets come back whatever happened to the file.
            m_dm->OpenQueries();
            m_dm->qLoadMask(QString(), false);
            m_dm->ShowMessage(TMsgKind::Error,
                              withDetail(QStringLiteral("Se ha producido un error al compactar la base de datos."), e));
            return;
        }
        m_dm->OpenQueries();
        m_dm->qLoadMask(QString(), false);
        m_dm->ShowMessage(TMsgKind::Information, kSuccess);
    });
}
