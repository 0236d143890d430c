/*
 * Reads a mail notice and decides what it reports: a complaint (feedback report), failed
 * recipients, a delay, an automatic answer, or nothing. classifyHeader judges a header block
 * alone, for a quick first sort; read splits the whole message into parts with the mimeparts
 * helpers and tries, in this order, feedback reports, delivery-status parts and
 * X-Failed-Recipients, a wrapped inner notice, an automatic-answer check, and finally the free
 * text before the returned copy. Addresses of the returned message's sender and of the notice's
 * own header are gathered first, so free-text reading never reports them as failed. Every pattern
 * is a function-local static regular expression built once, and AddressList keeps addresses in
 * order without case-insensitive repeats.
 */
#include "bouncereader.h"

#include "mimeparts.h"

#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QSet>

namespace {

using mail::mimeparts::contentType;
using mail::mimeparts::decodeQuotedPrintable;
using mail::mimeparts::isMessageType;
using mail::mimeparts::mediaType;
using mail::mimeparts::parseHeader;
using mail::mimeparts::splitMessage;
using mail::mimeparts::TContentType;
using mail::mimeparts::THeader;
using mail::mimeparts::toText;
using mail::mimeparts::TPart;
using mail::mimeparts::walk;

// ------------------------------------------------------------------ words

// RFC 2047 words of a header value, decoded (enough to read a subject).
QString decodeWords(const QByteArray &value)
{
    // A value without "=?" holds no encoded word and is returned as its Latin-1 bytes, unchanged.
    if (!value.contains("=?"))
        return QString::fromLatin1(value);  // no encoded word

    // Captures the charset (1), the encoding letter (2) and the encoded text (3) of one encoded
    // word.
    static const QRegularExpression re(QStringLiteral(R"re(=\?([^?]+)\?([bBqQ])\?([^?]*)\?=)re"));
    const QString text = QString::fromLatin1(value);
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        const QString between = text.mid(last, m.capturedStart() - last);
        // Blank text between two encoded words is dropped, so adjacent words join. Text before the
        // first word, and any non-blank text between words, is kept. For example, "=?utf-8?q?a?=
        // =?utf-8?q?b?=" gives "ab".
        if (!(last > 0 && between.trimmed().isEmpty()))
            out += between;
        QByteArray bytes = m.captured(3).toLatin1();
        // B means base64. Otherwise it is Q: underscores stand for spaces and are turned back
        // before the quoted-printable decoding.
        if (m.captured(2).compare(QLatin1String("b"), Qt::CaseInsensitive) == 0)
            bytes = QByteArray::fromBase64(bytes);
        else
            bytes = decodeQuotedPrintable(bytes.replace('_', ' '));
        out += toText(bytes, m.captured(1).toLatin1().toLower());
        last = m.capturedEnd();
    }
    // Whatever follows the last encoded word is kept as it is.
    out += text.mid(last);
    return out;
}

const QRegularExpression &addressPattern()
{
    static const QRegularExpression re(
        QStringLiteral(R"re(([A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*|"[^"\s]+")@((?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.)+[A-Za-z][A-Za-z0-9-]*[A-Za-z0-9]|\[[0-9.]+\]))re"));
    return re;
}

QStringList addressesIn(const QString &text)
{
    QStringList found;
    auto it = addressPattern().globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(0);
    return found;
}

// Everything before the last '@', lowercased. A text without '@' gives the whole text, because
// left() of a negative count returns the entire string.
QString localPart(const QString &address) { return address.left(address.lastIndexOf(u'@')).toLower(); }

// Mailboxes of the mail system itself, never a failed recipient.
bool isSystemAddress(const QString &address)
{
    // Anchored to the whole local part, optionally in quotes, so "MAILER-DAEMON@host" and
    // "postmaster@host" match but "postmaster-team@host" does not.
    static const QRegularExpression re(
        QStringLiteral(R"re(^"?(mailer[-_.]?daemon|mail[-_.]?daemon|postmaster|post_master|mailerdaemon|mdaemon|double[-_]?bounce|mail[-_.]?delivery[-_.]?(subsystem|system)?)"?$)re"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(localPart(address)).hasMatch();
}

// Addresses in the order found, without repeats (compared without regard to
// letter case), each added in constant time.
struct AddressList
{
    QStringList list;
    QSet<QString> folded;
    void add(const QString &address)
    {
        if (!folded.contains(address.toCaseFolded())) {
            folded.insert(address.toCaseFolded());
            list << address;
        }
    }
    bool contains(const QString &address) const { return folded.contains(address.toCaseFolded()); }
};

// Encoded words are decoded first, so an address inside an encoded display name is still found.
// The result is empty when the value holds no address.
QString firstAddress(const QByteArray &value)
{
    const QStringList all = addressesIn(decodeWords(value));
    return all.isEmpty() ? QString() : all.first();
}

// True when the first From address is a mail-system mailbox, or when the decoded From text,
// display name included, contains one of the delivery-system phrases below.
bool fromMailSystem(const THeader &h)
{
    const QString from = decodeWords(h.value("from"));
    const QString address = firstAddress(h.value("from"));
    if (!address.isEmpty() && isSystemAddress(address) && !localPart(address).contains(QLatin1String("reply")))
        return true;
    static const QRegularExpression name(
        QStringLiteral(R"re(mail delivery|delivery subsystem|mailer.?daemon|postmaster|mail administrator|delivery status|returned mail|mail system)re"),
        QRegularExpression::CaseInsensitiveOption);
    return name.match(from).hasMatch();
}

// Unanchored, so a phrase anywhere in the subject counts. It is shared by classifyHeader and by
// read's final decisions.
const QRegularExpression &bounceSubject()
{
    static const QRegularExpression re(
        QStringLiteral(R"re(undeliver|undelivered|not delivered|delivery (status|fail|failure|problem|error|notification|report|has failed)|)re"
                       R"re(failure notice|failed delivery|returned mail|returned to sender|return(ed)? to sender|mail delivery failed|)re"
                       R"re(could not be delivered|couldn't be delivered|delivery.*unsuccessful|non[- ]?remis|)re"
                       R"re(unzustellbar|nicht zustellbar|no se (pudo|puede) entregar|no entregado|mensaje devuelto|devuelto|)re"
                       R"re(permanent (error|failure)|message not delivered|mail system error|bounced|rejected|nondeliverable|)re"
                       R"re(non-deliverable|system undeliverable|delivery notification|mail failure|error sending message)re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// "delay" and "delayed" count only as whole words, so a subject with "delays" or "relay" alone
// does not match.
const QRegularExpression &delaySubject()
{
    static const QRegularExpression re(
        QStringLiteral(R"re(\bdelay(ed)?\b|still being retried|could not send message for past|warning: message .* delayed|)re"
                       R"re(delivery status notification \(delay\)|retraso|retrasado)re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &complaintSubject()
{
    static const QRegularExpression re(QStringLiteral(R"re(complaint about|abuse report|spam report|feedback report)re"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &autoReplySubject()
{
    // The first alternative must start the subject, after optional whitespace. The second may sit
    // anywhere, between word boundaries.
    static const QRegularExpression re(
        QStringLiteral(R"re(^\s*(auto(matic)?[- ]?(reply|response|answer|antwort|responder)|auto:|autoreply|autoresponse|)re"
                       R"re(out of (the )?office|respuesta autom[aá]tica|fuera de (la )?oficina|r[ée]ponse automatique|)re"
                       R"re(absence|abwesenheit|vacation|on vacation|de vacaciones|away from))re"
                       R"re(|\b(out of (the )?office|auto[- ]?reply|automatic reply|autoresponder|vacation reply|respuesta autom[aá]tica)\b)re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

bool autoReplyHeader(const THeader &h, const QString &subject)
{
    const QByteArray submitted = h.value("auto-submitted").trimmed().toLower();
    if (submitted.startsWith("auto-replied"))
        return true;
    if (h.has("x-autoreply") || h.has("x-autorespond") || h.has("x-autoresponder") || h.has("x-vacation")
        || h.value("precedence").trimmed().toLower() == "auto_reply")
        return true;
    return autoReplySubject().match(subject).hasMatch();
}

// ------------------------------------------------------------------ DSN

struct DsnRecipient
{
    QString address;
    bool failed = false;
    bool delayed = false;
    // Both failed and delayed stay false for a recipient the report marks as delivered, relayed or
    // expanded.
    bool delivered = false;  // delivered, relayed or expanded
};

// Per-recipient blocks of a delivery-status body (or of text written like one).
QList<DsnRecipient> readDsnFields(const QByteArray &body)
{
    // Per-recipient blocks are read after CRLF is turned into LF, so offsets below are offsets in
    // normal.
    QList<DsnRecipient> out;
    QByteArray normal = body;
    normal.replace("\r\n", "\n");
    // Regroup into blocks separated by empty lines; a new Final-Recipient also
    // starts a block (some writers leave out the empty line). Lines are looked at
    // in place; only blocks that name a recipient are parsed.
    QList<QByteArray> groups;
    qsizetype groupStart = -1;
    bool groupHasText = false;
    QSet<QByteArray> names;  // field names of the current block
    // Closes the block begun at groupStart, ending it at end. Blocks with no "recipient" anywhere,
    // such as the per-message block with Reporting-MTA, are never parsed. The field-name set
    // always starts empty for the next block.
    const auto close = [&](qsizetype end) {
        if (groupStart >= 0 && groupHasText) {
            const QByteArray g = normal.mid(groupStart, end - groupStart);
            if (g.toLower().contains("recipient"))
                groups << g;
        }
        groupStart = -1;
        groupHasText = false;
        names.clear();
    };
    qsizetype pos = 0;
    while (pos < normal.size()) {
        qsizetype eol = normal.indexOf('\n', pos);
        if (eol < 0)
            eol = normal.size();
        const QByteArrayView line(normal.constData() + pos, eol - pos);
        const QByteArrayView t = line.trimmed();
        // Without an empty line between recipients, a field already present in the
        // block starts the next one.
        QByteArray name;
        const qsizetype colon = t.indexOf(':');
        // A field name is taken only from an unindented line with a colon after at least one
        // character. Folded continuation lines, which start with a space or tab, therefore never
        // start a block.
        if (colon > 0 && !line.isEmpty() && line.at(0) != ' ' && line.at(0) != '\t')
            name = t.first(colon).toByteArray().toLower();
        // A field name already seen in this block starts a new one. For example, "Final-Recipient:
        // a\nAction: failed\nFinal-Recipient: b" gives two blocks.
        const bool starts = !name.isEmpty() && names.contains(name);
        if (t.isEmpty() || starts)
            close(pos);
        if (!t.isEmpty()) {
            if (groupStart < 0)
                groupStart = pos;
            groupHasText = true;
            if (!name.isEmpty())
                names.insert(name);
        }
        // A last line without a newline has eol equal to the size, so pos passes the end and the
        // loop stops.
        pos = eol + 1;
    }
    close(normal.size());
    for (const QByteArray &g : std::as_const(groups)) {
        const THeader h = parseHeader(g);
        // A block that mentions "recipient" only in its text, with neither recipient field, gives
        // no entry.
        if (!h.has("final-recipient") && !h.has("original-recipient"))
            continue;
        DsnRecipient r;
        const auto pick = [](const QByteArray &v) {
            QString text = decodeWords(v);
            const int semi = text.indexOf(u';');
            if (semi >= 0)
                text = text.mid(semi + 1);
            return mail::bouncereader::bareAddress(text);
        };
        // The address as the sender wrote it, before any forwarding; else the last one tried.
        r.address = pick(h.value("original-recipient"));
        // Falls back to Final-Recipient when Original-Recipient is missing or names a mail-system
        // mailbox.
        if (r.address.isEmpty() || isSystemAddress(r.address))
            r.address = pick(h.value("final-recipient"));
        const QByteArray action = h.value("action").trimmed().toLower();
        // Takes the class digit of an x.y.z status code. For example, "5.1.1" gives '5'; with no
        // code, cls stays a null QChar.
        static const QRegularExpression status(QStringLiteral(R"re(\b([245])\.\d{1,3}\.\d{1,3}\b)re"));
        const auto m = status.match(QString::fromLatin1(h.value("status")));
        const QChar cls = m.hasMatch() ? m.captured(1).at(0) : QChar();
        r.delivered = action.startsWith("delivered") || action.startsWith("relayed") || action.startsWith("expanded");
        if (action.startsWith("failed"))
            r.failed = true;
        else if (action.startsWith("delayed"))
            r.delayed = true;
        else if (action.isEmpty() || (!action.startsWith("delivered") && !action.startsWith("relayed")
                                      && !action.startsWith("expanded"))) {
            r.failed = cls == u'5';
            r.delayed = cls == u'4';
        }
        out << r;
    }
    return out;
}

// ------------------------------------------------------------------ free text

// The line at which a notice starts quoting the message it returns.
const QRegularExpression &returnedMarker()
{
    // With the multiline option, ^ matches at every line start. A marker is either one of these
    // phrases, optionally after a run of dashes, equals signs, stars or underscores, or a header
    // line such as "Received: " that begins the returned copy.
    static const QRegularExpression re(
        QStringLiteral(R"re(^[ \t]*+(?:(?:-{2,}|={2,}|\*{2,}|_{2,})[ \t]*+)?(below this line is a copy of the message|this is a copy of the message|)re"
                       R"re(original message|returned message|unsent message|undelivered message|message headers follow|headers of the original|)re"
                       R"re(the original message|original message headers|copy of (your|the) (original )?message|text of the message follows|)re"
                       R"re(your message (reads|begins|follows)|rfc822 header|message text follows|transcript of session follows|)re"
                       R"re(included message|forwarded message|message follows|header of the original|en-t[êe]te du message))re"
                       R"re(|^(Return-Path|Received|DKIM-Signature|Message-I[Dd]|MIME-Version|X-Original-To|Delivered-To):\s)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    return re;
}

// One pass over the text: tags become a space or a line break, style, script and
// head elements go with their content (an element never closed stays as text).
QString htmlToText(const QString &html)
{
    QString t;
    t.reserve(html.size());
    // Set when no closing tag of that name follows. A later opening tag of the same name then
    // becomes a plain space instead of searching the rest of the text again, which keeps the pass
    // linear.
    bool unclosed[3] = {false, false, false};  // no closing tag of that name after here
    static const char *const dropped[3] = {"style", "script", "head"};
    qsizetype i = 0;
    const qsizetype n = html.size();
    while (i < n) {
        const QChar c = html.at(i);
        if (c != u'<') {
            t += c;
            ++i;
            continue;
        }
        // With no '>' left, the rest, including this '<', is kept as text.
        const qsizetype gt = html.indexOf(u'>', i + 1);
        if (gt < 0) {
            t += QStringView(html).mid(i);  // no tag ends any more: the rest is text
            break;
        }
        qsizetype p = i + 1;
        const bool closing = p < gt && html.at(p) == u'/';
        if (closing)
            ++p;
        qsizetype e = p;
        while (e < gt && (html.at(e).isLetterOrNumber()))
            ++e;
        const QString name = html.mid(p, e - p).toLower();
        i = gt + 1;
        if (!closing) {
            int k = 0;
            while (k < 3 && name != QLatin1String(dropped[k]))
                ++k;
            if (k < 3 && !unclosed[k]) {
                // The content of style, script and head is skipped up to the '>' of the first
                // closing tag, searched case-insensitively, and replaced by a single space.
                const qsizetype end = html.indexOf(QLatin1String("</") + QLatin1String(dropped[k]), i, Qt::CaseInsensitive);
                if (end < 0) {
                    unclosed[k] = true;
                } else {
                    const qsizetype endGt = html.indexOf(u'>', end);
                    i = endGt < 0 ? n : endGt + 1;
                    t += u' ';
                    continue;
                }
            }
        }
        // A br tag, or the closing tag of p, div, tr, li or h1 to h9, becomes a line break. Every
        // other tag becomes one space, so words on either side stay apart.
        const bool lineBreak = (!closing && name == QLatin1String("br"))
            || (closing && (name == QLatin1String("p") || name == QLatin1String("div") || name == QLatin1String("tr")
                            || name == QLatin1String("li")
                            || (name.size() == 2 && name.at(0) == u'h' && name.at(1).isDigit())));
        t += lineBreak ? u'\n' : u' ';
    }
    t.replace(QLatin1String("&lt;"), QLatin1String("<")).replace(QLatin1String("&gt;"), QLatin1String(">"));
    t.replace(QLatin1String("&nbsp;"), QLatin1String(" ")).replace(QLatin1String("&quot;"), QLatin1String("\""));
    // "&amp;" is replaced last, so "&amp;lt;" becomes the text "&lt;" and not "<".
    t.replace(QLatin1String("&#64;"), QLatin1String("@")).replace(QLatin1String("&amp;"), QLatin1String("&"));
    return t;
}

// The lines of the human-readable part that may name a recipient: the text up to
// the returned copy, without the lines that are about the message rather than
// its recipients (identifiers, trace lines, contact offers); offered receives the
// addresses of those lines.
QString humanText(const QString &text, AddressList &offered)
{
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const auto m = returnedMarker().match(t);
    // The text is cut only when the marker comes after its start. A text that opens with a marker,
    // such as a Received line, is kept whole rather than emptied.
    if (m.hasMatch() && m.capturedStart() > 0)
        t.truncate(m.capturedStart());
    // Removes whole lines about the message itself, such as identifiers, trace and sender lines,
    // or header-like To/Subject/Date lines. Their line breaks stay in place.
    static const QRegularExpression noise(
        QStringLiteral(R"re(^.*(message-id|msgid|message id|in-reply-to|references|\bid[ \t]*<|queue id|envelope-from|mail from|)re"
                       R"re(return-path|reply-to|\bsender\b|\bfrom:|\bfrom <|helo=|ehlo |smtp\.mailfrom|dkim|unsubscribe|postmaster).*$)re"
                       R"re(|^[ \t]*(to|cc|bcc|subject|sent|date)[ \t]*:.*$)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    static const QRegularExpression contact(
        QStringLiteral(R"re(^.*(contact|assistance|help ?desk|for more information|administrator|連絡|問い合わせ).*$)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    // An address offered for contact anywhere in the notice is never a recipient.
    auto it = contact.globalMatch(t);
    // Contact lines are scanned across the whole kept text before any line is removed, so their
    // addresses reach offered even though the lines themselves are dropped.
    while (it.hasNext())
        for (const QString &a : addressesIn(it.next().captured(0)))
            offered.add(a);
    t.remove(contact);
    t.remove(noise);
    return t;
}

}  // namespace

// ------------------------------------------------------------------ public

namespace mail::bouncereader {

// The first address found in text, or empty when there is none.
QString bareAddress(const QString &text)
{
    const QStringList all = addressesIn(text);
    if (all.isEmpty())
        return {};
    QString a = all.first();
    while (a.endsWith(u'.'))
        a.chop(1);
    return a;
}

// The header block is parsed after CRLF becomes LF, the same way read parses a whole message.
THeaderClass classifyHeader(const QByteArray &headerBlock)
{
    QByteArray block = headerBlock;
    block.replace("\r\n", "\n");
    const THeader h = parseHeader(block);
    const QByteArray type = mediaType(h);
    THeaderClass c;
    // A report, X-Failed-Recipients or the mail system as sender: returned mail,
    // never an automatic answer.
    if (type == "multipart/report" || h.has("x-failed-recipients") || fromMailSystem(h)) {
        c.candidate = true;
        return c;
    }
    const QString subject = decodeWords(h.value("subject"));
    c.autoReply = autoReplyHeader(h, subject);
    // A delivery-status type is a candidate even when it looks like an automatic answer. Otherwise
    // the subject patterns decide, or a null Return-Path ("<>") on a multipart message.
    c.candidate = type == "message/delivery-status"
        || (!c.autoReply
            && (bounceSubject().match(subject).hasMatch() || delaySubject().match(subject).hasMatch()
                || complaintSubject().match(subject).hasMatch()
                || (h.value("return-path").trimmed() == "<>" && type.startsWith("multipart/"))));
    return c;
}

// Each call parses the header block again; to get both answers, call classifyHeader once instead.
bool isAutoReply(const QByteArray &headerBlock) { return classifyHeader(headerBlock).autoReply; }

bool isCandidate(const QByteArray &headerBlock) { return classifyHeader(headerBlock).candidate; }

// assumeReturned makes the free-text reading run even when nothing in the message looks returned.
TReturnReading read(const QByteArray &rawIn, bool assumeReturned)
{
    QByteArray raw = rawIn;
    raw.replace("\r\n", "\n");
    const auto split = splitMessage(raw);
    const THeader top = parseHeader(split.first);
    const TContentType topType = contentType(top);
    QList<TPart> parts;
    walk(top, split.second, false, parts, 0);

    TReturnReading result;
    // Collects the bodies of the parts sent as base64 or quoted-printable, each followed by a
    // newline.
    for (const TPart &p : std::as_const(parts)) {
        const QByteArray cte = p.header.value("content-transfer-encoding").trimmed().toLower();
        if (cte == "base64" || cte == "quoted-printable")
            result.decodedParts += p.body + '\n';
    }

    // The returned message: its sender is never a failed recipient.
    AddressList excluded;
    const auto exclude = [&excluded](const QString &a) {
        if (!a.isEmpty())
            excluded.add(a);
    };
    THeader returnedHeader;
    bool hasReturned = false;
    // The header of the first message part becomes returnedHeader. The sender fields of every
    // message part are excluded.
    for (const TPart &p : std::as_const(parts)) {
        if (!isMessageType(p.type))
            continue;
        const THeader h = parseHeader(splitMessage(p.body).first);
        if (!hasReturned) {
            returnedHeader = h;
            hasReturned = true;
        }
        for (const char *field : {"from", "sender", "return-path", "reply-to"})
            for (const QString &a : addressesIn(decodeWords(h.value(field))))
                exclude(a);
    }
    // The notice's own header addresses, To and Cc included, are excluded too, so the address the
    // notice went back to is never reported as failed.
    for (const char *field : {"from", "sender", "to", "cc", "return-path", "reply-to", "errors-to"})
        for (const QString &a : addressesIn(decodeWords(top.value(field))))
            exclude(a);
    // Used only by the free-text paths. The delivery-status path below filters only mail-system
    // mailboxes.
    const auto isExcluded = [&excluded](const QString &a) {
        if (excluded.contains(a))
            return true;
        return isSystemAddress(a);
    };

    // Feedback reports: a complaint, not returned mail.
    bool feedback = topType.reportType == "feedback-report"
        || (hasReturned && complaintSubject().match(decodeWords(top.value("subject"))).hasMatch());
    for (const TPart &p : std::as_const(parts))
        feedback = feedback || p.type == "message/feedback-report";
    if (feedback) {
        result.kind = TReturnKind::Feedback;
        for (const TPart &p : std::as_const(parts)) {
            if (p.type != "message/feedback-report")
                continue;
            const THeader report = parseHeader(p.body);
            // The first Original-Rcpt-To or Removal-Recipient field across all report parts wins.
            for (const auto &f : report.fields)
                if (f.first == "original-rcpt-to" || f.first == "removal-recipient")
                    if (result.complainant.isEmpty())
                        result.complainant = bareAddress(QString::fromLatin1(f.second));
        }
        // Falls back to the returned message's first To address unless it is a mail-system
        // mailbox. The complainant stays empty when neither source gives one.
        if (result.complainant.isEmpty() && hasReturned) {
            const QString to = firstAddress(returnedHeader.value("to"));
            if (!to.isEmpty() && !isSystemAddress(to))
                result.complainant = to;
        }
        return result;
    }

    // Delivery status notifications.
    AddressList failed;
    bool hasDsn = false, anyDelayed = false;
    bool anyDsnRecipient = false, anyUnsettled = false;  // a report that only says "delivered" is no failure
    for (const TPart &p : std::as_const(parts)) {
        // Only delivery-status parts outside the returned copy are read, so a report quoted inside
        // the returned message counts for nothing.
        if (p.returned || !(p.type == "message/delivery-status" || p.type == "message/global-delivery-status"))
            continue;
        hasDsn = true;
        for (const DsnRecipient &r : readDsnFields(p.body)) {
            if (r.failed && !r.address.isEmpty() && !isSystemAddress(r.address))
                failed.add(r.address);
            anyDelayed = anyDelayed || r.delayed;
            anyDsnRecipient = true;
            // Any recipient not delivered, relayed or expanded leaves the report unsettled.
            anyUnsettled = anyUnsettled || !r.delivered;
        }
    }
    // Exim, Gmail and others name the failed recipients in the header.
    const QByteArray xfailed = top.value("x-failed-recipients");
    for (const QString &a : addressesIn(decodeWords(xfailed)))
        if (!isSystemAddress(a))
            failed.add(a);

    // Failed recipients from the report or from X-Failed-Recipients end the reading at once.
    if (!failed.list.isEmpty()) {
        result.kind = TReturnKind::Failed;
        result.failedRecipients = failed.list;
        return result;
    }
    const QString subject = decodeWords(top.value("subject"));
    // Every recipient was delivered, relayed or expanded, so the result keeps its default kind.
    if (hasDsn && anyDsnRecipient && !anyUnsettled && failed.list.isEmpty())
        return result;  // delivered, relayed or expanded: a success notice
    if (hasDsn && anyDelayed) {
        result.kind = TReturnKind::Delayed;
        return result;
    }

    // A notice that wraps another one (forwarded by a relay): read the inner one.
    if (!hasDsn) {
        for (const TPart &p : std::as_const(parts)) {
            // Only the first message/rfc822 part is tried, and only when the first message part's
            // Content-Type has a delivery-status report type. The loop stops after that part
            // whatever the outcome.
            if (p.type != "message/rfc822" || !contentType(returnedHeader).reportType.startsWith("delivery-status"))
                continue;
            // The recursion takes assumeReturned as false, so the inner message must look returned
            // on its own.
            TReturnReading inner = read(p.body, false);
            if (inner.kind == TReturnKind::Failed && !inner.failedRecipients.isEmpty()) {
                // The inner result is used only when it names failed recipients, with the outer
                // decoded parts placed before its own.
                inner.decodedParts.prepend(result.decodedParts);
                return inner;
            }
            break;
        }
    }

    const bool structural = hasDsn || topType.reportType == "delivery-status" || top.has("x-failed-recipients");
    const bool daemon = fromMailSystem(top);
    // A structural report or a mail-system sender is never read as an automatic answer.
    if (!structural && !daemon && autoReplyHeader(top, decodeWords(top.value("subject")))) {
        result.kind = TReturnKind::AutoReply;
        return result;
    }
    const bool looksReturned = structural || daemon || bounceSubject().match(subject).hasMatch()
        || (hasReturned && top.value("return-path").trimmed() == "<>");
    // Nothing marks the message as returned and the caller does not assume it, so the default
    // result is returned.
    if (!looksReturned && !assumeReturned)
        return result;

    // Free text: the human-readable part(s) before the returned copy.
    QString text;
    bool anyPlain = false;
    // HTML parts are read only when no plain-text part exists outside the returned copy.
    for (const TPart &p : std::as_const(parts))
        anyPlain = anyPlain || (!p.returned && p.type == "text/plain");
    for (const TPart &p : std::as_const(parts)) {
        // Parts that come after the first part of the returned copy are not read.
        if (p.returned)
            break;
        if (p.type == "text/plain" || (p.type == "text/html" && !anyPlain) || p.type == "message/delivery-status") {
            QString t = toText(p.body, p.ct.charset);
            if (p.type == "text/html")
                t = htmlToText(t);
            text += t + u'\n';
        }
    }
    // DSN fields written as plain text.
    if (!hasDsn) {
        // Delivery-status fields typed as plain text are read only when no real delivery-status
        // part exists. Their addresses pass through isExcluded.
        for (const DsnRecipient &r : readDsnFields(text.toUtf8())) {
            if (r.failed && !r.address.isEmpty() && !isExcluded(r.address))
                failed.add(r.address);
            anyDelayed = anyDelayed || r.delayed;
        }
    }
    if (failed.list.isEmpty()) {
        static const QRegularExpression warningOnly(
            QStringLiteral(R"re(warning message only|do not need to resend|has been delayed|will be retried|will continue to try|still trying to deliver)re"),
            QRegularExpression::CaseInsensitiveOption);
        // A delay shown by the fields, by a warning phrase, or by a delay subject without a
        // failure subject makes a delay notice.
        if (anyDelayed || warningOnly.match(text).hasMatch()
            || (delaySubject().match(subject).hasMatch() && !bounceSubject().match(subject).hasMatch())) {
            result.kind = TReturnKind::Delayed;
            return result;
        }
        AddressList offered;
        const QString human = humanText(text, offered);
        for (const QString &a : std::as_const(offered.list))
            exclude(a);
        // Contact addresses are excluded first. Then every address left in the human-readable
        // lines, with trailing periods removed, counts as failed unless excluded.
        for (QString a : addressesIn(human)) {
            while (a.endsWith(u'.'))
                a.chop(1);
            if (!isExcluded(a))
                failed.add(a);
        }
    }
    // The kind is Failed even when no address was found, in which case failedRecipients is empty.
    result.kind = TReturnKind::Failed;
    result.failedRecipients = failed.list;
    return result;
}

}  // namespace bouncereader
