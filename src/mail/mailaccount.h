#pragma once

#include "core/errors.h"

#include <QString>

class QSqlRecord;
class TPasswordResolver;

// The columns of an ACCOUNTS row that the mail code reads. Filled from the row;
// the passwords never leave this struct except towards the server.
struct TMailAccount
{
    QString AccountType;      // "POP3" selects POP3; anything else IMAP4
    QString SMTPUseSSL;       // "", "SSL" or "TLS"
    QString SMTPServer;
    int SMTPPort = 0;
    bool SMTPAut = false;     // the server wants a login ("requiere autenticación")
    QString SMTPUserName;
    QString SMTPPassword;
    QString Email;
    QString EmailName;
    QString ReplyToEmail;
    bool POP3UseSSL = false;
    QString POP3Server;
    int POP3Port = 0;
    QString POP3UserName;
    QString POP3Password;
    QString ImapInBox;
    bool LeaveMessage = false;
    // "OAuth 2.0": the sessions log in with OAuthToken (XOAUTH2 or OAUTHBEARER) as
    // SMTPUserName and POP3UserName; anything else: with the passwords.
    QString AuthMethod;
    // The access token of this session, in memory only; the caller gets it
    // (mail::oauthAccessToken) before connecting.
    QString OAuthToken;

    // The row with its passwords, as the caller's resolver gives them: the password
    // columns, or for a database whose passwords are in the desktop's password
    // store, the store's entries. An entry missing from the store is asked for
    // (with the account's name) when this is called on the user-interface thread.
    static TMailAccount fromRecord(const QSqlRecord &record, const TPasswordResolver &passwords);
    // The row's columns only (a window that holds the passwords in its inputs).
    static TMailAccount fromColumns(const QSqlRecord &record);

    bool isPop3() const { return AccountType == QLatin1String("POP3"); }
    bool usesOAuth() const { return AuthMethod == QLatin1String("OAuth 2.0"); }
};

// A server refused the OAuth 2.0 access token of a login: the caller refreshes
// the token once and tries again.
class EOAuthLoginRefused : public EPellimoreError
{
public:
    using EPellimoreError::EPellimoreError;
};

// How the SMTP connection of an account is secured.
enum class TSmtpSecurity {
    None,      // clear text
    StartTls,  // upgraded with STARTTLS, which the server must offer
    Implicit   // TLS from the first byte (port 465)
};
namespace mail {
TSmtpSecurity smtpSecurity(const TMailAccount &account);
} // namespace mail
