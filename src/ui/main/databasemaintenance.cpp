#include "databasemaintenance.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/safecall.h"
#include "store/maintenance.h"

#include <QDate>
#include <QDir>

namespace {

const QString kSuccess = QStringLiteral("Se ha completado el proceso con éxito.");
const QString kSameFile = QStringLiteral("Error: No se puede usar el archivo origen como destino.");

// The message of the action followed by what went wrong.
QString withDetail(const QString &text, const EPellimoreError &e)
{
    return e.message().isEmpty() ? text : text + QStringLiteral("\n\n") + e.message();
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

bool TDatabaseMaintenance::refuseWhileBusy(const QString &text)
{
    if (!m_isBusy || !m_isBusy())
        return false;
    m_dm->ShowMessage(TMsgKind::Error, text);
    return true;
}

bool TDatabaseMaintenance::isDatabaseFile(const QString &path) const
{
    // The database and the files SQLite keeps beside it.
    const QString db = m_dm->databaseFile();
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
        if (qSameFile(path, db + suffix))
            return true;
    return false;
}

void TDatabaseMaintenance::Backup()
{
    qSafeCall([this] {
        if (refuseWhileBusy(QStringLiteral("No es posible crear la copia de seguridad mientras hay campañas en proceso de envío")))
            return;
        const QString chosen = m_dm->ui()->GetSaveFileName(m_dm->qLocalize(QStringLiteral("Crear copia de seguridad")),
                                                           backupFilter(), QDir::home().filePath(proposedBackupName()));
        if (chosen.isEmpty())
            return;
        // The extension is added before the comparison: "DB" in the application
        // folder is the database itself.
        const QString target = qBackupFileName(chosen);
        if (isDatabaseFile(chosen) || isDatabaseFile(target)) {
            m_dm->ShowMessage(TMsgKind::Error, kSameFile);
            return;
        }
        m_dm->qLoadMask(QString(), true);
        try {
            qBackupDatabase(m_dm->Connection(), target);
        } catch (const EPellimoreError &e) {
            m_dm->qLoadMask(QString(), false);
            m_dm->ShowMessage(TMsgKind::Error,
                              withDetail(QStringLiteral("Error: No ha sido posible crear la copia de seguridad."), e));
            return;
        }
        m_dm->qLoadMask(QString(), false);
        m_dm->ShowMessage(TMsgKind::Information, kSuccess);
    });
}

void TDatabaseMaintenance::Restore()
{
    qSafeCall([this] {
        if (refuseWhileBusy(QStringLiteral("No es posible restaurar la copia de seguridad mientras hay campañas en proceso de envío")))
            return;
        const QString chosen = m_dm->ui()->GetOpenFileName(m_dm->qLocalize(QStringLiteral("Restaurar copia de seguridad")),
                                                           backupFilter(), QDir::homePath());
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
            qRestoreDatabase(*m_dm, chosen);
        } catch (const EPellimoreError &e) {
            m_dm->qLoadMask(QString(), false);
            m_dm->ShowMessage(TMsgKind::Error,
                              withDetail(QStringLiteral("Error: No ha sido posible restaurar la copia de seguridad."), e));
            return;
        }
        m_dm->qLoadMask(QString(), false);
        m_dm->ShowMessage(TMsgKind::Information, kSuccess);
    });
}

void TDatabaseMaintenance::Compact()
{
    qSafeCall([this] {
        if (refuseWhileBusy(QStringLiteral("No es posible compactar ya que hay campañas en proceso de envío")))
            return;
        m_dm->qLoadMask(QString(), true);
        try {
            qCompactDatabase(*m_dm);
        } catch (const EPellimoreError &e) {
            m_dm->qLoadMask(QString(), false);
            m_dm->ShowMessage(TMsgKind::Error,
                              withDetail(QStringLiteral("Se ha producido un error al compactar la base de datos."), e));
            return;
        }
        m_dm->qLoadMask(QString(), false);
        m_dm->ShowMessage(TMsgKind::Information, kSuccess);
    });
}
