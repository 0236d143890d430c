/*
 * Keeps and renews OAuth 2.0 tokens for mail accounts. Access tokens live in a process-wide hash
 * keyed by database ID and account ID and guarded by memoryLock. Refresh tokens go through
 * TSecrets under an ACCOUNTS/OAuthRefreshToken key, tagged with a binding built from token URL,
 * client ID and user. oauthAccessToken returns the cached access token until oauthRenewAt.
 * Otherwise, under refreshLock, it fetches the bound refresh token, calls the blocking
 * refreshOAuthToken and saves the result with saveOAuthSignIn. parseTokenAnswer turns any
 * token-endpoint answer into a TOAuthResult, for both the refresh here and the interactive
 * sign-in.
 */
#include "oauthtokens.h"

#include "core/secretstore.h"

#include <QEventLoop>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Table, column and row ID name one refresh token per account.
TSecretKey refreshKey(qint64 accountId)
{
    return {QStringLiteral("ACCOUNTS"), QStringLiteral("OAuthRefreshToken"), accountId};
}

// What a refresh token was issued for: a row (a restored copy) that points the
// account at another token endpoint or client must not send it there.
QString bindingOf(const TOAuthAccount &account)
{
    // JSON quoting keeps a comma or quote inside one field from shifting the boundary between
    // fields. The user is trimmed and lower-cased, so only a change of endpoint, client or mailbox
    // changes the binding, not letter case or spaces.
    return QString::fromUtf8(QJsonDocument(QJsonArray{QStringLiteral("oauth2"), account.provider.tokenUrl.trimmed(),
                                                      account.provider.clientId.trimmed(),
                                                      account.user.trimmed().toLower()})
                                 .toJson(QJsonDocument::Compact));
}

// The binding is stored beside the tokens so a cache hit is used only while the account still
// points at the same endpoint, client and user.
struct MemoryEntry
{
    QString binding;
    TOAuthTokens tokens;
};

QMutex &memoryLock()
{
    static QMutex m;
    return m;
}
// Function-local statics are created once on first use; every read and write of this hash happens
// under memoryLock.
QHash<QString, MemoryEntry> &memory()
{
    static QHash<QString, MemoryEntry> m;
    return m;
}
// One refresh at a time: the provider rotates the refresh token, and a second
// refresh with the old one would be refused as if the sign-in had been revoked.
QMutex &refreshLock()
{
    static QMutex m;
    return m;
}

// The database ID keeps account 7 of one database from sharing tokens with account 7 of another:
// the key has the form "<databaseId>/7".
QString memoryKey(const TSecrets &secrets, qint64 accountId)
{
    return secrets.databaseId() + u'/' + QString::number(accountId);
}

QString oneLine(QString s)
{
    s.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s.left(300).trimmed();
}

}  // namespace

// Every request through this manager gets the size guard. The connection's context is the reply
// itself, so the lambda goes away with the reply.
QNetworkReply *TOAuthNetworkAccess::createRequest(Operation op, const QNetworkRequest &request, QIODevice *data)
{
    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, request, data);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kOAuthMaxAnswerBytes)
            reply->abort();
    });
    return reply;
}

namespace mail {

// The payload is the second dot-separated part, base64url-decoded. The first of email,
// preferred_username or upn holding an '@' is returned, cut to 254 characters. A token with fewer
// than two parts, or a payload that does not decode to a JSON object, gives an empty string.
QString userOfIdToken(const QString &idToken)
{
    const QStringList parts = idToken.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return {};
    const QByteArray json = QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding);
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    for (const char *claim : {"email", "preferred_username", "upn"}) {
        const QString v = o.value(QLatin1String(claim)).toString();
        if (v.contains(QLatin1Char('@')))
            return v.left(254);
    }
    return {};
}

// Checks run in order: unparsable body, error field or HTTP status 400 or above, then a missing
// access_token. A 400 with {"error":"invalid_grant"} yields SignInAgain; a 400 with an HTML body
// yields "(HTTP 400)"; a 200 with {} yields the missing access_token text. The status stays Failed
// unless set otherwise.
TOAuthResult parseTokenAnswer(int httpStatus, const QByteArray &body, const QDateTime &now)
{
    TOAuthResult r;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body.left(kOAuthMaxAnswerBytes), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        r.error = httpStatus >= 400
            ? QStringLiteral("El servidor de autorización rechazó la petición (HTTP %1).").arg(httpStatus)
            : QStringLiteral("El servidor de autorización respondió algo que no es una respuesta de OAuth 2.0 "
                             "(JSON mal formado).");
        return r;
    }
    const QJsonObject o = doc.object();
    const QString error = o.value(QLatin1String("error")).toString();
    if (!error.isEmpty() || httpStatus >= 400) {
        const QString description = oneLine(o.value(QLatin1String("error_description")).toString());
        if (error == QLatin1String("invalid_grant")) {
            r.status = TOAuthResult::SignInAgain;
            r.error = QStringLiteral("El proveedor ya no acepta la sesión iniciada (invalid_grant)%1")
                          .arg(description.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + description);
        } else {
            r.error = QStringLiteral("El servidor de autorización rechazó la petición: %1%2")
                          .arg(error.isEmpty() ? QStringLiteral("HTTP %1").arg(httpStatus) : oneLine(error),
                               description.isEmpty() ? QString() : QStringLiteral(" (") + description + u')');
        }
        return r;
    }
    const QString access = o.value(QLatin1String("access_token")).toString();
    if (access.isEmpty()) {
        r.error = QStringLiteral("El servidor de autorización no entregó ningún token de acceso (falta access_token).");
        return r;
    }
    r.status = TOAuthResult::Ok;
    r.tokens.accessToken = access;
    r.tokens.refreshToken = o.value(QLatin1String("refresh_token")).toString();
    const QJsonValue expires = o.value(QLatin1String("expires_in"));
    // expires_in is accepted as a number or a string, so 3600 and "3600" both give 3600. Absent,
    // zero or negative leaves expiresAt invalid. The lifetime is capped at 2^30 to fit an int.
    const qint64 secs = expires.isString() ? expires.toString().toLongLong() : qint64(expires.toDouble());
    if (secs > 0) {
        r.tokens.expiresAt = now.toUTC().addSecs(secs);
        r.tokens.lifetimeSecs = int(qMin<qint64>(secs, 1 << 30));
    }
    r.tokens.user = userOfIdToken(o.value(QLatin1String("id_token")).toString());
    return r;
}

TOAuthResult refreshOAuthToken(const TOAuthProvider &provider, const QString &refreshToken, int timeoutMs)
{
    TOAuthResult r;
    // An empty refresh token is answered without contacting the server.
    if (refreshToken.isEmpty()) {
        r.status = TOAuthResult::SignInAgain;
        r.error = QStringLiteral("No hay ninguna sesión iniciada.");
        return r;
    }
    const QUrl url(provider.tokenUrl);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        r.error = QStringLiteral("La dirección del token de la cuenta no es válida.");
        return r;
    }
    // Qt's flow reports a refused refresh only in a log line; the answer itself
    // tells a revoked sign-in (invalid_grant) from a server that cannot be reached.
    TOAuthNetworkAccess nam;
    // Redirects are followed, except from https to http.
    nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(timeoutMs);
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    form.addQueryItem(QStringLiteral("refresh_token"), refreshToken);
    form.addQueryItem(QStringLiteral("client_id"), provider.clientId);
    if (!provider.clientSecret.isEmpty())
        form.addQueryItem(QStringLiteral("client_secret"), provider.clientSecret);
    QByteArray body = form.query(QUrl::FullyEncoded).toUtf8();
    // A '+' is a space in a form body; tokens may hold one.
    body.replace('+', "%2B");
    QNetworkReply *reply = nam.post(request, body);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // The deadline aborts the reply, and abort emits finished, which ends the loop. The transfer
    // timeout is a second limit on a stalled transfer.
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    // A reply that already finished has emitted finished before the connection existed, so exec
    // would wait until the deadline.
    if (!reply->isFinished())
        loop.exec();
    // The single-shot deadline is inactive only after it fired, so an active one means the reply
    // ended in time.
    const bool timedOut = !deadline.isActive();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->read(kOAuthMaxAnswerBytes);
    const QNetworkReply::NetworkError netError = reply->error();
    const QString host = url.host();
    // Status, body and error are copied out first because the reply is deleted before any return.
    delete reply;
    if (timedOut)
        return {TOAuthResult::Failed, {},
                QStringLiteral("El servidor de autorización %1 no responde: se agotó el tiempo de espera.").arg(host)};
    if (status == 0 && netError != QNetworkReply::NoError)
        return {TOAuthResult::Failed, {},
                QStringLiteral("No se pudo conectar con el servidor de autorización %1.").arg(host)};
    return parseTokenAnswer(status, answer, QDateTime::currentDateTimeUtc());
}

// The margin is the smaller of 60 s and half the lifetime. 3600 s renews 60 s before expiry, 90 s
// renews 45 s before, and an unknown lifetime counts as 120 s, giving 60 s. An invalid expiry
// gives an invalid time, which fresh() treats as never due.
QDateTime oauthRenewAt(const TOAuthTokens &tokens)
{
    if (!tokens.expiresAt.isValid())
        return {};
    const int lifetime = tokens.lifetimeSecs > 0 ? tokens.lifetimeSecs : 2 * kOAuthRefreshMarginSecs;
    return tokens.expiresAt.addSecs(-qMin(kOAuthRefreshMarginSecs, lifetime / 2));
}

QString signInAgainText(const QString &accountName)
{
    return QStringLiteral("Debe iniciar sesión de nuevo en la cuenta \"%1\".").arg(accountName);
}

// The access token is cached even when no refresh token came. An empty refresh token is not
// stored, so a stored earlier one stays. When the store refuses the write, the token is still kept
// for this run and the error text is returned.
QString saveOAuthSignIn(TSecrets &secrets, qint64 accountId, const TOAuthAccount &account,
                        const TOAuthTokens &tokens)
{
    const QString binding = bindingOf(account);
    {
        QMutexLocker locker(&memoryLock());
        memory().insert(memoryKey(secrets, accountId), {binding, tokens});
    }
    if (tokens.refreshToken.isEmpty())
        return {};
    if (!secrets.inStore()) {
        // No password store: the sign-in lasts this run only; never the database.
        secrets.setKnown(refreshKey(accountId), tokens.refreshToken, binding);
        return {};
    }
    const TSecretResult w = secrets.write(refreshKey(accountId), tokens.refreshToken, binding);
    if (!w.ok()) {
        secrets.setKnown(refreshKey(accountId), tokens.refreshToken, binding);
        return w.error;
    }
    return {};
}

// The store is read only when nothing is known for the key yet; a known value under another
// binding gives false without a read.
bool hasOAuthSignIn(TSecrets &secrets, qint64 accountId, const TOAuthAccount &account)
{
    const TSecretBinding binding{bindingOf(account), {}};
    if (secrets.knownFor(refreshKey(accountId), binding))
        return true;
    if (secrets.inStore() && !secrets.known(refreshKey(accountId))) {
        secrets.read(refreshKey(accountId));
        return secrets.knownFor(refreshKey(accountId), binding).has_value();
    }
    return false;
}

// Without a store, setKnown replaces the kept refresh token with an empty value and binding.
void forgetOAuthSignIn(TSecrets &secrets, qint64 accountId)
{
    {
        QMutexLocker locker(&memoryLock());
        memory().remove(memoryKey(secrets, accountId));
    }
    if (secrets.inStore())
        secrets.remove(refreshKey(accountId));
    else
        secrets.setKnown(refreshKey(accountId), {}, {});
}

// Lock order: memoryLock is never held while waiting for refreshLock. fresh() and saveOAuthSignIn
// take memoryLock only briefly, inside refreshLock. With force true the cache is skipped both
// times and a refresh is always made.
TOAuthResult oauthAccessToken(TSecrets &secrets, qint64 accountId, const TOAuthAccount &account, bool force,
                              int timeoutMs)
{
    const QString key = memoryKey(secrets, accountId);
    const QString binding = bindingOf(account);
    auto fresh = [&]() -> std::optional<TOAuthTokens> {
        QMutexLocker locker(&memoryLock());
        const auto it = memory().constFind(key);
        if (it == memory().constEnd() || it->binding != binding || it->tokens.accessToken.isEmpty())
            return std::nullopt;
        const QDateTime renew = oauthRenewAt(it->tokens);
        if (renew.isValid() && QDateTime::currentDateTimeUtc() >= renew)
            return std::nullopt;
        return it->tokens;
    };
    if (!force)
        if (auto t = fresh())
            return {TOAuthResult::Ok, *t, {}};

    QMutexLocker refreshing(&refreshLock());
    // Another session may have refreshed while this one waited.
    if (!force)
        if (auto t = fresh())
            return {TOAuthResult::Ok, *t, {}};

    const TSecretBinding bound{binding, {}};
    std::optional<QString> refresh = secrets.knownFor(refreshKey(accountId), bound);
    if (!refresh && secrets.inStore()) {
        secrets.read(refreshKey(accountId));
        refresh = secrets.knownFor(refreshKey(accountId), bound);
    }
    // An empty stored value counts as no sign-in, just like a missing one.
    if (!refresh || refresh->isEmpty())
        return {TOAuthResult::SignInAgain, {}, QStringLiteral("No hay ninguna sesión iniciada.")};
    TOAuthResult r = refreshOAuthToken(account.provider, *refresh, timeoutMs);
    if (!r.ok())
        return r;
    if (r.tokens.refreshToken.isEmpty())
        r.tokens.refreshToken = *refresh;  // no rotation: the old one stays good
    // When the answer names no user, the account's user is kept so later displays still show the
    // mailbox.
    if (r.tokens.user.isEmpty())
        r.tokens.user = account.user;
    const QString kept = saveOAuthSignIn(secrets, accountId, account, r.tokens);
    Q_UNUSED(kept)  // kept for this run in memory when the store refused it
    return r;
}

}  // namespace mail
