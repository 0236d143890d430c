/*
 * Fills the database behind dm with a demonstration data set. It writes a five-member CSV list
 * into folder, then inserts two accounts, two mailing lists that read that CSV, seven campaigns in
 * different states, a send log for campaign 1 and three application-wide log rows. It reopens the
 * data module's queries at the end.
 */
#include "demodatabase.h"

#include "core/datamodule.h"
#include "core/errors.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>

namespace {

// Values bind to the ? placeholders in order. A failing statement throws EPellimoreError carrying
// the SQL and the driver's message, so the first error stops the whole fill.
void exec(TDataModuleMain &dm, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(dm.Connection());
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        throw EPellimoreError(sql + QStringLiteral(": ") + q.lastError().text());
}

} // namespace

void fillDemoDatabase(TDataModuleMain &dm, const QString &folder)
{
    // folder is joined directly to the file name, so it must end with a separator.
    QFile csv(folder + QStringLiteral("socios.csv"));
    // If the CSV cannot be opened, nothing is written, but both lists below still name its path.
    if (csv.open(QIODevice::WriteOnly)) {
        csv.write("Email,Nombre,Movil\r\n");
        const char *const names[] = {"Ana García", "José Núñez", "Lucía Martín", "Pedro Sanz", "Marta Ruiz"};
        for (int i = 0; i < 5; ++i)
            csv.write(QStringLiteral("socio%1@example.com,%2,60012345%1\r\n").arg(i).arg(QString::fromUtf8(names[i])).toUtf8());
    }
    exec(dm, QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, SMTPUseSSL, SMTPServer, "
                            "SMTPPort, Email, EmailName, Verified) VALUES "
                            "(1, 'Boletín del club', 'IMAP', 'TLS', 'smtp.example.com', 587, 'boletin@example.com', "
                            "'Club de Montaña', 1), "
                            "(2, 'Secretaría', 'POP3', 'TLS', 'smtp.example.com', 587, 'secretaria@example.com', "
                            "'Secretaría del club', 0)"));
    // Both lists read the same CSV file.
    exec(dm, QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, EmailField, MobileField) "
                            "VALUES (1, 'Socios', 'CSV', ?, 'Email', 'Movil'), "
                            "(2, 'Voluntarios', 'CSV', ?, 'Email', 'Movil')"),
         {csv.fileName(), csv.fileName()});
    struct Campaign
    {
        int id;
        const char *name;
        const char *schedule;
        int finished, completed, failed, size, account;
        const char *via;
        const char *date;
    };
    // Each row gives id, name, schedule, finished flag, completed, failed, size, account, SendVia
    // and modified date. An empty schedule means none.
    const Campaign campaigns[] = {
        {1, "Bienvenida 2024", "", 1, 412, 3, 18, 1, "TO", "2024-01-08"},
        {2, "Asamblea anual", "", 1, 398, 11, 24, 2, "TO", "2024-02-15"},
        {3, "Recordatorio cuota", "", 1, 405, 0, 0, 1, "SMS", "2024-03-01"},
        {4, "Salida a Gredos", "2024-05-18 09:00", 0, 120, 2, 32, 1, "TO", "2024-05-02"},
        {5, "Boletín de junio", "2099-06-01 10:30", 0, 0, 0, 41, 1, "TO", "2024-05-20"},
        {6, "Aviso de lluvia", "", 0, 0, 0, 0, 2, "SMS", "2024-05-21"},
        {7, "Borrador: fiesta de verano", "", 0, 0, 0, 27, 1, "TO", "2024-05-22"},
    };
    // Every campaign uses list 1. IsPlainText is true only for SMS, RecNo is completed plus failed
    // (campaign 4: 120 + 2 = 122), and only campaign 4 is stored paused.
    for (const Campaign &c : campaigns)
        exec(dm, QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, ID_MAILLISTS, "
                                "Message, MessageTxt, IsPlainText, SendVia, ScheduleStart, Finished, Completed, "
                                "Failed, RecNo, CampaignSize, ModifiedDate, Pause) "
                                "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
             {c.id, QString::fromUtf8(c.name), QString::fromUtf8(c.name), c.account,
              // An SMS campaign keeps its text in Message.
              QString::fromLatin1(c.via) == "SMS"
                  ? QStringLiteral("Hola [[Nombre]]: %1").arg(QString::fromUtf8(c.name))
                  : QStringLiteral("<p>Hola [[Nombre]],</p><p>%1</p>").arg(QString::fromUtf8(c.name)),
              QStringLiteral("Hola [[Nombre]]: %1").arg(QString::fromUtf8(c.name)), QString::fromLatin1(c.via) == "SMS",
              QString::fromLatin1(c.via), QString::fromLatin1(c.schedule), c.finished, c.completed, c.failed,
              c.completed + c.failed, c.size, QString::fromLatin1(c.date), c.id == 4 ? 1 : 0});
    // The campaign log and the application-wide rows of the monitor.
    // A failed recipient: its "MailSend" row with Error 1, then the server's reply.
    for (int i = 0; i < 40; ++i) {
        // i % 13 == 12 marks i = 12, 25 and 38, so three of the 40 recipients fail.
        const bool failed = i % 13 == 12;
        // The minutes are zero-padded. For example, i = 5 gives "2024-01-08 10:05:00".
        const QString date = QStringLiteral("2024-01-08 10:%1:00").arg(i, 2, 10, QLatin1Char('0'));
        exec(dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                                "VALUES (1, ?, 'MailSend', ?, ?)"),
             {date, failed ? 1 : 0, QStringLiteral("socio%1@example.com").arg(i)});
        // The error row shares the send row's date, which keeps the pair together when sorted by
        // date.
        if (failed)
            exec(dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) "
                                    "VALUES (1, ?, 'MailSendError', 1, ?)"),
                 {date, QStringLiteral("550 5.1.1 <socio%1@example.com>: Recipient address rejected").arg(i)});
    }
    exec(dm, QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, Error, LogText) VALUES "
                            "(0, '2024-02-01 08:00:00', 'UnSubscribe', 0, 'antiguo@example.com'), "
                            "(0, '2024-02-03 08:00:00', 'BouncedFailed', 1, 'no-existe@example.net'), "
                            "(0, '2024-02-04 08:00:00', 'Subscribe', 0, 'nueva@example.org')"));
    // Called last, once every row is in.
    dm.OpenQueries();
}
