#include "maintenance.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/upgrade.h"
#include "store/backupcheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QThread>
#include <QVariant>
#include <cstdio>
#include <memory>
#include <sqlite3.h>

namespace {

// The files SQLite keeps beside a database.
const char *const kCompanions[] = {"-wal", "-shm", "-journal"};

// The path with its folder resolved through links, also for a file that does not
// exist yet.
QString resolvedPath(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    return dir.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : dir + u'/' + info.fileName();
}

bool renameOver(const QString &from, const QString &to)
{
    // rename(2) replaces the target in one step.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

void removeDatabaseFiles(const QString &file)
{
    QFile::remove(file);
    for (const char *suffix : kCompanions)
        QFile::remove(file + QLatin1String(suffix));
}

// Moves a database file with the files SQLite keeps beside it. On failure puts
// back what was moved and returns false.
bool moveDatabaseFiles(const QString &from, const QString &to)
{
    QStringList moved;
    QStringList names{QString()};
    for (const char *suffix : kCompanions)
        names << QLatin1String(suffix);
    for (const QString &suffix : names) {
        if (!QFileInfo::exists(from + suffix))
            continue;
        if (!renameOver(from + suffix, to + suffix)) {
            for (const QString &back : moved)
                renameOver(to + back, from + back);
            return false;
        }
        moved << suffix;
    }
    return true;
}

// A connection of this module's own, removed when the scope ends.
class TScopedConnection
{
public:
    TScopedConnection(const QString &file, const QString &name)
        : m_name(name), m_db(TDataModuleMain::OpenConnection(file, name)) {}
    ~TScopedConnection()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    QSqlDatabase &db() { return m_db; }

    void exec(const QString &sql)
    {
        QSqlQuery q(m_db);
        if (!q.exec(sql))
            throw EPellimoreError(q.lastError().text());
    }

private:
    QString m_name;
    QSqlDatabase m_db;
};

QString notOurs(const QString &file)
{
    return QStringLiteral("El archivo \"%1\" no es una copia de seguridad de Pellimore o está dañado.")
        .arg(QDir::toNativeSeparators(file));
}

// Checks the copy that is about to be restored and brings it to the current
// schema. Leaves a self-contained file: no -wal beside it.
void prepareCopy(const QString &copy, const QString &chosen)
{
    std::unique_ptr<TScopedConnection> connection;
    try {
        // Opening reads SETTINGS: a file of another kind is refused here.
        connection = std::make_unique<TScopedConnection>(
            copy, QStringLiteral("pellimore_restore_%1").arg(quintptr(QThread::currentThreadId())));
    } catch (const EPellimoreError &) {
        throw EPellimoreError(notOurs(chosen));
    }
    {
        QSqlQuery q(connection->db());
        if (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next()
            || q.value(0).toString() != QLatin1String("ok"))
            throw EPellimoreError(notOurs(chosen));
    }
    core::upgradeSchema(connection->db());
    // Leaving WAL mode folds the write-ahead file into the database and deletes it.
    connection->exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
}

} // namespace

QString store::backupFileName(const QString &chosen)
{
    if (QFileInfo(chosen).fileName().contains(u'.'))
        return chosen;
    return chosen + QStringLiteral(".sqlite");
}

bool store::sameFile(const QString &a, const QString &b)
{
    return resolvedPath(a) == resolvedPath(b);
}

void store::backupDatabase(const QString &databaseFile, const QString &destination)
{
    const QString target = QFileInfo(destination).absoluteFilePath();

    // The copy is built in a private file beside the target (created 0600).
    QTemporaryFile part(target + QStringLiteral(".XXXXXX.part"));
    if (!part.open())
        throw EPellimoreError(QStringLiteral("No se puede escribir en \"%1\": %2")
                                  .arg(QDir::toNativeSeparators(target), part.errorString()));
    part.close();

    sqlite3 *src = nullptr;
    sqlite3 *dst = nullptr;
    QString error;
    // The source's own connection: it reads the write-ahead file like any other.
    int rc = sqlite3_open_v2(QFile::encodeName(databaseFile).constData(), &src, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(src, 10000);
        rc = sqlite3_open_v2(QFile::encodeName(part.fileName()).constData(), &dst, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK)
            error = QString::fromUtf8(dst ? sqlite3_errmsg(dst) : sqlite3_errstr(rc));
    } else {
        error = QString::fromUtf8(src ? sqlite3_errmsg(src) : sqlite3_errstr(rc));
    }
    if (error.isEmpty()) {
        // One step copies every page within one read transaction of the source, so
        // the copy is a consistent snapshot even while another connection writes.
        for (int attempt = 0; attempt < 100; ++attempt) {
            sqlite3_backup *backup = sqlite3_backup_init(dst, "main", src, "main");
            if (!backup) {
                rc = sqlite3_errcode(dst);
                break;
            }
            rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
                break;
            QThread::msleep(50);
        }
        if (rc != SQLITE_DONE)
            error = QString::fromUtf8(sqlite3_errstr(rc));
    }
    if (dst && sqlite3_close(dst) != SQLITE_OK && error.isEmpty())
        error = QString::fromUtf8(sqlite3_errmsg(dst));
    if (src)
        sqlite3_close(src);
    if (!error.isEmpty())
        throw EPellimoreError(QStringLiteral("No se ha podido copiar la base de datos: %1").arg(error));

    // Write-ahead files of an older file at the target belong to it, not to the copy.
    for (const char *suffix : kCompanions)
        QFile::remove(target + QLatin1String(suffix));
    if (!renameOver(part.fileName(), target))
        throw EPellimoreError(QStringLiteral("No se puede escribir en \"%1\".").arg(QDir::toNativeSeparators(target)));
    part.setAutoRemove(false);
}

QString store::prepareRestore(const QString &databaseFile, const QString &backupFile)
{
    const QString copy = databaseFile + QStringLiteral(".restaurar");
    if (!QFileInfo(backupFile).isFile())
        throw EPellimoreError(QStringLiteral("No se encuentra el archivo \"%1\".")
                                  .arg(QDir::toNativeSeparators(backupFile)));
    if (QFileInfo(backupFile).size() > kMaxBackupBytes)
        checkBackupFile(backupFile);  // says why, without copying it first
    removeDatabaseFiles(copy);
    if (!QFile::copy(backupFile, copy))
        throw EPellimoreError(QStringLiteral("No se puede leer el archivo \"%1\".")
                                  .arg(QDir::toNativeSeparators(backupFile)));
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    try {
        // The copy (what would be installed) is examined before anything opens it
        // in the ordinary way, which could run what it holds.
        checkBackupFile(copy, backupFile);
        prepareCopy(copy, backupFile);
    } catch (...) {
        removeDatabaseFiles(copy);
        throw;
    }
    return copy;
}

void store::installRestoredDatabase(TDataModuleMain &dm, const QString &preparedCopy)
{
    const QString target = dm.databaseFile();
    const QString aside = target + QStringLiteral(".anterior");

    // The current database with its -wal/-shm goes aside.
    dm.Disconnect();
    removeDatabaseFiles(aside);
    if (!moveDatabaseFiles(target, aside)) {
        removeDatabaseFiles(preparedCopy);
        dm.OpenQueries();
        throw EPellimoreError(QStringLiteral("No se puede apartar la base de datos actual."));
    }
    if (!renameOver(preparedCopy, target)) {
        moveDatabaseFiles(aside, target);
        removeDatabaseFiles(preparedCopy);
        dm.OpenQueries();
        throw EPellimoreError(QStringLiteral("No se puede colocar la copia en lugar de la base de datos."));
    }

    // Open the restored database; on failure the old one comes back.
    try {
        dm.Connect();
        dm.qUpdateDatabase();
        // Passwords of an older copy leave it as they do at start-up; entries of
        // the store are given only to rows that name the server and user they
        // were saved for.
        dm.qMoveSecretsToStore(true);
        dm.OpenQueries();
    } catch (const EPellimoreError &e) {
        dm.Disconnect();
        removeDatabaseFiles(target);
        moveDatabaseFiles(aside, target);
        dm.OpenQueries();
        throw EPellimoreError(QStringLiteral("La copia restaurada no se puede abrir: %1").arg(e.message()));
    }
    removeDatabaseFiles(aside);
}

void store::restoreDatabase(TDataModuleMain &dm, const QString &backupFile)
{
    installRestoredDatabase(dm, prepareRestore(dm.databaseFile(), backupFile));
}

void store::compactDatabaseFile(const QString &databaseFile)
{
    // The connection name is unique per thread: QtSql connections belong to the thread that made them.
    TScopedConnection connection(databaseFile, QStringLiteral("pellimore_compact_%1")
                                                   .arg(quintptr(QThread::currentThreadId())));
    connection.exec(QStringLiteral("VACUUM"));
    connection.exec(QStringLiteral("ANALYZE"));
    // Fold the rebuilt pages into the file now, so that it shrinks at once.
    connection.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

void store::compactDatabase(TDataModuleMain &dm)
{
    dm.Disconnect();
    QString error;
    try {
        compactDatabaseFile(dm.databaseFile());
    } catch (const EPellimoreError &e) {
        error = e.message();
    }
    dm.OpenQueries();
    if (!error.isEmpty())
        throw EPellimoreError(QStringLiteral("No se ha podido compactar la base de datos: %1").arg(error));
}

namespace {
bool passwordsInStore(const TDataModuleMain &dm)
{
    return dm.secrets() && dm.secrets()->inStore();
}
const QString kDone = QStringLiteral("Se ha completado el proceso con éxito.");
} // namespace

QString store::backupDoneText(const TDataModuleMain &dm)
{
    if (!passwordsInStore(dm))
        return kDone;
    return kDone + QStringLiteral("\n\nLas contraseñas de las cuentas de correo y de las listas de contactos no "
                                  "forman parte de la copia: se guardan en el almacén de contraseñas del escritorio.");
}

QString store::restoreDoneText(const TDataModuleMain &dm)
{
    if (!passwordsInStore(dm))
        return kDone;
    return kDone + QStringLiteral("\n\nLas contraseñas no forman parte de la copia: las que no estén en el almacén "
                                  "de contraseñas de este equipo se pedirán al usar cada cuenta o lista.");
}
