/*
 * Builds a TMailAccount from an ACCOUNTS row and chooses how its SMTP connection is secured.
 * fromColumns copies each column. fromRecord starts from that copy and, unless the account uses
 * OAuth, overwrites both passwords with what the resolver returns.
 */
#include "mailaccount.h"

#include "core/secretstore.h"

#include <QSqlRecord>
#include <QVariant>

namespace {
QString text(const QSqlRecord &r, const char *name)
{
    const QVariant v = r.value(QLatin1String(name));
    return v.isNull() ? QString() : v.toString();
}
int number(const QSqlRecord &r, const char *name)
{
    // A null or non-numeric column reads as 0, so the boolean fields built from it become false.
    return r.value(QLatin1String(name)).toInt();
}
}  // namespace

TMailAccount TMailAccount::fromRecord(const QSqlRecord &r, const TPasswordResolver &passwords)
{
    TMailAccount a = fromColumns(r);
    // An OAuth account has no passwords to ask for.
    if (a.usesOAuth())
        return a;
    // The resolver gets the whole record with the table and column names, so it may hand back the
    // column itself or a stored entry.
    a.SMTPPassword = passwords.password(r, QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"));
    a.POP3Password = passwords.password(r, QStringLiteral("ACCOUNTS"), QStringLiteral("POP3Password"));
    return a;
}

TMailAccount TMailAccount::fromColumns(const QSqlRecord &r)
{
    TMailAccount a;
    a.AccountType = text(r, "AccountType");
    a.SMTPUseSSL = text(r, "SMTPUseSSL");
    a.SMTPServer = text(r, "SMTPServer");
    a.SMTPPort = number(r, "SMTPPort");
    a.SMTPAut = number(r, "SMTPAut") != 0;
    a.SMTPUserName = text(r, "SMTPUserName");
    a.SMTPPassword = text(r, "SMTPPassword");
    a.Email = text(r, "Email");
    a.EmailName = text(r, "EmailName");
    a.ReplyToEmail = text(r, "ReplyToEmail");
    a.POP3UseSSL = number(r, "POP3UseSSL") != 0;
    a.POP3Server = text(r, "POP3Server");
    a.POP3Port = number(r, "POP3Port");
    a.POP3UserName = text(r, "POP3UserName");
    a.POP3Password = text(r, "POP3Password");
    a.ImapInBox = text(r, "ImapInBox");
    a.LeaveMessage = number(r, "LeaveMessage") != 0;
    a.AuthMethod = text(r, "AuthMethod");
    return a;
}

TSmtpSecurity mail::smtpSecurity(const TMailAccount &account)
{
    // An empty mode wins over the port: "" on 465 gives None, while "TLS" gives Implicit on 465
    // and StartTls on 587.
    if (account.SMTPUseSSL.isEmpty())
        return TSmtpSecurity::None;
    // Nothing but TLS from the first byte can work on the submissions port.
    if (account.SMTPPort == 465)
        return TSmtpSecurity::Implicit;
    if (account.SMTPUseSSL == QLatin1String("SSL") || account.SMTPUseSSL == QLatin1String("TLS"))
        return TSmtpSecurity::StartTls;
    return TSmtpSecurity::None;  // another value: the handler is there, no TLS is asked for
}
