/*
 * Runs one interactive OAuth 2.0 authorization-code sign-in. start checks the provider's URLs and
 * client ID, opens a loopback listener and builds a QOAuth2AuthorizationCodeFlow. The flow adds
 * the PKCE challenge and an optional login hint to the authorization request, and the verifier to
 * the token request. The redirect reaches onCallback, which checks error, state and code and
 * re-arms a single timer for the token wait. onTokenReply peeks at the token endpoint's answer to
 * report refusals, and the flow's granted signal turns the tokens into succeeded. Outcomes go
 * through fail or succeed, which return once m_running is false, so only the first is emitted;
 * cleanUp then schedules deletion of the flow, listener and network manager.
 */
#include "oauthsignin.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QOAuth2AuthorizationCodeFlow>
#include <QOAuthHttpServerReplyHandler>
#include <QRandomGenerator>
#include <QTimer>

namespace {

// RFC 7636 4.1: 43 to 128 characters of [A-Z a-z 0-9 - . _ ~]; 32 random bytes
// in base64url make 43.
QString newVerifier()
{
    // generate fills whole quint32 words, so the byte count must stay a multiple of four; 32 bytes
    // are eight words.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The S256 challenge is the unpadded base64url form of the verifier's SHA-256; the 32-byte digest
// also gives 43 characters. toLatin1 is exact because the verifier holds only base64url
// characters.
QString challengeOf(const QString &verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Makes provider-supplied error text fit in one message line of at most 200 characters;
// "bad\r\nrequest" becomes "bad  request".
QString clean(QString s)
{
    s.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s.left(200).trimmed();
}

}  // namespace

TOAuthSignIn::TOAuthSignIn(const TOAuthProvider &provider, QObject *parent) : QObject(parent), m_provider(provider)
{
}

// m_running is cleared and only cleanUp runs, so destroying a sign-in in progress emits neither
// succeeded nor failed.
TOAuthSignIn::~TOAuthSignIn()
{
    m_running = false;
    cleanUp();
}

void TOAuthSignIn::start()
{
    // A second start while one is running is ignored rather than opening a second listener.
    if (m_running)
        return;
    const QUrl authorize(m_provider.authorizeUrl.trimmed());
    const QUrl token(m_provider.tokenUrl.trimmed());
    auto webUrl = [](const QUrl &u) {
        return u.isValid() && !u.host().isEmpty()
            && (u.scheme() == QLatin1String("https") || u.scheme() == QLatin1String("http"));
    };
    // m_running is set before the checks because fail returns without emitting on a stopped
    // sign-in; a bad URL or a missing client ID must still emit failed.
    m_running = true;
    m_callbackSeen = false;
    if (!webUrl(authorize) || !webUrl(token))
        return fail(QStringLiteral("Las direcciones de autorización y de token de la cuenta no son válidas."));
    if (m_provider.clientId.trimmed().isEmpty())
        return fail(QStringLiteral("Falta el identificador de cliente (client ID) de la aplicación registrada."));

    // Loopback only, so nothing on the network can answer in the provider's place.
    m_handler = new QOAuthHttpServerReplyHandler(QHostAddress(QHostAddress::LocalHost), m_port, this);
    // With m_port 0 the system picks a free port. A fixed port already in use makes the listener
    // fail here.
    if (!m_handler->isListening())
        return fail(QStringLiteral("No se pudo abrir un puerto en 127.0.0.1 para recibir la respuesta del "
                                   "proveedor."));
    // This page is what the browser tab shows after the provider redirects to the listener.
    m_handler->setCallbackText(QStringLiteral("<html><head><meta charset=\"utf-8\"><title>Pellimore</title></head>"
                                              "<body><p>Pellimore ha recibido la respuesta. Puede cerrar esta "
                                              "ventana y volver a la aplicación.</p></body></html>"));
    m_nam = new TOAuthNetworkAccess(this);
    m_flow = new QOAuth2AuthorizationCodeFlow(this);
    m_flow->setNetworkAccessManager(m_nam);
    m_flow->setAuthorizationUrl(authorize);
    m_flow->setAccessTokenUrl(token);
    m_flow->setClientIdentifier(m_provider.clientId.trimmed());
    if (!m_provider.clientSecret.isEmpty())
        m_flow->setClientIdentifierSharedKey(m_provider.clientSecret.trimmed());
    // simplified trims and collapses whitespace runs, so "openid   email\n" is sent as "openid
    // email".
    m_flow->setScope(m_provider.scope.simplified());
    m_flow->setReplyHandler(m_handler);
    // Read after the listener is open, so the URL carries the port actually bound; before start
    // redirectUri() is empty.
    m_redirect = QUrl(m_handler->callback());
    m_verifier = newVerifier();
    const QString challenge = challengeOf(m_verifier);
    // The parameter function captures copies, not this, so it does not read members that cleanUp
    // clears later.
    const QString verifier = m_verifier;
    const QString hint = m_loginHint.trimmed();
    m_flow->setModifyParametersFunction(
        [challenge, verifier, hint](QAbstractOAuth::Stage stage, QMultiMap<QString, QVariant> *parameters) {
            // Only the challenge travels through the browser. The verifier goes solely in the
            // direct token request, so a code seen in the redirect cannot be redeemed without it.
            if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
                parameters->insert(QStringLiteral("code_challenge"), challenge);
                parameters->insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
                if (!hint.isEmpty())
                    parameters->insert(QStringLiteral("login_hint"), hint);
            } else if (stage == QAbstractOAuth::Stage::RequestingAccessToken) {
                // Qt 6.4 hands the code on still percent-encoded and encodes it
                // again ("4/" becomes "4%252F"), which the providers refuse.
                const QString code = parameters->value(QStringLiteral("code")).toString();
                // Removing first matters: QMultiMap::insert would otherwise leave the encoded code
                // beside the decoded one.
                parameters->remove(QStringLiteral("code"));
                parameters->insert(QStringLiteral("code"), QUrl::fromPercentEncoding(code.toUtf8()));
                parameters->insert(QStringLiteral("code_verifier"), verifier);
            }
        });
    connect(m_flow, &QAbstractOAuth::authorizeWithBrowser, this, &TOAuthSignIn::openBrowser);
    connect(m_handler, &QAbstractOAuthReplyHandler::callbackReceived, this, &TOAuthSignIn::onCallback);
    // finished fires for every reply of this manager; onTokenReply keeps only those to the token
    // URL.
    connect(m_nam, &QNetworkAccessManager::finished, this, &TOAuthSignIn::onTokenReply);
    connect(m_flow, &QAbstractOAuth::granted, this, [this] {
        TOAuthTokens t;
        t.accessToken = m_flow->token();
        t.refreshToken = m_flow->refreshToken();
        // With no expires_in the expiry is invalid and lifetimeSecs stays 0. An expiry 3600 s
        // ahead gives 3600; one already past gives 0 through qMax.
        if (m_flow->expirationAt().isValid()) {
            t.expiresAt = m_flow->expirationAt().toUTC();
            t.lifetimeSecs = int(qMax<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(t.expiresAt)));
        }
        t.user = mail::userOfIdToken(m_flow->extraTokens().value(QStringLiteral("id_token")).toString());
        if (t.accessToken.isEmpty())
            return fail(QStringLiteral(
                "El servidor de autorización no entregó ningún token de acceso (falta access_token)."));
        succeed(t);
    });
    connect(m_flow, &QAbstractOAuth2::error, this, [this](const QString &error, const QString &description, const QUrl &) {
        fail(QStringLiteral("El proveedor rechazó el inicio de sesión: %1%2")
                 .arg(clean(error), description.isEmpty() ? QString() : QStringLiteral(" (") + clean(description) + u')'));
    });
    // One timer covers both waits. It is started below with the redirect limit and restarted in
    // onCallback with the token limit; m_callbackSeen tells the handler which wait ran out. The
    // default 300000 ms reads "5 minutos", and a 30 s limit still reads 1 through qMax.
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (!m_callbackSeen)
            fail(QStringLiteral("No llegó la respuesta del proveedor: el inicio de sesión no se completó en el "
                                "navegador en %1 minutos.")
                     .arg(qMax(1, m_redirectTimeoutMs / 60000)));
        else
            fail(QStringLiteral("El servidor de autorización %1 no respondió a tiempo a la petición del token.")
                     .arg(QUrl(m_provider.tokenUrl).host()));
    });
    m_timer->start(m_redirectTimeoutMs);
    // grant emits authorizeWithBrowser, so openBrowser is emitted from inside start.
    m_flow->grant();
}

void TOAuthSignIn::onCallback(const QVariantMap &values)
{
    // Only the first redirect that looks like an OAuth answer is handled; later ones are ignored.
    if (!m_running || m_callbackSeen)
        return;
    // What a browser asks besides the redirect (a favicon...) carries none of these.
    if (!values.contains(QStringLiteral("code")) && !values.contains(QStringLiteral("error"))
        && !values.contains(QStringLiteral("state")))
        return;
    m_callbackSeen = true;
    // The listener takes this one redirect and closes.
    QTimer::singleShot(0, m_handler, [h = m_handler] {
        if (h)
            h->close();
    });
    const QString error = values.value(QStringLiteral("error")).toString();
    if (error == QLatin1String("access_denied"))
        return fail(QStringLiteral("Se canceló el inicio de sesión: no se concedió el permiso en la página del "
                                   "proveedor."));
    if (!error.isEmpty())
        return fail(QStringLiteral("El proveedor rechazó el inicio de sesión: %1").arg(clean(error)));
    // The state is percent-decoded before comparison with the one the flow generated; a mismatch
    // ends the sign-in without using the code.
    const QString state = QUrl::fromPercentEncoding(values.value(QStringLiteral("state")).toByteArray());
    if (state != m_flow->state())
        return fail(QStringLiteral("La respuesta del proveedor no corresponde a este inicio de sesión (el "
                                   "parámetro state no coincide); se ha descartado."));
    if (values.value(QStringLiteral("code")).toString().isEmpty())
        return fail(QStringLiteral("La respuesta del proveedor no trae código de autorización."));
    // From here on the remaining time is the token endpoint's limit, not the browser's.
    m_timer->start(m_tokenTimeoutMs);
}

void TOAuthSignIn::onTokenReply(QNetworkReply *reply)
{
    // The URL is compared in the same trimmed form given to the flow; other replies of the manager
    // pass through untouched.
    if (!m_running || reply->url() != QUrl(m_provider.tokenUrl.trimmed()))
        return;
    // Qt 6.4 reports a refused or unreadable token answer only in a log line; the
    // flow reads the body after this, so it is only peeked at.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 with an error means no HTTP answer arrived at all, such as a refused connection or
    // an unknown host.
    if (status == 0 && reply->error() != QNetworkReply::NoError)
        return fail(QStringLiteral("No se pudo conectar con el servidor de autorización %1.")
                        .arg(reply->url().host()));
    // When the answer parses as tokens, nothing happens here and granted delivers them. peek
    // leaves the bytes unread for the flow.
    const TOAuthResult r = mail::parseTokenAnswer(status, reply->peek(kOAuthMaxAnswerBytes), QDateTime::currentDateTimeUtc());
    if (!r.ok())
        fail(r.error);
}

void TOAuthSignIn::cancel()
{
    if (m_running)
        fail(QStringLiteral("Se canceló el inicio de sesión."));
}

// Clearing m_running first drops any later ending, such as granted after a refused answer or the
// timer firing after a failure.
void TOAuthSignIn::fail(const QString &error)
{
    if (!m_running)
        return;
    m_running = false;
    cleanUp();
    emit failed(error);
}

void TOAuthSignIn::succeed(const TOAuthTokens &tokens)
{
    if (!m_running)
        return;
    m_running = false;
    cleanUp();
    emit succeeded(tokens);
}

// The timer stops and the listener closes at once. disconnect(this) cuts their signals to this
// object so nothing calls back while deletion is pending. The QPointers and the verifier are then
// cleared for a later start.
void TOAuthSignIn::cleanUp()
{
    if (m_timer)
        m_timer->stop();
    if (m_handler)
        m_handler->close();
    // Deleted later: this may run inside one of their signals.
    for (QObject *o : {static_cast<QObject *>(m_flow.data()), static_cast<QObject *>(m_handler.data()),
                       static_cast<QObject *>(m_nam.data())})
        if (o) {
            o->disconnect(this);
            o->deleteLater();
        }
    m_flow.clear();
    m_handler.clear();
    m_nam.clear();
    m_verifier.clear();
}
