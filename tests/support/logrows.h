/*
 * Test helpers that write rows straight into the MAILINGS and MAILINGS_LOG tables through the data
 * module's connection, stopping the test program with qFatal on any SQL error, and that build or
 * read the raw bytes of export files so a test can compare them.
 */
#pragma once

#include "core/datamodule.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QVariant>

// Writes log rows straight into MAILINGS_LOG, as the workers and the monitor do.
inline qint64 addLogRow(TDataModuleMain &dm, int idMailings, const QString &date, const QString &type,
                        int error, const QString &text)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                             "VALUES (?, ?, ?, ?, ?)"));
    q.addBindValue(idMailings);
    q.addBindValue(date);
    q.addBindValue(type);
    q.addBindValue(error);
    q.addBindValue(text);
    if (!q.exec())
        qFatal("%s", qPrintable(q.lastError().text()));
    // The id the driver reports for the row just inserted, so a test can refer to that log row
    // afterwards.
    return q.lastInsertId().toLongLong();
}

inline void addCampaign(TDataModuleMain &dm, int id, const QString &name)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName) VALUES (?, ?)"));
    q.addBindValue(id);
    q.addBindValue(name);
    if (!q.exec())
        qFatal("%s", qPrintable(q.lastError().text()));
}

// The expected bytes of an export file: UTF-16 little-endian with its mark.
inline QByteArray utf16File(const QString &text)
{
    // The byte order mark comes first; each UTF-16 unit is then written low byte first, so 'A'
    // (0x0041) gives 41 00. A character outside the basic plane is already two QChar surrogates,
    // so it becomes two such pairs.
    QByteArray bytes("\xff\xfe", 2);
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

inline QByteArray readAll(const QString &fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}
