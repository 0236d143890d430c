#pragma once

// OAuth 2.0 tokens of the accounts: the refresh token kept in the password
// store as the passwords are (bound to the token endpoint, client and user it
// was issued for), the access token in memory only, refreshed within a minute of
// its expiry. Never written to the database, a log row, "error.txt" or an error
// text.

#include "oauthprovider.h"

#include <QDateTime>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QString>

class TSecrets;

struct TOAuthTokens
{
    QString accessToken;
    QString refreshToken;  // empty when the answer brought none (the old one stays)
    QDateTime expiresAt;   // UTC; invalid when the server did not say
    int lifetimeSecs = 0;  // expires_in of the answer
    QString user;          // the address the sign-in was for, when the answer tells it
};

Q_DECLARE_METATYPE(TOAuthTokens)

// The outcome of a token request. error is a Spanish text without any token.
struct TOAuthResult
{
    enum Status {
        Ok,
        SignInAgain,  // no refresh token, or the provider refused it (invalid_grant)
        Failed        // the endpoint unreachable, a malformed answer, a time-out...
    };
    Status status = Failed;
    TOAuthTokens tokens;
    QString error;

    bool ok() const { return status == Ok; }
};

// The most of an authorization server's answer that is read: a token answer is
// a few kilobytes.
constexpr qint64 kOAuthMaxAnswerBytes = 1 << 20;

// A network access manager whose replies are aborted as soon as more than
// kOAuthMaxAnswerBytes have come: a server cannot make the application hold an
// endless answer in memory (what came is then read as a malformed answer).
class TOAuthNetworkAccess : public QNetworkAccessManager
{
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override;
};

namespace mail {

constexpr int kOAuthTokenTimeoutMs = 30000;
// A token this close to its expiry is refreshed before a session (half its
// lifetime for tokens that live less than two minutes).
constexpr int kOAuthRefreshMarginSecs = 60;
// When a session should stop using tokens: their expiry less the margin.
QDateTime oauthRenewAt(const TOAuthTokens &tokens);

// Reads a token endpoint's JSON answer (RFC 6749 5.1 and 5.2).
TOAuthResult parseTokenAnswer(int httpStatus, const QByteArray &body, const QDateTime &now);

// The address an identity token (id_token) names, for display only: its
// signature is not checked, so nothing is decided on it.
QString userOfIdToken(const QString &idToken);

// Asks the token endpoint for a new access token with refreshToken. Blocks the
// calling thread (an event loop of its own) for at most timeoutMs; call it from
// a worker, never from the user-interface thread.
TOAuthResult refreshOAuthToken(const TOAuthProvider &provider, const QString &refreshToken,
                               int timeoutMs = kOAuthTokenTimeoutMs);

// The message of an account whose refresh token the provider refused.
QString signInAgainText(const QString &accountName);

// Keeps a sign-in: the refresh token to the password store (bound to the
// provider's token endpoint, client and user; without a store for this run only),
// the access token in memory. Returns an error text, empty when kept.
QString saveOAuthSignIn(TSecrets &secrets, qint64 accountId, const TOAuthAccount &account,
                        const TOAuthTokens &tokens);
// Whether a refresh token is known or kept for the account (asks the store).
bool hasOAuthSignIn(TSecrets &secrets, qint64 accountId, const TOAuthAccount &account);
// Forgets the account's tokens (memory and store).
void forgetOAuthSignIn(TSecrets &secrets, qint64 accountId);

// An access token for a session of the account: the one in memory when it has
// more than a minute left (and force is false), otherwise a refreshed one (the
// rotated refresh token kept). Blocks for the refresh; never on the
// user-interface thread during campaigns or the monitor.
TOAuthResult oauthAccessToken(TSecrets &secrets, qint64 accountId, const TOAuthAccount &account, bool force = false,
                              int timeoutMs = kOAuthTokenTimeoutMs);

}  // namespace mail
