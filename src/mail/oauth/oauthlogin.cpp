/*
 * Turns an ACCOUNTS row into a TOAuthLogin and supplies its access token, recording when that
 * token is due for renewal and flagging a required fresh sign-in before throwing.
 */
#include "oauthlogin.h"

#include "core/secretstore.h"

#include <QSqlRecord>
#include <QVariant>

TOAuthLogin TOAuthLogin::forAccount(const QSqlRecord &row, std::shared_ptr<TSecrets> secrets)
{
    TOAuthLogin l;
    // Any other method returns the default login, so active() stays false and the header's
    // connect() opens sessions plainly.
    if (row.value(QStringLiteral("AuthMethod")).toString() != mail::authOAuth2())
        return l;
    l.m_active = true;
    l.m_secrets = std::move(secrets);
    l.m_accountId = row.value(QStringLiteral("ID_ACCOUNTS")).toLongLong();
    l.m_accountName = row.value(QStringLiteral("AccountName")).toString();
    l.m_account.provider = mail::oauthProviderOf(row);
    QString user = row.value(QStringLiteral("SMTPUserName")).toString().trimmed();
    // A blank SMTP user name, after trimming, falls back to the account's Email.
    if (user.isEmpty())
        user = row.value(QStringLiteral("Email")).toString().trimmed();
    l.m_account.user = user;
    return l;
}

QString TOAuthLogin::token(bool force)
{
    if (!m_secrets) {
        m_needsSignIn = true;
        throw EPellimoreError(mail::signInAgainText(m_accountName));
    }
    const TOAuthResult r = mail::oauthAccessToken(*m_secrets, m_accountId, m_account, force);
    if (r.status == TOAuthResult::SignInAgain) {
        m_needsSignIn = true;
        throw EPellimoreError(mail::signInAgainText(m_accountName));
    }
    if (!r.ok())
        throw EPellimoreError(r.error);
    // renewDue() compares the clock against this.
    m_renewAt = mail::oauthRenewAt(r.tokens);
    return r.tokens.accessToken;
}
