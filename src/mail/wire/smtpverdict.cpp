#include "smtpverdict.h"

#include <QRegularExpression>

namespace mail {

namespace {

// Only the beginning of a reply is looked at: what states a limit comes first,
// and a reply may be as long as a hostile server makes it.
constexpr int kLookedAt = 1024;

struct Enhanced
{
    int subject = -1;  // the x of c.x.y; -1 when the reply has no enhanced code
    int detail = -1;   // the y
};

Enhanced enhancedCode(int code, const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*([245])\\.(\\d{1,3})\\.(\\d{1,3})(?!\\d)"));
    const QRegularExpressionMatch m = re.match(text);
    // The class must be the reply's own (a 550 carries 5.x.y).
    if (!m.hasMatch() || m.captured(1).toInt() != code / 100)
        return {};
    return {m.captured(2).toInt(), m.captured(3).toInt()};
}

// Words with which providers state a limit of the sender: Gmail ("Daily user
// sending limit exceeded"), Microsoft ("SubmissionQuotaExceededException",
// "rate limited"), IONOS ("Mail send limit exceeded"), cPanel/Exim hosts such as
// SiteGround ("has exceeded the max emails per hour"), Postfix rate policies
// ("Rate limit exceeded"), Zoho ("Unusual sending activity").
bool statesSenderLimit(const QString &text)
{
    static const QRegularExpression re(
        QStringLiteral("submission\\s*quota"
                       "|send(ing)?\\s+(limit|quota|rate)"
                       "|rate[\\s-]*limit|rate\\s+exceeded|unusual\\s+(rate|sending)"
                       "|(message|messages|mail|e-?mails?|recipients?|connection|submission)\\s+rate"
                       "|too\\s+many\\s+(messages|mails|e-?mails|connections|sessions)"
                       "|(daily|hourly|outbound|submission|user)\\s+(quota|limit)"
                       "|quota\\s+(exceeded|reached)|limit\\s+(exceeded|reached)"
                       "|exceeded\\s+the\\s+max"
                       "|(e-?mails|messages|recipients)\\s+per\\s+(minute|hour|day)"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(text).hasMatch();
}

bool isGreylisting(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("gr[ae]y[\\s-]*list"), QRegularExpression::CaseInsensitiveOption);
    return re.match(text).hasMatch();
}

// The enhanced codes that speak of this recipient's mailbox, of this
// message's size or of its number of recipients (RFC 3463): their words
// ("quota exceeded" of a full mailbox, "size limit exceeded", "recipient limit
// exceeded") are no limit of the sender.
bool aboutRecipientOrSize(const Enhanced &e)
{
    return e.subject == 1 || (e.subject == 2 && e.detail >= 1 && e.detail <= 4) || (e.subject == 3 && e.detail == 4)
           || (e.subject == 5 && e.detail == 3);
}

// The enhanced codes of a server that cannot take mail now, whoever it is for:
// system full (x.3.1), not accepting messages (x.3.2), congestion (x.4.5, which
// Gmail also gives with its daily limit), and x.7.0 "try again later".
bool serverCannotTakeMail(const Enhanced &e, const QString &text)
{
    if ((e.subject == 3 && (e.detail == 1 || e.detail == 2)) || (e.subject == 4 && e.detail == 5))
        return true;
    return e.subject == 7 && e.detail == 0 && text.contains(QLatin1String("try again later"), Qt::CaseInsensitive);
}

}  // namespace

TSmtpVerdict classifySmtpReply(TSmtpStep step, int code, const QString &fullText)
{
    if (code >= 200 && code < 400)
        return TSmtpVerdict::Accepted;
    // 421: the service closes the connection, whatever command it answers.
    if (code == 421)
        return TSmtpVerdict::SenderLimited;
    const QString text = fullText.left(kLookedAt);
    const Enhanced e = enhancedCode(code, text);
    const bool temporary = code >= 400 && code < 500;
    // A mailbox's own quota is not the sender's, except where Microsoft names the
    // sender's submission quota with the code of a full mailbox (5.2.2).
    const bool limit = (!aboutRecipientOrSize(e) && (statesSenderLimit(text) || serverCannotTakeMail(e, text)))
                       || text.contains(QLatin1String("SubmissionQuota"), Qt::CaseInsensitive);
    switch (step) {
    case TSmtpStep::Greeting:
        // Before any message: a temporary refusal (too many connections, a login
        // throttled) or a stated limit is to be tried later; anything else
        // (a refused password) is the connection's failure.
        return (temporary || limit) ? TSmtpVerdict::SenderLimited : TSmtpVerdict::MessageRefused;
    case TSmtpStep::Mail:
        // A message too large for the server fails alone; any other refusal of
        // the sender is no verdict on the recipient.
        if (e.subject == 3 && e.detail == 4 && !limit)
            return TSmtpVerdict::MessageRefused;
        return TSmtpVerdict::SenderLimited;
    case TSmtpStep::Rcpt:
        if (limit)
            return TSmtpVerdict::SenderLimited;
        // Too many recipients for one message (452 4.5.3, sometimes with a 5xx):
        // the rest go in a later transaction.
        if (temporary || (e.subject == 5 && e.detail == 3))
            return TSmtpVerdict::RecipientDeferred;
        return TSmtpVerdict::RecipientRefused;
    case TSmtpStep::Data:
    case TSmtpStep::Dot:
        if (limit)
            return TSmtpVerdict::SenderLimited;
        if (isGreylisting(text))
            return TSmtpVerdict::MessageDeferred;
        // A temporary refusal of the content (a queue that cannot be written) is
        // the server's state, not the message's.
        return temporary ? TSmtpVerdict::SenderLimited : TSmtpVerdict::MessageRefused;
    }
    return TSmtpVerdict::MessageRefused;
}

TSmtpVerdict classifySmtpReply(TSmtpStep step, const QString &reply)
{
    const QString trimmed = reply.trimmed();
    int code = 0;
    if (trimmed.size() >= 3 && trimmed.at(0).isDigit() && trimmed.at(1).isDigit() && trimmed.at(2).isDigit())
        code = trimmed.left(3).toInt();
    if (code < 200 || code > 599)
        return TSmtpVerdict::MessageRefused;
    return classifySmtpReply(step, code, trimmed.mid(4));
}

}  // namespace mail
