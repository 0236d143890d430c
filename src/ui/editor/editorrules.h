#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Rules of the campaign editor that need no window: the stored size of a
// campaign, the SMS counter, the schedule text, the attachment column and the
// addresses typed for links and images.

namespace ui {
// Bytes a campaign takes: the characters (UTF-16 code units) of its body and of
// its text content plus the size of each attachment file, summed in 64 bits.
// Throws EPellimoreError naming the file when an attachment cannot be read.
qint64 campaignBytes(const QString &message, const QString &messageTxt, const QStringList &attachments);
// CampaignSize: whole kilobytes rounded down, never less than 1.
qint64 campaignSizeKb(qint64 bytes);
} // namespace ui

// How many SMS messages a text takes. Texts made only of the GSM 7-bit alphabet
// take 160 septets in one message and 153 per part when split (the characters of
// the alphabet's extension table count twice); any other character makes the
// whole text UCS-2: 70 code units in one message, 67 per part.
struct TSmsCount
{
    int characters = 0;  // UTF-16 code units of the whole text, line breaks included
    int messages = 0;    // 0 for an empty text
    bool unicode = false;
};
namespace ui {
TSmsCount countSms(const QString &text);
// "42 caracteres · 1 SMS"
QString smsCounterText(const QString &text);

// ScheduleStart as stored ("yyyy-mm-dd hh:nn"). An empty text is no schedule
// (ok, invalid result); a text that is not a date and time sets ok to false.
QDateTime readSchedule(const QString &text, bool *ok);

// The Attachment column: paths joined by ";" (empty pieces dropped on reading).
QStringList splitAttachments(const QString &column);
QString joinAttachments(const QStringList &paths);

// The text of an HTML file as "Abrir" reads it: a byte-order mark decides;
// then a charset the document declares in its first bytes (<meta charset> or
// the http-equiv Content-Type); otherwise UTF-8, or Windows-1252 when the bytes
// are not valid UTF-8.
QString decodeHtmlDocument(const QByteArray &bytes);

// Address of a link as typed: kept when it names a scheme (https:, mailto:,
// ftp:, ...) or is a merge tag ([[Web]]: the recipient's value is the address);
// "http://" in front when it names none, also before a host with a port
// (www.x.es:8080). Empty stays empty.
QString linkAddress(const QString &typed);
// Source of a linked (not embedded) image file: "file://" + the path with "\"
// turned into "/", unless it already begins with "file://".
QString imageFileAddress(const QString &path);

// The size box: points to the pixels set at the caret (rounded to the nearest
// pixel), and pixels met at the caret to points (a half to the even neighbour).
int pointsToPixels(int points);
int pixelsToPoints(double pixels);
// The sizes the size box offers when the window opens.
QStringList designedFontSizes();
} // namespace ui
