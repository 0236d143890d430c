/*
 * Breaks a message into its leaf parts for the reading of returned mail. walk reads a part's
 * Content-Type and splits a multipart body on its delimiter lines; when the declared boundary is
 * missing or unused, it finds the boundary in the body. It parses each piece's header with
 * parseHeader, recurses into it, and stores every leaf with its transfer encoding undone.
 * kMaxParts and the nesting limit of 12 bound the work. toText turns a leaf's bytes into text by
 * its charset.
 */
#include "mimeparts.h"

#include "headerblock.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace mail::mimeparts {

namespace {

// A notice has a handful of parts; past this many the rest is not read.
constexpr int kMaxParts = 256;
// Header values longer than this are cut before their parameters are read.
constexpr int kMaxParameterText = 8 * 1024;

QByteArray parameter(const QByteArray &value, const QByteArray &name)
{
    // This matches each ";name=value" pair, whose value is either quoted with backslash escapes or
    // a token up to ';' or white space. The first pair whose lower-cased name equals name wins, so
    // name must be given in lower case.
    static const QRegularExpression re(QStringLiteral(R"re(;\s*([A-Za-z0-9*_.-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;\s]+)))re"));
    auto it = re.globalMatch(QString::fromLatin1(value));
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.captured(1).toLatin1().toLower() == name)
            return (m.capturedLength(2) || m.captured(3).isEmpty() ? m.captured(2) : m.captured(3)).toLatin1();
    }
    return {};
}

QByteArray decodeBody(const THeader &h, const QByteArray &body)
{
    // Any other transfer encoding, or none, leaves the body as it came.
    const QByteArray cte = h.value("content-transfer-encoding").trimmed().toLower();
    if (cte == "base64")
        return QByteArray::fromBase64(body);
    if (cte == "quoted-printable")
        return decodeQuotedPrintable(body);
    return body;
}

// The boundary the body really uses when it is not the declared one (messages
// edited by hand or by a relay): the first "--" line that comes back later.
QByteArray boundaryInBody(const QByteArray &body)
{
    // From the last line back, with the lines seen so far (those after the
    // current one) in a set: one pass.
    const QList<QByteArray> lines = body.split('\n');
    QSet<QByteArray> later;
    QByteArray found;
    // Take the lines "--a", "x", "--a--" read backwards. "--a--" is stored first, then "--a" finds
    // itself plus "--" in the set, and found becomes "a". Because the scan runs backwards, the
    // earliest qualifying line is the one that sticks.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QByteArray line = lines.at(i).trimmed();
        // At least two characters must follow "--", which leaves out a signature line "-- " once
        // it is trimmed to "--".
        if (line.size() >= 4 && line.startsWith("--") && !line.contains(' ')
            && (later.contains(line) || later.contains(line + "--")))
            found = line.mid(2);
        if (line.startsWith("--"))
            later.insert(line);
    }
    return found;
}

}  // namespace

THeader parseHeader(const QByteArray &block)
{
    THeader h;
    THeaderScanner scanner(block);
    THeaderLine l;
    while (scanner.nextLine(l)) {
        const QByteArrayView line = QByteArrayView(block).sliced(l.start, l.textEnd - l.start);
        if (line.isEmpty())
            continue;
        // A line that lost its indentation (no colon, or no name before it)
        // continues the field above it like an indented one.
        const QByteArrayView name =
            l.kind == THeaderLine::Field && l.colon > l.start ? line.first(l.colon - l.start).trimmed() : QByteArrayView();
        // A name with a space in it, or no name at all, means the line is not a field: it joins
        // the previous value after one space, and before any field it is dropped.
        if (name.isEmpty() || name.contains(' ')) {
            if (!h.fields.isEmpty())
                h.fields.last().second.append(' ').append(line.trimmed());
            continue;
        }
        // Names are lowered because THeader::value compares against lower-case names.
        h.fields.append({name.toByteArray().toLower(), line.sliced(l.colon - l.start + 1).trimmed().toByteArray()});
    }
    return h;
}

QPair<QByteArray, QByteArray> splitMessage(const QByteArray &raw)
{
    // A leading empty line means the message has no header.
    if (raw.startsWith('\n'))
        return {QByteArray(), raw.mid(1)};
    const int end = raw.indexOf("\n\n");
    if (end < 0)
        return {raw, QByteArray()};
    // The header keeps its last '\n'; the body starts after the blank line.
    return {raw.left(end + 1), raw.mid(end + 2)};
}

QByteArray mediaType(const THeader &h)
{
    const QByteArray v = h.value("content-type");
    // This takes what comes before the first ';', so "Text/HTML; charset=x" gives "text/html". A
    // value without '/' counts as missing.
    QByteArray type = v.left(v.indexOf(';') < 0 ? v.size() : v.indexOf(';')).trimmed().toLower();
    if (type.isEmpty() || !type.contains('/'))
        type = "text/plain";
    return type;
}

TContentType contentType(const THeader &h)
{
    TContentType ct;
    const QByteArray v = h.value("content-type").left(kMaxParameterText);
    ct.type = mediaType(h);
    ct.boundary = parameter(v, "boundary");
    ct.reportType = parameter(v, "report-type").toLower();
    ct.charset = parameter(v, "charset").toLower();
    return ct;
}

QByteArray decodeQuotedPrintable(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        // A '=' as the last byte is kept literally.
        if (c == '=' && i + 1 < in.size()) {
            if (in.at(i + 1) == '\n') {
                ++i;
                continue;
            }
            if (in.at(i + 1) == '\r' && i + 2 < in.size() && in.at(i + 2) == '\n') {
                i += 2;
                continue;
            }
            bool ok = false;
            // Two hexadecimal digits become one byte: "=3D" gives '='. A '=' followed by text that
            // does not parse stays as it is.
            const int byte = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out += char(byte);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString toText(const QByteArray &bytes, const QByteArray &charset)
{
    // us-ascii and utf-8 go straight to the UTF-8 decoding below. Any other charset is used only
    // when Qt knows it and the bytes decode without error.
    if (!charset.isEmpty() && charset != "us-ascii" && charset != "utf-8") {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) {
            const QString s = decoder.decode(bytes);
            if (!decoder.hasError())
                return s;
        }
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString s = utf8.decode(bytes);
    // Latin-1 maps every byte, so this last fallback always yields text.
    return utf8.hasError() ? QString::fromLatin1(bytes) : s;
}

bool isMessageType(const QByteArray &type)
{
    return type == "message/rfc822" || type == "message/global" || type == "message/rfc822-headers"
        || type == "text/rfc822-headers" || type == "message/global-headers" || type == "text/rfc822"
        || type == "message/partial";
}

void walk(const THeader &h, const QByteArray &body, bool returned, QList<TPart> &out, int level)
{
    // The limit is checked here on entry and again in the loop, so it bounds the whole tree, not
    // each level.
    if (out.size() >= kMaxParts)
        return;
    TContentType ct = contentType(h);
    // The boundary is looked for in the body when none is declared or the declared one never
    // appears. Splitting happens only below level 12; deeper multiparts become text leaves.
    if (ct.type.startsWith("multipart/") && level < 12
        && (ct.boundary.isEmpty() || !body.contains("--" + ct.boundary)))
        ct.boundary = boundaryInBody(body);
    if (ct.type.startsWith("multipart/") && !ct.boundary.isEmpty() && level < 12) {
        const QByteArray delimiter = "--" + ct.boundary;
        // Split on delimiter lines: the preamble and the epilogue are dropped.
        QList<QByteArray> pieces;
        int pos = 0;
        int start = -1;
        // pos <= size lets a final line without '\n' be read; next + 1 then passes the end and the
        // loop stops.
        while (pos <= body.size()) {
            int next = body.indexOf('\n', pos);
            if (next < 0)
                next = body.size();
            QByteArray line = body.mid(pos, next - pos);
            if (line.endsWith('\r'))
                line.chop(1);
            // The match uses startsWith, so a delimiter line may carry more text. A following "--"
            // closes the body and drops the epilogue.
            if (line.startsWith(delimiter)) {
                const QByteArray rest = line.mid(delimiter.size()).trimmed();
                if (start >= 0)
                    pieces << body.mid(start, qMax(0, pos - 1 - start));
                if (rest.startsWith("--")) {
                    start = -1;
                    break;
                }
                start = next + 1;
            }
            pos = next + 1;
        }
        if (start >= 0 && start < body.size())
            pieces << body.mid(start);  // cut short: the last part is whatever came
        for (const QByteArray &piece : std::as_const(pieces)) {
            if (out.size() >= kMaxParts)
                break;
            const auto split = splitMessage(piece);
            walk(parseHeader(split.first), split.second, returned, out, level + 1);
        }
        // When no piece was found, the multipart falls through and is read below as a single text
        // leaf.
        if (!pieces.isEmpty())
            return;
    }
    if (ct.type.startsWith("multipart/"))
        ct.type = "text/plain";  // no parts to be found: read it as text
    TPart p;
    p.type = ct.type;
    p.ct = ct;
    p.header = h;
    p.body = decodeBody(h, body);
    p.returned = returned || isMessageType(ct.type);
    out << p;
}

}  // namespace mimeparts
