#pragma once

// The walk through a MIME message as returned mail is read: header blocks
// parsed leniently (fields unfolded, a continuation line that lost its
// indentation kept with its field), multipart bodies split even when the
// declared boundary is not the one used, and every leaf with its transfer
// encoding undone. Bounded for hostile input: a fixed number of parts and of
// nesting levels, parameters read from a bounded piece of a header value.
//
// The text is taken with LF line ends (the reader of returned mail turns CRLF
// into LF first).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace mail::mimeparts {

// A parsed header block.
struct THeader
{
    QList<QPair<QByteArray, QByteArray>> fields;  // lower-case name, unfolded value

    // The value of the first field of that (lower-case) name; empty when none.
    QByteArray value(const char *name) const
    {
        for (const auto &f : fields)
            if (f.first == name)
                return f.second;
        return {};
    }
    bool has(const char *name) const
    {
        for (const auto &f : fields)
            if (f.first == name)
                return true;
        return false;
    }
};

THeader parseHeader(const QByteArray &block);

// Splits a message (LF line ends) into its header block and its body.
QPair<QByteArray, QByteArray> splitMessage(const QByteArray &raw);

struct TContentType
{
    QByteArray type;  // lower case, "text/plain" when missing
    QByteArray boundary;
    QByteArray reportType;
    QByteArray charset;
};

// The media type alone, lower case ("text/plain" when missing).
QByteArray mediaType(const THeader &h);
TContentType contentType(const THeader &h);

QByteArray decodeQuotedPrintable(const QByteArray &in);
// Bytes in a charset as text: the charset when Qt knows it and the bytes fit it,
// else UTF-8, else Latin-1.
QString toText(const QByteArray &bytes, const QByteArray &charset);

// One leaf of the MIME tree.
struct TPart
{
    QByteArray type;
    TContentType ct;
    THeader header;
    QByteArray body;        // transfer encoding undone
    bool returned = false;  // the returned message, or part of it
};

// A message, or a part or header block of one, carried inside a message.
bool isMessageType(const QByteArray &type);

// The leaves of the part with header h and that body, appended to out in order.
// returned: the part is (inside) a returned message.
void walk(const THeader &h, const QByteArray &body, bool returned, QList<TPart> &out, int level = 0);

}  // namespace mimeparts
