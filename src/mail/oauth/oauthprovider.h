#pragma once

// Where an account signs in with OAuth 2.0 and what it asks for: the provider's
// authorization and token endpoints, the scope and the application's client
// identity. Microsoft and Google have presets; "Otro" names any authorization
// server.

#include <QDateTime>
#include <QString>

class QSqlRecord;

struct TOAuthProvider
{
    QString kind;          // "microsoft", "google" or "other"
    QString authorizeUrl;
    QString tokenUrl;
    QString scope;         // space separated
    QString clientId;
    QString clientSecret;  // Google's desktop clients carry one (it is not secret)

    bool isComplete() const { return !authorizeUrl.isEmpty() && !tokenUrl.isEmpty() && !clientId.isEmpty(); }
};

// The servers a provider proposes for an account.
struct TOAuthServers
{
    QString smtpServer;
    int smtpPort = 0;
    QString smtpSecurity;  // as SMTPUseSSL: "TLS" (STARTTLS)
    QString imapServer;
    int imapPort = 0;
    QString pop3Server;
    int pop3Port = 0;
};

// What an account signs in with.
struct TOAuthAccount
{
    TOAuthProvider provider;
    QString user;  // the mailbox the token is for (the SASL user name)
};

namespace mail {

// The values of the account column AuthMethod, as the window shows them.
inline QString authPassword() { return QStringLiteral("Contraseña"); }
inline QString authOAuth2() { return QStringLiteral("OAuth 2.0"); }
// The values of the column OAuthProvider, as the window shows them.
inline QString providerMicrosoft() { return QStringLiteral("Microsoft 365 / Outlook.com"); }
inline QString providerGoogle() { return QStringLiteral("Google (Gmail / Workspace)"); }
inline QString providerOther() { return QStringLiteral("Otro"); }
// "microsoft", "google" or "other" for a value of OAuthProvider.
QString providerKind(const QString &shown);

// A provider's endpoints and scope ("microsoft", "google"); for "other" only the
// kind. clientId and clientSecret come from the build's defaults when it has any.
TOAuthProvider oauthPreset(const QString &kind);
TOAuthServers oauthServers(const QString &kind);
// The provider of an ACCOUNTS row (AuthMethod "OAuth2"): its OAuth columns.
TOAuthProvider oauthProviderOf(const QSqlRecord &row);

}  // namespace mail
