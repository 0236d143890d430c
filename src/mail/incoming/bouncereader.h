#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Reads returned mail as mail servers write it: delivery status notifications
// (multipart/report, message/delivery-status), Exim's X-Failed-Recipients, and
// the free-text notices of qmail, old Sendmail, Exchange and others. Also tells
// apart what looks like returned mail but is not: delay warnings, auto-replies
// (vacation, out of office) and abuse feedback reports.
//
// No network and no database: the monitor hands it the raw bytes of a message.

enum class TReturnKind {
    NotReturned,  // an ordinary message
    Failed,       // returned mail: delivery failed for good
    Delayed,      // a warning that delivery is still being tried
    AutoReply,    // vacation / out-of-office / any automatic answer
    Feedback      // an abuse or feedback report: the recipient complained
};

struct TReturnReading
{
    TReturnKind kind = TReturnKind::NotReturned;
    // Bare addresses whose delivery failed permanently (Failed), in the order
    // found, without repeats (compared without regard to letter case). May be
    // empty for a message recognised as returned mail when no address could be
    // found in it.
    QStringList failedRecipients;
    // Feedback: the address of the recipient who complained (may be empty).
    QString complainant;
    // The bodies of the parts that came base64 or quoted-printable encoded, decoded
    // (where a returned copy may carry the identification of the message it returns).
    QByteArray decodedParts;
};

namespace mail::bouncereader {

// What the header block alone says (isAutoReply and isCandidate at the cost of one).
struct THeaderClass
{
    bool autoReply = false;
    bool candidate = false;
};
THeaderClass classifyHeader(const QByteArray &header);

// Cheap test on the header block alone: does the message look like returned
// mail, a feedback report or a delay warning, so that its body is worth fetching?
// (Auto-replies are recognised from their header and need no body.)
bool isCandidate(const QByteArray &header);

// True when the header says the message is an automatic answer (RFC 3834
// Auto-Submitted: auto-replied, X-Autoreply, "out of office" subjects, ...)
// and nothing in it says it is a delivery report.
bool isAutoReply(const QByteArray &header);

// Reads a whole message (the header block and the body, possibly cut short).
// assumeReturned: the caller already takes it for returned mail (for instance
// by words in its subject), so the free-text search runs even when nothing in
// the structure says so.
TReturnReading read(const QByteArray &raw, bool assumeReturned = false);

// The address in a text such as "Ana <ana@x.es>", "rfc822; <ana@x.es>" or
// "ana@x.es"; empty when there is none.
QString bareAddress(const QString &text);

}  // namespace bouncereader
