/*
 * Writes, builds and reads back the key=value connection string of a server list.
 * serverConnectionString joins Provider, an optional Driver, Server, an optional Port, User and
 * Database with ';', and passes each text value through quoteValue. parseServerConnectionString
 * reverses this: it accepts quoted or bare values and undoes the doubled quotes. serverConnection
 * builds the struct from text inputs and checks the port the same way the parser does.
 */
#include "serverconnection.h"

#include "errors.h"

#include <QStringList>

bool TServerConnection::operator==(const TServerConnection &o) const
{
    return provider == o.provider && server == o.server && port == o.port && user == o.user
           && database == o.database && driver == o.driver;
}

namespace {

QString quoteValue(const QString &value)
{
    // A bare value must not hold a separator or a quote, and must have no outer blanks, because
    // the parser trims bare values; " db" is therefore written as "\" db\"".
    const bool plain = !value.contains(u';') && !value.contains(u'=') && !value.contains(u'"')
                       && value.trimmed() == value;
    if (plain)
        return value;
    QString v = value;
    // Inner quotes are doubled, so a"b is written as "a""b".
    v.replace(QLatin1String("\""), QLatin1String("\"\""));
    return u'"' + v + u'"';
}

} // namespace

QString core::serverConnectionString(const TServerConnection &c)
{
    QStringList parts;
    parts << QStringLiteral("Provider=") + quoteValue(c.provider);
    if (!c.driver.isEmpty())
        parts << QStringLiteral("Driver=") + quoteValue(c.driver);
    parts << QStringLiteral("Server=") + quoteValue(c.server);
    // Port 0 means the driver's default, so it is left out; the parser then leaves the port at 0.
    if (c.port != 0)
        parts << QStringLiteral("Port=%1").arg(c.port);
    parts << QStringLiteral("User=") + quoteValue(c.user);
    parts << QStringLiteral("Database=") + quoteValue(c.database);
    return parts.join(u';');
}

TServerConnection core::serverConnection(const QString &dbType, const QString &server, const QString &port,
                                         const QString &user, const QString &database)
{
    TServerConnection c;
    c.provider = dbType;
    c.server = server;
    c.user = user;
    c.database = database;
    // Blank port text keeps 0, and "3306 " becomes 3306; "abc" or "70000" throws, and the message
    // shows the untrimmed text.
    if (!port.trimmed().isEmpty()) {
        bool ok = false;
        c.port = port.trimmed().toInt(&ok);
        if (!ok || c.port < 0 || c.port > 65535)
            throw EPellimoreError(QStringLiteral("\"%1\" no es un número de puerto válido.").arg(port));
    }
    return c;
}

TServerConnection core::parseServerConnectionString(const QString &text)
{
    TServerConnection c;
    const auto bad = [&text](const QString &why) {
        return EPellimoreError(QStringLiteral("La cadena de conexión \"%1\" no es válida: %2.").arg(text, why));
    };
    // p walks the text; each pass of the loop consumes one key=value pair and the ';' that follows
    // it.
    qsizetype p = 0;
    const qsizetype n = text.size();
    bool anyKey = false;
    while (p < n) {
        const qsizetype eq = text.indexOf(u'=', p);
        // With no '=' left, only blanks may remain, so "Server=x; " ends the loop while
        // "Server=x;junk" throws.
        if (eq < 0) {
            if (text.mid(p).trimmed().isEmpty())
                break;
            throw bad(QStringLiteral("falta \"=\" tras \"%1\"").arg(text.mid(p).trimmed()));
        }
        const QString key = text.mid(p, eq - p).trimmed();
        p = eq + 1;
        // Only spaces are skipped here, so a tab before an opening quote makes the value bare.
        while (p < n && text.at(p) == u' ')
            ++p;
        QString value;
        if (p < n && text.at(p) == u'"') {
            ++p;
            bool closed = false;
            while (p < n) {
                if (text.at(p) == u'"') {
                    // A doubled quote inside a quoted value stands for one quote.
                    if (p + 1 < n && text.at(p + 1) == u'"') {
                        value += u'"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    closed = true;
                    break;
                }
                value += text.at(p++);
            }
            if (!closed)
                throw bad(QStringLiteral("falta la comilla de cierre del valor de \"%1\"").arg(key));
            while (p < n && text.at(p) == u' ')
                ++p;
            // After the closing quote, only spaces and then ';' or the end may follow.
            if (p < n && text.at(p) != u';')
                throw bad(QStringLiteral("sobra texto tras el valor de \"%1\"").arg(key));
        } else {
            const qsizetype semi = text.indexOf(u';', p);
            // A bare value runs to the next ';' and is trimmed; any further '=' stays in the
            // value.
            value = text.mid(p, (semi < 0 ? n : semi) - p).trimmed();
            p = semi < 0 ? n : semi;
        }
        if (p < n && text.at(p) == u';')
            ++p;
        // Checked after the pair is consumed, so "=x" fails here.
        if (key.isEmpty())
            throw bad(QStringLiteral("falta un nombre antes de \"=\""));
        anyKey = true;
        // When a key is repeated, the last value wins.
        const QString k = key.toLower();
        if (k == QLatin1String("provider"))
            c.provider = value;
        else if (k == QLatin1String("server"))
            c.server = value;
        else if (k == QLatin1String("user"))
            c.user = value;
        else if (k == QLatin1String("database"))
            c.database = value;
        else if (k == QLatin1String("driver"))
            c.driver = value;
        else if (k == QLatin1String("port")) {
            // An empty Port= value is accepted and leaves the port as it was.
            bool ok = value.isEmpty();
            if (!value.isEmpty())
                c.port = value.toInt(&ok);
            if (!ok || c.port < 0 || c.port > 65535)
                throw bad(QStringLiteral("el puerto \"%1\" no es un número válido").arg(value));
        }
        // Anything else (an old "Password=" among them) is not ours and is ignored.
    }
    // Empty or blank text ends here; a text such as ";" already failed the missing '=' check.
    if (!anyKey)
        throw bad(QStringLiteral("está vacía"));
    return c;
}
