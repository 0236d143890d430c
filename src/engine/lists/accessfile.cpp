/*
 * Reads Access files by running a helper program and parsing the tagged, length-prefixed records
 * it writes to its standard output. TMdbReaderProcess checks that the file and the helper exist,
 * starts the child, and hands out records: tag() gives a one-byte tag, field() a 32-bit
 * little-endian length followed by that many bytes, and text() the same field decoded as UTF-8.
 * Every read goes through need(), which refills a buffer from the child and enforces both the
 * silence limit and the total limit counted from the start. accessTableNames expects N records up
 * to Z, and copyAccessTables expects each T header to be followed by its R rows. Both call
 * finish() after Z so that the child must also exit cleanly.
 */
#include "accessfile.h"

#include "core/applocation.h"
#include "core/errors.h"
#include "memorydb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <optional>

// Access files are read by pellimore-mdbread (src/mdbread/main.cpp) in a child process:
// mdbtools' library can loop forever or crash on a damaged file. The child writes
// records as it reads; when it stops writing for too long, or reading takes too long in
// all, it is ended.

namespace {

// These limits are shared by every reader and changed through engine::AccessReader. This one caps
// each single wait for output.
int g_silenceTimeoutMs = 30000;
// This limit is counted from m_clock, which starts just before the child does, so the start-up
// wait counts toward it too.
int g_totalTimeoutMs = 10 * 60 * 1000;

EPellimoreError accessError(const QString &fileName, const QString &detail)
{
    return EPellimoreError(QStringLiteral("No se puede leer la base de datos de Access \"%1\": %2")
                               .arg(QDir::toNativeSeparators(fileName), detail));
}

// Beside the executable, or in lib/pellimore of an installed program.
QString readerProgram()
{
    return core::currentAppLocation().helperFolder + QStringLiteral("pellimore-mdbread");
}

// Reads the child's records one at a time.
class TMdbReaderProcess
{
public:
    TMdbReaderProcess(const QString &fileName, const QStringList &arguments) : m_fileName(fileName)
    {
        // These checks run before the child is started, so a missing or unreadable file gets its
        // own message instead of the generic "damaged" one.
        if (!QFileInfo(fileName).isFile())
            throw accessError(fileName, QStringLiteral("el archivo no existe."));
        QFile probe(fileName);
        if (!probe.open(QIODevice::ReadOnly))
            throw accessError(fileName, probe.errorString());
        probe.close();
        const QString program = readerProgram();
        if (!QFileInfo(program).isExecutable())
            throw accessError(fileName, QStringLiteral("falta el programa lector \"%1\".").arg(QDir::toNativeSeparators(program)));
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // Only standard output carries records; the child's standard error is thrown away.
        m_process.setStandardErrorFile(QProcess::nullDevice());  // mdbtools' warnings
        m_clock.start();
        m_process.start(program, arguments, QIODevice::ReadOnly);
        // The child gets ten seconds to start, separately from the two reading limits.
        if (!m_process.waitForStarted(10000))
            throw accessError(fileName, m_process.errorString());
    }
    // A child still running here, for example after an exception left a caller early, is killed
    // and then waited for up to five seconds.
    ~TMdbReaderProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The next record's tag; its fields are read with field()/text().
    char tag()
    {
        need(1);
        const char t = m_buffer.at(m_pos);
        ++m_pos;
        // An 'X' record carries the child's own error message as a text field, and that message
        // becomes the error's detail.
        if (t == 'X')
            throw accessError(m_fileName, text());
        if (t != 'N' && t != 'T' && t != 'R' && t != 'Z')
            damaged();
        return t;
    }

    std::optional<QByteArray> field()
    {
        need(4);
        // The length is four little-endian bytes: 05 00 00 00 means 5 data bytes follow.
        const quint32 len = qFromLittleEndian<quint32>(m_buffer.constData() + m_pos);
        m_pos += 4;
        // An all-ones length marks a null value, returned as nullopt so callers can tell it apart
        // from an empty field.
        if (len == 0xFFFFFFFFu)
            return std::nullopt;
        // Lengths over 64 MiB are treated as garbage rather than allocated.
        if (len > 64u * 1024 * 1024)
            damaged();
        need(qsizetype(len));
        QByteArray data = m_buffer.mid(m_pos, qsizetype(len));
        m_pos += qsizetype(len);
        return data;
    }

    QString text()
    {
        const auto f = field();
        return f ? QString::fromUtf8(*f) : QString();
    }

    // After 'Z': the child must end well.
    void finish()
    {
        // After 'Z', any further output is ignored. The child must then exit normally with code 0
        // within the time left, which is at most one silence period; otherwise the file counts as
        // damaged.
        m_process.closeReadChannel(QProcess::StandardOutput);
        if (!m_process.waitForFinished(timeLeft()) || m_process.exitStatus() != QProcess::NormalExit
            || m_process.exitCode() != 0)
            damaged();
    }

private:
    [[noreturn]] void damaged()
    {
        throw accessError(m_fileName, QStringLiteral("el archivo está dañado o no se puede leer."));
    }

    [[noreturn]] void tooLong()
    {
        // For example, 600000 ms reads as "10 minutos" and 5000 ms as "5 segundos".
        const QString limit = g_totalTimeoutMs >= 60000 ? QStringLiteral("%1 minutos").arg(g_totalTimeoutMs / 60000)
                                                         : QStringLiteral("%1 segundos").arg(g_totalTimeoutMs / 1000.0);
        throw accessError(m_fileName, QStringLiteral("la lectura ha tardado más de %1 y se ha detenido; el archivo "
                                                     "es demasiado grande o está dañado.")
                                          .arg(limit));
    }

    // Milliseconds left of the total time; ends the reading when none are.
    int timeLeft()
    {
        // The result is the smaller of the total time left and the silence limit. With 590000 ms
        // elapsed of 600000, it gives 10000 ms even though silence allows 30000.
        const qint64 left = g_totalTimeoutMs - m_clock.elapsed();
        if (left <= 0)
            tooLong();
        return int(qMin<qint64>(left, g_silenceTimeoutMs));
    }

    void need(qsizetype n)
    {
        // The total limit is checked on every read, even when the buffer already holds enough
        // bytes.
        timeLeft();
        while (m_buffer.size() - m_pos < n) {
            // Once more than 1 MiB has been consumed, that part is dropped, so the buffer does not
            // grow with the whole output.
            if (m_pos > 1024 * 1024) {
                m_buffer.remove(0, m_pos);
                m_pos = 0;
            }
            const QByteArray more = m_process.read(1024 * 1024);
            if (!more.isEmpty()) {
                m_buffer += more;
                continue;
            }
            // Once the child has ended, readAll collects what is left; if nothing is left, the
            // child stopped short of the n bytes needed.
            if (m_process.state() == QProcess::NotRunning) {
                const QByteArray rest = m_process.readAll();
                if (rest.isEmpty())
                    damaged();  // ended (or crashed) before the end of its output
                m_buffer += rest;
                continue;
            }
            const int wait = timeLeft();
            if (!m_process.waitForReadyRead(wait) && m_process.bytesAvailable() == 0
                && m_process.state() != QProcess::NotRunning) {
                // This check runs again after the wait, so that a wait ended by the total limit
                // reports "too long" rather than "damaged".
                timeLeft();
                damaged();  // no progress: libmdb is going round in circles
            }
        }
    }

    QString m_fileName;
    QProcess m_process;
    QElapsedTimer m_clock;
    QByteArray m_buffer;
    // This is the read position inside m_buffer; bytes before it have been consumed.
    qsizetype m_pos = 0;
};

} // namespace

namespace engine::AccessReader {
// The new value applies to waits made after the call, in any reader.
void setSilenceTimeout(int ms)
{
    g_silenceTimeoutMs = ms;
}
void setTotalTimeout(int ms)
{
    g_totalTimeoutMs = ms;
}
} // namespace AccessReader

QStringList engine::accessTableNames(const QString &fileName)
{
    TMdbReaderProcess reader(fileName, {QStringLiteral("tables"), fileName});
    QStringList names;
    // Each N record carries one table name; any tag other than N or Z is an error.
    for (char t = reader.tag(); t != 'Z'; t = reader.tag()) {
        if (t != 'N')
            throw accessError(fileName, QStringLiteral("el archivo está dañado o no se puede leer."));
        names << reader.text();
    }
    reader.finish();
    return names;
}

void engine::copyAccessTables(const QString &fileName, const QSqlDatabase &db, const QString &sqlText)
{
    // The child gets "dump" and the file name, plus sqlText as a third argument only when sqlText
    // is not empty.
    QStringList args = {QStringLiteral("dump"), fileName};
    if (!sqlText.isEmpty())
        args << sqlText;
    TMdbReaderProcess reader(fileName, args);
    std::unique_ptr<TTableWriter> writer;
    int columns = -1;  // of the current table; -1 before the first
    QVariantList values;
    for (char t = reader.tag(); t != 'Z'; t = reader.tag()) {
        if (t == 'T') {
            // A new T header commits the previous table's writer before the next table starts.
            if (writer)
                writer->commit();
            writer.reset();
            const QString name = reader.text();
            bool ok = false;
            // The column count arrives as text and must lie between 0 and 4096. Each column then
            // sends its name followed by its type.
            columns = reader.text().toInt(&ok);
            if (!ok || columns < 0 || columns > 4096)
                throw accessError(fileName, QStringLiteral("el archivo está dañado o no se puede leer."));
            QStringList names, types;
            for (int c = 0; c < columns; ++c) {
                names << reader.text();
                types << reader.text();
            }
            // A table with no columns gets no writer, and the R records that follow it are
            // skipped.
            if (columns > 0)
                writer = std::make_unique<TTableWriter>(db, name, names, types);
        } else if (t == 'R') {
            if (columns == 0)
                continue;  // a table without columns has nothing to copy
            // An R record before any T header means the stream is damaged.
            if (!writer)
                throw accessError(fileName, QStringLiteral("el archivo está dañado o no se puede leer."));
            values.clear();
            for (int c = 0; c < columns; ++c) {
                const auto f = reader.field();
                // Every non-null value is passed as a UTF-8 string whatever the column's declared
                // type; a null field becomes a null QVariant.
                values << (f ? QVariant(QString::fromUtf8(*f)) : QVariant());
            }
            writer->add(values);
        } else {
            throw accessError(fileName, QStringLiteral("el archivo está dañado o no se puede leer."));
        }
    }
    // The last table has no following T header, so it is committed here, after 'Z'.
    if (writer)
        writer->commit();
    reader.finish();
}
