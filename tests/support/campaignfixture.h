#pragma once

#include "datarows.h"

#include <QFile>
#include <QStringList>

// A campaign on a CSV list, sent through an account of the test SMTP server.
struct TCampaignFixture
{
    // rows: "email,Nombre" lines (the header "Email,Nombre" is written first).
    static void create(TDataModuleMain &dm, const QString &folder, const QStringList &rows, quint16 smtpPort,
                       const QString &subject = QStringLiteral("Hola [[Nombre]]"),
                       const QString &html = QStringLiteral("<p>Querido/a <b>[[Nombre]]</b>: novedades.</p>"))
    {
        const QString csv = folder + QStringLiteral("contactos.csv");
        QFile f(csv);
        f.open(QIODevice::WriteOnly);
        f.write("Email,Nombre\r\n");
        for (const QString &row : rows)
            f.write(row.toUtf8() + "\r\n");
        f.close();
        execOrFail(dm,
                   QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, SMTPUseSSL, "
                                  "SMTPServer, SMTPPort, Email, EmailName, PauseMessages, PauseTime, Verified) "
                                  "VALUES (1, 'Boletín', 'IMAP', '', '127.0.0.1', ?, 'boletin@example.com', "
                                  "'Boletín de Pellimore', 0, 0, 1)"),
                   {smtpPort});
        execOrFail(dm,
                   QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField) "
                                  "VALUES (1, 'Clientes', 'CSV', ?, 'Email')"),
                   {csv});
        execOrFail(dm,
                   QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, "
                                  "ID_MAILLISTS, Message, MessageTxt, IsPlainText, SendVia, Start) "
                                  "VALUES (1, 'Otoño', ?, 1, 1, ?, 'Querido/a [[Nombre]]: novedades.', 0, 'TO', 1)"),
                   {subject, html});
    }
};
