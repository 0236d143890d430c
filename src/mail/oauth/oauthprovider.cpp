/*
 * Maps provider names to a kind and supplies OAuth endpoints, scopes, client credentials and mail
 * servers for the two known kinds. oauthProviderOf reads an account row and normalises its
 * provider through providerKind. For a known kind, it replaces the row's endpoints and scope with
 * oauthPreset's and keeps the row's own client. Any other kind keeps the row's values as read, and
 * oauthPreset and oauthServers return default-filled structs for it.
 */
#include "oauthprovider.h"

#include <QSqlRecord>
#include <QVariant>

#ifndef PELLIMORE_MICROSOFT_CLIENT_ID
// A client macro defined by the build takes precedence over these fallbacks.
#define PELLIMORE_MICROSOFT_CLIENT_ID ""
#endif
#ifndef PELLIMORE_GOOGLE_CLIENT_ID
#define PELLIMORE_GOOGLE_CLIENT_ID ""
#endif
#ifndef PELLIMORE_GOOGLE_CLIENT_SECRET
#define PELLIMORE_GOOGLE_CLIENT_SECRET ""
#endif

namespace {
// Reads a column as trimmed text, giving a null QString for a NULL value.
QString text(const QSqlRecord &r, const char *name)
{
    const QVariant v = r.value(QLatin1String(name));
    return v.isNull() ? QString() : v.toString().trimmed();
}
}  // namespace

namespace mail {

// Accepts both the shown provider name and the stored kind string, so an already normalised value
// maps to itself; anything else becomes "other".
QString providerKind(const QString &shown)
{
    if (shown == providerMicrosoft() || shown == QLatin1String("microsoft"))
        return QStringLiteral("microsoft");
    if (shown == providerGoogle() || shown == QLatin1String("google"))
        return QStringLiteral("google");
    return QStringLiteral("other");
}

TOAuthProvider oauthPreset(const QString &kind)
{
    TOAuthProvider p;
    p.kind = kind;
    if (kind == QLatin1String("microsoft")) {
        p.authorizeUrl = QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
        p.tokenUrl = QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token");
        p.scope = QStringLiteral("https://outlook.office.com/SMTP.Send https://outlook.office.com/IMAP.AccessAsUser.All "
                                 "https://outlook.office.com/POP.AccessAsUser.All offline_access");
        p.clientId = QStringLiteral(PELLIMORE_MICROSOFT_CLIENT_ID);
    } else if (kind == QLatin1String("google")) {
        p.authorizeUrl = QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth");
        p.tokenUrl = QStringLiteral("https://oauth2.googleapis.com/token");
        p.scope = QStringLiteral("https://mail.google.com/");
        p.clientId = QStringLiteral(PELLIMORE_GOOGLE_CLIENT_ID);
        p.clientSecret = QStringLiteral(PELLIMORE_GOOGLE_CLIENT_SECRET);
    }
    return p;
}

TOAuthServers oauthServers(const QString &kind)
{
    TOAuthServers s;
    // Aggregate assignment: values follow TOAuthServers' member order, so reordering that struct
    // would mismatch these lists.
    if (kind == QLatin1String("microsoft")) {
        s = {QStringLiteral("smtp.office365.com"), 587, QStringLiteral("TLS"), QStringLiteral("outlook.office365.com"),
             993, QStringLiteral("outlook.office365.com"), 995};
    } else if (kind == QLatin1String("google")) {
        s = {QStringLiteral("smtp.gmail.com"), 587, QStringLiteral("TLS"), QStringLiteral("imap.gmail.com"), 993,
             QStringLiteral("pop.gmail.com"), 995};
    }
    return s;
}

TOAuthProvider oauthProviderOf(const QSqlRecord &row)
{
    TOAuthProvider p;
    p.kind = providerKind(text(row, "OAuthProvider"));
    p.authorizeUrl = text(row, "OAuthAuthorizeUrl");
    p.tokenUrl = text(row, "OAuthTokenUrl");
    p.scope = text(row, "OAuthScope");
    p.clientId = text(row, "OAuthClientId");
    p.clientSecret = text(row, "OAuthClientSecret");
    // The presets' endpoints are the code's, not the row's: a row names only its
    // provider and client (an empty client takes the build's default).
    if (p.kind == QLatin1String("microsoft") || p.kind == QLatin1String("google")) {
        const TOAuthProvider preset = oauthPreset(p.kind);
        p.authorizeUrl = preset.authorizeUrl;
        p.tokenUrl = preset.tokenUrl;
        p.scope = preset.scope;
        // The preset's secret is taken only together with its client id, so a row's own client id
        // never pairs with the build's secret; a row with a client id but no secret keeps its
        // empty secret.
        if (p.clientId.isEmpty()) {
            p.clientId = preset.clientId;
            if (p.clientSecret.isEmpty())
                p.clientSecret = preset.clientSecret;
        }
    }
    return p;
}

}  // namespace mail
