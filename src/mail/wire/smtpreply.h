#pragma once

// SMTP on the wire, the parts the sender does itself (RFC 5321, RFC 2920):
// replies read with limits, and message content made ready for DATA.

#include "linereader.h"

#include <QByteArray>
#include <QString>

#include <string>

struct TSmtpReply
{
    int code = 0;      // 200..599
    std::string text;  // the lines' texts after the code, joined by a blank, up to a cap

    bool positive() const { return code >= 200 && code < 300; }
    bool intermediate() const { return code >= 300 && code < 400; }
    // 421: the server is closing the connection.
    bool closing() const { return code == 421; }
    // "550 5.1.1 <ana@x.es>: no existe": the code and the text, control
    // characters blanked, for logs and messages.
    QString toString() const;
};

namespace mail {
// Reads one reply, single or multi-line ("250-..." lines up to the "250 " one).
// Throws EMailProtocolError when a line is not a reply line, when the lines of
// one reply disagree on the code, or past maxLines lines; what the text keeps
// is capped at maxText bytes (the rest is read and dropped).
TSmtpReply readSmtpReply(TLineReader &reader, size_t maxText = 2048, int maxLines = 200);

// The message as DATA carries it: every line that begins with "." gets another
// one, and the content ends with CRLF "." CRLF (a CRLF is added first when the
// content does not end with one, so the server stores exactly the given bytes).
void appendDataContent(std::string &out, const QByteArray &raw);
} // namespace mail
