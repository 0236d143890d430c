#pragma once

#include "recipientsource.h"

#include <QFile>
#include <QString>
#include <QStringDecoder>

// Reads the lines of a text file one at a time, with the rules of loadDelimitedFile:
// a byte-order mark decides the encoding; without one the file is UTF-8, or
// Windows-1252 when it is not valid UTF-8 (decided by a first pass over the bytes);
// lines end at CR LF, LF or CR; a final line break adds no line. A line longer than
// Delimited::maxLineLength() is an error.
class TTextLineReader
{
public:
    // Throws EPellimoreError when the file cannot be opened or read.
    explicit TTextLineReader(const QString &fileName);

    // The next line; false at the end of the file.
    bool readLine(QString &line);
    // Passes over the next line; false at the end of the file.
    bool skipLine();

private:
    bool fill();  // appends decoded text to the buffer; false at the end of the file
    qsizetype findBreak(qsizetype from, qsizetype &breakLength);
    void checkUtf8();
    QByteArray readChunk();

    QString m_fileName;
    QFile m_file;
    QStringDecoder m_decoder;
    QString m_buffer;
    qsizetype m_pos = 0;
    bool m_atEnd = false;
    bool m_first = true;
    qint64 m_lineNo = 0;  // lines read so far
};

// A "CSV" list: the header line gives the columns; every later line is a recipient,
// split as loadDelimitedFile splits it (delimiter ",", ";" when the header holds no
// ","; double quotes; values of at most 255 characters; items beyond the header's
// count ignored). Streams the file: only the current line is in memory.
class TCsvRecipientSource : public TRecipientSource
{
public:
    // Throws EPellimoreError when the file cannot be read or has no lines.
    explicit TCsvRecipientSource(const QString &fileName);

protected:
    bool readRow(QStringList &values) override;
    bool skipRow() override;

private:
    TTextLineReader m_reader;
    QChar m_delimiter;
};
