#pragma once

// How a worker logs in to an account that signs in with OAuth 2.0: a token
// refreshed when it is due (on the worker's thread, never the window's), a
// token the server refuses refreshed once and the login tried once more, and a
// refresh the provider refuses told as "Debe iniciar sesión de nuevo en la
// cuenta ...".

#include "mail/mailaccount.h"
#include "oauthtokens.h"

#include <QDateTime>
#include <memory>

class QSqlRecord;
class TSecrets;

class TOAuthLogin
{
public:
    TOAuthLogin() = default;
    // For an ACCOUNTS row; inactive for an account that signs in with passwords.
    // Reads nothing from the network.
    static TOAuthLogin forAccount(const QSqlRecord &row, std::shared_ptr<TSecrets> secrets);

    bool active() const { return m_active; }
    // The provider refused the sign-in: the user must sign in again.
    bool needsSignIn() const { return m_needsSignIn; }
    // The token in use is due for renewal (a reconnection before the next message).
    bool renewDue() const { return m_active && m_renewAt.isValid() && QDateTime::currentDateTimeUtc() >= m_renewAt; }

    // Connects session (TSmtpSession or TMailboxSession); without OAuth, plainly.
    // Throws EPellimoreError.
    template <class Session>
    void connect(Session &session)
    {
        if (!m_active) {
            session.connect();
            return;
        }
        session.setOAuthToken(token(false));
        try {
            session.connect();
        } catch (const EOAuthLoginRefused &) {
            session.setOAuthToken(token(true));
            session.connect();
        }
    }

    // Gives account the access token to log in with (a fresh one when due), for a
    // session the caller makes itself; nothing for an account without OAuth.
    // Reads the network: never on the user interface's thread. Throws EPellimoreError.
    void signIn(TMailAccount &account)
    {
        if (m_active)
            account.OAuthToken = token(false);
    }

private:
    QString token(bool force);

    bool m_active = false;
    bool m_needsSignIn = false;
    std::shared_ptr<TSecrets> m_secrets;
    qint64 m_accountId = 0;
    QString m_accountName;
    TOAuthAccount m_account;
    QDateTime m_renewAt;
};
