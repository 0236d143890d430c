#include "upgrade.h"

#include "core/errors.h"
#include "core/transaction.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace {

// A word list as a SQL expression: the lines joined by lineEnd (a SQL expression).
QString sqlLines(const QStringList &lines, const QString &lineEnd)
{
    QStringList quoted;
    for (QString line : lines)
        quoted << u'\'' + line.replace(u'\'', QLatin1String("''")) + u'\'';
    return quoted.join(QStringLiteral(" || %1 || ").arg(lineEnd));
}

// Replaces a column's former default list by the current one; a list whose
// lines differ from the former default (the user edited it) stays as it is.
// Line ends are compared without their CR.
QString replaceDefaultWords(const QString &column, const QStringList &former, const QStringList &current)
{
    // Stored as the installed database and the settings window keep them: CR LF.
    return QStringLiteral("UPDATE SETTINGS SET %1 = %2\nWHERE replace(%1, char(13), '') = %3;")
        .arg(column, sqlLines(current, QStringLiteral("char(13, 10)")), sqlLines(former, QStringLiteral("char(10)")));
}

} // namespace

const TMonitorWords &core::installedMonitorWords()
{
    static const TMonitorWords words = {
        {QStringLiteral("darme de alta"), QStringLiteral("dadme de alta"), QStringLiteral("quiero suscribirme"),
         QStringLiteral("deseo suscribirme"), QStringLiteral("me gustaría suscribirme"),
         QStringLiteral("sign me up"), QStringLiteral("please subscribe me"), QStringLiteral("add me to your list"),
         QStringLiteral("add me to your mailing list"), QStringLiteral("add me to the mailing list")},
        {QStringLiteral("darme de baja"), QStringLiteral("dadme de baja"), QStringLiteral("denme de baja"),
         QStringLiteral("baja de la lista"), QStringLiteral("baja del boletín"),
         QStringLiteral("baja de la newsletter"), QStringLiteral("desuscribir"),
         QStringLiteral("anular suscripción"), QStringLiteral("anular mi suscripción"),
         QStringLiteral("cancelar suscripción"), QStringLiteral("cancelar mi suscripción"),
         QStringLiteral("no quiero recibir más"), QStringLiteral("no deseo recibir más"),
         QStringLiteral("unsubscribe"), QStringLiteral("remove me from your list"),
         QStringLiteral("remove me from the list"), QStringLiteral("remove me from this list"),
         QStringLiteral("remove me from your mailing list"), QStringLiteral("remove me from the mailing list")},
        {QStringLiteral("Undelivered Mail Returned to Sender"), QStringLiteral("Delivery Status Notification (Failure)"),
         QStringLiteral("Mail delivery failed"), QStringLiteral("Undeliverable:"), QStringLiteral("failure notice"),
         QStringLiteral("Returned mail:"), QStringLiteral("Mensaje no entregado"),
         QStringLiteral("No se puede entregar:"), QStringLiteral("Notificación de estado de entrega (error)")},
    };
    return words;
}

const TMonitorWords &core::formerMonitorWords()
{
    static const TMonitorWords words = {
        {QStringLiteral("darme de alta"), QStringLiteral("quiero suscribirme"), QStringLiteral("deseo suscribirme"),
         QStringLiteral("alta en el boletín"), QStringLiteral("alta newsletter"), QStringLiteral("sign me up"),
         QStringLiteral("join newsletter")},
        {QStringLiteral("darme de baja"), QStringLiteral("baja"), QStringLiteral("desuscribir"),
         QStringLiteral("anular suscripción"), QStringLiteral("cancelar suscripción"), QStringLiteral("unsubscribe"),
         QStringLiteral("remove me")},
        {QStringLiteral("Undelivered Mail Returned to Sender"), QStringLiteral("Delivery Status Notification (Failure)"),
         QStringLiteral("Mail delivery failed"), QStringLiteral("Undeliverable"), QStringLiteral("Delivery failure"),
         QStringLiteral("failure notice"), QStringLiteral("Returned mail"), QStringLiteral("Mensaje no entregado"),
         QStringLiteral("No se puede entregar"), QStringLiteral("Error de entrega"),
         QStringLiteral("Notificación de estado de entrega")},
    };
    return words;
}

const TConfirmationWords &core::confirmationDefaults()
{
    static const TConfirmationWords words = {
        QStringLiteral("Confirme que desea volver a recibir nuestros mensajes"),
        QStringLiteral("Hemos recibido una petición para volver a enviar nuestros mensajes a esta dirección, que se "
                       "dio de baja.\n"
                       "\n"
                       "Si la ha enviado usted, responda a este mensaje sin cambiar el asunto y volverá a recibirlos.\n"
                       "\n"
                       "Si no la ha enviado usted, no haga nada: seguirá sin recibir nuestros mensajes."),
    };
    return words;
}

const QStringList &core::upgradeScripts()
{
    static const QStringList scripts = {
        QString(),
        QStringLiteral("ALTER TABLE [MAILLISTS]\n"
                       " ADD COLUMN [MobileField] Varchar(50);"),
        QStringLiteral("ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [DelayMobile] INTEGER;"),
        QStringLiteral("ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [PauseTimeMobile] INTEGER;\n"
                       "\n"
                       "ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [PauseMessagesMobile] INTEGER;"),
        QStringLiteral("UPDATE SETTINGS\n"
                       "SET \n"
                       "DelayMobile = 3,\n"
                       "PauseMessagesMobile = 30,\n"
                       "PauseTimeMobile = 30"),
        // Key-word lists made of whole phrases: single words such as "baja"
        // matched everyday subjects ("Rebajas", "Oferta de trabajo").
        replaceDefaultWords(QStringLiteral("SubscribeText"), formerMonitorWords().subscribe,
                            installedMonitorWords().subscribe)
            + u'\n' + replaceDefaultWords(QStringLiteral("UnSubscribeText"), formerMonitorWords().unsubscribe,
                                           installedMonitorWords().unsubscribe)
            + u'\n' + replaceDefaultWords(QStringLiteral("BounceFailed"), formerMonitorWords().bounce,
                                           installedMonitorWords().bounce),
        // The random secret that seals the identification of every message sent, so
        // that returned mail can prove which message it answers; and, as passwords
        // live in the desktop's password store, the database's own name for its
        // entries there and the reason last given for keeping them here instead.
        QStringLiteral("ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [MailIdSecret] TEXT;\n"
                       "\n"
                       "ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [SecretsId] TEXT;\n"
                       "\n"
                       "ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [SecretsNotice] TEXT;"),
        // An address that unsubscribed is subscribed again only when it answers a
        // confirmation message: its subject and text.
        QStringLiteral("ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [ConfirmSubject] TEXT;\n"
                       "\n"
                       "ALTER TABLE [SETTINGS]\n"
                       " ADD COLUMN [ConfirmText] TEXT;\n"
                       "\n"
                       "UPDATE SETTINGS SET ConfirmSubject = %1 WHERE ConfirmSubject IS NULL;\n"
                       "\n"
                       "UPDATE SETTINGS SET ConfirmText = %2 WHERE ConfirmText IS NULL;")
            .arg(sqlLines({confirmationDefaults().subject}, QString()),
                 sqlLines(confirmationDefaults().text.split(u'\n'), QStringLiteral("char(13, 10)"))),
        // The account's "requiere autenticación" box decides whether the SMTP session
        // logs in (before, a user name did, whatever the box said): accounts that
        // logged in keep doing so, with their box ticked.
        QStringLiteral("UPDATE ACCOUNTS SET SMTPAut = 1\n"
                       "WHERE COALESCE(SMTPUserName, '') <> '' AND COALESCE(SMTPAut, 0) = 0"),
        // Providers' limits pause a campaign rather than fail its recipients: the
        // wait before the next try while the server says the limit holds (minutes,
        // 0 when no limit paused the run); the account's own limits of recipients
        // per minute, hour and day (NULL: none); the recipients the server asked to
        // try again later; and every envelope recipient sent, which the sliding
        // windows of an account count.
        QStringLiteral("ALTER TABLE [MAILINGS]\n"
                       " ADD COLUMN [LimitWait] INTEGER DEFAULT 0;\n"
                       "\n"
                       "ALTER TABLE [ACCOUNTS]\n"
                       " ADD COLUMN [MaxPerMinute] INTEGER;\n"
                       "\n"
                       "ALTER TABLE [ACCOUNTS]\n"
                       " ADD COLUMN [MaxPerHour] INTEGER;\n"
                       "\n"
                       "ALTER TABLE [ACCOUNTS]\n"
                       " ADD COLUMN [MaxPerDay] INTEGER;\n"
                       "\n"
                       "CREATE TABLE IF NOT EXISTS DEFERRED_RECIPIENTS (\n"
                       "  ID_MAILINGS INTEGER NOT NULL,\n"
                       "  RecNo       INTEGER NOT NULL,\n"
                       "  Address     TEXT,\n"
                       "  FirstTry    TEXT,\n"
                       "  NextTry     TEXT,\n"
                       "  Tries       INTEGER DEFAULT 1,\n"
                       "  LastReply   TEXT,\n"
                       "  PRIMARY KEY (ID_MAILINGS, RecNo)\n"
                       ");\n"
                       "\n"
                       "CREATE TABLE IF NOT EXISTS SENT_RECIPIENTS (\n"
                       "  ID_ACCOUNTS INTEGER NOT NULL,\n"
                       "  SentAt      TEXT NOT NULL,\n"
                       "  Recipients  INTEGER NOT NULL\n"
                       ");\n"
                       "\n"
                       "CREATE INDEX IF NOT EXISTS IX_SENT_RECIPIENTS ON SENT_RECIPIENTS (ID_ACCOUNTS, SentAt)"),
        // Accounts that sign in with OAuth 2.0 (Microsoft 365, Outlook.com, Gmail or
        // another authorization server): the method, the provider, its endpoints and
        // scope, and the application's client identity. The tokens are never here.
        QStringLiteral("ALTER TABLE [ACCOUNTS]\n ADD COLUMN [AuthMethod] TEXT;\n\n"
                       "ALTER TABLE [ACCOUNTS]\n ADD COLUMN [OAuthProvider] TEXT;\n\n"
                       "ALTER TABLE [ACCOUNTS]\n ADD COLUMN [OAuthAuthorizeUrl] TEXT;\n\n"
                       "ALTER TABLE [ACCOUNTS]\n ADD COLUMN [OAuthTokenUrl] TEXT;\n\n"
                       "ALTER TABLE [ACCOUNTS]\n ADD COLUMN [OAuthScope] TEXT;\n\n"
                       "ALTER TABLE [ACCOUNTS]\n ADD COLUMN [OAuthClientId] TEXT;\n\n"
                       "ALTER TABLE [ACCOUNTS]\n ADD COLUMN [OAuthClientSecret] TEXT;"),
    };
    return scripts;
}

int core::currentSchemaVersion()
{
    return int(upgradeScripts().size());
}

namespace {

int storedVersion(QSqlDatabase &db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT * FROM SETTINGS")))
        throw EPellimoreError(QStringLiteral("No se pueden leer los ajustes de la base de datos: %1")
                                  .arg(q.lastError().text()));
    if (!q.record().contains(QStringLiteral("DBVersion")) || !q.next())
        return 0;
    return q.value(QStringLiteral("DBVersion")).toInt();  // NULL counts as 0
}

// Runs one statement of a script; a column that is already there means the
// script has run before.
void runStatement(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery q(db);
    if (q.exec(statement)
        || q.lastError().databaseText().contains(QLatin1String("duplicate column name"), Qt::CaseInsensitive))
        return;
    core::raiseSqlError(q.lastError());
}

} // namespace

QList<int> core::upgradeSchema(QSqlDatabase db)
{
    const int from = storedVersion(db);
    const int count = currentSchemaVersion();
    QList<int> ran;
    int step = qMax(from, 0);
    try {
        TTransaction transaction(db);
        for (; step < count; ++step) {
            ran << step;
            for (const QString &statement : upgradeScripts().at(step).split(u';'))
                if (!statement.trimmed().isEmpty())
                    runStatement(db, statement);
        }
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral("UPDATE SETTINGS SET DBVersion = ?")))
            raiseSqlError(q.lastError());
        q.addBindValue(count);
        execQuery(q);
        transaction.Commit();
    } catch (const EDatabaseError &e) {
        // The transaction has rolled back: the stored version stays.
        throw EPellimoreError(QStringLiteral("No se ha podido actualizar la base de datos (versión %1): %2")
                                  .arg(qMin(step + 1, count))
                                  .arg(e.message()));
    }
    return ran;
}
