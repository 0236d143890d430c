#pragma once

// What a mail server's refusal means, in Spanish, chosen from the codes of its
// reply: SMTP basic and enhanced status codes (RFC 5321, RFC 3463), IMAP
// response codes (RFC 5530) and POP3's -ERR with its extended codes (RFC 2449).
// The server's own words follow the sentence, so nothing it said is lost.

#include <QString>

enum class TMailProtocol { Smtp, Imap, Pop3 };

// The step the reply answers: a login (where a POP3 "-ERR" or an IMAP "NO"
// without a code means the user or password was refused), opening a folder
// (IMAP SELECT or EXAMINE), or any other command.
enum class TReplyStep { Login, Folder, Command };

namespace mail {
// The sentence for a reply ("550 5.1.1 <a@x.es>: User unknown",
// "a1 NO [AUTHENTICATIONFAILED] ...", "-ERR [IN-USE] ..."), empty when none of
// its codes has one.
// What a password login that the provider refuses because it wants OAuth 2.0
// says (the sentence of such a refusal at the login step).
QString passwordsRefusedText();
QString serverReplySentence(TMailProtocol protocol, const QString &reply, TReplyStep step = TReplyStep::Command);

// The reply as the user reads it: the sentence, then the server's words
// ("Respuesta del servidor: ..." or, with server, "Respuesta de host:port: ..."),
// an IMAP command tag left out. The reply alone when no sentence applies.
QString serverReplyText(TMailProtocol protocol, const QString &reply, TReplyStep step = TReplyStep::Command,
                        const QString &server = {});
} // namespace mail
