#include "filedatabases.h"

#include "core/errors.h"
#include "memorydb.h"

#include <QDir>
#include <QFileInfo>

#include <clocale>
#include <locale.h>
#include <mdbtools.h>

namespace {

EPellimoreError accessError(const QString &fileName, const QString &detail)
{
    return EPellimoreError(QStringLiteral("No se puede leer la base de datos de Access \"%1\": %2")
                               .arg(QDir::toNativeSeparators(fileName), detail));
}

// Numbers and dates are formatted by the C library: keep this thread in the "C" locale
// while mdbtools works, whatever the user's locale is.
class TCLocale
{
public:
    TCLocale() : m_c(newlocale(LC_ALL_MASK, "C", locale_t(nullptr)))
    {
        if (m_c)
            m_old = uselocale(m_c);
    }
    ~TCLocale()
    {
        if (m_c) {
            uselocale(m_old);
            freelocale(m_c);
        }
    }

private:
    locale_t m_c;
    locale_t m_old = nullptr;
};

class TMdbFile
{
public:
    explicit TMdbFile(const QString &fileName)
    {
        if (!QFileInfo(fileName).isFile())
            throw accessError(fileName, QStringLiteral("el archivo no existe."));
        QFile probe(fileName);
        if (!probe.open(QIODevice::ReadOnly))
            throw accessError(fileName, probe.errorString());
        probe.close();
        m_mdb = mdb_open(QFile::encodeName(fileName).constData(), MDB_NOFLAGS);
        if (!m_mdb)
            throw accessError(fileName, QStringLiteral("no es una base de datos de Access o está dañada."));
        mdb_set_date_fmt(m_mdb, "%Y-%m-%d %H:%M:%S");
        mdb_set_boolean_fmt_numbers(m_mdb);
        if (!mdb_read_catalog(m_mdb, MDB_TABLE))
            throw accessError(fileName, QStringLiteral("no se puede leer su catálogo; el archivo está dañado."));
    }
    ~TMdbFile()
    {
        if (m_mdb)
            mdb_close(m_mdb);
    }
    TMdbFile(const TMdbFile &) = delete;
    TMdbFile &operator=(const TMdbFile &) = delete;

    MdbHandle *handle() const { return m_mdb; }

    std::vector<MdbCatalogEntry *> userTables() const
    {
        std::vector<MdbCatalogEntry *> tables;
        for (unsigned int i = 0; i < m_mdb->num_catalog; ++i) {
            auto *entry = static_cast<MdbCatalogEntry *>(g_ptr_array_index(m_mdb->catalog, i));
            if (entry && entry->object_type == MDB_TABLE && !mdb_is_system_table(entry))
                tables.push_back(entry);
        }
        return tables;
    }

private:
    MdbHandle *m_mdb = nullptr;
};

class TMdbTable
{
public:
    explicit TMdbTable(MdbCatalogEntry *entry) : m_table(mdb_read_table(entry)) {}
    ~TMdbTable()
    {
        for (char *b : m_buffers)
            g_free(b);
        if (m_table)
            mdb_free_tabledef(m_table);
    }
    TMdbTable(const TMdbTable &) = delete;
    TMdbTable &operator=(const TMdbTable &) = delete;

    MdbTableDef *get() const { return m_table; }

    // Binds every column to a buffer of the handle's bind size.
    bool bind(MdbHandle *mdb)
    {
        if (!mdb_read_columns(m_table))
            return false;
        const unsigned int n = m_table->num_cols;
        m_buffers.assign(n, nullptr);
        m_lengths.assign(n, 0);
        for (unsigned int i = 0; i < n; ++i) {
            m_buffers[i] = static_cast<char *>(g_malloc0(mdb->bind_size ? mdb->bind_size : MDB_BIND_SIZE));
            mdb_bind_column(m_table, int(i) + 1, m_buffers[i], &m_lengths[i]);
        }
        return mdb_rewind_table(m_table) == 0;
    }

    QVariant value(unsigned int i, int type) const
    {
        if (type == MDB_OLE || type == MDB_BINARY || m_lengths[i] <= 0)
            return {};
        return QString::fromUtf8(m_buffers[i], qsizetype(qMin<size_t>(size_t(m_lengths[i]), strnlen(m_buffers[i], size_t(m_lengths[i])))));
    }

private:
    MdbTableDef *m_table;
    std::vector<char *> m_buffers;
    std::vector<int> m_lengths;
};

QString declaredType(int type)
{
    switch (type) {
    case MDB_BOOL:
    case MDB_BYTE:
    case MDB_INT:
    case MDB_LONGINT:
        return QStringLiteral("INTEGER");
    case MDB_MONEY:
    case MDB_FLOAT:
    case MDB_DOUBLE:
    case MDB_NUMERIC:
        return QStringLiteral("NUMERIC");
    default:
        return QStringLiteral("TEXT");
    }
}

} // namespace

QStringList qAccessTableNames(const QString &fileName)
{
    TCLocale cLocale;
    TMdbFile file(fileName);
    QStringList names;
    for (MdbCatalogEntry *entry : file.userTables())
        names << QString::fromUtf8(entry->object_name);
    return names;
}

void qCopyAccessTables(const QString &fileName, const QSqlDatabase &db, const QString &sqlText)
{
    TCLocale cLocale;
    TMdbFile file(fileName);
    for (MdbCatalogEntry *entry : file.userTables()) {
        const QString name = QString::fromUtf8(entry->object_name);
        if (!sqlText.isEmpty() && !qStatementMentions(sqlText, name))
            continue;
        TMdbTable table(entry);
        if (!table.get() || !table.bind(file.handle()))
            throw accessError(fileName, QStringLiteral("no se puede leer la tabla \"%1\"; el archivo está dañado.").arg(name));
        MdbTableDef *def = table.get();
        QStringList columns, types;
        std::vector<int> colTypes;
        for (unsigned int i = 0; i < def->num_cols; ++i) {
            auto *col = static_cast<MdbColumn *>(g_ptr_array_index(def->columns, i));
            columns << QString::fromUtf8(col->name);
            types << declaredType(col->col_type);
            colTypes.push_back(col->col_type);
        }
        if (columns.isEmpty())
            continue;
        TTableWriter writer(db, name, columns, types);
        QVariantList values;
        while (mdb_fetch_row(def)) {
            values.clear();
            for (unsigned int i = 0; i < def->num_cols; ++i)
                values << table.value(i, colTypes[i]);
            writer.add(values);
        }
        writer.commit();
    }
}
