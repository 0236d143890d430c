#pragma once

#include <QObject>
#include <functional>

class TDataModuleMain;

// The user's side of the database maintenance actions ("Crear copia de
// seguridad", "Restaurar copia de seguridad", "Compactar y reparar"): file
// dialogs, the question and the messages. The work itself is in
// store/maintenance.h. None of the three runs while isBusy() says that workers
// are running.
class TDatabaseMaintenance : public QObject
{
    Q_OBJECT
public:
    TDatabaseMaintenance(TDataModuleMain *dataModule, std::function<bool()> isBusy,
                         QObject *parent = nullptr);

    void Backup();
    void Restore();
    void Compact();

    static QString backupFilter() { return QStringLiteral("Archivos DB (*.sqlite)"); }
    // The name proposed for a backup made today: "dd-mm-yyyy.sqlite".
    static QString proposedBackupName();

private:
    bool refuseWhileBusy(const QString &text);
    bool isDatabaseFile(const QString &path) const;

    TDataModuleMain *m_dm;
    std::function<bool()> m_isBusy;
};
