/*
 * Turns a contact-list definition, as entered in the list window, into one of two things: a
 * connection summary (tables and a connection string to store) or a page backend for the list
 * view. Settings come from a list row through fromRecord. connectListSource and listPageBackend
 * both branch on dbType, with separate paths for Access and Excel files, CSV files, the address
 * book, the application's own SQLite database, and server or SQLite-file lists. openServer opens
 * those last connections under a unique name. For backends, the opening is put off into an opener
 * lambda that runs on the model's reader thread, and a shared guard holder lets the closer release
 * the connection there too.
 */
#include "listpreview.h"

#include "accessfile.h"
#include "addressbook.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "excelfile.h"
#include "listdefinition.h"
#include "memorydb.h"
#include "sqlsource.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>

using namespace engine::RecipientSourcesInternal;

TListSourceSettings TListSourceSettings::fromRecord(const QSqlRecord &row)
{
    // A column missing from the record gives an invalid QVariant, so its setting reads as an empty
    // string.
    auto text = [&](const char *column) { return row.value(QLatin1String(column)).toString(); };
    TListSourceSettings s;
    s.dbType = text("DBType");
    s.dbName = text("DBName");
    s.server = text("ServerName");
    s.port = text("ServerPort");
    s.user = text("UserName");
    s.password = text("Pass");
    s.connectionString = text("DBConnectionString");
    s.tableName = text("TableName");
    s.sqlText = text("SQLText");
    return s;
}

bool engine::listKindWritable(const QString &dbType)
{
    // Exact, case-sensitive match against three type names; any other string, the empty one
    // included, counts as read-only.
    return dbType == ListType::SQLite || dbType == ListType::MySQL || dbType == ListType::SQLServer;
}

namespace {

bool isApplicationList(const TListSourceSettings &s, const TListContext &ctx)
{
    // Only an SQLite list naming exactly the same file path counts; an empty databaseFile never
    // matches, so an empty dbName is not taken for the application's database.
    return s.dbType == engine::ListType::SQLite && !ctx.databaseFile.isEmpty() && s.dbName == ctx.databaseFile;
}

// Opens a connection named name to a server or SQLite-file list from the inputs.
void openServer(const TListSourceSettings &s, const TListContext &ctx, const QString &name)
{
    // The application's database is opened through TDataModuleMain instead of the driver setup
    // below.
    if (isApplicationList(s, ctx)) {
        TDataModuleMain::OpenConnection(ctx.databaseFile, name);
        return;
    }
    const TServerConnection c = core::serverConnection(s.dbType, s.server, s.port, s.user, s.dbName);
    const QString driver = engine::serverListDriver(c.provider);
    // An empty driver means the provider was not recognised, so no connection can be attempted.
    if (driver.isEmpty())
        throw EPellimoreError(QStringLiteral("Elija el tipo de la lista de contactos."));
    // The file must already exist, so a mistyped path is reported instead of SQLite creating a
    // new, empty database there.
    if (driver == QLatin1String("QSQLITE") && !QFileInfo(c.database).isFile())
        throw EPellimoreError(QStringLiteral("No se encuentra la base de datos SQLite \"%1\".")
                                  .arg(QDir::toNativeSeparators(c.database)));
    // ok and error live outside the inner block so the QSqlDatabase handle is destroyed before
    // removeDatabase runs, which expects no handle to that connection to remain.
    bool ok = false;
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
        if (driver == QLatin1String("QMYSQL")) {
            db.setHostName(c.server);
            // A port of 0 means none was given, so the driver's default port is kept.
            if (c.port)
                db.setPort(c.port);
            db.setUserName(c.user);
            db.setPassword(s.password);
            db.setDatabaseName(c.database);
            // Connect and login waits are capped at 15 seconds; SQLite waits up to 10000 ms on a
            // locked file before failing.
            db.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=15"));
        } else if (driver == QLatin1String("QODBC")) {
            db.setDatabaseName(engine::odbcConnectionString(c, s.password));
            db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=15"));
        } else {
            db.setDatabaseName(c.database);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        }
        ok = db.open();
        if (!ok)
            error = sqlErrorText(db.lastError());
    }
    if (!ok) {
        // A failed connection is unregistered so its name does not stay taken, and the driver's
        // text goes into the exception.
        QSqlDatabase::removeDatabase(name);
        throw EPellimoreError(QStringLiteral("No se puede conectar con la base de datos: %1").arg(error));
    }
}

QString fileOf(const TListSourceSettings &s)
{
    // Data Source in the stored connection string wins; when the string has none, for example when
    // it is empty, dbName is used.
    const QString fromString = engine::connectionStringDataSource(s.connectionString);
    return fromString.isEmpty() ? s.dbName : fromString;
}

} // namespace

TListConnection engine::connectListSource(const TListSourceSettings &s, const TListContext &ctx)
{
    TListConnection result;
    // The application's own database is read by SQLite alone: a reader of another
    // kind closing it would take SQLite's locks off it.
    if (s.dbType == ListType::Access || s.dbType == ListType::Excel)
        core::refuseDatabaseFile(s.dbName, ctx.databaseFile);
    // Access and Excel only read the file's table or sheet names and build the provider string; no
    // connection stays open.
    if (s.dbType == ListType::Access) {
        result.connectionString = accessConnectionString(s.dbName);
        result.tables = accessTableNames(s.dbName);
        return result;
    }
    if (s.dbType == ListType::Excel) {
        result.connectionString = excelConnectionString(s.dbName);
        result.tables = excelTableNames(s.dbName);
        return result;
    }
    // The guard releases the connection when the function returns or throws, so it lasts only for
    // the listing below.
    TConnectionGuard guard(uniqueConnectionName(ctx.connectionPrefix));
    openServer(s, ctx, guard.name());
    // Views are listed with tables so either can be chosen.
    result.tables = guard.database().tables(QSql::Tables) + guard.database().tables(QSql::Views);
    // The application's own list keeps its stored string; other lists get one built from the
    // server fields, and the password is not passed in.
    result.connectionString = isApplicationList(s, ctx)
                                  ? s.connectionString
                                  : core::serverConnectionString(core::serverConnection(s.dbType, s.server, s.port, s.user, s.dbName));
    return result;
}

std::unique_ptr<TPageBackend> engine::listPageBackend(const TListSourceSettings &s, const TListContext &ctx)
{
    // CSV is read straight from the file, after refusing the application's own database file.
    if (s.dbType == ListType::CSV) {
        if (s.dbName.isEmpty())
            throw EPellimoreError(QStringLiteral("La lista no indica ningún archivo CSV."));
        core::refuseDatabaseFile(s.dbName, ctx.databaseFile);
        return csvPageBackend(s.dbName);
    }
    if (s.dbType == ListType::Outlook) {
        // The whole address book is read into rows when the backend calls this reader; ctx is
        // captured by value so the lambda outlives the caller.
        return memoryPageBackend([ctx] {
            auto source = openOutlookList(ctx.outlookFields, ctx.addressBookFolder, ctx.ui);
            std::vector<QStringList> rows;
            for (; !source->eof(); source->next())
                rows.push_back(source->values());
            return std::make_pair(source->fields(), rows);
        });
    }
    TSqlPageSource source;
    source.sqlText = s.sqlText;
    source.dbType = s.dbType;
    // One holder shared by opener and closer: the opener fills it, the closer resets it and so
    // ends the connection, and the shared_ptr keeps the holder alive in both lambda copies.
    auto guard = std::make_shared<std::unique_ptr<TConnectionGuard>>();
    // Access and Excel data is copied into an in-memory SQLite database where the statement runs;
    // source.table stays empty, so these views are read-only.
    if (s.dbType == ListType::Access || s.dbType == ListType::Excel) {
        const bool excel = s.dbType == ListType::Excel;
        const QString file = fileOf(s);
        // The refusal happens now, on the caller's thread, before any backend exists.
        core::refuseDatabaseFile(file, ctx.databaseFile);
        const QString sql = s.sqlText;
        source.opener = [guard, file, sql, excel, ctx] {
            *guard = openMemoryDatabase(ctx.connectionPrefix);
            if (excel)
                copyWorksheets(readWorkbook(file), (*guard)->database(), sql);
            else
                copyAccessTables(file, (*guard)->database(), sql);
            return (*guard)->name();
        };
    } else {
        // Only server and SQLite-file lists get a table name, which is what allows edits when the
        // statement reads that one table.
        source.table = s.tableName;
        // s is captured by value, password included, because the opener runs later on the reader
        // thread.
        source.opener = [guard, s, ctx] {
            *guard = std::make_unique<TConnectionGuard>(uniqueConnectionName(ctx.connectionPrefix));
            openServer(s, ctx, (*guard)->name());
            return (*guard)->name();
        };
    }
    source.closer = [guard] { guard->reset(); };
    return sqlPageBackend(source);
}
