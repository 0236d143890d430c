#pragma once

#include "core/datamodule.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

// Rows written straight into the application's tables (accounts, lists, campaigns)
// and read back, on the data module's connection. A statement that fails ends the
// test program: what follows would test nothing.
inline void execOrFail(TDataModuleMain &dm, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(dm.Connection());
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
}

// An account that sends through the test SMTP server on 127.0.0.1:smtpPort, in the clear
// (no pauses between messages).
struct TTestAccount
{
    int id = 1;
    QString name = QStringLiteral("Boletín");
    quint16 smtpPort = 0;
    QString email = QStringLiteral("boletin@example.com");
    QString emailName = QStringLiteral("Boletín");
    bool verified = true;
    QString password;  // none when empty
};

inline void addSmtpAccount(TDataModuleMain &dm, const TTestAccount &a)
{
    execOrFail(dm,
               QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, SMTPUseSSL, SMTPServer, "
                              "SMTPPort, Email, EmailName, PauseMessages, PauseTime, Verified, SMTPPassword) "
                              "VALUES (?, ?, 'IMAP', '', '127.0.0.1', ?, ?, ?, 0, 0, ?, ?)"),
               {a.id, a.name, a.smtpPort, a.email, a.emailName, a.verified ? 1 : 0,
                a.password.isEmpty() ? QVariant() : QVariant(a.password)});
}

// A contact list read from a CSV file whose addresses are in the column "Email"
// (and mobile numbers in mobileField, when given).
inline void addCsvList(TDataModuleMain &dm, int id, const QString &name, const QString &csvFile,
                       const QString &mobileField = {})
{
    execOrFail(dm,
               QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField, MobileField) "
                              "VALUES (?, ?, 'CSV', ?, 'Email', ?)"),
               {id, name, csvFile, mobileField.isEmpty() ? QVariant() : QVariant(mobileField)});
}

inline QSqlRecord campaignRow(TDataModuleMain &dm, int id)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("SELECT * FROM MAILINGS WHERE ID_MAILINGS = ?"));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return {};
    return q.record();
}

// Log rows stored for a campaign, oldest first, as "Type:Error:Text".
inline QStringList storedLog(TDataModuleMain &dm, int id)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("SELECT LogType, Error, LogText FROM MAILINGS_LOG WHERE ID_MAILINGS = ? "
                             "ORDER BY ID_MAILINGS_LOG"));
    q.addBindValue(id);
    q.exec();
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1:%2:%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    return rows;
}

// An SMS campaign (key 1) on a list of (mobile, name) rows kept in the
// application's own database; the text may hold merge tags.
inline int createSmsCampaign(TDataModuleMain &dm, const QList<QPair<QString, QString>> &rows, const QString &text)
{
    execOrFail(dm, QStringLiteral("CREATE TABLE CUSTOM_SMS (Id INTEGER PRIMARY KEY AUTOINCREMENT, Movil TEXT, Nombre TEXT)"));
    for (const auto &[mobile, name] : rows)
        execOrFail(dm, QStringLiteral("INSERT INTO CUSTOM_SMS (Movil, Nombre) VALUES (?, ?)"), {mobile, name});
    execOrFail(dm,
               QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, TableName, EmailField, "
                              "SQLText, MobileField) VALUES (1, 'Móviles', 'SQLite', ?, 'CUSTOM_SMS', 'Movil', "
                              "'SELECT * FROM CUSTOM_SMS', 'Movil')"),
               {dm.databaseFile()});
    execOrFail(dm,
               QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, ID_MAILLISTS, Message, SendVia, "
                              "IsPlainText, Start) VALUES (1, 'SMS', 1, ?, 'SMS', 1, 1)"),
               {text});
    return 1;
}
