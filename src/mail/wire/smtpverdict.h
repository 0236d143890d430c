#pragma once

// What an SMTP refusal means for a campaign, decided in one place from the
// reply's basic code, its enhanced status code (RFC 3463) and, where providers
// state their sending limits only in words, its text:
//
// - the recipient is refused for good (a 5xx to its RCPT: unknown user, bad
//   domain...): that recipient fails;
// - the recipient is deferred (a 4xx to its RCPT: greylisting, mailbox busy,
//   too many recipients in one message): it is tried again later;
// - the sender is limited (any refusal of MAIL FROM, a 421, and any reply
//   whose code or words state a sending quota or rate): the run pauses and
//   nobody is counted;
// - the message is refused for good (a 5xx to DATA or to its content: too big,
//   taken for spam) or deferred (a 4xx there that is not a limit, such as
//   greylisting after DATA).
//
// Server replies are written by anyone: only their first bytes are looked at,
// in linear time.

#include "core/errors.h"

#include <QString>

namespace mail {

// The command a reply answers: the greeting (and EHLO, STARTTLS, AUTH, which
// come before any message), MAIL FROM, RCPT TO, DATA, or the final dot.
enum class TSmtpStep { Greeting, Mail, Rcpt, Data, Dot };

enum class TSmtpVerdict {
    Accepted,           // 2xx or 3xx
    RecipientRefused,   // this recipient fails
    RecipientDeferred,  // this recipient is tried again later
    SenderLimited,      // the run pauses; nobody is counted
    MessageRefused,     // this message fails
    MessageDeferred     // this message is tried again later
};

// The verdict on one reply, "550-5.4.5 Daily user sending limit exceeded..."
// as the code (550) and the text after it ("5.4.5 Daily user...", lines of a
// multi-line reply joined by blanks).
TSmtpVerdict classifySmtpReply(TSmtpStep step, int code, const QString &text);
// The same for a reply written as one text: "421 4.7.0 Try again later".
TSmtpVerdict classifySmtpReply(TSmtpStep step, const QString &reply);

// A connection the server would not take because of the sender's limits
// (a 421 in answer to the greeting or the login, a rate or quota stated before
// any message): the run pauses instead of failing.
class ESmtpLimited : public EPellimoreError
{
public:
    using EPellimoreError::EPellimoreError;
};

}  // namespace mail
