#pragma once

// Signing in to an OAuth 2.0 provider from a desktop application (RFC 8252):
// the authorization code grant with PKCE S256 (RFC 7636), the redirect to a
// listener on 127.0.0.1 with a random port that takes that one redirect and
// closes, the state checked, and time limits of our own for the redirect and
// for the token request. Runs on the event loop of the thread that owns it and
// never blocks it; the system browser is opened by whoever receives openBrowser.

#include "oauthprovider.h"
#include "oauthtokens.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

class QOAuth2AuthorizationCodeFlow;
class QOAuthHttpServerReplyHandler;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class TOAuthSignIn : public QObject
{
    Q_OBJECT
public:
    explicit TOAuthSignIn(const TOAuthProvider &provider, QObject *parent = nullptr);
    ~TOAuthSignIn() override;

    // How long the user has to agree in the browser (5 minutes) and how long the
    // token endpoint has to answer.
    void setRedirectTimeout(int ms) { m_redirectTimeoutMs = ms; }
    void setTokenTimeout(int ms) { m_tokenTimeoutMs = ms; }
    // The loopback port (0: one the system chooses).
    void setPort(quint16 port) { m_port = port; }
    // A login hint for the provider's page (the account's address).
    void setLoginHint(const QString &hint) { m_loginHint = hint; }

    // Starts: opens the listener and emits openBrowser with the provider's
    // authorization page; ends with exactly one of succeeded or failed.
    void start();
    // Gives up (the window closed); emits failed.
    void cancel();
    bool isRunning() const { return m_running; }
    // The loopback address the provider redirects to (known after start).
    QUrl redirectUri() const { return m_redirect; }

signals:
    void openBrowser(const QUrl &url);
    void succeeded(const TOAuthTokens &tokens);
    void failed(const QString &error);

private:
    void fail(const QString &error);
    void succeed(const TOAuthTokens &tokens);
    void onCallback(const QVariantMap &values);
    void onTokenReply(QNetworkReply *reply);
    void cleanUp();

    TOAuthProvider m_provider;
    int m_redirectTimeoutMs = 5 * 60 * 1000;
    int m_tokenTimeoutMs = mail::kOAuthTokenTimeoutMs;
    quint16 m_port = 0;
    QString m_loginHint;
    QString m_verifier;
    QUrl m_redirect;
    bool m_running = false;
    bool m_callbackSeen = false;
    QPointer<QOAuth2AuthorizationCodeFlow> m_flow;
    QPointer<QOAuthHttpServerReplyHandler> m_handler;
    QPointer<QNetworkAccessManager> m_nam;
    QTimer *m_timer = nullptr;
};
