/*
 * Builds vmime sessions, configures their services from account settings, and turns a failed
 * connect into a text or an exception. configure wires in the password or OAuth login, certificate
 * checks, time-outs tied to the cancel flag, the socket factory and the recorder that fills the
 * shared ServerReplies. The error helpers later read that ServerReplies. connectErrorText and
 * rethrowOAuthRefusal rethrow the exception being handled, so they must be called from inside a
 * catch.
 */
#include "servicesetup.h"

#include "core/errors.h"
#include "oauthsasl.h"

namespace mail::mailplatform {

vmime::shared_ptr<vmime::net::session> newSession()
{
    init();
    auto session = vmime::net::session::create();
    session->setTLSProperties(tlsProperties());
    return session;
}

void configure(const vmime::shared_ptr<vmime::net::service> &service, const QString &host, int port,
               const QString &user, const QString &password, const std::atomic_bool *cancel, int timeoutMs,
               const std::shared_ptr<ServerReplies> &replies, const QString &oauthToken)
{
    service->setProperty("server.address", utf8(host));
    service->setProperty("server.port", port);
    service->setProperty("auth.username", utf8(user));
    service->setProperty("auth.password", utf8(password));
    // With a token, the password is blanked and only the SASL authenticator carries the token.
    if (!oauthToken.isEmpty()) {
        service->setProperty("auth.password", std::string());
        service->setProperty("auth.accesstoken", utf8(oauthToken));
        service->setAuthenticator(oauthAuthenticator());
        service->setProperty("options.sasl", true);
        // No clear-text LOGIN or USER/PASS with an empty password after a refusal.
        service->setProperty("options.sasl.fallback", false);
    }
    service->setCertificateVerifier(certificateVerifier());
    service->setTimeoutHandlerFactory(vmime::make_shared<TTimeoutHandlerFactory>(timeoutMs, cancel));
    service->setSocketFactory(vmime::make_shared<TCoalescingSocketFactory>());
    // The server's refusals, for the error texts: what vmime reports of a failed
    // login in words of its own, the server said in its reply.
    service->setTracerFactory(replyRecorder(replies));
}

QString connectErrorText(const QString &server, TMailProtocol protocol, const ServerReplies *replies,
                         qint64 elapsedMs, int timeoutMs)
{
    try {
        // Rethrows the exception in flight so the handlers below can tell its type; called outside
        // a catch, this calls std::terminate.
        throw;
    } catch (const vmime::exceptions::connection_error &e) {
        // Follows the chain of nested exceptions to the innermost one, whose message tells the
        // cause.
        const vmime::exception *inner = &e;
        while (inner->other())
            inner = inner->other();
        // Example: with timeoutMs 30000, a failure after 200 ms gives 200 < 15000, so the
        // connection counts as refused or unreachable rather than slow.
        if (QString::fromUtf8(inner->what()).contains(QLatin1String("timed out"), Qt::CaseInsensitive)
            && elapsedMs < timeoutMs / 2)
            return QStringLiteral("El servidor %1 rechazó la conexión o no se puede alcanzar.").arg(server);
        return errorText(e, server, protocol, replies);
    } catch (...) {
        return currentErrorText(server, protocol, replies);
    }
}

QString oauthTokenOf(const TMailAccount &account)
{
    if (account.OAuthToken.isEmpty())
        throw EPellimoreError(QStringLiteral("La cuenta usa OAuth 2.0 y no hay ninguna sesión iniciada: pulse "
                                             "\"Iniciar sesión...\" en la ventana de la cuenta."));
    return account.OAuthToken;
}

void rethrowOAuthRefusal(const TMailAccount &account, const QString &server, TMailProtocol,
                         const ServerReplies *replies)
{
    if (!account.usesOAuth())
        return;
    try {
        // Only an authentication error is converted. Any other exception is swallowed here, and
        // the caller's own catch goes on handling it.
        throw;
    } catch (const vmime::exceptions::authentication_error &) {
        QString said = replies ? QString::fromUtf8(replies->lastRefusal.data(), qsizetype(replies->lastRefusal.size()))
                               : QString();
        // Blanks are folded and the server's text is capped at 300 characters.
        said = said.simplified().left(300);
        throw EOAuthLoginRefused(
            said.isEmpty()
                ? QStringLiteral("El servidor %1 rechazó el token de acceso de OAuth 2.0.").arg(server)
                : QStringLiteral("El servidor %1 rechazó el token de acceso de OAuth 2.0. Respuesta: %2")
                      .arg(server, said));
    } catch (...) {
    }
}

void requireHostAndPort(const QString &what, const QString &host, int port)
{
    if (host.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La cuenta no indica el servidor %1.").arg(what));
    // Accepts 1 to 65535; zero or a negative port means none was set.
    if (port <= 0 || port > 65535)
        throw EPellimoreError(QStringLiteral("La cuenta no indica un puerto válido para el servidor %1.").arg(what));
}

}  // namespace mailplatform
