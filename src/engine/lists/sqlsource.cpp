/*
 * Opens contact lists that live in databases as forward-only recipient sources. Each source owns a
 * TConnectionGuard for its uniquely named QtSql connection and releases its statement before that
 * guard removes the connection. openServerList parses a connection string and connects through
 * MySQL, ODBC or read-only SQLite. For MySQL it reads through a server-side cursor
 * (TMySqlCursorSource) when the client handle and a prepared statement allow it, and otherwise
 * through TSqlRecipientSource. openApplicationList opens the application's own file read-only and,
 * where possible, reads it in batches of g_batchRows, keyed by rowid or by offset; each batch
 * statement is finished before its rows are used. The batch size and the server time-out are
 * process-wide values, each kept at least 1.
 */
#include "sqlsource.h"

#include "core/collation.h"
#include "core/errors.h"
#include "listdefinition.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QRegularExpression>
#include <QUrl>

#include <limits>

#include <mysql.h>

using namespace engine::RecipientSourcesInternal;

// A name that was never added, for example because opening failed earlier, needs nothing. The
// handle is closed inside its own scope so that no QSqlDatabase copy of the name is still alive
// when removeDatabase runs.
TConnectionGuard::~TConnectionGuard()
{
    if (!QSqlDatabase::contains(m_name))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

namespace {

EPellimoreError queryError(const QString &detail)
{
    return EPellimoreError(QStringLiteral("La consulta de la lista ha fallado: %1").arg(detail));
}

// SQLITE_READONLY: the statement tried to write through a read-only connection.
bool isReadOnlyRefusal(const QSqlError &error)
{
    return error.nativeErrorCode() == QLatin1String("8");
}

// Turns a read-only refusal into a message saying that a list's statement may only read data. Any
// other error carries the connector's text.
EPellimoreError statementError(const QSqlError &error)
{
    if (isReadOnlyRefusal(error))
        return queryError(QStringLiteral("la consulta intenta modificar la base de datos, y la consulta de una "
                                         "lista solo puede leer datos."));
    return queryError(sqlErrorText(error));
}

} // namespace

// Runs the statement at once, forward-only. Blank text, a failed run, or a statement that returns
// no result set (isSelect false) throws. The columns come from the result's record, and start then
// reads the first row.
TSqlRecipientSource::TSqlRecipientSource(std::unique_ptr<TConnectionGuard> connection, const QString &sqlText)
    : m_connection(std::move(connection))
{
    if (sqlText.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La lista no tiene consulta SQL."));
    m_query = std::make_unique<QSqlQuery>(m_connection->database());
    m_query->setForwardOnly(true);
    if (!m_query->exec(sqlText))
        throw statementError(m_query->lastError());
    if (!m_query->isSelect())
        throw queryError(QStringLiteral("la consulta no devuelve filas."));
    const QSqlRecord rec = m_query->record();
    QStringList fields;
    for (int i = 0; i < rec.count(); ++i)
        fields << rec.fieldName(i);
    start(fields);
}

TSqlRecipientSource::~TSqlRecipientSource()
{
    m_query.reset();  // before the connection goes
}

// next() returns false both at the end and on a failure. lastError tells the two apart, so a
// broken read throws instead of looking like the end of the list.
bool TSqlRecipientSource::readRow(QStringList &values)
{
    if (!m_query->next()) {
        if (m_query->lastError().isValid())
            throw queryError(sqlErrorText(m_query->lastError()));
        return false;
    }
    const int n = int(fields().size());
    values.clear();
    values.reserve(n);
    for (int i = 0; i < n; ++i)
        values << valueText(m_query->value(i));
    return true;
}

// Like readRow but without converting values; skipTo uses it to pass over rows.
bool TSqlRecipientSource::skipRow()
{
    if (!m_query->next()) {
        if (m_query->lastError().isValid())
            throw queryError(sqlErrorText(m_query->lastError()));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The application's database, read in batches.

namespace {

// Rows per batch for TSqliteBatchSource. It is read on every fetch, so a change applies from the
// next batch.
int g_batchRows = 1000;

// The table of a plain "SELECT * FROM table" (the name as written, quotes included),
// or empty.
QString plainTableScan(const QString &sql)
{
    // Accepts a double-quoted name with doubled quotes inside, a bracketed name, a backticked name
    // or a bare identifier, optionally followed by one semicolon. For example, "select * from
    // Clientes;" gives "Clientes", while "SELECT * FROM t WHERE x = 1" gives an empty string.
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*SELECT\s+\*\s+FROM\s+("(?:[^"]|"")+"|\[[^\]]+\]|`(?:[^`]|``)+`|[A-Za-z_][A-Za-z0-9_$]*)\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(sql);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Example: "a""b" in double quotes gives a"b, and [a b] gives a b. A bare name, or one shorter
// than two characters, comes back unchanged.
QString unquoteIdentifier(const QString &name)
{
    if (name.size() < 2)
        return name;
    const QChar open = name.front();
    if (open == u'"')
        return name.mid(1, name.size() - 2).replace(QLatin1String("\"\""), QLatin1String("\""));
    if (open == u'`')
        return name.mid(1, name.size() - 2).replace(QLatin1String("``"), QLatin1String("`"));
    if (open == u'[')
        return name.mid(1, name.size() - 2);
    return name;
}

// Returns the first column of the first row. A failed prepare or run, or no row at all, gives an
// invalid QVariant, which callers read as "" or 0. The bound value is bound only when it is valid.
QVariant singleValue(const QSqlDatabase &db, const QString &sql, const QVariant &bound = {})
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        return {};
    if (bound.isValid())
        q.addBindValue(bound);
    return q.exec() && q.next() ? q.value(0) : QVariant();
}

// Whether "SELECT * FROM table" reads the table in rowid order: an ordinary table with
// a rowid that no column hides, scanned without an index.
bool readsInRowidOrder(const QSqlDatabase &db, const QString &table, const QString &sqlText)
{
    const QString name = unquoteIdentifier(table);
    // Views, indexes and unknown names fail here. Only an ordinary table name, matched without
    // regard to case, goes on.
    const QString kind = singleValue(db, QStringLiteral("SELECT type FROM sqlite_schema WHERE name = ? COLLATE NOCASE"),
                                     name).toString();
    if (kind != QLatin1String("table"))
        return false;
    // A column actually named rowid would hide the real rowid, so such tables are read by offset
    // instead.
    if (singleValue(db, QStringLiteral("SELECT count(*) FROM pragma_table_info(?) WHERE name = 'rowid' COLLATE NOCASE"),
                    name).toInt() != 0)
        return false;
    if (!QSqlQuery(db).prepare(QStringLiteral("SELECT rowid FROM %1 LIMIT 0").arg(table)))
        return false;  // WITHOUT ROWID
    QSqlQuery plan(db);
    // The detail column (index 3) of the plan must hold a single step, "SCAN name" or "SCAN TABLE
    // name". An index scan or any second step means the rows of "SELECT *" may not come in rowid
    // order, and keyed batches would then give them in a different order.
    if (!plan.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sqlText))
        return false;
    QStringList steps;
    while (plan.next())
        steps << plan.value(3).toString();
    return steps.size() == 1
           && (steps.first().compare(QStringLiteral("SCAN ") + name, Qt::CaseInsensitive) == 0
               || steps.first().compare(QStringLiteral("SCAN TABLE ") + name, Qt::CaseInsensitive) == 0);
}

// Hands out one batch of rows at a time and re-runs the same prepared statement when the batch
// runs out. A batch shorter than g_batchRows sets m_done so that no further query runs. Example
// with 1000-row batches: 2500 rows are fetched as 1000, 1000 and 500, and the next readRow returns
// false without a query. With exactly 2000 rows, a third fetch returns nothing and ends the list.
class TSqliteBatchSource : public TRecipientSource
{
public:
    // batchSql selects the next rows: with :key (the last rowid read; its first column
    // is the rowid) when keyed, else with :offset; both with :rows.
    TSqliteBatchSource(std::unique_ptr<TConnectionGuard> connection, const QStringList &fields,
                       const QString &batchSql, bool keyed)
        : m_connection(std::move(connection)), m_batch(m_connection->database()), m_keyed(keyed)
    {
        m_batch.setForwardOnly(true);
        if (!m_batch.prepare(batchSql))
            throw statementError(m_batch.lastError());
        start(fields);
    }
    ~TSqliteBatchSource() override { m_batch = QSqlQuery(); }  // before the connection goes

protected:
    bool readRow(QStringList &values) override
    {
        if (m_next == m_rows.size() && !fetch())
            return false;
        // The row is moved out of its slot, which stays empty until the next fetch clears the
        // vector.
        values = std::move(m_rows[m_next++]);
        return true;
    }

private:
    bool fetch()
    {
        m_rows.clear();
        m_next = 0;
        if (m_done)
            return false;
        m_batch.bindValue(QStringLiteral(":rows"), g_batchRows);
        if (m_keyed)
            m_batch.bindValue(QStringLiteral(":key"), m_lastKey);
        else
            m_batch.bindValue(QStringLiteral(":offset"), m_offset);
        if (!m_batch.exec())
            throw statementError(m_batch.lastError());
        // In keyed mode column 0 is the rowid, and the list's columns follow it.
        const int first = m_keyed ? 1 : 0;
        const int n = int(fields().size());
        while (m_batch.next()) {
            // Batches come ORDER BY rowid, so the last row's rowid is where the next batch starts
            // ("rowid > :key").
            if (m_keyed)
                m_lastKey = m_batch.value(0).toLongLong();
            QStringList row;
            row.reserve(n);
            for (int i = 0; i < n; ++i)
                row << valueText(m_batch.value(first + i));
            m_rows.push_back(std::move(row));
        }
        const QSqlError error = m_batch.lastError();
        // Ends the statement, and with it the read transaction, before the rows are used.
        m_batch.finish();
        if (error.isValid())
            throw statementError(error);
        // Used only in offset mode: the next batch skips every row read so far.
        m_offset += qint64(m_rows.size());
        m_done = m_rows.size() < size_t(g_batchRows);
        return !m_rows.empty();
    }

    std::unique_ptr<TConnectionGuard> m_connection;
    QSqlQuery m_batch;
    bool m_keyed;
    std::vector<QStringList> m_rows;
    size_t m_next = 0;
    // Lower than any rowid, so the first keyed batch starts at the table's first row.
    qint64 m_lastKey = std::numeric_limits<qint64>::min();
    qint64 m_offset = 0;
    bool m_done = false;
};

} // namespace

namespace engine::SqliteBatches {
// Zero or negative sizes become 1.
void setBatchRows(int rows)
{
    g_batchRows = qMax(1, rows);
}
} // namespace SqliteBatches

// Checks the statement and the file, then opens a read-only connection of its own and runs the
// statement once to get its errors and columns. It then chooses keyed batches, offset batches or a
// plain forward query, in that order.
std::unique_ptr<TRecipientSource> engine::openApplicationList(const QString &databaseFile, const QString &sqlText,
                                                              const QString &connectionPrefix)
{
    if (sqlText.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La lista no tiene consulta SQL."));
    // The path is made absolute and must be an existing regular file. A folder or a missing file
    // fails with its native path in the message.
    const QString file = QFileInfo(databaseFile).absoluteFilePath();
    if (!QFileInfo(file).isFile())
        throw EPellimoreError(QStringLiteral("No se encuentra la base de datos \"%1\".").arg(QDir::toNativeSeparators(file)));
    auto guard = std::make_unique<TConnectionGuard>(uniqueConnectionName(connectionPrefix));
    QStringList fields;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), guard->name());
        // The URI form with mode=ro, together with QSQLITE_OPEN_URI and QSQLITE_OPEN_READONLY,
        // keeps the connection from writing. The busy time-out waits up to 10000 ms while the file
        // is locked.
        db.setDatabaseName(QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=ro"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10000"));
        if (!db.open())
            throw EPellimoreError(QStringLiteral("No se puede abrir la base de datos \"%1\": %2")
                                      .arg(QDir::toNativeSeparators(file), sqlErrorText(db.lastError())));
        // A list's statement may use the collation that core::registerCollation adds, so
        // registering must succeed before the statement runs.
        if (!core::registerCollation(db))
            throw EPellimoreError(QStringLiteral("No se ha podido registrar la intercalación qCollation."));

        // The statement as written: its errors and its column names.
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(sqlText))
            throw statementError(q.lastError());
        if (!q.isSelect())
            throw queryError(QStringLiteral("la consulta no devuelve filas."));
        const QSqlRecord rec = q.record();
        for (int i = 0; i < rec.count(); ++i)
            fields << rec.fieldName(i);
        // Ends the statement before the schema and plan queries run on the same connection.
        q.finish();

        const QString table = plainTableScan(sqlText);
        if (!table.isEmpty() && readsInRowidOrder(db, table, sqlText)) {
            // The keyed batch keeps the table name exactly as written, quotes included, and
            // selects the rowid ahead of all columns.
            const QString sql = QStringLiteral("SELECT rowid, * FROM %1 WHERE rowid > :key ORDER BY rowid LIMIT :rows").arg(table);
            return std::make_unique<TSqliteBatchSource>(std::move(guard), fields, sql, true);
        }
        QString body = sqlText.trimmed();
        while (body.endsWith(u';'))
            body = body.chopped(1).trimmed();
        // The line break ends a final "--" comment before the closing parenthesis.
        const QString sql = QStringLiteral("SELECT * FROM (%1\n) LIMIT :rows OFFSET :offset").arg(body);
        // The wrapped form must prepare, run with LIMIT 0 and give as many columns as the
        // statement itself does. Otherwise the rows would not match fields().
        bool wraps = false;
        {
            QSqlQuery probe(db);
            probe.setForwardOnly(true);
            if (probe.prepare(sql)) {
                probe.bindValue(QStringLiteral(":rows"), 0);
                probe.bindValue(QStringLiteral(":offset"), 0);
                wraps = probe.exec() && probe.record().count() == fields.size();
            }
        }
        if (wraps)
            return std::make_unique<TSqliteBatchSource>(std::move(guard), fields, sql, false);
    }
    // A statement SQLite cannot take as a subquery: read as it stands.
    return std::make_unique<TSqlRecipientSource>(std::move(guard), sqlText);
}

// ---------------------------------------------------------------------------
// MySQL / MariaDB through a server-side cursor.

namespace {

// Runs a prepared statement through a read-only server cursor that prefetches 500 rows per round
// trip. Every column is bound as text into a 256-byte buffer, and a longer value is fetched again
// whole. Errors go through fail, which throws.
class TMySqlCursorSource : public TRecipientSource
{
public:
    TMySqlCursorSource(std::unique_ptr<TConnectionGuard> connection, MYSQL_STMT *stmt)
        : m_connection(std::move(connection)), m_stmt(stmt)
    {
        unsigned long cursor = CURSOR_TYPE_READ_ONLY;
        unsigned long prefetch = 500;
        mysql_stmt_attr_set(m_stmt.get(), STMT_ATTR_CURSOR_TYPE, &cursor);
        mysql_stmt_attr_set(m_stmt.get(), STMT_ATTR_PREFETCH_ROWS, &prefetch);
        if (mysql_stmt_execute(m_stmt.get()) != 0)
            fail();
        m_meta.reset(mysql_stmt_result_metadata(m_stmt.get()));
        // A statement with no result metadata returns no rows, for example an UPDATE.
        if (!m_meta)
            throw queryError(QStringLiteral("la consulta no devuelve filas."));
        const unsigned int n = mysql_num_fields(m_meta.get());
        MYSQL_FIELD *f = mysql_fetch_fields(m_meta.get());
        QStringList fields;
        for (unsigned int i = 0; i < n; ++i)
            fields << QString::fromUtf8(f[i].name, qsizetype(f[i].name_length));
        // The binds point into these vectors, so the vectors must keep their size for as long as
        // the statement is bound.
        m_binds.assign(n, MYSQL_BIND{});
        m_buffers.assign(n, QByteArray(256, '\0'));
        m_lengths.assign(n, 0);
        m_nulls.assign(n, 0);
        m_errors.assign(n, 0);
        for (unsigned int i = 0; i < n; ++i) {
            MYSQL_BIND &b = m_binds[i];
            b.buffer_type = MYSQL_TYPE_STRING;  // the client library converts every type to text
            b.buffer = m_buffers[i].data();
            b.buffer_length = (unsigned long)m_buffers[i].size();
            b.length = &m_lengths[i];
            b.is_null = &m_nulls[i];
            b.error = &m_errors[i];
        }
        // With no columns there is nothing to bind.
        if (n > 0 && mysql_stmt_bind_result(m_stmt.get(), m_binds.data()) != 0)
            fail();
        start(fields);
    }

protected:
    bool fetch()
    {
        // 0 is a row, MYSQL_NO_DATA is the end and 1 is an error. Any other code, such as a
        // truncated column, still counts as a row, because readRow works from the real lengths.
        const int rc = mysql_stmt_fetch(m_stmt.get());
        if (rc == MYSQL_NO_DATA)
            return false;
        if (rc == 1)
            fail();
        return true;
    }

    bool readRow(QStringList &values) override
    {
        if (!fetch())
            return false;
        const int n = int(m_binds.size());
        values.clear();
        values.reserve(n);
        for (int i = 0; i < n; ++i) {
            // A NULL gives an empty text, which looks the same as an empty string.
            if (m_nulls[i]) {
                values << QString();
                continue;
            }
            // m_lengths holds the value's full length even when the buffer cut it short. Example:
            // a 300-byte value leaves 256 bytes in the buffer, with length 300, so the column is
            // fetched again into a 300-byte array.
            const unsigned long len = m_lengths[i];
            if (len > (unsigned long)m_buffers[i].size()) {
                // Longer than the buffer: fetch the whole value.
                QByteArray big(qsizetype(len), '\0');
                MYSQL_BIND b{};
                unsigned long got = 0;
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = big.data();
                b.buffer_length = len;
                b.length = &got;
                if (mysql_stmt_fetch_column(m_stmt.get(), &b, unsigned(i), 0) != 0)
                    fail();
                values << QString::fromUtf8(big.constData(), qsizetype(qMin(got, len)));
            } else {
                values << QString::fromUtf8(m_buffers[i].constData(), qsizetype(len));
            }
        }
        return true;
    }

    bool skipRow() override { return fetch(); }

private:
    // The lost-connection and gone-away codes get a message that names the configured time-out in
    // seconds. Every other code carries the client library's text.
    [[noreturn]] void fail()
    {
        const unsigned int code = mysql_stmt_errno(m_stmt.get());
        // CR_SERVER_LOST, CR_SERVER_GONE_ERROR: the read or write timed out or the
        // connection broke.
        if (code == 2013 || code == 2006)
            throw queryError(QStringLiteral("el servidor no ha respondido en %1 segundos o se ha perdido la "
                                            "conexión con él (%2).")
                                 .arg(engine::ServerLists::timeout())
                                 .arg(QString::fromUtf8(mysql_stmt_error(m_stmt.get()))));
        throw queryError(QString::fromUtf8(mysql_stmt_error(m_stmt.get())));
    }

    struct StmtClose { void operator()(MYSQL_STMT *s) const { mysql_stmt_close(s); } };
    struct ResultFree { void operator()(MYSQL_RES *r) const { mysql_free_result(r); } };
    // Declared in this order so that the statement goes before its connection.
    std::unique_ptr<TConnectionGuard> m_connection;
    std::unique_ptr<MYSQL_STMT, StmtClose> m_stmt;
    std::unique_ptr<MYSQL_RES, ResultFree> m_meta;
    std::vector<MYSQL_BIND> m_binds;
    std::vector<QByteArray> m_buffers;
    std::vector<unsigned long> m_lengths;
    std::vector<my_bool> m_nulls;
    std::vector<my_bool> m_errors;
};

// Returns the client handle behind a QtSql connection, or null when the driver's handle has some
// other type. A null handle makes openMySqlCursor fall back to a plain forward query.
MYSQL *mysqlHandle(const QSqlDatabase &db)
{
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    // Qt declares the handle as "MYSQL*"; with MariaDB's headers it reads "st_mysql*".
    if (!h.isValid() || (qstrcmp(h.typeName(), "MYSQL*") != 0 && qstrcmp(h.typeName(), "st_mysql*") != 0))
        return nullptr;
    return *static_cast<MYSQL *const *>(h.constData());
}

} // namespace

// A blank statement throws. If there is no client handle, or the server cannot prepare the
// statement (ER_UNSUPPORTED_PS), a plain QtSql query reads the list instead. Any other failure to
// prepare throws with the server's text.
std::unique_ptr<TRecipientSource> engine::openMySqlCursor(std::unique_ptr<TConnectionGuard> connection,
                                                          const QString &sqlText)
{
    if (sqlText.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La lista no tiene consulta SQL."));
    MYSQL *mysql = mysqlHandle(connection->database());
    if (!mysql)
        return std::make_unique<TSqlRecipientSource>(std::move(connection), sqlText);
    MYSQL_STMT *stmt = mysql_stmt_init(mysql);
    if (!stmt)
        throw queryError(QString::fromUtf8(mysql_error(mysql)));
    const QByteArray sql = sqlText.toUtf8();
    if (mysql_stmt_prepare(stmt, sql.constData(), (unsigned long)sql.size()) != 0) {
        const unsigned int code = mysql_stmt_errno(stmt);
        const QString text = QString::fromUtf8(mysql_stmt_error(stmt));
        // The statement is closed before either the fallback or the throw, because no source owns
        // it yet.
        mysql_stmt_close(stmt);
        // ER_UNSUPPORTED_PS: a statement the server runs only unprepared.
        if (code == 1295)
            return std::make_unique<TSqlRecipientSource>(std::move(connection), sqlText);
        throw queryError(text);
    }
    // From here the source owns the statement, also when its opening fails.
    return std::make_unique<TMySqlCursorSource>(std::move(connection), stmt);
}

// ---------------------------------------------------------------------------

namespace {

// Seconds used for the read and write time-outs of server connections opened afterwards, and
// quoted in fail's message.
int g_serverTimeoutSeconds = 120;

// Example: server "db1" with port 0 gives "db1", and an empty server with port 5000 gives
// "localhost:5000".
QString describeServer(const TServerConnection &c)
{
    QString s = c.server.isEmpty() ? QStringLiteral("localhost") : c.server;
    if (c.port != 0)
        s += QStringLiteral(":%1").arg(c.port);
    return s;
}

} // namespace

namespace engine::ServerLists {
void setTimeout(int seconds)
{
    // Values below 1 become 1.
    g_serverTimeoutSeconds = qMax(1, seconds);
}
int timeout()
{
    return g_serverTimeoutSeconds;
}
} // namespace ServerLists

// Parses the connection string, picks a QtSql driver for its provider and checks that the driver
// is available. It then connects with the given password and opens the statement; every failure
// throws a message that names the server or file.
std::unique_ptr<TRecipientSource> engine::openServerList(const QString &connectionString, const QString &password,
                                                         const QString &sqlText, const QString &connectionPrefix)
{
    if (connectionString.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La lista no tiene cadena de conexión: conecte la lista con su origen de datos."));
    const TServerConnection c = core::parseServerConnectionString(connectionString);

    // A provider that serverListDriver does not map gives an empty driver name and is refused.
    const QString driver = serverListDriver(c.provider);
    if (driver.isEmpty())
        throw EPellimoreError(QStringLiteral("Tipo de base de datos no admitido: \"%1\".").arg(c.provider));
    if (!QSqlDatabase::isDriverAvailable(driver))
        throw EPellimoreError(QStringLiteral("Falta el controlador de base de datos %1 de Qt.").arg(driver));

    auto guard = std::make_unique<TConnectionGuard>(uniqueConnectionName(connectionPrefix));
    QString where;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, guard->name());
        if (driver == QLatin1String("QMYSQL")) {
            db.setHostName(c.server);
            if (c.port != 0)
                db.setPort(c.port);
            db.setUserName(c.user);
            db.setPassword(password);
            db.setDatabaseName(c.database);
            // A server that stops answering fails the read after the time-out instead
            // of holding the campaign (and its stop button) for good.
            db.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=15;MYSQL_OPT_READ_TIMEOUT=%1;"
                                                "MYSQL_OPT_WRITE_TIMEOUT=%1")
                                     .arg(g_serverTimeoutSeconds));
            where = QStringLiteral("el servidor MySQL \"%1\"").arg(describeServer(c));
        } else if (driver == QLatin1String("QODBC")) {
            // odbcConnectionString builds the ODBC text from the parsed parts, the password and
            // the time-out. The login time-out is fixed at 15 seconds.
            db.setDatabaseName(odbcConnectionString(c, password, g_serverTimeoutSeconds));
            db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=15;SQL_ATTR_CONNECTION_TIMEOUT=%1")
                                     .arg(g_serverTimeoutSeconds));
            where = QStringLiteral("el servidor SQL Server \"%1\"").arg(describeServer(c));
        } else {
            const QString file = c.database;
            // An empty or missing file path is refused before opening, so the read-only connection
            // is never asked to open a path that does not exist.
            if (file.isEmpty() || !QFileInfo(file).isFile())
                throw EPellimoreError(QStringLiteral("No se encuentra la base de datos SQLite \"%1\".")
                                          .arg(QDir::toNativeSeparators(file)));
            // Read-only: a list is never written here, and a missing file is never created.
            db.setDatabaseName(file);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10000"));
            where = QStringLiteral("la base de datos SQLite \"%1\"").arg(QDir::toNativeSeparators(file));
        }
        // The handle's scope ends before the guard is moved into a source, so no extra
        // QSqlDatabase copy outlives the opening.
        if (!db.open())
            throw EPellimoreError(QStringLiteral("No se puede conectar con %1: %2")
                                      .arg(where, sqlErrorText(db.lastError())));
    }
    // MySQL reads through a server-side cursor where possible. ODBC and SQLite read through a
    // forward-only QtSql query.
    if (driver == QLatin1String("QMYSQL"))
        return openMySqlCursor(std::move(guard), sqlText);
    return std::make_unique<TSqlRecipientSource>(std::move(guard), sqlText);
}
