/*
 * Builds and takes apart the texts of a list definition: connection strings for Access, Excel and
 * ODBC sources, the Qt driver of a server list, the default SELECT for a table, guesses of the
 * e-mail and mobile columns from a sample row, and the one-name-per-line FieldList text. The
 * functions keep no state and work only on their arguments. connectionStringDataSource reads back
 * the path that accessConnectionString and excelConnectionString write, and textLines undoes
 * fieldListText for names without CR or LF.
 */
#include "listdefinition.h"

#include "core/errors.h"

#include <QRegularExpression>

QStringList engine::ListType::all()
{
    return {Access, Excel, Outlook, CSV, SQLite, SQLServer, MySQL};
}

QString engine::accessConnectionString(const QString &path)
{
    // The test is a plain substring, so "x.accdb.bak" also picks ACE, and ".mdb" or any other path
    // picks Jet.
    const QString provider = path.contains(QLatin1String(".accdb"))
                                 ? QStringLiteral("Microsoft.ACE.OLEDB.12.0")
                                 : QStringLiteral("Microsoft.Jet.OLEDB.4.0");
    return QStringLiteral("Provider=%1;Data Source=%2;Persist Security Info=False").arg(provider, path);
}

QString engine::excelConnectionString(const QString &path)
{
    const bool xlsx = path.contains(QLatin1String(".xlsx"));
    return QStringLiteral("Provider=%1;Data Source=%2;Extended Properties=\"%3;HDR=YES\"")
        .arg(xlsx ? QStringLiteral("Microsoft.ACE.OLEDB.12.0") : QStringLiteral("Microsoft.Jet.OLEDB.4.0"),
             path,
             xlsx ? QStringLiteral("Excel 12.0") : QStringLiteral("Excel 8.0"));
}

QString engine::connectionStringDataSource(const QString &connectionString)
{
    // The key must open the string or follow a ';', with blanks allowed around it, so a longer key
    // ending in "Data Source" is not taken for it.
    static const QRegularExpression key(QStringLiteral("(?:^|;)\\s*Data Source\\s*="),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = key.match(connectionString);
    if (!m.hasMatch())
        return {};
    const QString rest = connectionString.mid(m.capturedEnd());
    const QString trimmed = rest.trimmed();
    // A quoted value runs to the next quote of the same kind; with no closing quote, everything
    // after the opening one is taken.
    if (trimmed.startsWith(u'"') || trimmed.startsWith(u'\'')) {
        const QChar q = trimmed.front();
        const qsizetype end = trimmed.indexOf(q, 1);
        return end < 0 ? trimmed.mid(1) : trimmed.mid(1, end - 1);
    }
    // The stored strings put the path as it is: it ends where the next "key=" begins,
    // so a path may itself hold a semicolon.
    static const QRegularExpression nextKey(QStringLiteral(";\\s*[A-Za-z][A-Za-z0-9 :_]*="));
    const QRegularExpressionMatch n = nextKey.match(rest);
    // Example: for "Data Source=C:\a;b.xls;Extended Properties=..." the ";b.xls" part has no "=",
    // so the first key match is ";Extended Properties=" and the value is "C:\a;b.xls".
    QString value = n.hasMatch() ? rest.left(n.capturedStart()) : rest;
    // A trailing ';' with no key after it is dropped: "Data Source=x.mdb;" gives "x.mdb".
    if (value.endsWith(u';'))
        value.chop(1);
    return value.trimmed();
}

QString engine::serverListDriver(const QString &provider)
{
    if (provider == ListType::MySQL)
        return QStringLiteral("QMYSQL");
    if (provider == ListType::SQLServer)
        return QStringLiteral("QODBC");
    if (provider == ListType::SQLite)
        return QStringLiteral("QSQLITE");
    // Access, Excel, Outlook and CSV lists all end here.
    return {};
}

namespace {
QString odbcValue(const QString &value)
{
    // ODBC: a value in braces may hold any character, with a closing brace doubled.
    // Plain values go as they are (not every driver takes braces off).
    const bool plain = !value.contains(u';') && !value.contains(u'{') && !value.contains(u'}')
                       && !value.contains(u'=') && value.trimmed() == value;
    if (plain)
        return value;
    QString v = value;
    // Example: "p}a;ss" becomes "{p}}a;ss}".
    v.replace(QLatin1String("}"), QLatin1String("}}"));
    return u'{' + v + u'}';
}
} // namespace

QString engine::odbcConnectionString(const TServerConnection &c, const QString &password, int queryTimeout)
{
    QStringList parts;
    // FreeTDS goes already in braces; a named driver goes through odbcValue, so a name with spaces
    // but none of the special characters stays unbraced.
    parts << QStringLiteral("DRIVER=") + (c.driver.isEmpty() ? QStringLiteral("{FreeTDS}") : odbcValue(c.driver));
    if (!c.server.isEmpty())
        parts << QStringLiteral("SERVER=") + odbcValue(c.server);
    // Port 0 means none was given, and the key is left out.
    if (c.port != 0)
        parts << QStringLiteral("PORT=%1").arg(c.port);
    if (!c.database.isEmpty())
        parts << QStringLiteral("DATABASE=") + odbcValue(c.database);
    if (!c.user.isEmpty())
        parts << QStringLiteral("UID=") + odbcValue(c.user);
    if (!password.isEmpty())
        parts << QStringLiteral("PWD=") + odbcValue(password);
    // ClientCharset and Timeout go in only with FreeTDS: server "db1", user "sa" and timeout 30
    // give "DRIVER={FreeTDS};SERVER=db1;UID=sa;ClientCharset=UTF-8;Timeout=30".
    if (c.driver.isEmpty()) {
        parts << QStringLiteral("ClientCharset=UTF-8");
        if (queryTimeout > 0)
            parts << QStringLiteral("Timeout=%1").arg(queryTimeout);
    }
    return parts.join(u';');
}

QString engine::defaultListQuery(const QString &tableName, const QString &dbType)
{
    QString name = tableName;
    // "dbo.Clientes" passes as it is; "Mis]datos" becomes "[Mis]]datos]" and, for MySQL, "a`b"
    // becomes "`a``b`".
    if (!name.contains(u'.')) {
        if (dbType == ListType::MySQL) {
            name.replace(QLatin1String("`"), QLatin1String("``"));
            name = u'`' + name + u'`';
        } else {
            name.replace(QLatin1String("]"), QLatin1String("]]"));
            name = u'[' + name + u']';
        }
    }
    return QStringLiteral("SELECT * FROM ") + name;
}

QString engine::proposeEmailField(const QStringList &fields, const QStringList &values, const QString &current)
{
    QString result = current;
    // The loop never stops early, so with "@" in columns 1 and 3 column 3 wins; entries past the
    // shorter list are ignored.
    for (qsizetype i = 0; i < fields.size() && i < values.size(); ++i)
        if (values.at(i).contains(u'@'))
            result = fields.at(i);
    return result;
}

namespace {

// The name's letters and digits in lower case, accents taken off: "Teléfono Móvil" -> "telefonomovil".
QString bareName(const QString &name)
{
    QString bare;
    // Form D splits "é" into "e" plus a combining accent, which is neither letter nor number and
    // so is dropped.
    for (const QChar c : name.normalized(QString::NormalizationForm_D))
        if (c.isLetterOrNumber())
            bare += c.toLower();
    return bare;
}

bool looksLikePhoneNumber(const QString &value)
{
    // Example: "+34 600 12 34 56" has 11 digits and passes; "600-123" matches the pattern but has
    // only 6 digits and fails.
    static const QRegularExpression phone(QStringLiteral("^\\+?[0-9 .()\\-]+$"));
    const QString v = value.trimmed();
    if (!phone.match(v).hasMatch())
        return false;
    int digits = 0;
    for (const QChar c : v)
        digits += c.isDigit() ? 1 : 0;
    return digits >= 9 && digits <= 15;
}

} // namespace

QString engine::proposeMobileField(const QStringList &fields, const QStringList &values, const QString &current)
{
    // A current name that is no longer a column is not kept here, but comes back at the end when
    // nothing else fits.
    if (!current.isEmpty() && fields.contains(current))
        return current;
    static const QStringList mobileWords{QStringLiteral("movil"), QStringLiteral("mobile"),
                                         QStringLiteral("celular"), QStringLiteral("cellphone")};
    for (const QString &field : fields) {
        const QString bare = bareName(field);
        // "sms" and "cell" must be the whole bare name, while the mobile words may appear anywhere
        // in it, so "TelefonoMovil" matches.
        if (bare == QLatin1String("sms") || bare == QLatin1String("cell"))
            return field;
        for (const QString &word : mobileWords)
            if (bare.contains(word))
                return field;
    }
    // Every name is checked before any value, so a column named as mobile wins over an earlier
    // column holding a phone-like value.
    for (qsizetype i = 0; i < fields.size() && i < values.size(); ++i)
        if (looksLikePhoneNumber(values.at(i)))
            return fields.at(i);
    return current;
}

QString engine::fieldListText(const QStringList &fields)
{
    QString text;
    for (const QString &f : fields)
        text += f + u'\n';
    return text;
}

QStringList engine::textLines(const QString &text)
{
    QString t = text;
    // CR LF is replaced first so it counts as one break, not two.
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(u'\r', u'\n');
    QStringList lines = t.split(u'\n');
    // Only one trailing empty line is dropped: "a\n\n" gives ["a", ""], and an empty text gives no
    // lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
