// pellimore-mdbread: reads an Access file with mdbtools' library and writes its tables
// to standard output for the contact-list reader (src/engine/lists/accessfile.cpp),
// which runs it as a child process: libmdb can loop forever or crash on a damaged
// file, and that must never take the application with it.
//
//   pellimore-mdbread tables FILE          names of the user tables
//   pellimore-mdbread dump FILE [TEXT]     tables whose name occurs in TEXT (all without TEXT)
//
// Output: records of a tag byte and fields, each field a 32-bit little-endian length and
// that many UTF-8 bytes (length 0xFFFFFFFF: NULL):
//   'N' name                      a table name (tables)
//   'T' name count (name type)*   a table and its columns, type "INTEGER"/"NUMERIC"/"TEXT"
//   'R' value*                    a row of the last table
//   'X' message                   an error; the program then exits with status 2
//   'Z'                           the end; exit status 0

#include <glib.h>
#include <locale.h>
#include <mdbtools.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void putField(const char *data, size_t len)
{
    unsigned char n[4] = {(unsigned char)(len & 0xFF), (unsigned char)((len >> 8) & 0xFF),
                          (unsigned char)((len >> 16) & 0xFF), (unsigned char)((len >> 24) & 0xFF)};
    fwrite(n, 1, 4, stdout);
    if (len)
        fwrite(data, 1, len, stdout);
}

void putText(const std::string &s)
{
    putField(s.data(), s.size());
}

void putNull()
{
    const unsigned char n[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    fwrite(n, 1, 4, stdout);
}

[[noreturn]] void fail(const std::string &message)
{
    fputc('X', stdout);
    putText(message);
    fflush(stdout);
    _exit(2);
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

const char *declaredType(int type)
{
    switch (type) {
    case MDB_BOOL:
    case MDB_BYTE:
    case MDB_INT:
    case MDB_LONGINT:
        return "INTEGER";
    case MDB_MONEY:
    case MDB_FLOAT:
    case MDB_DOUBLE:
    case MDB_NUMERIC:
        return "NUMERIC";
    default:
        return "TEXT";
    }
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "C");  // numbers and dates as the C library writes them in "C"
    if (argc < 3 || (strcmp(argv[1], "tables") != 0 && strcmp(argv[1], "dump") != 0))
        fail("uso: pellimore-mdbread tables|dump ARCHIVO [TEXTO]");
    const bool dump = strcmp(argv[1], "dump") == 0;
    const std::string filter = argc > 3 ? lower(argv[3]) : std::string();

    MdbHandle *mdb = mdb_open(argv[2], MDB_NOFLAGS);
    if (!mdb)
        fail("no es una base de datos de Access o está dañada.");
    mdb_set_date_fmt(mdb, "%Y-%m-%d %H:%M:%S");
    mdb_set_boolean_fmt_numbers(mdb);
    if (!mdb_read_catalog(mdb, MDB_TABLE))
        fail("no se puede leer su catálogo; el archivo está dañado.");

    for (unsigned int i = 0; i < mdb->num_catalog; ++i) {
        auto *entry = static_cast<MdbCatalogEntry *>(g_ptr_array_index(mdb->catalog, i));
        if (!entry || entry->object_type != MDB_TABLE || mdb_is_system_table(entry))
            continue;
        const std::string name = entry->object_name;
        if (!dump) {
            fputc('N', stdout);
            putText(name);
            continue;
        }
        if (!filter.empty() && filter.find(lower(name)) == std::string::npos)
            continue;
        MdbTableDef *table = mdb_read_table(entry);
        if (!table || !mdb_read_columns(table))
            fail("no se puede leer la tabla \"" + name + "\"; el archivo está dañado.");
        const unsigned int n = table->num_cols;
        std::vector<char *> buffers(n);
        std::vector<int> lengths(n, 0);
        std::vector<int> types(n);
        const size_t size = mdb->bind_size ? mdb->bind_size : MDB_BIND_SIZE;
        fputc('T', stdout);
        putText(name);
        putText(std::to_string(n));
        for (unsigned int c = 0; c < n; ++c) {
            auto *col = static_cast<MdbColumn *>(g_ptr_array_index(table->columns, c));
            types[c] = col->col_type;
            putText(col->name);
            putText(declaredType(col->col_type));
            buffers[c] = static_cast<char *>(g_malloc0(size));
            mdb_bind_column(table, int(c) + 1, buffers[c], &lengths[c]);
        }
        if (mdb_rewind_table(table) != 0)
            fail("no se puede leer la tabla \"" + name + "\"; el archivo está dañado.");
        while (mdb_fetch_row(table)) {
            fputc('R', stdout);
            for (unsigned int c = 0; c < n; ++c) {
                if (types[c] == MDB_OLE || types[c] == MDB_BINARY || lengths[c] <= 0)
                    putNull();
                else
                    putField(buffers[c], strnlen(buffers[c], std::min(size, size_t(lengths[c]))));
            }
        }
        for (char *b : buffers)
            g_free(b);
        mdb_free_tabledef(table);
    }
    fputc('Z', stdout);
    fflush(stdout);
    mdb_close(mdb);
    return 0;
}
