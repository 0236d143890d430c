/*
 * Decides whether a file may be restored as the application's database, and throws an error with a
 * Spanish reason at the first check that fails. TChecker drives the work: it opens the file
 * through TConnection with SQLite limited to reads. It then compares every schema entry with a
 * reference built once in memory from the application's schema and every upgrade script, and only
 * after that asks SQLite to read the data. TStatement wraps each query so that a failed prepare
 * shows up as a failed step. The order inside run() matters, because checkValueSizes walks the
 * tables that checkSchema collected.
 */
#include "backupcheck.h"

#include "core/errors.h"
#include "core/upgrade.h"
#include "store/listtables.h"
#include "store/schema_sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <cstring>
#include <sqlite3.h>

namespace {

// ---------------------------------------------------------------- sqlite3 plumbing

class TConnection
{
public:
    TConnection() = default;
    ~TConnection()
    {
        if (m_db)
            sqlite3_close(m_db);
    }
    TConnection(const TConnection &) = delete;
    TConnection &operator=(const TConnection &) = delete;

    // SQLite usually hands back a handle even when opening fails, so m_db may be set after a
    // nullptr return; error() then reads its message and the destructor closes it.
    sqlite3 *open(const QByteArray &name, int flags)
    {
        if (sqlite3_open_v2(name.constData(), &m_db, flags, nullptr) != SQLITE_OK)
            return nullptr;
        return m_db;
    }
    sqlite3 *db() const { return m_db; }
    // A null handle means SQLite could not even allocate the connection, the one case with no
    // message to read.
    QString error() const { return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("sin memoria"); }

private:
    sqlite3 *m_db = nullptr;
};

class TStatement
{
public:
    // A failed prepare leaves m_stmt null and m_rc holding the error, so ok() is false and step()
    // returns SQLITE_ERROR instead of stepping a null statement.
    TStatement(sqlite3 *db, const QString &sql)
    {
        const QByteArray text = sql.toUtf8();
        m_rc = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &m_stmt, nullptr);
    }
    ~TStatement() { sqlite3_finalize(m_stmt); }
    TStatement(const TStatement &) = delete;
    TStatement &operator=(const TStatement &) = delete;

    bool ok() const { return m_rc == SQLITE_OK && m_stmt; }
    void bind(int i, qint64 v) { sqlite3_bind_int64(m_stmt, i, v); }
    void bind(int i, const QString &v)
    {
        const QByteArray text = v.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because text is destroyed
        // when bind returns.
        sqlite3_bind_text(m_stmt, i, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step()
    {
        m_rc = m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR;
        return m_rc;
    }
    QString text(int i) const
    {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
        // A NULL column yields a null QString; the byte count makes the text run to its stored
        // length rather than to the first NUL.
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, i)) : QString();
    }
    bool isNull(int i) const { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }
    qint64 integer(int i) const { return sqlite3_column_int64(m_stmt, i); }

private:
    sqlite3_stmt *m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
};

QString quoted(const QString &identifier)
{
    return u'"' + QString(identifier).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

// A definition as compared: runs of white space as one blank.
QString normalized(const QString &sql)
{
    // Only white space is folded; letter case inside a definition still counts.
    return sql.simplified();
}

// A name from the file as the user reads it in a message: printable, and short.
QString shownName(const QString &name)
{
    // Characters that cannot print, such as newlines, become '?' so a name cannot break the
    // message across lines; a 70-character name shows its first 60 and then an ellipsis.
    QString shown;
    for (const QChar c : name.left(60))
        shown += c.isPrint() ? c : u'?';
    return name.size() > 60 ? shown + QStringLiteral("…") : shown;
}

QString shownNames(const QStringList &names)
{
    QStringList shown;
    // At most five names are listed: seven names give five quoted ones and then a count of the
    // remaining two.
    for (const QString &n : names.mid(0, 5))
        shown << QStringLiteral("«%1»").arg(shownName(n));
    if (names.size() > 5)
        shown << QStringLiteral("y %1 más").arg(names.size() - 5);
    return shown.join(QStringLiteral(", "));
}

// ---------------------------------------------------------------- the application's own schema

// Every table and index the application's schema has had, at any version: its
// table and its definitions, by type and name (names compare without regard to
// letter case, as SQLite compares them).
struct TReference
{
    QHash<QString, QSet<QString>> objects;  // "type name" -> {"table|definition"}
    QString error;                          // the schema could not be built (a fault of the program)
};

QString objectKey(const QString &type, const QString &name)
{
    // Example: type "table" and name "Settings" give the key "table settings".
    return type + u' ' + name.toLower();
}

QString objectValue(const QString &table, const QString &sql)
{
    // Only the table name is lowercased; the definition keeps its case and is compared after
    // white-space folding.
    return table.toLower() + u'|' + normalized(sql);
}

// Rows whose sql is NULL, as for SQLite's automatic indexes, record an empty definition, which a
// backup's matching row reproduces the same way.
void record(sqlite3 *db, TReference &reference)
{
    TStatement q(db, QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master"));
    while (q.step() == SQLITE_ROW)
        reference.objects[objectKey(q.text(0), q.text(1))].insert(objectValue(q.text(2), q.text(3)));
}

// Runs every statement in sql; on failure the message SQLite allocated is copied into error, when
// one is given, and then freed.
bool execAll(sqlite3 *db, const QString &sql, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = QString::fromUtf8(message ? message : "");
    sqlite3_free(message);
    return false;
}

// Creates the base schema in an in-memory database and records it, then replays each upgrade
// script and records again, so a definition from any intermediate version is accepted. A failure
// keeps what was recorded so far and sets error, which checkSchema turns into a refusal of every
// backup.
TReference buildReference()
{
    TReference reference;
    TConnection connection;
    sqlite3 *db = connection.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) {
        reference.error = connection.error();
        return reference;
    }
    QString error;
    if (!execAll(db, QString::fromUtf8(kSchemaSql), &error)) {
        reference.error = error;
        return reference;
    }
    record(db, reference);
    // Each upgrade, statement by statement as the upgrade runs them.
    for (const QString &script : core::upgradeScripts()) {
        // Splitting on ';' runs the statements one at a time, so a failing one can be judged on
        // its own while the rest still run.
        for (const QString &statement : script.split(u';')) {
            if (statement.trimmed().isEmpty())
                continue;
            // A duplicate column error arises only when a script adds a column the schema already
            // has; it is passed over so the following statements still run.
            if (!execAll(db, statement, &error) && !error.contains(QLatin1String("duplicate column name"))) {
                reference.error = error;
                return reference;
            }
        }
        // Recording after each script, not only at the end, keeps the definitions that later
        // scripts replace.
        record(db, reference);
    }
    // SQLite's own tables, as SQLite makes them: the counters of AUTOINCREMENT
    // keys (the contact lists' tables) and the planner's statistics (compaction).
    if (!execAll(db, QStringLiteral("CREATE TABLE pellimore_keys (Id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                    "INSERT INTO pellimore_keys DEFAULT VALUES;"
                                    "INSERT INTO MAILINGS_LOG (ID_MAILINGS) VALUES (1);"
                                    "ANALYZE;"),
                 &error)) {
        reference.error = error;
        return reference;
    }
    // Only sqlite_ entries are taken here; the ESCAPE makes the underscore literal, since a bare _
    // in LIKE matches any character. The helper table made above is left out, so a backup holding
    // it counts as unknown.
    TStatement q(db, QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name LIKE 'sqlite\\_%' "
                                    "ESCAPE '\\'"));
    while (q.step() == SQLITE_ROW)
        reference.objects[objectKey(q.text(0), q.text(1))].insert(objectValue(q.text(2), q.text(3)));
    return reference;
}

const TReference &reference()
{
    // Built once, on first use, with thread-safe initialization of a local static; a build error
    // is kept too, so every later check reports it again.
    static const TReference built = buildReference();
    return built;
}

// The definition SQLite keeps for a contact list's table of these columns, as
// the application creates it.
QString internalListDefinition(const QString &table, const QStringList &columns)
{
    // Builds the table in a throwaway in-memory database so the compared text is the one SQLite
    // itself stores; an empty return, on any failure, is treated by isInternalList as a mismatch.
    TConnection connection;
    sqlite3 *db = connection.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db || !execAll(db, store::internalListCreateSQL(table, columns), nullptr))
        return {};
    TStatement q(db, QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?"));
    q.bind(1, table);
    return q.step() == SQLITE_ROW ? normalized(q.text(0)) : QString();
}

// ---------------------------------------------------------------- the file

// Only reading gets through, and of the pragmas only the two the check asks.
int readOnly(void *, int action, const char *first, const char *, const char *, const char *)
{
    // SQLite consults this while preparing each statement; a denied action makes the prepare fail,
    // which callers see as a statement that is not ok(). Writes, ATTACH and every other action not
    // listed are denied.
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
        return SQLITE_OK;
    case SQLITE_PRAGMA:
        return first && (std::strcmp(first, "table_info") == 0 || std::strcmp(first, "quick_check") == 0)
            ? SQLITE_OK
            : SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

// What SQLite's typeof() says, as the user reads it.
QString valueKind(const QString &type)
{
    if (type == QLatin1String("integer"))
        return QStringLiteral("un número entero");
    if (type == QLatin1String("real"))
        return QStringLiteral("un número con decimales");
    if (type == QLatin1String("text"))
        return QStringLiteral("un texto");
    if (type == QLatin1String("blob"))
        return QStringLiteral("datos binarios");
    return QStringLiteral("un valor de tipo %1").arg(shownName(type));
}

struct TColumn
{
    QString name;
    QString type;
};

QList<TColumn> columnsOf(sqlite3 *db, const QString &table)
{
    QList<TColumn> columns;
    TStatement q(db, QStringLiteral("PRAGMA table_info(%1)").arg(quoted(table)));
    while (q.step() == SQLITE_ROW)
        columns.append({q.text(1), q.text(2)});
    return columns;
}

class TChecker
{
public:
    // shown is only for messages; m_file is the path actually opened.
    TChecker(const QString &file, const QString &shown) : m_file(file), m_shown(shown) {}

    // Each check throws on failure, so a file reaches a check only after passing the earlier ones.
    // The size is judged before anything is opened. checkValueSizes must follow checkSchema
    // because it walks m_tables.
    void run()
    {
        const QFileInfo info(m_file);
        if (!info.isFile())
            fail(QStringLiteral("No se encuentra el archivo \"%1\".").arg(m_shown));
        // Example: a 1.5 GB file gives 1610612736 >> 20 = 1536 MB, shown against a limit of 1024.
        if (info.size() > kMaxBackupBytes)
            fail(QStringLiteral("El archivo \"%1\" ocupa %2 MB, más de lo que puede ocupar una copia de seguridad que "
                                "se restaure en este equipo (%3 MB).")
                     .arg(m_shown)
                     .arg(info.size() >> 20)
                     .arg(kMaxBackupBytes >> 20));
        open();
        checkSchema();
        checkIntegrity();
        checkSettings();
        checkValueSizes();
    }

private:
    [[noreturn]] void fail(const QString &text) const { throw EPellimoreError(text); }
    [[noreturn]] void notOurs() const
    {
        fail(QStringLiteral("El archivo \"%1\" no es una copia de seguridad de Pellimore o está dañado.").arg(m_shown));
    }

    void open()
    {
        {
            QFile f(m_file);
            // The first 16 bytes must be SQLite's header string including its closing NUL; a
            // shorter file reads fewer bytes and fails the comparison. The inner scope closes the
            // file before SQLite opens it.
            if (!f.open(QIODevice::ReadOnly) || f.read(16) != QByteArray("SQLite format 3\0", 16))
                notOurs();
        }
        // Read-only and immutable: nothing is written, not even beside the file.
        const QByteArray uri = QUrl::fromLocalFile(QFileInfo(m_file).absoluteFilePath()).toString(QUrl::FullyEncoded).toUtf8()
                               + "?mode=ro&immutable=1";
        // The fully encoded file URL keeps characters such as '?', '#' or '%' in the path from
        // being read as URI syntax; SQLITE_OPEN_URI makes SQLite honour the query options.
        sqlite3 *db = m_connection.open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        if (!db)
            notOurs();
        // Nothing of the file may run: no triggers, no views, no functions the
        // schema names unless SQLite deems them harmless, no writes at all.
        int unused = 0;
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &unused);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &unused);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &unused);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &unused);
        if (!execAll(db, QStringLiteral("PRAGMA query_only = ON"), nullptr))
            notOurs();
        sqlite3_set_authorizer(db, readOnly, nullptr);
        // m_db is set only after every step succeeded; m_connection keeps ownership of the handle.
        m_db = db;
    }

    // The schema is read before anything else is asked of the file.
    void checkSchema()
    {
        const TReference &own = reference();
        if (!own.error.isEmpty())
            fail(QStringLiteral("No se puede comprobar la copia: %1").arg(own.error));
        QStringList triggers, views, unknown, changed;
        bool hasSettings = false;
        TStatement q(m_db, QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master"));
        if (!q.ok())
            notOurs();
        int rc;
        // All rows are read before any refusal, so each message lists every offending name of its
        // kind; refusals then come in a fixed order: triggers, views, unknown, changed.
        while ((rc = q.step()) == SQLITE_ROW) {
            const QString type = q.text(0), name = q.text(1), table = q.text(2), sql = q.text(3);
            // An entry named SETTINGS in any letter case counts.
            hasSettings = hasSettings || name.compare(QLatin1String("SETTINGS"), Qt::CaseInsensitive) == 0;
            if (type == QLatin1String("trigger")) {
                triggers << name;
                continue;
            }
            if (type == QLatin1String("view")) {
                views << name;
                continue;
            }
            // CUSTOM_ tables have no entry in the reference; isInternalList judges them instead.
            // The prefix is matched case-sensitively.
            if (type == QLatin1String("table") && name.startsWith(QLatin1String("CUSTOM_"))) {
                m_tables << name;
                // Only a plain table is asked for its columns (a virtual one would
                // have its module run).
                if (!normalized(sql).startsWith(QLatin1String("CREATE TABLE "), Qt::CaseInsensitive)
                    || !isInternalList(name, sql))
                    changed << name;
                continue;
            }
            const auto known = own.objects.constFind(objectKey(type, name));
            // Anything other than a table or an index, or a type and name the reference never had,
            // counts as unknown.
            if ((type != QLatin1String("table") && type != QLatin1String("index")) || known == own.objects.cend()) {
                unknown << name;
                continue;
            }
            // The definition must equal one recorded for that name, on the same table; a SETTINGS
            // table with an extra column lands in changed.
            if (!known->contains(objectValue(table, sql)))
                changed << name;
            // Indexes are not added, since checkValueSizes reads only tables.
            if (type == QLatin1String("table"))
                m_tables << name;
        }
        // A step ending in an error rather than SQLITE_DONE means the schema could not be read in
        // full.
        if (rc != SQLITE_DONE)
            notOurs();
        // A file without the settings is no database of this application at all.
        if (!hasSettings)
            notOurs();
        if (!triggers.isEmpty())
            fail(QStringLiteral("La copia \"%1\" contiene disparadores (%2): órdenes que se ejecutarían solas al usar la "
                                "base de datos. Una base de datos de Pellimore no tiene ninguno; no se restaura.")
                     .arg(m_shown, shownNames(triggers)));
        if (!views.isEmpty())
            fail(QStringLiteral("La copia \"%1\" contiene vistas (%2), que una base de datos de Pellimore no tiene; no "
                                "se restaura.")
                     .arg(m_shown, shownNames(views)));
        if (!unknown.isEmpty())
            fail(QStringLiteral("La copia \"%1\" contiene tablas o índices que una base de datos de Pellimore no tiene "
                                "(%2); no se restaura.")
                     .arg(m_shown, shownNames(unknown)));
        if (!changed.isEmpty())
            fail(QStringLiteral("En la copia \"%1\" la definición de %2 no es la de Pellimore; no se restaura.")
                     .arg(m_shown, shownNames(changed)));
    }

    // The first column must be named exactly Id; the rest go, in order, to internalListCreateSQL.
    // Example: columns Id, Nombre, Email pass only if the stored text equals what creating the
    // table with {"Nombre", "Email"} yields, so a changed type, an added constraint or a reordered
    // column fails.
    bool isInternalList(const QString &table, const QString &sql) const
    {
        const QList<TColumn> columns = columnsOf(m_db, table);
        if (columns.isEmpty() || columns.first().name != QLatin1String("Id"))
            return false;
        QStringList names;
        for (const TColumn &c : columns.mid(1))
            names << c.name;
        const QString expected = internalListDefinition(table, names);
        return !expected.isEmpty() && expected == normalized(sql);
    }

    void checkIntegrity()
    {
        // quick_check returns a single row reading ok when it finds nothing wrong; otherwise its
        // first row describes a problem and the file is refused.
        TStatement q(m_db, QStringLiteral("PRAGMA quick_check"));
        if (!q.ok() || q.step() != SQLITE_ROW || q.text(0) != QLatin1String("ok"))
            notOurs();
    }

    void checkSettings()
    {
        {
            // Any count but one is refused, zero included, since the queries below each read a
            // single row.
            TStatement count(m_db, QStringLiteral("SELECT count(*) FROM SETTINGS"));
            if (!count.ok() || count.step() != SQLITE_ROW)
                notOurs();
            if (count.integer(0) != 1)
                fail(QStringLiteral("La tabla de ajustes (SETTINGS) de la copia \"%1\" tiene %2 filas; una base de datos "
                                    "de Pellimore tiene exactamente una. No se restaura.")
                         .arg(m_shown)
                         .arg(count.integer(0)));
        }
        // Each value of the type its column declares (an empty text stands for
        // nothing in a number column, as older windows wrote it).
        const QList<TColumn> columns = columnsOf(m_db, QStringLiteral("SETTINGS"));
        QStringList select;
        for (const TColumn &c : columns)
            select << QStringLiteral("typeof(%1), length(%1)").arg(quoted(c.name));
        TStatement row(m_db, QStringLiteral("SELECT %1 FROM SETTINGS").arg(select.join(QStringLiteral(", "))));
        if (!row.ok() || row.step() != SQLITE_ROW)
            notOurs();
        for (int i = 0; i < columns.size(); ++i) {
            const QString type = row.text(2 * i);
            // A declared type containing INT, such as INTEGER or BIGINT, marks a number column;
            // every other column must hold text.
            const bool number = columns.at(i).type.contains(QLatin1String("INT"), Qt::CaseInsensitive);
            // NULL always fits. In a number column an empty text fits too, its length being 0,
            // while the text '5' does not.
            const bool fits = type == QLatin1String("null")
                || (number ? type == QLatin1String("integer") || (type == QLatin1String("text") && row.integer(2 * i + 1) == 0)
                           : type == QLatin1String("text"));
            if (!fits)
                fail(QStringLiteral("En la copia \"%1\" el ajuste %2 guarda %3 donde se espera %4; no se restaura.")
                         .arg(m_shown, shownName(columns.at(i).name), valueKind(type),
                              number ? QStringLiteral("un número entero") : QStringLiteral("un texto")));
        }
        TStatement version(m_db, QStringLiteral("SELECT DBVersion FROM SETTINGS"));
        if (!version.ok() || version.step() != SQLITE_ROW)
            notOurs();
        // A NULL version counts as 0. Example: with a current version of 12, a stored 13 or -1 is
        // refused and 0 to 12 pass.
        const qint64 stored = version.isNull(0) ? 0 : version.integer(0);
        if (stored > core::currentSchemaVersion() || stored < 0)
            fail(QStringLiteral("La copia \"%1\" es de una versión de Pellimore que esta no conoce (versión %2 de la base "
                                "de datos; esta llega a la %3). No se restaura.")
                     .arg(m_shown)
                     .arg(stored)
                     .arg(core::currentSchemaVersion()));
    }

    void checkValueSizes()
    {
        for (const QString &table : std::as_const(m_tables)) {
            const QList<TColumn> columns = columnsOf(m_db, table);
            if (columns.isEmpty())
                continue;
            QStringList tests;
            for (const TColumn &c : columns)
                tests << QStringLiteral("length(CAST(%1 AS BLOB)) > ?1").arg(quoted(c.name));
            // One query per table, with every column's test joined by OR and sharing the one
            // parameter ?1; LIMIT 1 stops at the first row over the limit.
            TStatement q(m_db, QStringLiteral("SELECT 1 FROM %1 WHERE %2 LIMIT 1")
                                   .arg(quoted(table), tests.join(QStringLiteral(" OR "))));
            if (!q.ok())
                notOurs();
            // 64 MB is 67108864 bytes: a value of exactly that size passes, one byte more fails.
            q.bind(1, kMaxBackupValueBytes);
            const int rc = q.step();
            if (rc == SQLITE_ROW)
                fail(QStringLiteral("La copia \"%1\" guarda en la tabla %2 un valor de más de %3 MB, mucho más de lo que "
                                    "Pellimore guarda en un solo dato; no se restaura.")
                         .arg(m_shown, shownNames({table}))
                         .arg(kMaxBackupValueBytes >> 20));
            if (rc != SQLITE_DONE)
                notOurs();
        }
    }

    QString m_file;
    QString m_shown;
    // Owns the handle that m_db borrows and closes it when the checker is destroyed.
    TConnection m_connection;
    sqlite3 *m_db = nullptr;
    // Filled by checkSchema with every table it saw, CUSTOM_ ones included, and read by
    // checkValueSizes.
    QStringList m_tables;
};

} // namespace

void store::checkBackupFile(const QString &file, const QString &shown)
{
    // An empty shown falls back to the path itself; native separators apply only to the messages,
    // while the file is opened by the path as given.
    TChecker(file, QDir::toNativeSeparators(shown.isEmpty() ? file : shown)).run();
}
