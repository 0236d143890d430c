/*
 * Turns a mail server's reply into a Spanish sentence for the user. keysOf reads the reply's codes
 * for its protocol and lists lookup keys from the most to the least specific. serverReplySentence
 * tries those keys in order against the per-protocol table that sentences builds once from
 * kSentences, and stops at the first hit. A login refusal that asks for OAuth 2.0 is caught by
 * refusesPasswords before any lookup. serverReplyText then puts the sentence before the server's
 * own words, with any IMAP tag removed.
 */
#include "serverreply.h"

#include <QHash>
#include <QStringList>

namespace {

// The sentences, by key. Keys, from the most to the least specific one that a
// reply may give (see keysOf):
//   SMTP  "X.s.d" enhanced code whatever its class, "X.s" its subject,
//         "550" basic code, "5xx" its class;
//   IMAP  "[CODE]" response code, "login NO" / "folder NO" / "NO" / "BAD" /
//         "BYE" status;
//   POP3  "[CODE]" extended code, "login -ERR" / "-ERR".
struct TSentence
{
    // Chooses which protocol's table the entry goes into, so an entry is only found for replies of
    // this protocol.
    TMailProtocol protocol;
    // Matched exactly by a case-sensitive QHash lookup against the strings keysOf builds, so its
    // spelling must follow keysOf: bracket codes in upper case, and "X." subjects without leading
    // zeros.
    const char *key;
    // UTF-8 bytes, turned into a QString with fromUtf8 when the table is built.
    const char *text;
};

// The order here does not decide which sentence wins; the order of keysOf's keys does. Within one
// protocol, a repeated key would replace the earlier entry, because the table is built with
// QHash::insert.
const TSentence kSentences[] = {
    // SMTP, enhanced status codes (RFC 3463, RFC 7372, RFC 8601)
    {TMailProtocol::Smtp, "X.1.1", "La dirección del destinatario no existe en su servidor de correo."},
    {TMailProtocol::Smtp, "X.1.2", "El dominio de la dirección del destinatario no existe o no recibe correo."},
    {TMailProtocol::Smtp, "X.1.3", "La dirección del destinatario no es válida."},
    {TMailProtocol::Smtp, "X.1.4", "La dirección del destinatario es ambigua para su servidor de correo."},
    {TMailProtocol::Smtp, "X.1.6", "El destinatario ya no usa esa dirección."},
    {TMailProtocol::Smtp, "X.1.7", "La dirección del remitente no es válida."},
    {TMailProtocol::Smtp, "X.1.8", "El servidor no acepta el dominio de la dirección del remitente."},
    {TMailProtocol::Smtp, "X.1.10", "El dominio del destinatario no acepta correo."},
    {TMailProtocol::Smtp, "X.1", "El servidor no acepta la dirección."},
    {TMailProtocol::Smtp, "X.2.1", "El buzón del destinatario está desactivado o no acepta mensajes."},
    {TMailProtocol::Smtp, "X.2.2", "El buzón del destinatario está lleno."},
    {TMailProtocol::Smtp, "X.2.3", "El mensaje es más grande de lo que admite el buzón del destinatario."},
    {TMailProtocol::Smtp, "X.2", "El buzón del destinatario no puede recibir el mensaje."},
    {TMailProtocol::Smtp, "X.3.4", "El mensaje es más grande de lo que admite el servidor."},
    {TMailProtocol::Smtp, "X.3", "El sistema de correo del servidor tiene un problema."},
    {TMailProtocol::Smtp, "X.4", "El servidor no puede hacer llegar el mensaje (problema de red o de encaminamiento)."},
    {TMailProtocol::Smtp, "X.5.3", "El mensaje tiene más destinatarios de los que admite el servidor de una vez."},
    {TMailProtocol::Smtp, "X.5", "El servidor no ha aceptado una orden del envío."},
    {TMailProtocol::Smtp, "X.6", "El servidor no acepta el contenido del mensaje."},
    {TMailProtocol::Smtp, "X.7.1", "El servidor no permite este envío (remitente o destinatario no autorizado)."},
    {TMailProtocol::Smtp, "X.7.8", "El servidor rechazó el usuario o la contraseña."},
    {TMailProtocol::Smtp, "X.7.9", "El servidor exige un método de autenticación más seguro."},
    {TMailProtocol::Smtp, "X.7.11", "El servidor exige una conexión cifrada."},
    {TMailProtocol::Smtp, "X.7.13", "La cuenta del usuario está desactivada en el servidor."},
    {TMailProtocol::Smtp, "X.7.23", "El servidor rechazó el mensaje: el remitente no supera sus comprobaciones (SPF)."},
    {TMailProtocol::Smtp, "X.7.25", "El servidor rechazó el mensaje: el nombre del equipo remitente no es válido."},
    {TMailProtocol::Smtp, "X.7.26", "El servidor rechazó el mensaje: el remitente no supera sus comprobaciones (DKIM o DMARC)."},
    {TMailProtocol::Smtp, "X.7", "El servidor rechazó el envío por motivos de seguridad o de política."},
    // SMTP, basic codes (RFC 5321, RFC 4954)
    {TMailProtocol::Smtp, "421", "El servidor no está disponible y ha cerrado la conexión; puede intentarse más tarde."},
    {TMailProtocol::Smtp, "450", "El buzón del destinatario no está disponible ahora; puede intentarse más tarde."},
    {TMailProtocol::Smtp, "451", "El servidor ha tenido un error; puede intentarse más tarde."},
    {TMailProtocol::Smtp, "452", "El servidor no tiene sitio para el mensaje ahora; puede intentarse más tarde."},
    {TMailProtocol::Smtp, "454", "El servidor no puede iniciar la sesión ni cifrar la conexión ahora."},
    {TMailProtocol::Smtp, "500", "El servidor no ha entendido una orden."},
    {TMailProtocol::Smtp, "501", "El servidor no acepta los datos de una orden."},
    {TMailProtocol::Smtp, "502", "El servidor no admite una orden."},
    {TMailProtocol::Smtp, "503", "El servidor no acepta las órdenes en ese orden."},
    {TMailProtocol::Smtp, "504", "El servidor no admite un parámetro de una orden."},
    {TMailProtocol::Smtp, "530", "El servidor exige iniciar sesión (o cifrar la conexión) antes de enviar."},
    {TMailProtocol::Smtp, "534", "El servidor exige un método de autenticación más seguro."},
    {TMailProtocol::Smtp, "535", "El servidor rechazó el usuario o la contraseña."},
    {TMailProtocol::Smtp, "538", "El servidor exige una conexión cifrada para iniciar sesión."},
    {TMailProtocol::Smtp, "550", "El servidor rechazó el destinatario o el mensaje."},
    {TMailProtocol::Smtp, "551", "El destinatario no es de ese servidor."},
    {TMailProtocol::Smtp, "552", "El mensaje supera el espacio o el tamaño que admite el servidor."},
    {TMailProtocol::Smtp, "553", "El servidor no acepta esa dirección."},
    {TMailProtocol::Smtp, "554", "El servidor rechazó el mensaje."},
    {TMailProtocol::Smtp, "555", "El servidor no admite los parámetros de la dirección."},
    {TMailProtocol::Smtp, "4xx", "El servidor no puede atender el envío ahora; puede intentarse más tarde."},
    {TMailProtocol::Smtp, "5xx", "El servidor rechazó el envío."},
    // IMAP response codes (RFC 3501, RFC 5530)
    {TMailProtocol::Imap, "[AUTHENTICATIONFAILED]", "El servidor rechazó el usuario o la contraseña."},
    {TMailProtocol::Imap, "[AUTHORIZATIONFAILED]", "El usuario no tiene permiso para usar ese buzón."},
    {TMailProtocol::Imap, "[EXPIRED]", "La contraseña o la cuenta ha caducado en el servidor."},
    {TMailProtocol::Imap, "[PRIVACYREQUIRED]", "El servidor exige una conexión cifrada."},
    {TMailProtocol::Imap, "[CONTACTADMIN]", "El servidor pide que se ponga en contacto con su administrador."},
    {TMailProtocol::Imap, "[NOPERM]", "El usuario no tiene permiso para esa operación en el servidor."},
    {TMailProtocol::Imap, "[INUSE]", "El buzón está en uso por otro programa; puede intentarse más tarde."},
    {TMailProtocol::Imap, "[UNAVAILABLE]", "El servidor no está disponible ahora; puede intentarse más tarde."},
    {TMailProtocol::Imap, "[SERVERBUG]", "El servidor ha tenido un error interno."},
    {TMailProtocol::Imap, "[NONEXISTENT]", "La carpeta no existe en el servidor."},
    {TMailProtocol::Imap, "[TRYCREATE]", "La carpeta no existe en el servidor."},
    {TMailProtocol::Imap, "[OVERQUOTA]", "El buzón está lleno."},
    {TMailProtocol::Imap, "[LIMIT]", "Se ha superado un límite del servidor."},
    {TMailProtocol::Imap, "[CANNOT]", "El servidor no puede hacer esa operación."},
    {TMailProtocol::Imap, "[ALERT]", "El servidor envía un aviso."},
    {TMailProtocol::Imap, "login NO", "El servidor rechazó el usuario o la contraseña."},
    {TMailProtocol::Imap, "folder NO", "El servidor no deja abrir la carpeta (puede que no exista)."},
    {TMailProtocol::Imap, "NO", "El servidor rechazó la orden."},
    {TMailProtocol::Imap, "BAD", "El servidor no ha entendido la orden."},
    {TMailProtocol::Imap, "BYE", "El servidor ha cerrado la conexión."},
    // POP3 extended response codes (RFC 2449, RFC 3206)
    {TMailProtocol::Pop3, "[AUTH]", "El servidor rechazó el usuario o la contraseña."},
    {TMailProtocol::Pop3, "[IN-USE]", "El buzón está en uso por otro programa; puede intentarse más tarde."},
    {TMailProtocol::Pop3, "[LOGIN-DELAY]", "El servidor exige esperar más entre un inicio de sesión y el siguiente."},
    {TMailProtocol::Pop3, "[SYS/TEMP]", "El servidor tiene un problema pasajero; puede intentarse más tarde."},
    {TMailProtocol::Pop3, "[SYS/PERM]", "El servidor tiene un problema que no se resolverá solo."},
    {TMailProtocol::Pop3, "login -ERR", "El servidor rechazó el usuario o la contraseña."},
    {TMailProtocol::Pop3, "-ERR", "El servidor rechazó la orden."},
};

// Returns a reference to a static table that lives for the whole program, so callers may keep it.
const QHash<QString, QString> &sentences(TMailProtocol protocol)
{
    // Built once, on the first call, from the static array; later calls only look up.
    static const auto table = [] {
        // The outer hash is keyed by the protocol's enum value as an int, the inner one by the key
        // string.
        QHash<int, QHash<QString, QString>> t;
        for (const TSentence &s : kSentences)
            t[int(s.protocol)].insert(QLatin1String(s.key), QString::fromUtf8(s.text));
        return t;
    }();
    // A protocol with no entries gets this empty table, so every lookup misses and the sentence
    // comes out empty.
    static const QHash<QString, QString> none;
    const auto it = table.constFind(int(protocol));
    return it == table.cend() ? none : *it;
}

// An empty string does not count as digits, and only ASCII 0-9 pass, so a reply shorter than three
// characters yields no SMTP keys.
bool isDigits(const QString &s)
{
    if (s.isEmpty())
        return false;
    for (const QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// The bracketed code at the start of text ("[AUTHENTICATIONFAILED] ..."), upper
// case, without its arguments ("[SYS/TEMP]", "[BADCHARSET (UTF-8)]" gives
// "[BADCHARSET]"); empty when there is none.
QString bracketCode(const QString &text)
{
    if (!text.startsWith(u'['))
        return {};
    // Scans from just past the '[' to the first ']' or blank; a blank ends the code, so any
    // arguments are dropped.
    int end = 1;
    while (end < text.size() && text.at(end) != u']' && text.at(end) != u' ')
        ++end;
    // No ']' or blank before the end, or nothing between the brackets ("[]"), gives no code.
    if (end >= text.size() || end == 1)
        return {};
    return u'[' + text.mid(1, end - 1).toUpper() + u']';
}

// The IMAP status line without the command's tag ("a12 NO ..." gives "NO ...").
QString withoutImapTag(const QString &reply)
{
    static const QStringList statuses{QStringLiteral("OK"), QStringLiteral("NO"), QStringLiteral("BAD"),
                                      QStringLiteral("BYE"), QStringLiteral("PREAUTH")};
    // Only the first two blank-separated words matter: "a12 NO [X] y" gives first "a12" and second
    // "NO".
    const QString first = reply.section(u' ', 0, 0);
    const QString second = reply.section(u' ', 1, 1);
    // The reply is kept as it is when it already starts with a status ("NO ...") or when its
    // second word is not a status ("* 3 EXISTS"); the comparison ignores case.
    if (statuses.contains(first.toUpper()) || !statuses.contains(second.toUpper()))
        return reply;
    // Everything from the second word on: "a12 NO ..." gives "NO ...", and an untagged "* BYE ..."
    // gives "BYE ...".
    return reply.section(u' ', 1);
}

QStringList keysOf(TMailProtocol protocol, const QString &reply, TReplyStep step)
{
    QStringList keys;
    // Leading blanks or a trailing CRLF would throw off the fixed-position checks below.
    const QString text = reply.trimmed();
    switch (protocol) {
    case TMailProtocol::Smtp: {
        const QString code = text.left(3);
        // Needs three digits followed by a blank, a hyphen or the end of the text. So the
        // "550-..." line of a multi-line reply passes, while "5500 x" or "55O" gives no keys at
        // all.
        if (!isDigits(code) || (text.size() > 3 && text.at(3) != u' ' && text.at(3) != u'-'))
            break;
        // "5.1.1" after the basic code, of the same class (RFC 3463).
        const QStringList enhanced = text.mid(4).section(u' ', 0, 0).split(u'.');
        // The enhanced code counts only when its class matches the basic code and its other two
        // parts are 1 to 3 digits. So "550 4.2.2" or "550 5.1234.1" add no X keys.
        if (enhanced.size() == 3 && enhanced.at(0) == code.left(1) && isDigits(enhanced.at(1))
            && isDigits(enhanced.at(2)) && enhanced.at(1).size() <= 3 && enhanced.at(2).size() <= 3) {
            // toInt drops leading zeros, so "5.01.001" and "5.1.1" both give "X.1.1".
            const QString subject = QString::number(enhanced.at(1).toInt());
            keys << QStringLiteral("X.%1.%2").arg(subject).arg(enhanced.at(2).toInt());
            // Subject 0 gets no subject key, so such a reply falls through to its basic code and
            // class. For example, "550 5.1.1 User unknown" gives X.1.1, X.1, 550 and 5xx, and
            // X.1.1 is the one found.
            if (subject != QLatin1String("0"))
                keys << QStringLiteral("X.") + subject;
        }
        // The basic code comes first, then its class: an unlisted "557" still finds "5xx". A 2xx
        // reply finds nothing.
        keys << code << code.left(1) + QStringLiteral("xx");
        break;
    }
    case TMailProtocol::Imap: {
        const QString line = withoutImapTag(text);
        // Case is ignored, so "a1 no ..." still gives "NO". An "OK" status has no entry, and so no
        // sentence.
        const QString status = line.section(u' ', 0, 0).toUpper();
        // The code is only looked for right after the status word. At login, "a1 NO
        // [AUTHENTICATIONFAILED] x" gives [AUTHENTICATIONFAILED], then login NO, then NO.
        const QString code = bracketCode(line.section(u' ', 1));
        if (!code.isEmpty())
            keys << code;
        // The step key sits between the code and the bare status, so a code still wins over the
        // step's reading of a plain NO.
        if (step == TReplyStep::Login)
            keys << QStringLiteral("login ") + status;
        else if (step == TReplyStep::Folder)
            keys << QStringLiteral("folder ") + status;
        keys << status;
        break;
    }
    case TMailProtocol::Pop3: {
        // Only refusals give keys; "+OK" yields none, and hence no sentence.
        if (!text.startsWith(QLatin1String("-ERR"), Qt::CaseInsensitive))
            break;
        // Skips the four characters of "-ERR": "-ERR [IN-USE] locked" gives "[IN-USE]".
        const QString code = bracketCode(text.mid(4).trimmed());
        if (!code.isEmpty())
            keys << code;
        if (step == TReplyStep::Login)
            keys << QStringLiteral("login -ERR");
        keys << QStringLiteral("-ERR");
        break;
    }
    }
    return keys;
}

} // namespace

namespace {

// Providers that turned password logins off say so in their refusal: Microsoft
// "535 5.7.139 Authentication unsuccessful, basic authentication is disabled"
// (or 5.7.3 / 5.7.8 with those words), Gmail "534 5.7.9 Application-specific
// password required".
bool refusesPasswords(const QString &reply)
{
    // simplified folds the line breaks of a multi-line reply into single blanks, so phrases split
    // across lines still match.
    const QString text = reply.simplified();
    // This code counts wherever it appears in the text, whatever the basic code is.
    if (text.contains(QLatin1String("5.7.139")))
        return true;
    // 5.7.9 counts here only with a 534 basic code; with any other code it reaches the table's
    // X.7.9 sentence instead.
    if (text.startsWith(QLatin1String("534")) && text.contains(QLatin1String("5.7.9")))
        return true;
    if (text.contains(QLatin1String("Application-specific password required"), Qt::CaseInsensitive))
        return true;
    // Needs both "basic auth" and one of the three refusal words, in any case; "basic
    // authentication" contains "basic auth".
    const bool basicWords = text.contains(QLatin1String("basic auth"), Qt::CaseInsensitive)
        && (text.contains(QLatin1String("disabled"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("not supported"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("blocked"), Qt::CaseInsensitive));
    return basicWords;
}

} // namespace

QString mail::passwordsRefusedText()
{
    return QStringLiteral("Este proveedor ya no acepta contraseñas: exige \"OAuth 2.0\". En la ventana de la cuenta, "
                          "elija \"OAuth 2.0\" en \"Método de inicio de sesión:\", indique el proveedor en la pestaña "
                          "\"OAuth 2.0\" y pulse \"Iniciar sesión...\".");
}

QString mail::serverReplySentence(TMailProtocol protocol, const QString &reply, TReplyStep step)
{
    // Checked before the tables, and only at the login step. Otherwise "535 5.7.139 ..." would get
    // the general X.7 sentence, because X.7.139 has no entry.
    if (step == TReplyStep::Login && refusesPasswords(reply))
        return passwordsRefusedText();
    const QHash<QString, QString> &table = sentences(protocol);
    // Keys come most specific first, so the first one present in the table wins.
    for (const QString &key : keysOf(protocol, reply, step)) {
        const auto it = table.constFind(key);
        if (it != table.cend())
            return *it;
    }
    return {};
}

QString mail::serverReplyText(TMailProtocol protocol, const QString &reply, TReplyStep step, const QString &server)
{
    // The server's words are trimmed and, for IMAP, stripped of the tag; the sentence is still
    // looked up from the untouched reply.
    QString said = reply.trimmed();
    if (protocol == TMailProtocol::Imap)
        said = withoutImapTag(said);
    const QString sentence = serverReplySentence(protocol, reply, step);
    // With no sentence, the user sees only the server's words.
    if (sentence.isEmpty())
        return said;
    if (said.isEmpty())
        return sentence;
    // Example: Smtp, "550 5.1.1 User unknown" and server "host:25" give "La dirección del
    // destinatario no existe en su servidor de correo. Respuesta de host:25: 550 5.1.1 User
    // unknown".
    return server.isEmpty() ? QStringLiteral("%1 Respuesta del servidor: %2").arg(sentence, said)
                            : QStringLiteral("%1 Respuesta de %2: %3").arg(sentence, server, said);
}
