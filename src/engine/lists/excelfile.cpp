/*
 * Loads an Excel workbook, .xls or .xlsx, whole into memory as sheets of sparse cells keyed by row
 * and then column, and copies chosen sheets into database tables. readWorkbook looks at the first
 * bytes and sends .xlsx files to readXlsx, which walks the package relationships, the workbook,
 * shared texts, styles and then each worksheet with libzip and QXmlStreamReader; .xls files go to
 * TFreeXl, which asks libfreexl for every cell. Unpacked bytes and stored cells are counted
 * against caps in globals that WorkbookLimits reads and sets. copyWorksheets turns each sheet into
 * a table named after it with a "$" suffix, using the first stored row as column names.
 */
#include "excelfile.h"

#include "core/delimitedfile.h"
#include "core/errors.h"
#include "memorydb.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QXmlStreamReader>

#include <cmath>
#include <optional>
#include <freexl.h>
#include <zip.h>

namespace {

constexpr int kMaxColumns = 16384;     // XFD
constexpr int kMaxRows = 1048576;
// A workbook is read whole into memory, and a few MB of .xlsx can unpack to gigabytes of
// XML: what is read of one workbook is capped.
qint64 g_maxUnpacked = qint64(256) * 1024 * 1024;  // XML read from one .xlsx
// Counts stored cells and shared texts together; each workbook read starts its own count in a
// TCellBudget.
qint64 g_maxCells = 2000000;                        // cells with a value, and shared texts
// Used by TZipEntryDevice to refuse a long stretch of XML with no markup before the XML reader
// holds it all as one text.
constexpr qint64 kMaxTextRun = 1024 * 1024;         // XML bytes without a "<" (a cell holds 32,767 characters)

EPellimoreError workbookError(const QString &fileName, const QString &detail)
{
    return EPellimoreError(QStringLiteral("No se puede leer el libro de Excel \"%1\": %2")
                               .arg(QDir::toNativeSeparators(fileName), detail));
}

QString megabytes(qint64 bytes)
{
    return QString::number(bytes / (1024 * 1024));
}

EPellimoreError tooBigError(const QString &fileName)
{
    return workbookError(fileName, QStringLiteral("descomprimido ocupa más de %1 MB, el máximo que se lee para una "
                                                  "lista. Guarde los contactos en un archivo CSV o divida el libro.")
                                       .arg(megabytes(g_maxUnpacked)));
}

// Counts the cells (and shared texts) of one workbook against the cap.
class TCellBudget
{
public:
    // A fresh budget counts from zero; the .xlsx reader uses one budget for both shared texts and
    // cells.
    explicit TCellBudget(const QString &fileName) : m_fileName(fileName) {}
    void add()
    {
        // The count grows before the test, so with the cap at 2,000,000 the 2,000,001st value
        // throws.
        if (++m_count > g_maxCells)
            throw workbookError(m_fileName, QStringLiteral("tiene más de %1 celdas con datos, el máximo que se lee "
                                                           "para una lista. Guarde los contactos en un archivo CSV o "
                                                           "divida el libro.")
                                                .arg(core::groupedNumber(g_maxCells)));
    }

private:
    QString m_fileName;
    qint64 m_count = 0;
};

QVariant numberValue(double d)
{
    // Whole finite numbers within the bound become integers, so 3.0 is stored as 3, while 2.5,
    // infinities and NaN stay doubles.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
        return QVariant(qlonglong(d));
    return QVariant(d);
}

// ---------------------------------------------------------------------------
// .xls through libfreexl

class TFreeXl
{
public:
    explicit TFreeXl(const QString &fileName) : m_fileName(fileName)
    {
        // freexl_open fills m_handle; on failure it is cleared so the destructor, which never runs
        // for a throwing constructor anyway, has nothing to close.
        const int rc = freexl_open(QFile::encodeName(fileName).constData(), &m_handle);
        if (rc != FREEXL_OK) {
            m_handle = nullptr;
            throw workbookError(fileName, QStringLiteral("no es un libro de Excel 97-2003 válido o está dañado (código %1 de FreeXL).").arg(rc));
        }
    }
    ~TFreeXl()
    {
        if (m_handle)
            freexl_close(m_handle);
    }
    // Copying is deleted so that the handle is closed exactly once.
    TFreeXl(const TFreeXl &) = delete;
    TFreeXl &operator=(const TFreeXl &) = delete;

    std::vector<TWorksheet> read()
    {
        TCellBudget cells(m_fileName);
        unsigned int password = 0;
        // A protected workbook is refused before any sheet is read.
        if (freexl_get_info(m_handle, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK && password == FREEXL_BIFF_OBFUSCATED)
            throw workbookError(m_fileName, QStringLiteral("el libro está protegido con contraseña."));
        unsigned int count = 0;
        if (freexl_get_info(m_handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK)
            throw workbookError(m_fileName, QStringLiteral("no se pueden contar sus hojas."));
        std::vector<TWorksheet> sheets;
        // Sheet indexes are passed as unsigned short, so the loop stops at that type's range
        // whatever count is reported.
        for (unsigned int s = 0; s < count && s < 65535; ++s) {
            TWorksheet sheet;
            const char *name = nullptr;
            if (freexl_get_worksheet_name(m_handle, (unsigned short)s, &name) != FREEXL_OK || !name)
                throw workbookError(m_fileName, QStringLiteral("no se puede leer el nombre de la hoja %1.").arg(s + 1));
            sheet.name = QString::fromUtf8(name);
            unsigned int rows = 0;
            unsigned short cols = 0;
            // Dimensions apply to the selected sheet, so selecting must come first.
            if (freexl_select_active_worksheet(m_handle, (unsigned short)s) != FREEXL_OK
                || freexl_worksheet_dimensions(m_handle, &rows, &cols) != FREEXL_OK)
                throw workbookError(m_fileName, QStringLiteral("no se puede leer la hoja \"%1\".").arg(sheet.name));
            for (unsigned int r = 0; r < rows; ++r) {
                for (unsigned short c = 0; c < cols; ++c) {
                    FreeXL_CellValue cell;
                    if (freexl_get_cell_value(m_handle, r, c, &cell) != FREEXL_OK)
                        throw workbookError(m_fileName, QStringLiteral("no se puede leer la celda %1 de la hoja \"%2\".")
                                                            .arg(QStringLiteral("%1:%2").arg(r + 1).arg(c + 1), sheet.name));
                    QVariant v;
                    switch (cell.type) {
                    case FREEXL_CELL_INT:
                        v = qlonglong(cell.value.int_value);
                        break;
                    case FREEXL_CELL_DOUBLE:
                        v = numberValue(cell.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        // Dates and times arrive as text from libfreexl and are kept as text;
                        // empty or null texts store nothing.
                        if (cell.value.text_value && *cell.value.text_value)
                            v = QString::fromUtf8(cell.value.text_value);
                        break;
                    default:
                        break;
                    }
                    // Only cells with a value are stored and counted, which keeps the sheet
                    // sparse.
                    if (v.isValid()) {
                        cells.add();
                        sheet.cells[int(r)][int(c)] = v;
                    }
                }
            }
            sheets.push_back(std::move(sheet));
        }
        return sheets;
    }

private:
    QString m_fileName;
    // Owned handle, closed by the destructor; null when opening failed.
    const void *m_handle = nullptr;
};

// ---------------------------------------------------------------------------
// .xlsx through libzip and QXmlStreamReader

class TZip
{
public:
    explicit TZip(const QString &fileName) : m_fileName(fileName)
    {
        int err = 0;
        // The archive is opened read-only, and zip_discard in the destructor closes it without
        // writing.
        m_zip = zip_open(QFile::encodeName(fileName).constData(), ZIP_RDONLY, &err);
        if (!m_zip) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            const QString text = QString::fromUtf8(zip_error_strerror(&ze));
            zip_error_fini(&ze);
            throw workbookError(fileName, QStringLiteral("no es un archivo .xlsx válido (%1).").arg(text));
        }
    }
    ~TZip()
    {
        if (m_zip)
            zip_discard(m_zip);
    }
    TZip(const TZip &) = delete;
    TZip &operator=(const TZip &) = delete;

    // Borrowed by TZipEntryDevice for stat and reads; the archive must outlive every device made
    // from it.
    zip_t *handle() const { return m_zip; }
    const QString &fileName() const { return m_fileName; }
    // Counts unpacked bytes against the cap of one workbook; false once it is passed.
    bool spend(qint64 bytes) const
    {
        // Mutable so the count can grow through the const references that devices hold; every
        // device of one archive adds to the same total.
        m_unpacked += bytes;
        return m_unpacked <= g_maxUnpacked;
    }
    // Can go negative once the cap is passed; callers clamp it.
    qint64 left() const { return g_maxUnpacked - m_unpacked; }
    bool contains(const QString &name) const { return locate(name) >= 0; }
    zip_int64_t locate(const QString &name) const
    {
        // Names are matched without regard to case.
        return zip_name_locate(m_zip, name.toUtf8().constData(), ZIP_FL_NOCASE);
    }

private:
    QString m_fileName;
    zip_t *m_zip = nullptr;
    mutable qint64 m_unpacked = 0;
};

// One member of the archive as a sequential device, so that QXmlStreamReader reads it
// as it needs, without the whole part in memory.
class TZipEntryDevice : public QIODevice
{
public:
    // Opens the named member and the device itself. The archive must outlive the device because
    // only a reference is kept.
    TZipEntryDevice(const TZip &zip, const QString &name) : m_zip(zip), m_name(name)
    {
        const zip_int64_t index = zip.locate(name);
        if (index < 0)
            throw workbookError(zip.fileName(), QStringLiteral("falta la parte \"%1\".").arg(name));
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.handle(), zip_uint64_t(index), 0, &st) != 0)
            throw workbookError(zip.fileName(), QStringLiteral("la parte \"%1\" no se puede leer.").arg(name));
        // The declared size may lie; what is read is counted too.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > zip_uint64_t(qMax<qint64>(0, zip.left())))
            throw tooBigError(zip.fileName());
        m_file = zip_fopen_index(zip.handle(), zip_uint64_t(index), 0);
        if (!m_file)
            throw workbookError(zip.fileName(), QStringLiteral("la parte \"%1\" no se puede leer: %2")
                                                   .arg(name, QString::fromUtf8(zip_strerror(zip.handle()))));
        // Opening the QIODevice is what lets QXmlStreamReader pull data through readData.
        open(QIODevice::ReadOnly);
    }
    ~TZipEntryDevice() override
    {
        if (m_file)
            zip_fclose(m_file);
    }
    bool isSequential() const override { return true; }
    QString failure() const { return m_failure; }
    // Set when reading stopped at a cap: the error to report instead of the XML error.
    const std::optional<EPellimoreError> &refusal() const { return m_refusal; }

protected:
    // Returns -1 both for a libzip error, kept in m_failure, and for a cap, kept in m_refusal.
    // Once refused, every later call fails at once, so the XML reader stops.
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_refusal)
            return -1;
        const zip_int64_t n = zip_fread(m_file, data, zip_uint64_t(maxSize));
        if (n < 0) {
            m_failure = QString::fromUtf8(zip_error_strerror(zip_file_get_error(m_file)));
            return -1;
        }
        if (!m_zip.spend(n)) {
            m_refusal = tooBigError(m_zip.fileName());
            return -1;
        }
        // The XML reader keeps a whole text in memory: a run without markup longer than
        // any cell can hold is refused before it is.
        const char *lastOpen = nullptr;
        // Finds the last "<" in what was just read. With 100 bytes read and the last "<" at index
        // 90, the run is 100 - 90 - 1 = 9 bytes; without any "<", the previous run grows by all
        // 100.
        for (const char *p = data + n; p > data;)
            if (*--p == '<') {
                lastOpen = p;
                break;
            }
        m_run = lastOpen ? (data + n) - lastOpen - 1 : m_run + n;
        if (m_run > kMaxTextRun) {
            m_refusal = workbookError(m_zip.fileName(), QStringLiteral("la parte \"%1\" tiene un texto de más de "
                                                                       "%2 MB seguido; el archivo está dañado o no "
                                                                       "es un libro de Excel válido.")
                                                            .arg(m_name, megabytes(kMaxTextRun)));
            return -1;
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Reference to the archive, used for its handle, its file name and its shared byte count.
    const TZip &m_zip;
    QString m_name;
    zip_file_t *m_file = nullptr;
    QString m_failure;
    std::optional<EPellimoreError> m_refusal;
    // Bytes since the last "<" seen, carried across reads.
    qint64 m_run = 0;
};

// Runs a handler over the elements of one part and turns any reading or XML error into
// a workbook error.
template <typename Handler>
void parsePart(const TZip &zip, const QString &part, Handler handler)
{
    // The handler sees only start elements; it may read further itself, as richText and the cell
    // handler do, and the loop carries on from where it left.
    TZipEntryDevice device(zip, part);
    QXmlStreamReader xml(&device);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement())
            handler(xml);
    }
    // Checked before the XML error because a refused read also shows up as an XML error, and the
    // cap's message is the one to report.
    if (device.refusal())
        throw *device.refusal();
    if (xml.hasError()) {
        // A libzip read failure explains the XML error better than the XML reader's own message,
        // so it wins when set.
        const QString why = device.failure().isEmpty() ? xml.errorString() : device.failure();
        throw workbookError(zip.fileName(), QStringLiteral("la parte \"%1\" está dañada: %2 (línea %3).")
                                                .arg(part, why).arg(xml.lineNumber()));
    }
}

// Text of an <si> or <is> element: its <t> pieces, without phonetic runs (<rPh>).
QString richText(QXmlStreamReader &xml)
{
    // The name of the element being read, si or is, is copied so the loop can stop at its matching
    // end tag.
    const QStringView end = xml.name();
    const QString endName = end.toString();
    QString text;
    // Depth of nested rPh elements; t elements inside them are skipped.
    int phonetic = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == QLatin1String("rPh"))
                ++phonetic;
            else if (xml.name() == QLatin1String("t") && phonetic == 0)
                text += xml.readElementText(QXmlStreamReader::IncludeChildElements);
        } else if (xml.isEndElement()) {
            if (xml.name() == QLatin1String("rPh"))
                --phonetic;
            else if (xml.name() == endName)
                break;
        }
    }
    return text;
}

// Column and row (0-based) of a reference such as "B3". False when it is not one.
bool parseReference(QStringView ref, int &col, int &row)
{
    // Letters are read as a base-26 number with A = 1. For "B3", c = 2 and r = 3, giving col 1 and
    // row 2; "AA1" gives c = 1 * 26 + 1 = 27, col 26.
    qsizetype i = 0;
    qint64 c = 0;
    while (i < ref.size() && ref[i].isLetter() && ref[i].unicode() < 128) {
        c = c * 26 + (ref[i].toUpper().unicode() - 'A' + 1);
        // Stopping at the column cap also keeps c from overflowing on long letter runs.
        if (c > kMaxColumns)
            return false;
        ++i;
    }
    // A reference needs both letters and a row number; "B" or "3" alone is refused.
    if (i == 0 || i == ref.size())
        return false;
    bool ok = false;
    const qint64 r = ref.mid(i).toLongLong(&ok);
    if (!ok || r < 1 || r > kMaxRows)
        return false;
    col = int(c - 1);
    row = int(r - 1);
    return true;
}

// Decides whether a number format shows a date or time by looking for d, m, y, h or s outside
// quoted, escaped and bracketed text. "[Red]0.00" leaves "0.00", so false; "[h]:mm" leaves "h:mm",
// so true; "\"d\"0" drops the quoted d, so false.
bool isDateFormatCode(const QString &code)
{
    // Drop quoted text, escaped characters and bracketed parts ([Red], [$-409]), but
    // keep elapsed-time brackets ([h], [mm], [ss]).
    QString plain;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code.at(i);
        if (c == u'"') {
            const qsizetype end = code.indexOf(u'"', i + 1);
            // Jumps to the closing quote; the loop's increment then steps past it. An unclosed
            // quote ends the scan.
            i = end < 0 ? code.size() : end;
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            // The character after a backslash, underscore or asterisk is skipped.
            ++i;
        } else if (c == u'[') {
            const qsizetype end = code.indexOf(u']', i + 1);
            const QString inside = code.mid(i + 1, (end < 0 ? code.size() : end) - i - 1).toLower();
            // A bracket made only of h, only of m or only of s counts as time; anything else in
            // brackets is dropped.
            if (!inside.isEmpty() && (inside.count(u'h') == inside.size() || inside.count(u'm') == inside.size()
                                      || inside.count(u's') == inside.size()))
                plain += inside;
            i = end < 0 ? code.size() : end;
        } else {
            plain += c.toLower();
        }
    }
    // A format containing "general" is never a date, even if it also holds date letters.
    if (plain.contains(QLatin1String("general")))
        return false;
    for (const QChar c : plain)
        if (c == u'd' || c == u'm' || c == u'y' || c == u'h' || c == u's')
            return true;
    return false;
}

bool isBuiltinDateFormat(int id)
{
    // Built-in format ids that count as dates when the styles part does not define its own format
    // for that id.
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

QString serialDateText(double serial, bool date1904)
{
    // Values outside the range are returned as plain numbers, without date text.
    if (!std::isfinite(serial) || serial < 0 || serial > 2958466.0)
        return QString::number(serial, 'g', 15);
    // Rounds to the nearest second first, so a fraction that is a hair below a whole second does
    // not show one second early.
    qint64 seconds = qint64(std::llround(serial * 86400.0));
    qint64 days = seconds / 86400;
    const qint64 secs = seconds % 86400;
    QDate base;
    if (date1904) {
        base = QDate(1904, 1, 1);
    } else {
        // The 1900 system counts a 29 February 1900 that never was.
        base = days >= 60 ? QDate(1899, 12, 30) : QDate(1899, 12, 31);
    }
    const QString time = QStringLiteral("%1:%2:%3")
                             .arg(secs / 3600, 2, 10, QLatin1Char('0'))
                             .arg((secs / 60) % 60, 2, 10, QLatin1Char('0'))
                             .arg(secs % 60, 2, 10, QLatin1Char('0'));
    // A serial below one in the 1900 system has no date part, so only the time is returned; 0.25
    // gives "06:00:00".
    if (days == 0 && !date1904)
        return time;
    const QString date = base.addDays(days).toString(QStringLiteral("yyyy-MM-dd"));
    // Whole days with no time show as the date alone.
    return secs == 0 ? date : date + u' ' + time;
}

QString resolveTarget(const QString &baseDir, const QString &target)
{
    // A leading "/" names a part from the package root.
    if (target.startsWith(u'/'))
        return target.mid(1);
    // Other targets are relative to the referring part's folder: with baseDir "xl",
    // "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", and cleanPath resolves "..".
    return QDir::cleanPath(baseDir.isEmpty() ? target : baseDir + u'/' + target);
}

std::vector<TWorksheet> readXlsx(const QString &fileName)
{
    TZip zip(fileName);

    // The workbook part, from the package relationships.
    QString workbookPart = QStringLiteral("xl/workbook.xml");
    if (zip.contains(QStringLiteral("_rels/.rels"))) {
        // When the package names an officeDocument relationship, its target replaces the default
        // workbook part.
        parsePart(zip, QStringLiteral("_rels/.rels"), [&](QXmlStreamReader &xml) {
            if (xml.name() == QLatin1String("Relationship")
                && xml.attributes().value(QLatin1String("Type")).endsWith(QLatin1String("/officeDocument")))
                workbookPart = resolveTarget(QString(), xml.attributes().value(QLatin1String("Target")).toString());
        });
    }
    const QString baseDir = workbookPart.contains(u'/') ? workbookPart.left(workbookPart.lastIndexOf(u'/')) : QString();
    // For "xl/workbook.xml" this gives "xl/_rels/workbook.xml.rels", the part that maps
    // relationship ids to sheet, shared-text and style parts.
    const QString relsPart = baseDir + QStringLiteral("/_rels/")
                             + workbookPart.mid(workbookPart.lastIndexOf(u'/') + 1) + QStringLiteral(".rels");

    struct SheetRef { QString name, rid; };
    std::vector<SheetRef> refs;
    bool date1904 = false;
    parsePart(zip, workbookPart, [&](QXmlStreamReader &xml) {
        if (xml.name() == QLatin1String("sheet")) {
            QString rid;
            // Matches the id attribute by local name, whatever prefix it carries.
            for (const QXmlStreamAttribute &a : xml.attributes())
                if (a.name() == QLatin1String("id"))
                    rid = a.value().toString();
            refs.push_back({xml.attributes().value(QLatin1String("name")).toString(), rid});
        } else if (xml.name() == QLatin1String("workbookPr")) {
            const QStringView v = xml.attributes().value(QLatin1String("date1904"));
            date1904 = v == QLatin1String("1") || v == QLatin1String("true");
        }
    });

    // Filled before any sheet is read, because sheets are found by their relationship id.
    QHash<QString, QString> targets;   // relationship id -> part
    QString sharedPart, stylesPart;
    if (zip.contains(relsPart)) {
        parsePart(zip, relsPart, [&](QXmlStreamReader &xml) {
            if (xml.name() != QLatin1String("Relationship"))
                return;
            const QString target = resolveTarget(baseDir, xml.attributes().value(QLatin1String("Target")).toString());
            const QStringView type = xml.attributes().value(QLatin1String("Type"));
            targets.insert(xml.attributes().value(QLatin1String("Id")).toString(), target);
            if (type.endsWith(QLatin1String("/sharedStrings")))
                sharedPart = target;
            else if (type.endsWith(QLatin1String("/styles")))
                stylesPart = target;
        });
    }

    TCellBudget cells(fileName);
    QStringList shared;
    // Shared texts count toward the cell budget as well, and are kept in file order so that a
    // cell's index picks its text.
    if (!sharedPart.isEmpty() && zip.contains(sharedPart)) {
        parsePart(zip, sharedPart, [&](QXmlStreamReader &xml) {
            if (xml.name() == QLatin1String("si")) {
                cells.add();
                shared << richText(xml);
            }
        });
    }

    // Which cell styles show numbers as dates.
    std::vector<bool> dateStyles;
    if (!stylesPart.isEmpty() && zip.contains(stylesPart)) {
        QHash<int, bool> customDate;
        bool inCellXfs = false;
        // Read here without parsePart because end elements matter: only xf elements inside cellXfs
        // are styles that cells refer to.
        TZipEntryDevice device(zip, stylesPart);
        QXmlStreamReader xml(&device);
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                if (xml.name() == QLatin1String("numFmt"))
                    customDate.insert(xml.attributes().value(QLatin1String("numFmtId")).toInt(),
                                      isDateFormatCode(xml.attributes().value(QLatin1String("formatCode")).toString()));
                else if (xml.name() == QLatin1String("cellXfs"))
                    inCellXfs = true;
                else if (inCellXfs && xml.name() == QLatin1String("xf")) {
                    const int id = xml.attributes().value(QLatin1String("numFmtId")).toInt();
                    // A cell's s attribute is an index into this list, in the order the xf
                    // elements appear.
                    dateStyles.push_back(customDate.contains(id) ? customDate.value(id) : isBuiltinDateFormat(id));
                }
            } else if (xml.isEndElement() && xml.name() == QLatin1String("cellXfs")) {
                inCellXfs = false;
            }
        }
        if (device.refusal())
            throw *device.refusal();
        if (xml.hasError())
            throw workbookError(fileName, QStringLiteral("la parte \"%1\" está dañada: %2.").arg(stylesPart, xml.errorString()));
    }

    std::vector<TWorksheet> sheets;
    for (const SheetRef &ref : refs) {
        // A sheet whose id has no target, or whose target is not in the archive, is left out.
        const QString part = targets.value(ref.rid);
        if (part.isEmpty() || !zip.contains(part))
            continue;  // a chart sheet or a missing part: no table
        TWorksheet sheet;
        sheet.name = ref.name;
        bool isWorksheet = false;
        int row = -1, col = -1;
        parsePart(zip, part, [&](QXmlStreamReader &xml) {
            const QStringView name = xml.name();
            if (name == QLatin1String("worksheet")) {
                isWorksheet = true;
            } else if (name == QLatin1String("row")) {
                const QStringView r = xml.attributes().value(QLatin1String("r"));
                bool ok = false;
                // A row without r follows the previous one; the first becomes row 1.
                const int n = r.isEmpty() ? row + 2 : r.toInt(&ok);
                if ((!r.isEmpty() && !ok) || n < 1 || n > kMaxRows)
                    throw workbookError(fileName, QStringLiteral("la hoja \"%1\" tiene una fila no válida (\"%2\").")
                                                      .arg(sheet.name, r.toString()));
                row = n - 1;
                // The column restarts, so a cell without r in a new row lands in column 0.
                col = -1;
            } else if (name == QLatin1String("c")) {
                const QXmlStreamAttributes attrs = xml.attributes();
                const QStringView r = attrs.value(QLatin1String("r"));
                if (r.isEmpty()) {
                    // A cell without r takes the next column, and row 0 when no row came before
                    // it.
                    ++col;
                    if (row < 0)
                        row = 0;
                    if (col >= kMaxColumns)
                        throw workbookError(fileName, QStringLiteral("la hoja \"%1\" tiene demasiadas columnas.").arg(sheet.name));
                } else if (!parseReference(r, col, row)) {
                    throw workbookError(fileName, QStringLiteral("la hoja \"%1\" tiene una referencia de celda no válida (\"%2\").")
                                                      .arg(sheet.name, r.toString()));
                }
                const QString type = attrs.value(QLatin1String("t")).toString();
                const int style = attrs.value(QLatin1String("s")).toInt();
                QString raw;
                bool hasValue = false;
                QString inlineText;
                bool hasInline = false;
                // Reads the cell's children up to its end tag; formulas and any other child are
                // skipped whole, so their text never becomes the value.
                while (!xml.atEnd()) {
                    xml.readNext();
                    if (xml.isStartElement()) {
                        if (xml.name() == QLatin1String("v")) {
                            raw = xml.readElementText();
                            hasValue = true;
                        } else if (xml.name() == QLatin1String("is")) {
                            inlineText = richText(xml);
                            hasInline = true;
                        } else {
                            xml.skipCurrentElement();
                        }
                    } else if (xml.isEndElement() && xml.name() == QLatin1String("c")) {
                        break;
                    }
                }
                QVariant v;
                if (type == QLatin1String("inlineStr")) {
                    if (hasInline)
                        v = inlineText;
                } else if (!hasValue) {
                    // no value
                } else if (type == QLatin1String("s")) {
                    bool ok = false;
                    const int k = raw.trimmed().toInt(&ok);
                    // An index outside the shared texts is an error, not an empty cell.
                    if (!ok || k < 0 || k >= shared.size())
                        throw workbookError(fileName, QStringLiteral("la hoja \"%1\" remite a un texto compartido que no existe (%2).")
                                                          .arg(sheet.name, raw));
                    v = shared.at(k);
                } else if (type == QLatin1String("str") || type == QLatin1String("e") || type == QLatin1String("d")) {
                    v = raw;
                } else if (type == QLatin1String("b")) {
                    v = qlonglong(raw.trimmed() == QLatin1String("1") ? 1 : 0);
                } else {
                    bool ok = false;
                    const double d = raw.trimmed().toDouble(&ok);
                    // Text that does not parse as a number is kept as it is.
                    if (!ok)
                        v = raw;
                    else if (style >= 0 && size_t(style) < dateStyles.size() && dateStyles[size_t(style)])
                        v = serialDateText(d, date1904);
                    else
                        v = numberValue(d);
                }
                // Empty texts are neither stored nor counted.
                if (v.isValid() && !(v.typeId() == QMetaType::QString && v.toString().isEmpty())) {
                    cells.add();
                    sheet.cells[row][col] = v;
                }
            }
        });
        // Parts whose root is not worksheet are dropped, even though they were parsed.
        if (!isWorksheet)
            continue;
        sheets.push_back(std::move(sheet));
    }
    return sheets;
}

} // namespace

std::vector<TWorksheet> engine::readWorkbook(const QString &fileName)
{
    QFile file(fileName);
    // Checked before opening so that a missing path or a folder gets the same "does not exist"
    // message.
    if (!QFileInfo(fileName).isFile())
        throw workbookError(fileName, QStringLiteral("el archivo no existe."));
    if (!file.open(QIODevice::ReadOnly))
        throw workbookError(fileName, file.errorString());
    const QByteArray magic = file.read(8);
    // Only the first bytes decide the format; each reader opens the file again by name.
    file.close();
    if (magic.startsWith("PK\x03\x04"))
        return readXlsx(fileName);
    if (magic.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
        return TFreeXl(fileName).read();
    throw workbookError(fileName, QStringLiteral("no es un libro de Excel (.xls o .xlsx)."));
}

QStringList engine::excelTableNames(const QString &fileName)
{
    QStringList names;
    // Reads the whole workbook just to list its sheet names, with the same "$" suffix as the table
    // names.
    for (const TWorksheet &sheet : readWorkbook(fileName))
        names << sheet.name + u'$';
    return names;
}

void engine::copyWorksheets(const std::vector<TWorksheet> &sheets, const QSqlDatabase &db, const QString &sqlText)
{
    for (const TWorksheet &sheet : sheets) {
        const QString table = sheet.name + u'$';
        // With SQL text given, only sheets that the statement mentions are copied.
        if (!sqlText.isEmpty() && !statementMentions(sqlText, table))
            continue;
        // The used range: from the first to the last column holding a value.
        int firstCol = kMaxColumns, lastCol = -1;
        // Each row's lowest and highest stored columns widen the used range, so every table column
        // spans all rows.
        for (const auto &[r, cols] : sheet.cells) {
            Q_UNUSED(r);
            if (!cols.empty()) {
                firstCol = std::min(firstCol, cols.begin()->first);
                lastCol = std::max(lastCol, cols.rbegin()->first);
            }
        }
        QStringList columns;
        auto rowIt = sheet.cells.begin();
        if (lastCol < 0) {
            columns << QStringLiteral("F1");  // an empty sheet: one empty column, no rows
            firstCol = lastCol = 0;
        } else {
            // The first stored row supplies the names, read through valueText, and is not copied
            // as data.
            const auto &header = rowIt->second;
            for (int c = firstCol; c <= lastCol; ++c) {
                const auto it = header.find(c);
                columns << (it == header.end() ? QString() : RecipientSourcesInternal::valueText(it->second));
            }
            ++rowIt;
        }
        // Empty header cells are named F<n> by their position in the range.
        for (qsizetype i = 0; i < columns.size(); ++i)
            if (columns.at(i).isEmpty())
                columns[i] = QStringLiteral("F%1").arg(i + 1);
        TTableWriter writer(db, table, columns);
        QVariantList values;
        for (; rowIt != sheet.cells.end(); ++rowIt) {
            // Rows with no stored cells are not written.
            if (rowIt->second.empty())
                continue;
            values.clear();
            for (int c = firstCol; c <= lastCol; ++c) {
                const auto it = rowIt->second.find(c);
                // Missing cells inside the range become null values, so every row has as many
                // values as there are columns.
                values << (it == rowIt->second.end() ? QVariant() : it->second);
            }
            writer.add(values);
        }
        // Each sheet's rows are committed once, after all of them are added.
        writer.commit();
    }
}

namespace engine::WorkbookLimits {
// New caps apply to every workbook read after the call; both counters compare against them during
// each read, and the error messages report them.
void set(qint64 unpackedBytes, qint64 cells)
{
    g_maxUnpacked = unpackedBytes;
    g_maxCells = cells;
}
qint64 unpackedBytes()
{
    return g_maxUnpacked;
}
qint64 cells()
{
    return g_maxCells;
}
} // namespace WorkbookLimits
