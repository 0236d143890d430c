// Page backends for statements on database connections, and for rows in memory.
#include "listpagemodel.h"

#include "core/errors.h"
#include "recipientsource.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>

// ---------------------------------------------------------------------------
// SQL statements

namespace {

// Trims the text and then drops trailing semicolons one at a time, trimming after each, so that
// the statement can sit inside a subquery. For example, "SELECT * FROM t ; ;" becomes "SELECT *
// FROM t". Blank text comes back empty.
QString stripStatement(QString sql)
{
    sql = sql.trimmed();
    while (sql.endsWith(u';'))
        sql = sql.chopped(1).trimmed();
    return sql;
}

// Serves the pages of a list's statement over a named database connection, in one of three modes.
// When the statement is a plain scan of the source table and a single key column is found, pages
// are read from that table with the key as the first column, which also makes rows editable.
// Otherwise the statement is wrapped as subquery q. When even that cannot run, every row is read
// once into m_all.
class TSqlPageBackend : public TPageBackend
{
public:
    explicit TSqlPageBackend(TSqlPageSource source) : m_source(std::move(source)) {}
    // The closer runs when the backend is destroyed, whether or not open succeeded. It pairs with
    // the connection that the opener added.
    ~TSqlPageBackend() override
    {
        if (m_source.closer)
            m_source.closer();
    }

    // Gets the connection name from the opener and strips the statement. It then decides on a key
    // and base statement, and probes one row of the first page to learn the column names.
    QStringList open() override
    {
        m_connection = m_source.opener();
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        m_sql = stripStatement(m_source.sqlText);
        if (m_sql.isEmpty())
            throw EPellimoreError(QStringLiteral("La lista no tiene consulta SQL."));
        // Only dbType "SQL Server" makes pageStatement use OFFSET/FETCH. Every other type uses
        // LIMIT/OFFSET.
        m_serverSyntax = m_source.dbType == QLatin1String("SQL Server");
        const QSqlDriver *driver = db.driver();
        // A key is looked for only when the whole statement is "SELECT * FROM" the source table.
        // Update, insert and remove act on that table, so its rows must be the ones shown.
        if (!m_source.table.isEmpty() && engine::statementReadsTable(m_sql, m_source.table)) {
            m_quotedTable = driver->escapeIdentifier(m_source.table, QSqlDriver::TableName);
            if (db.driverName() == QLatin1String("QSQLITE")) {
                QSqlQuery probe(db);
                // The LIMIT 0 probe only checks that "rowid" can be selected from the table. If it
                // fails, m_key stays empty and the list cannot be edited.
                if (probe.exec(QStringLiteral("SELECT rowid FROM %1 LIMIT 0").arg(m_quotedTable)))
                    m_key = QStringLiteral("rowid");
            } else {
                // Only a primary key of exactly one column becomes the key. A composite key, or no
                // key at all, leaves the list read-only.
                const QSqlIndex pk = db.primaryIndex(m_source.table);
                if (pk.count() == 1)
                    m_key = driver->escapeIdentifier(pk.fieldName(0), QSqlDriver::FieldName);
            }
        }
        // With a key, column 0 of every row is the key, aliased pellimore_key, followed by all of
        // the table's columns. The field names therefore start at index 1.
        if (!m_key.isEmpty())
            m_base = QStringLiteral("SELECT %1 AS pellimore_key, %2.* FROM %2").arg(m_key, m_quotedTable);
        else
            m_base = QStringLiteral("SELECT * FROM (%1) AS q").arg(m_sql);
        QSqlQuery q(db);
        q.setForwardOnly(true);
        // If the wrapped or paged statement fails, open falls back to readAll. Clearing the key
        // first makes editable() false and keeps pages from expecting a key column.
        if (!q.exec(pageStatement(0, 1))) {
            // A statement that cannot be wrapped (or paged) is read once, as it is.
            m_key.clear();
            readAll(db);
            return m_fields;
        }
        const QSqlRecord rec = q.record();
        for (int i = m_key.isEmpty() ? 0 : 1; i < rec.count(); ++i)
            m_fields << rec.fieldName(i);
        return m_fields;
    }

    // From memory, the count is the number of stored rows. Otherwise it walks the keys (keyed
    // SQLite) or runs COUNT(*) over the table or over the wrapped statement.
    int count(const std::function<void(int)> &) override
    {
        if (m_all)
            return int(m_all->size());
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        // Worked example: with a page size of 100 and 250 rows, the loop keeps the keys of rows 0,
        // 100 and 200, and the method returns 250.
        if (!m_key.isEmpty() && m_source.dbType == QLatin1String("SQLite")) {
            // Walks the keys once (the rowid order is the table's own), keeping every
            // page's first key: a page is then found through the key, not by skipping rows.
            q.setForwardOnly(true);
            if (!q.exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY %1").arg(m_key, m_quotedTable)))
                throw EPellimoreError(engine::RecipientSourcesInternal::sqlErrorText(q.lastError()));
            int rows = 0;
            std::vector<QVariant> blocks;
            while (q.next()) {
                if (rows % TListPageModel::kPageRows == 0)
                    blocks.push_back(q.value(0));
                ++rows;
            }
            m_blockKeys = std::move(blocks);
            return rows;
        }
        const QString sql = m_key.isEmpty() ? QStringLiteral("SELECT COUNT(*) FROM (%1) AS q").arg(m_sql)
                                            : QStringLiteral("SELECT COUNT(*) FROM %1").arg(m_quotedTable);
        // A failed statement, or one that returns no row, throws with the connector's text.
        if (!q.exec(sql) || !q.next())
            throw EPellimoreError(engine::RecipientSourcesInternal::sqlErrorText(q.lastError()));
        return q.value(0).toInt();
    }

    // Returns up to n rows starting at the 0-based row first. It returns fewer rows near the end,
    // and none past it.
    std::vector<QStringList> page(int first, int n) override
    {
        std::vector<QStringList> rows;
        if (m_all) {
            for (int i = first; i < first + n && i < int(m_all->size()); ++i)
                rows.push_back((*m_all)[size_t(i)]);
            return rows;
        }
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        q.setForwardOnly(true);
        // Example with a page size of 100: first = 250 gives block 2. The statement reads rows
        // whose key is at least that block's first key, with OFFSET 50. m_blockKeys is filled only
        // by the keyed SQLite count and is emptied by insertRow and removeRow. Until the next
        // count, pages then go through pageStatement.
        const size_t block = size_t(first / TListPageModel::kPageRows);
        bool ok;
        if (block < m_blockKeys.size()) {
            q.prepare(QStringLiteral("%1 WHERE %2 >= ? ORDER BY %2 LIMIT %3 OFFSET %4")
                          .arg(m_base, m_key).arg(n).arg(first % TListPageModel::kPageRows));
            q.addBindValue(m_blockKeys[block]);
            ok = q.exec();
        } else {
            ok = q.exec(pageStatement(first, n));
        }
        if (!ok)
            throw EPellimoreError(engine::RecipientSourcesInternal::sqlErrorText(q.lastError()));
        // Each row's key is remembered under its row number. update and removeRow can act only on
        // rows that a page has returned.
        const int offset = m_key.isEmpty() ? 0 : 1;
        int row = first;
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < m_fields.size(); ++i)
                values << engine::RecipientSourcesInternal::valueText(q.value(i + offset));
            if (offset)
                m_keys[row] = q.value(0);
            rows.push_back(values);
            ++row;
        }
        return rows;
    }

    bool editable() const override { return !m_key.isEmpty(); }

    // The column is an index into m_fields, which leaves out the key column. The row's key must
    // come from a page read since the last insert or removal; otherwise key() throws.
    void update(int row, int column, const QString &value) override
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3 = ?")
                      .arg(m_quotedTable, db.driver()->escapeIdentifier(m_fields.value(column), QSqlDriver::FieldName), m_key));
        q.addBindValue(value);
        q.addBindValue(key(row));
        exec(q);
    }

    // Adds a row of default values; for "MySQL" the empty column list form is used. Afterwards the
    // stored keys are dropped because row numbers may have shifted, so pages must be read again
    // before any edit.
    void insertRow() override
    {
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        q.prepare(m_source.dbType == QLatin1String("MySQL") ? QStringLiteral("INSERT INTO %1 () VALUES ()").arg(m_quotedTable)
                                                          : QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(m_quotedTable));
        exec(q);
        m_keys.clear();
        m_blockKeys.clear();
    }

    // Deletes by the row's remembered key, then drops every stored key for the same reason as
    // insertRow.
    void removeRow(int row) override
    {
        QSqlQuery q(QSqlDatabase::database(m_connection, false));
        q.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(m_quotedTable, m_key));
        q.addBindValue(key(row));
        exec(q);
        m_keys.clear();
        m_blockKeys.clear();
    }

private:
    // Example: first = 200 and n = 100 give base + " ORDER BY key LIMIT 100 OFFSET 200". The SQL
    // Server syntax needs an ORDER BY before OFFSET, so "(SELECT NULL)" stands in for it when
    // there is no key.
    QString pageStatement(int first, int n) const
    {
        const QString order = m_key.isEmpty() ? QString() : QStringLiteral(" ORDER BY ") + m_key;
        if (m_serverSyntax)
            return m_base + (order.isEmpty() ? QStringLiteral(" ORDER BY (SELECT NULL)") : order)
                   + QStringLiteral(" OFFSET %1 ROWS FETCH NEXT %2 ROWS ONLY").arg(first).arg(n);
        return m_base + order + QStringLiteral(" LIMIT %1 OFFSET %2").arg(n).arg(first);
    }

    // A row number that no page has returned since the last insert or removal throws and asks the
    // user to reload the list.
    QVariant key(int row) const
    {
        const auto it = m_keys.constFind(row);
        if (it == m_keys.constEnd())
            throw EPellimoreError(QStringLiteral("La fila ya no está en la vista: vuelva a cargar la lista."));
        return *it;
    }

    static void exec(QSqlQuery &q)
    {
        if (!q.exec())
            throw EPellimoreError(QStringLiteral("El origen de la lista no ha aceptado el cambio: %1")
                                      .arg(engine::RecipientSourcesInternal::sqlErrorText(q.lastError())));
    }

    // Runs the list's original text, not the stripped one, forward-only. It replaces m_fields with
    // that statement's columns and stores every row as text. From then on count and page are
    // answered from m_all.
    void readAll(const QSqlDatabase &db)
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(m_source.sqlText))
            throw EPellimoreError(QStringLiteral("La consulta de la lista ha fallado: %1")
                                      .arg(engine::RecipientSourcesInternal::sqlErrorText(q.lastError())));
        const QSqlRecord rec = q.record();
        m_fields.clear();
        for (int i = 0; i < rec.count(); ++i)
            m_fields << rec.fieldName(i);
        m_all = std::make_unique<std::vector<QStringList>>();
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < rec.count(); ++i)
                values << engine::RecipientSourcesInternal::valueText(q.value(i));
            m_all->push_back(values);
        }
    }

    TSqlPageSource m_source;
    QString m_connection;
    QString m_sql, m_base, m_key, m_quotedTable;
    bool m_serverSyntax = false;
    QStringList m_fields;
    // Row number (0-based, as in page) to key value, filled only by page.
    QHash<int, QVariant> m_keys;
    std::vector<QVariant> m_blockKeys;  // first key of every page, once counted
    std::unique_ptr<std::vector<QStringList>> m_all;
};

// Keeps whatever rows the reader returns. count and page then slice that vector, and nothing can
// be edited.
class TMemoryPageBackend : public TPageBackend
{
public:
    explicit TMemoryPageBackend(std::function<std::pair<QStringList, std::vector<QStringList>>()> reader)
        : m_reader(std::move(reader)) {}
    QStringList open() override
    {
        // The reader runs on every open call, and the newest rows replace the old ones.
        auto [fields, rows] = m_reader();
        m_rows = std::move(rows);
        return fields;
    }
    int count(const std::function<void(int)> &) override { return int(m_rows.size()); }
    std::vector<QStringList> page(int first, int n) override
    {
        std::vector<QStringList> rows;
        for (int i = first; i < first + n && i < int(m_rows.size()); ++i)
            rows.push_back(m_rows[size_t(i)]);
        return rows;
    }

private:
    std::function<std::pair<QStringList, std::vector<QStringList>>()> m_reader;
    std::vector<QStringList> m_rows;
};

} // namespace

std::unique_ptr<TPageBackend> engine::sqlPageBackend(const TSqlPageSource &source)
{
    return std::make_unique<TSqlPageBackend>(source);
}

std::unique_ptr<TPageBackend> engine::memoryPageBackend(std::function<std::pair<QStringList, std::vector<QStringList>>()> reader)
{
    return std::make_unique<TMemoryPageBackend>(std::move(reader));
}

// True only when the stripped statement, with its whitespace collapsed, is exactly "SELECT * FROM
// " followed by the table name. The name may be bare or wrapped in backticks, double quotes or
// brackets, and it is compared without regard to case. For example, SELECT * FROM "My ""T"""
// matches the table My "T" once the doubled closing quotes are undone. Any WHERE, join or column
// list gives false.
bool engine::statementReadsTable(const QString &sqlText, const QString &table)
{
    QString sql = stripStatement(sqlText).simplified();
    static const QString prefix = QStringLiteral("SELECT * FROM ");
    if (!sql.startsWith(prefix, Qt::CaseInsensitive))
        return false;
    QString name = sql.mid(prefix.size());
    if (name.size() >= 2) {
        const QChar open = name.front(), close = name.back();
        if ((open == u'`' && close == u'`') || (open == u'"' && close == u'"') || (open == u'[' && close == u']')) {
            name = name.mid(1, name.size() - 2);
            name.replace(QString(close) + close, QString(close));
        }
    }
    return name.compare(table, Qt::CaseInsensitive) == 0;
}
