/*
 * Reads SMTP replies line by line from a TLineReader, checking each line's code, and builds
 * dot-stuffed DATA content that ends with the final dot.
 */
#include "smtpreply.h"

#include <cstring>

QString TSmtpReply::toString() const
{
    QString t = QString::fromUtf8(text.data(), qsizetype(text.size()));
    for (QChar &c : t)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    t = t.trimmed();
    // A reply with no text shows only its code: 421 with blank text gives "421".
    return t.isEmpty() ? QString::number(code) : QString::number(code) + u' ' + t;
}

TSmtpReply mail::readSmtpReply(TLineReader &reader, size_t maxText, int maxLines)
{
    TSmtpReply reply;
    for (int lines = 1;; ++lines) {
        if (lines > maxLines)
            throw EMailProtocolError(QStringLiteral("ha enviado una respuesta SMTP de más de %1 líneas").arg(maxLines));
        const std::string line = reader.line();
        const auto digit = [&line](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
        // Reply codes start with 2 to 5; a fourth character other than a blank or a hyphen marks a
        // line that is not a reply line.
        if (line.size() < 3 || !digit(0) || !digit(1) || !digit(2) || line[0] < '2' || line[0] > '5'
            || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            throw EMailProtocolError(QStringLiteral("ha enviado una respuesta SMTP no válida"));
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (lines == 1)
            reply.code = code;
        else if (code != reply.code)
            throw EMailProtocolError(QStringLiteral("ha enviado una respuesta SMTP con códigos distintos"));
        // Lines beyond the cap are still read, so the next reply starts at the right line, but
        // their text is dropped.
        if (line.size() > 4 && reply.text.size() < maxText) {
            if (!reply.text.empty())
                reply.text += ' ';
            reply.text.append(line, 4, std::min(line.size() - 4, maxText - reply.text.size()));
        }
        // A blank after the code, or a bare code, ends the reply; a hyphen means more lines
        // follow.
        if (line.size() <= 3 || line[3] == ' ')
            return reply;
    }
}

void mail::appendDataContent(std::string &out, const QByteArray &raw)
{
    const char *p = raw.constData();
    const char *end = p + raw.size();
    out.reserve(out.size() + size_t(raw.size()) + raw.size() / 64 + 8);
    bool lineStart = true;
    while (p < end) {
        // Dot-stuffing: ".x" at the start of a line is sent as "..x", which the server strips, so
        // no content line reads as the final dot.
        if (lineStart && *p == '.')
            out += '.';
        const void *nl = std::memchr(p, '\n', size_t(end - p));
        const char *stop = nl ? static_cast<const char *>(nl) + 1 : end;
        out.append(p, size_t(stop - p));
        lineStart = nl != nullptr;
        p = stop;
    }
    // Empty content becomes CRLF "." CRLF.
    if (raw.isEmpty() || !raw.endsWith("\r\n"))
        out += "\r\n";
    out += ".\r\n";
}
