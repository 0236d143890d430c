#include "datamodule.h"

#include "applocation.h"
#include "collation.h"
#include "errors.h"
#include "upgrade.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>
#include <QUrl>
#include <sys/stat.h>

namespace {

TDataModuleMain *g_instance = nullptr;

const QString kMainConnection = QStringLiteral("pellimore_main");

// Statements every connection to the application's database runs after opening.
void configureConnection(QSqlDatabase &db)
{
    QSqlQuery q(db);
    // Check that this is one of our databases before changing anything in it.
    if (!q.exec(QStringLiteral("SELECT * FROM SETTINGS LIMIT 1")))
        throw EPellimoreError(q.lastError().databaseText().isEmpty() ? q.lastError().text()
                                                                     : q.lastError().databaseText());
    q.finish();
    // journal_size_limit: after a checkpoint the write-ahead file is cut back to 8 MB, so
    // one large transaction does not leave it big for good.
    for (const QString &pragma : {QStringLiteral("PRAGMA journal_mode=WAL"),
                                  QStringLiteral("PRAGMA synchronous=FULL"),
                                  QStringLiteral("PRAGMA locking_mode=NORMAL"),
                                  QStringLiteral("PRAGMA journal_size_limit=8388608")}) {
        if (!q.exec(pragma))
            throw EPellimoreError(q.lastError().text());
        q.finish();
    }
    if (!core::registerCollation(db))
        throw EPellimoreError(QStringLiteral("No se ha podido registrar la intercalación qCollation."));
}

QString openError(const QString &fileName, const QString &detail)
{
    return QStringLiteral("No se puede abrir la base de datos \"%1\": %2")
        .arg(QDir::toNativeSeparators(fileName), detail);
}

} // namespace

bool core::isDatabaseFile(const QString &path, const QString &databaseFile)
{
    if (path.isEmpty() || databaseFile.isEmpty())
        return false;
    struct stat chosen;
    if (::stat(QFile::encodeName(path).constData(), &chosen) != 0)
        return false;  // a file that is not there yet is none of them
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        struct stat own;
        if (::stat(QFile::encodeName(databaseFile + QLatin1String(suffix)).constData(), &own) == 0
            && own.st_dev == chosen.st_dev && own.st_ino == chosen.st_ino)
            return true;
    }
    return false;
}

QString core::databaseFileRefusal(const QString &path)
{
    return QStringLiteral("\"%1\" es la base de datos de Pellimore (o uno de sus archivos de trabajo) y no se puede "
                          "usar aquí. Elija otro archivo.")
        .arg(QDir::toNativeSeparators(path));
}

void core::refuseDatabaseFile(const QString &path, const QString &databaseFile)
{
    if (isDatabaseFile(path, databaseFile))
        throw EPellimoreError(databaseFileRefusal(path));
}

TDataModuleMain *core::dataModuleMain()
{
    return g_instance;
}

TDataModuleMain::TDataModuleMain(TUserInterface *ui, const QString &appFolder, QObject *parent)
    : QObject(parent), m_ui(ui), m_connectionName(kMainConnection)
{
    sPath = appFolder;
    g_instance = this;
}

TDataModuleMain::~TDataModuleMain()
{
    DataModuleDestroy();
    if (g_instance == this)
        g_instance = nullptr;
}

void TDataModuleMain::DataModuleCreate()
{
    // 1. The data folder, with a trailing separator: beside the executable, or
    // the user's data folder for an installed program (applocation.h), where the
    // database is created from the installed template on the first start.
    if (sPath.isEmpty()) {
        const TAppLocation location = core::currentAppLocation();
        bNewDatabase = core::prepareDataFolder(location);
        sPath = location.dataFolder;
        sHelpFile = location.helpFile();
    }
    sPath = QDir::cleanPath(sPath);
    if (!sPath.endsWith(u'/'))
        sPath += u'/';
    if (sHelpFile.isEmpty())
        sHelpFile = sPath + QStringLiteral("Ayuda.pdf");

    // 2. Dates are stored with the fixed formats of formats.h.
    sFormatDateTime = QStringLiteral("yyyy-mm-dd hh:nn");

    // Only one copy of the program may work on a folder: two schedulers on one
    // database would send the same campaign twice.
    m_instanceLock = std::make_unique<QLockFile>(sPath + QStringLiteral("pellimore.lock"));
    m_instanceLock->setStaleLockTime(0);
    if (!m_instanceLock->tryLock(0)) {
        const bool running = m_instanceLock->error() == QLockFile::LockFailedError;
        m_instanceLock.reset();
        throw EPellimoreError(
            running ? QStringLiteral("Pellimore ya se está ejecutando con la base de datos de la carpeta \"%1\".")
                          .arg(QDir::toNativeSeparators(sPath))
                    : QStringLiteral("No se puede escribir en la carpeta \"%1\".")
                          .arg(QDir::toNativeSeparators(sPath)));
    }

    // 3. The empty page of the HTML views.
    const QString blank = sPath + QStringLiteral("blank.html");
    if (!QFileInfo::exists(blank)) {
        QFile file(blank);
        if (file.open(QIODevice::WriteOnly))
            file.write("<html></html>\r\n");
    }

    // 4-5. Connect and read the settings.
    Connect();
    createDatasets();
    // 6. Upgrade the schema, 7. reconnect so that every dataset sees it.
    qUpdateDatabase();
    Disconnect();
    Connect();
    // Passwords out of the database, while no dataset reads it.
    qMoveSecretsToStore();
    // 8.
    sSoftware = QStringLiteral("Pellimore");
    sVersion = QStringLiteral("2019 vol 1");
    sID_IDIOMAS = QStringLiteral("ES");
    // 11.
    OpenQueries();
}

void TDataModuleMain::DataModuleDestroy()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    closeDatasets();
    delete QueryConfiguracion;
    delete QueryAccounts;
    delete QueryMaillists;
    delete Query;
    QueryConfiguracion = QueryAccounts = QueryMaillists = nullptr;
    Query = nullptr;
    QSqlDatabase::database(m_connectionName, false).close();
    QSqlDatabase::removeDatabase(m_connectionName);
    m_instanceLock.reset();
}

QSqlDatabase TDataModuleMain::Connection() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

QSqlDatabase TDataModuleMain::OpenConnection(const QString &fileName, const QString &connectionName)
{
    const QString file = QFileInfo(fileName).absoluteFilePath();
    if (!QFileInfo(file).isFile())
        throw EPellimoreError(QStringLiteral("No se encuentra la base de datos \"DB.sqlite\" en la carpeta \"%1\".")
                                  .arg(QDir::toNativeSeparators(QFileInfo(file).absolutePath())));
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        // mode=rw: never create an empty file in place of a missing database.
        db.setDatabaseName(QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=10000"));
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            try {
                configureConnection(db);
                return db;
            } catch (const EPellimoreError &e) {
                error = e.message();
                db.close();
            }
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    throw EPellimoreError(openError(file, error));
}

void TDataModuleMain::Connect()
{
    if (!QSqlDatabase::contains(m_connectionName)) {
        OpenConnection(databaseFile(), m_connectionName);
        return;
    }
    QSqlDatabase db = Connection();
    if (db.isOpen())
        return;
    if (!QFileInfo(databaseFile()).isFile() || !db.open())
        throw EPellimoreError(openError(databaseFile(), db.lastError().text()));
    try {
        configureConnection(db);
    } catch (const EPellimoreError &e) {
        db.close();
        throw EPellimoreError(openError(databaseFile(), e.message()));
    }
}

void TDataModuleMain::Disconnect()
{
    closeDatasets();
    if (QSqlDatabase::contains(m_connectionName))
        Connection().close();
}

void TDataModuleMain::createDatasets()
{
    if (QueryConfiguracion)
        return;
    const QSqlDatabase db = Connection();
    QueryConfiguracion = new QSqlTableModel(this, db);
    QueryAccounts = new QSqlTableModel(this, db);
    QueryMaillists = new QSqlTableModel(this, db);
    for (QSqlTableModel *m : {QueryConfiguracion, QueryAccounts, QueryMaillists})
        m->setEditStrategy(QSqlTableModel::OnManualSubmit);
    Query = new TQuery(db, this);
}

void TDataModuleMain::closeDatasets()
{
    for (QSqlTableModel *m : {QueryConfiguracion, QueryAccounts, QueryMaillists})
        if (m)
            m->clear();
    if (Query)
        Query->Close();
}

namespace {
void openTable(QSqlTableModel *model, const QString &table, const QString &orderBy = {})
{
    model->setTable(table);
    if (!orderBy.isEmpty())
        model->setSort(model->fieldIndex(orderBy), Qt::AscendingOrder);
    if (!model->select())
        throw EPellimoreError(model->lastError().text());
    while (model->canFetchMore())
        model->fetchMore();
}
} // namespace

void TDataModuleMain::OpenQueries()
{
    Connect();
    openTable(QueryConfiguracion, QStringLiteral("SETTINGS"));
    openTable(QueryAccounts, QStringLiteral("ACCOUNTS"), QStringLiteral("AccountName"));
    openTable(QueryMaillists, QStringLiteral("MAILLISTS"));
    if (onOpenQueries)
        onOpenQueries();
}

void TDataModuleMain::qUpdateDatabase()
{
    // The settings dataset is closed while the schema changes under it.
    if (QueryConfiguracion)
        QueryConfiguracion->clear();
    try {
        core::upgradeSchema(Connection());
    } catch (const EPellimoreError &e) {
        // The schema keeps its previous version; the user can still reach the data.
        ShowMessage(TMsgKind::Error, e.message());
    }
    if (QueryConfiguracion)
        openTable(QueryConfiguracion, QStringLiteral("SETTINGS"));
}

QVariant TDataModuleMain::Setting(const QString &column) const
{
    if (!QueryConfiguracion || QueryConfiguracion->rowCount() == 0)
        return {};
    return QueryConfiguracion->record(0).value(column);
}

QString TDataModuleMain::qLocalize(const QString &sText, const QString &) const
{
    return sText;
}

void TDataModuleMain::qLoadMask(const QString &, bool bShow)
{
    if (!bShow) {
        m_ui->SetBusyCursor(false);
        return;
    }
    if (bLoading)
        return;
    bLoading = true;
    m_ui->SetBusyCursor(true);
    // The event loop runs this as soon as it has nothing else to do.
    QTimer::singleShot(0, this, &TDataModuleMain::qOnIdle);
}

void TDataModuleMain::qOnIdle()
{
    if (m_ui->IsBusyCursor())
        m_ui->SetBusyCursor(false);
    bLoading = false;
}

double TDataModuleMain::GetScreenScale() const
{
    return m_ui->ScreenScale();
}

void TDataModuleMain::OpenShellFile(const QString &filename)
{
    m_ui->OpenShellFile(filename);
}

TMsgResult TDataModuleMain::ShowMessage(TMsgKind kind, const QString &text, TMsgButtons buttons)
{
    return m_ui->MessageBox(kind, qLocalize(text), buttons);
}
