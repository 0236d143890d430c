/*
 * Computes the editor's values from strings and files alone. The SMS count walks the text once
 * against the GSM default alphabet and its extension table, then divides by the room of one
 * message or of each part. The HTML decoder picks an encoding from a byte-order mark, then from a
 * declared charset, then falls back to core::decodeText.
 */
#include "editorrules.h"

#include "core/delimitedfile.h"

#include "core/errors.h"
#include "core/formats.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cmath>

qint64 ui::campaignBytes(const QString &message, const QString &messageTxt, const QStringList &attachments)
{
    // Body and text content count in UTF-16 code units, not encoded bytes; attachments add their
    // file sizes.
    qint64 size = qint64(message.size()) + qint64(messageTxt.size());
    for (const QString &path : attachments) {
        const QFileInfo info(path);
        // A directory or an unreadable path stops the sum with an error that names it.
        if (!info.isFile() || !info.isReadable())
            throw EPellimoreError(QStringLiteral("No se puede abrir el archivo adjunto \"%1\".").arg(path));
        size += info.size();
    }
    return size;
}

qint64 ui::campaignSizeKb(qint64 bytes)
{
    // Anything below 1024 counts as 1024: 500 bytes give 1, 2047 give 1, 2048 give 2.
    return qMax<qint64>(bytes, 1024) / 1024;
}

namespace {

// The GSM 03.38 default alphabet and its extension table.
const QString &gsmBasic()
{
    static const QString chars = QString::fromUtf8(
        "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
        "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà");
    return chars;
}

const QString &gsmExtension()
{
    static const QString chars = QString::fromUtf8("^{}\\[~]|€\f");
    return chars;
}

int parts(int units, int single, int multi)
{
    if (units == 0)
        return 0;
    // One part when the text fits, otherwise a ceiling division: 161 septets give (161+152)/153 =
    // 2 and 307 give 3, while 71 UCS-2 units give (71+66)/67 = 2.
    return units <= single ? 1 : (units + multi - 1) / multi;
}

} // namespace

TSmsCount ui::countSms(const QString &text)
{
    TSmsCount count;
    count.characters = int(text.size());
    int septets = 0;
    for (const QChar c : text) {
        if (gsmBasic().contains(c)) {
            ++septets;
        } else if (gsmExtension().contains(c)) {
            septets += 2;
        } else {
            count.unicode = true;
            // The first character outside both tables settles the encoding, so septets stop
            // counting.
            break;
        }
    }
    count.messages = count.unicode ? parts(count.characters, 70, 67) : parts(septets, 160, 153);
    return count;
}

QString ui::smsCounterText(const QString &text)
{
    const TSmsCount count = countSms(text);
    return QStringLiteral("%1 caracteres · %2 SMS").arg(count.characters).arg(count.messages);
}

QDateTime ui::readSchedule(const QString &text, bool *ok)
{
    *ok = true;
    const QString trimmed = text.trimmed();
    // A blank or whitespace-only text is no schedule and leaves ok true.
    if (trimmed.isEmpty())
        return {};
    for (const QString &format : {Formats::DateTime, QStringLiteral("yyyy-MM-dd HH:mm:ss")}) {
        const QDateTime when = QDateTime::fromString(trimmed, format);
        if (when.isValid())
            return when;
    }
    *ok = false;
    return {};
}

QStringList ui::splitAttachments(const QString &column)
{
    QStringList paths;
    // "a;;b;" gives a and b; pieces are not trimmed, so a space between separators stays a path.
    for (const QString &piece : column.split(u';'))
        if (!piece.isEmpty())
            paths << piece;
    return paths;
}

QString ui::joinAttachments(const QStringList &paths)
{
    return paths.join(u';');
}

QString ui::linkAddress(const QString &typed)
{
    const QString address = typed.trimmed();
    if (address.isEmpty())
        return address;
    // A scheme: a letter, then letters, digits, "+", "-" or "." up to a ":";
    // one letter followed by ":" is a drive, not a scheme.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    // A host and a port (www.x.es:8080, localhost:8080/ruta) names no scheme.
    static const QRegularExpression hostPort(QStringLiteral("^[^/:?#]+:\\d+([/?#]|$)"));
    if (address.startsWith(QStringLiteral("[[")))
        return address;
    if (scheme.match(address).hasMatch() && !hostPort.match(address).hasMatch())
        return address;
    return QStringLiteral("http://") + address;
}

QString ui::decodeHtmlDocument(const QByteArray &bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
        return core::decodeText(bytes);
    // The declaration must come early (browsers look at the first 1024 bytes).
    static const QRegularExpression declared(
        QStringLiteral("<meta[^>]*?charset\\s*=\\s*[\"']?\\s*([A-Za-z0-9._:-]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // Read as Latin-1, each byte is one character, so the pattern works whatever the real encoding
    // is.
    const QRegularExpressionMatch m = declared.match(QString::fromLatin1(bytes.left(1024)));
    if (m.hasMatch()) {
        const QString name = m.captured(1).toLower();
        static const QStringList western{QStringLiteral("windows-1252"), QStringLiteral("cp1252"),
                                         QStringLiteral("iso-8859-1"), QStringLiteral("latin1"),
                                         QStringLiteral("iso8859-1"), QStringLiteral("us-ascii"),
                                         QStringLiteral("ascii")};
        if (western.contains(name)) {
            // As browsers do: these labels all mean Windows-1252.
            QStringDecoder ansi("windows-1252");
            return ansi.isValid() ? ansi.decode(bytes) : QString::fromLatin1(bytes);
        }
        // A declared UTF-8, or a name the decoder does not know, falls through to
        // core::decodeText.
        if (name != QLatin1String("utf-8") && name != QLatin1String("utf8")) {
            QStringDecoder other(name.toLatin1().constData());
            if (other.isValid())
                return other.decode(bytes);
        }
    }
    return core::decodeText(bytes);
}

QString ui::imageFileAddress(const QString &path)
{
    QString address = path;
    address.replace(u'\\', u'/');
    if (!address.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive))
        address.prepend(QStringLiteral("file://"));
    return address;
}

int ui::pointsToPixels(int points)
{
    // Uses 96 pixels to 72 points: 12 points give 16 pixels and 10 give 13.
    return int(std::lround(points * 96.0 / 72.0));
}

int ui::pixelsToPoints(double pixels)
{
    // 14 pixels are 10.5 points and give 10; 18 pixels are 13.5 and give 14.
    return int(std::nearbyint(pixels * 72.0 / 96.0));  // default rounding: half to even
}

QStringList ui::designedFontSizes()
{
    QStringList sizes;
    // Sizes 7 to 20 one by one, then eight larger steps: 22 sizes in all.
    for (int i = 7; i <= 20; ++i)
        sizes << QString::number(i);
    for (int i : {22, 24, 26, 28, 32, 36, 42, 48})
        sizes << QString::number(i);
    return sizes;
}
