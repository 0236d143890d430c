/*
 * Builds a ready-to-send campaign for the sending tests. It writes a CSV of contacts into the
 * given folder, adds an SMTP account on the test server's port, and registers the CSV as list 1.
 * It then inserts campaign 1, which points at account 1 and list 1 and carries the subject and
 * HTML with [[Nombre]] merge tags.
 */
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
        // The folder is joined without a separator, so it must end with one.
        const QString csv = folder + QStringLiteral("contactos.csv");
        QFile f(csv);
        f.open(QIODevice::WriteOnly);
        f.write("Email,Nombre\r\n");
        for (const QString &row : rows)
            f.write(row.toUtf8() + "\r\n");
        f.close();
        TTestAccount account;
        account.smtpPort = smtpPort;
        account.emailName = QStringLiteral("Boletín de Pellimore");
        // The account (default id 1) and the list are inserted before the campaign row, which
        // refers to both as ID_ACCOUNTS 1 and ID_MAILLISTS 1.
        addSmtpAccount(dm, account);
        addCsvList(dm, 1, QStringLiteral("Clientes"), csv);
        execOrFail(dm,
                   QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, "
                                  "ID_MAILLISTS, Message, MessageTxt, IsPlainText, SendVia, Start) "
                                  "VALUES (1, 'Otoño', ?, 1, 1, ?, 'Querido/a [[Nombre]]: novedades.', 0, 'TO', 1)"),
                   {subject, html});
    }
};
