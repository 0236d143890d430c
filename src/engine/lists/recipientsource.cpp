/*
 * Holds the helpers shared by the list sources, the base recipient source's cursor logic, an
 * in-memory source, and openRecipients, which picks a source from a list row's DBType.
 * TRecipientSource keeps the current row, its record number and an end flag. Subclasses supply
 * readRow and may override skipRow; start, next and skipTo keep the numbering. Record numbers
 * start at 1, and at the end recNo sits one past the last row, so recNo minus one is the row
 * count.
 */
#include "recipientsource.h"

#include "accessfile.h"
#include "addressbook.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "csvsource.h"
#include "excelfile.h"
#include "listdefinition.h"
#include "memorydb.h"
#include "sqlsource.h"

#include <QAtomicInteger>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QSqlError>
#include <QTime>

// ---------------------------------------------------------------------------
// Helpers

namespace engine::RecipientSourcesInternal {

QString uniqueConnectionName(const QString &prefix)
{
    // A static atomic counter keeps names unique across threads, e.g. prefix "vista" gives
    // vista_1, vista_2; an empty prefix uses "lista".
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("%1_%2").arg(prefix.isEmpty() ? QStringLiteral("lista") : prefix).arg(++counter);
}

QString sqlErrorText(const QSqlError &error)
{
    // The database's own text is preferred, then the combined text, then the driver's.
    QString text = error.databaseText().trimmed();
    if (text.isEmpty())
        text = error.text().trimmed();
    if (text.isEmpty())
        text = error.driverText().trimmed();
    return text;
}

QString valueText(const QVariant &value)
{
    if (value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        // Milliseconds appear only when they are non-zero.
        return dt.toString(dt.time().msec() ? QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")
                                            : QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    case QMetaType::QTime:
        return value.toTime().toString(QStringLiteral("hh:mm:ss"));
    case QMetaType::Double:
    case QMetaType::Float:
        // 15 significant digits, so 0.1 prints as 0.1 rather than with trailing binary noise.
        return QString::number(value.toDouble(), 'g', 15);
    case QMetaType::QByteArray:
        // Byte arrays are read as UTF-8 text.
        return QString::fromUtf8(value.toByteArray());
    default:
        return value.toString();
    }
}

} // namespace RecipientSourcesInternal

using namespace engine::RecipientSourcesInternal;

TListContext TListContext::fromDataModule(const TDataModuleMain &dm, const QString &connectionPrefix)
{
    TListContext ctx;
    ctx.databaseFile = dm.databaseFile();
    ctx.outlookFields = dm.SettingText(QStringLiteral("OutlookFields"));
    ctx.ui = dm.ui();
    ctx.connectionPrefix = connectionPrefix;
    ctx.secrets = dm.secrets();
    return ctx;
}

// ---------------------------------------------------------------------------
// TRecipientSource

TRecipientSource::~TRecipientSource() = default;

int TRecipientSource::fieldIndex(const QString &name) const
{
    // Case-insensitive; with duplicate names, the first column wins.
    for (int i = 0; i < m_fields.size(); ++i)
        if (m_fields.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

int TRecipientSource::requireField(const QString &name) const
{
    const int i = fieldIndex(name);
    if (i < 0)
        throw EPellimoreError(name.isEmpty()
                                  ? QStringLiteral("La lista no indica qué columna contiene las direcciones.")
                                  : QStringLiteral("La lista no tiene ninguna columna llamada \"%1\". Columnas: %2.")
                                        .arg(name, m_fields.join(QLatin1String(", "))));
    return i;
}

QString TRecipientSource::value(int index) const
{
    // Any out-of-range index, including -1 from fieldIndex, gives an empty string.
    return index >= 0 && index < m_values.size() ? m_values.at(index) : QString();
}

QString TRecipientSource::value(const QString &name) const
{
    return value(fieldIndex(name));
}

// Reads the first row at once: a non-empty source starts at recNo 1, and an empty one is at its
// end with recNo 1, which gives a count of 0.
void TRecipientSource::start(const QStringList &fields)
{
    m_fields = fields;
    m_recNo = 0;
    m_eof = false;
    next();
}

void TRecipientSource::next()
{
    if (m_eof)
        return;
    QStringList row;
    if (readRow(row)) {
        // Short rows are padded with empty strings so values line up with fields; longer rows are
        // kept as they are.
        while (row.size() < m_fields.size())
            row << QString();
        m_values = row;
        ++m_recNo;
    } else {
        m_values.clear();
        m_eof = true;
        // recNo still advances at the end, so it sits one past the last row.
        ++m_recNo;
    }
}

bool TRecipientSource::skipTo(int recNo)
{
    // A target at or behind the current record does not move the source; the result only says
    // whether a row is current.
    if (m_eof || recNo <= m_recNo)
        return !m_eof;
    // Pass over the rows before the target without converting them.
    while (m_recNo < recNo - 1) {
        if (!skipRow()) {
            m_values.clear();
            m_eof = true;
            // The end found while skipping also leaves recNo one past the last row, as next does.
            ++m_recNo;
            return false;
        }
        ++m_recNo;
    }
    next();
    return !m_eof;
}

bool TRecipientSource::skipRow()
{
    QStringList ignored;
    return readRow(ignored);
}

// ---------------------------------------------------------------------------
// TMemoryRecipientSource

TMemoryRecipientSource::TMemoryRecipientSource(const QStringList &fields, std::vector<QStringList> rows)
    : m_rows(std::move(rows))
{
    start(fields);
}

bool TMemoryRecipientSource::readRow(QStringList &values)
{
    if (m_next >= m_rows.size())
        return false;
    // Rows are moved out as they are read, so memory is freed along the way and the source can be
    // read only once.
    values = std::move(m_rows[m_next]);
    m_rows[m_next] = QStringList();
    ++m_next;
    return true;
}

bool TMemoryRecipientSource::skipRow()
{
    if (m_next >= m_rows.size())
        return false;
    m_rows[m_next++] = QStringList();
    return true;
}

// ---------------------------------------------------------------------------
// openRecipients

namespace {

QString text(const QSqlRecord &row, const char *column)
{
    return row.value(QLatin1String(column)).toString();
}

std::unique_ptr<TRecipientSource> openFileDatabase(const QSqlRecord &row, const TListContext &ctx, bool excel)
{
    const QString connection = text(row, "DBConnectionString");
    // The file comes only from Data Source in the stored connection string, not from DBName.
    const QString file = engine::connectionStringDataSource(connection);
    if (file.isEmpty())
        throw EPellimoreError(QStringLiteral("La cadena de conexión de la lista no indica ningún archivo (\"Data Source=\")."));
    core::refuseDatabaseFile(file, ctx.databaseFile);
    const QString sql = text(row, "SQLText");
    if (sql.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La lista no tiene consulta SQL."));
    // Sheets or Access tables are copied into an in-memory SQLite database, and the statement runs
    // there; the new source takes the guard and with it the connection.
    auto guard = engine::openMemoryDatabase(ctx.connectionPrefix);
    if (excel)
        engine::copyWorksheets(engine::readWorkbook(file), guard->database(), sql);
    else
        engine::copyAccessTables(file, guard->database(), sql);
    return std::make_unique<TSqlRecipientSource>(std::move(guard), sql);
}

std::unique_ptr<TRecipientSource> open(const QSqlRecord &row, const TListContext &ctx)
{
    const QString type = text(row, "DBType");
    if (type == engine::ListType::CSV) {
        const QString file = text(row, "DBName");
        if (file.isEmpty())
            throw EPellimoreError(QStringLiteral("La lista no indica ningún archivo CSV."));
        core::refuseDatabaseFile(file, ctx.databaseFile);
        return std::make_unique<TCsvRecipientSource>(file);
    }
    if (type == engine::ListType::Access)
        return openFileDatabase(row, ctx, false);
    if (type == engine::ListType::Excel)
        return openFileDatabase(row, ctx, true);
    if (type == engine::ListType::Outlook)
        return engine::openOutlookList(ctx.outlookFields, ctx.addressBookFolder, ctx.ui);
    // The same exact-path test as in the list window decides whether a list is the application's
    // own database.
    if (type == engine::ListType::SQLite && !ctx.databaseFile.isEmpty() && text(row, "DBName") == ctx.databaseFile)
        return engine::openApplicationList(ctx.databaseFile, text(row, "SQLText"), ctx.connectionPrefix);
    // Every other type, or a missing one, is treated as a server list reached through its stored
    // connection string.
    return engine::openServerList(text(row, "DBConnectionString"), engine::listPassword(row, ctx), text(row, "SQLText"),
                                  ctx.connectionPrefix);
}

} // namespace

QString engine::listPassword(const QSqlRecord &row, const TListContext &ctx)
{
    const QString value = text(row, "Pass");
    const QVariant id = row.value(QStringLiteral("ID_MAILLISTS"));
    // The stored Pass is used as it is when there is no secrets store or the row has no ID.
    if (!ctx.secrets || id.isNull())
        return value;
    return ctx.secrets->password({QStringLiteral("MAILLISTS"), QStringLiteral("Pass"), id.toLongLong()}, value,
                                 text(row, "UserName"), text(row, "ListName"), ctx.ui,
                                 TSecretBinding::of(row, QStringLiteral("MAILLISTS"), QStringLiteral("Pass")));
}

std::unique_ptr<TRecipientSource> engine::openRecipients(const QSqlRecord &listRow, const TListContext &ctx)
{
    std::unique_ptr<TRecipientSource> source;
    try {
        source = open(listRow, ctx);
    } catch (const EPellimoreError &e) {
        const QString name = text(listRow, "ListName");
        // Without a list name the original error is rethrown unchanged; otherwise it is wrapped
        // with the name.
        if (name.isEmpty())
            throw;
        throw EPellimoreError(QStringLiteral("No se puede abrir la lista de contactos \"%1\". %2").arg(name, e.message()));
    }
    if (!ctx.requiredField.isEmpty())
        source->requireField(ctx.requiredField);
    return source;
}
