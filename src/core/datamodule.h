#pragma once

#include "query.h"
#include "secretstore.h"
#include "userinterface.h"

#include <QLockFile>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlTableModel>
#include <functional>
#include <memory>

// The application's one shared data module: the connection to DB.sqlite, the
// settings, accounts and contact-list datasets, the application folder and the
// small services every window uses. Created before any window; reached through
// dataModuleMain().
class TDataModuleMain : public QObject
{
    Q_OBJECT
public:
    // appFolder: the folder that holds DB.sqlite; empty means the one the program
    // keeps its data in (beside the executable, or the user's data folder for an
    // installed program: applocation.h).
    explicit TDataModuleMain(TUserInterface *ui, const QString &appFolder = {},
                             QObject *parent = nullptr);
    ~TDataModuleMain() override;

    // Start-up: folder, formats, blank page, single-instance lock, connection,
    // schema upgrade, datasets. Throws EPellimoreError with a Spanish message.
    void DataModuleCreate();
    void DataModuleDestroy();

    // Connection.
    QString databaseFile() const { return sPath + QStringLiteral("DB.sqlite"); }
    QSqlDatabase Connection() const;
    void Connect();
    void Disconnect();
    // Opens a connection of its own to a database file with the application's
    // settings (WAL, full sync, lock wait, qCollation). For worker threads: call it
    // in the thread that uses the connection. Throws EPellimoreError.
    static QSqlDatabase OpenConnection(const QString &fileName, const QString &connectionName);

    void qUpdateDatabase();
    void OpenQueries();
    // Called by OpenQueries once the module's datasets are open (the main window
    // opens its campaign and log datasets there).
    std::function<void()> onOpenQueries;

    // The settings row.
    QVariant Setting(const QString &column) const;
    QString SettingText(const QString &column) const { return Setting(column).toString(); }

    // Window services.
    QString qLocalize(const QString &sText, const QString &sLang = {}) const;
    void qLoadMask(const QString &sText, bool bShow);
    void qOnIdle();
    double GetScreenScale() const;
    void OpenShellFile(const QString &filename);
    TUserInterface *ui() const { return m_ui; }
    TMsgResult ShowMessage(TMsgKind kind, const QString &text, TMsgButtons buttons = TMsgButtons::Ok);

    // Data-access operations.
    TQuery *SetQuery(TQuery *&query, const QString &sSQL, QObject *pParent,
                     const QSqlRecord &DS = {}, bool bCached = false);
    static QString ParseQuery(const QString &text);
    void qSearchSQL(TQuery *QueryMaster, const QString &sSQL, const QString &sText,
                    const QString &sCondition = {});
    QString qGetNextDataBaseId(const QString &sTable, const QString &sField,
                               const QString &sContains = {});

    // Passwords. At start-up (after the upgrade) the passwords still in the
    // database move to the desktop's password store: each is written, read back
    // and only then its column emptied, so an interruption loses nothing and the
    // next start carries on. Without a store they stay in the database and the
    // user is told once, with the reason; they move when a store is there.
    // Entries saved before entries were bound to their row's server and user are
    // bound to the rows of this database at start-up; never after a restore
    // (restored: a copy could name other servers).
    void qMoveSecretsToStore(bool restored = false);
    // The passwords of this database (null before start-up).
    std::shared_ptr<TSecrets> secrets() const { return m_secrets; }
    // Where the passwords of this database's rows come from, asking this module's
    // user interface for one missing from the store.
    TPasswordResolver Passwords() const { return TPasswordResolver(m_secrets, m_ui); }
    // Where the passwords go; unset: the desktop's store when one runs. Returns
    // null with the reason when there is none. Set before DataModuleCreate.
    std::function<std::shared_ptr<TSecretStore>(QString *reason)> secretStoreFactory;
    // The texts shown when the passwords stay in the database: no store at all
    // (for the reason given), or a store that refused them.
    static QString SecretsUnencryptedText(const QString &reason);
    static QString SecretsInDatabaseText(const QString &reason);

    // A notice that needs no answer and must hold nothing up. The main window shows
    // it (onNotice); until there is one the notices wait, and TakeNotices hands
    // them over.
    void Notify(const QString &text);
    QStringList TakeNotices();
    std::function<void(const QString &text)> onNotice;

    // State.
    QString sPath;
    QString sHelpFile;          // Ayuda.pdf: beside the executable, or the installed copy
    bool bNewDatabase = false;  // start-up created DB.sqlite from the installed template
    QString sFormatDateTime = QStringLiteral("yyyy-mm-dd hh:nn");
    QString sSoftware;
    QString sVersion;
    QString sID_IDIOMAS;
    QString sMoneyFormat, sMoneyTotalFormat, sPercent2d;
    bool bLoading = false;

    // Datasets, open for the whole run.
    QSqlTableModel *QueryConfiguracion = nullptr;
    QSqlTableModel *QueryAccounts = nullptr;
    QSqlTableModel *QueryMaillists = nullptr;
    TQuery *Query = nullptr;

private:
    void createDatasets();
    void closeDatasets();
    void moveSecrets(bool restored);

    TUserInterface *m_ui;
    QString m_connectionName;
    std::unique_ptr<QLockFile> m_instanceLock;
    std::shared_ptr<TSecrets> m_secrets;
    QStringList m_notices;
};

namespace core {
// The process-wide instance (null before it is created).
TDataModuleMain *dataModuleMain();

// Whether path names the application's database file or one of the files SQLite
// keeps beside it (-wal, -shm, -journal). The files themselves are compared
// (device and inode, through stat), so another name or a link of the same file
// counts too; nothing is opened.
bool isDatabaseFile(const QString &path, const QString &databaseFile);
// The message for a database file chosen where a document, list or picture goes.
QString databaseFileRefusal(const QString &path);
// Throws EPellimoreError with that message when path is one of the database's files.
void refuseDatabaseFile(const QString &path, const QString &databaseFile);

// Increments a key: digits-only keys numerically (keeping zero padding), mixed keys
// in their digit positions (A-0099 -> A-0100). Empty when there is nothing to count.
QString incrementKey(const QString &key);
} // namespace core
