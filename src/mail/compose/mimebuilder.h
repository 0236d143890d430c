#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

// An inline image of the HTML body: the bytes that were checked to be a
// picture, the Content-ID it goes by, and where it came from.
struct TInlineFile
{
    QString path;         // the local file it was read from (empty for a data: URL)
    QString cid;
    QByteArray data;      // exactly the bytes read and checked, sent as they are
    QString contentType;  // from the picture format of the bytes, never from a name
    QString fileName;     // the part's name: the file's, with its format's extension
};

// A picture as a message or a document takes it in.
struct TPicture
{
    QByteArray data;      // the bytes as read and checked
    QString contentType;  // from the format Qt's image reader found in them
    QString suffix;       // the file extension of that format
};

// The largest picture a message or a document takes.
constexpr qint64 kMaxPictureBytes = 10 * 1024 * 1024;

namespace mail {
// Reads the file at path once, at most kMaxPictureBytes of it, and checks those
// bytes: a regular file the user can read whose content (not its name) is a
// picture Qt reads. Throws EPellimoreError (Spanish, naming the file) otherwise.
TPicture readPicture(const QString &path);
// The same check on bytes at hand; what names them in the message.
TPicture checkPicture(const QByteArray &bytes, const QString &what);
} // namespace mail

// The inputs a message is built ("filled") from.
struct TMessageBuilder
{
    QString HTMLText;     // empty: a plain-text message
    QString PlainText;    // the text/plain part (alternative, or the whole body)
    QString HTMLCharset = QStringLiteral("utf-8");
    QString PlainCharset = QStringLiteral("utf-8");
    QList<TInlineFile> InlineFiles;  // parts of the HTML body's related group
    QStringList Attachments;         // file paths, in order
};

namespace mail {
// The references of the src attributes of the img tags of html, in document
// order: "<img[^>]+>", then its first src="..." (double quotes only).
QStringList getImageSources(const QString &html);

// Rewrites the local image references of html (img sources, background
// attributes, CSS url(...) as written by hand or by the editor) into "cid:"
// references and registers each local file as an inline file of builder, read
// once and checked (readPicture). A local reference to anything but a readable
// picture of at most kMaxPictureBytes throws EPellimoreError, so nothing is
// sent. Images embedded as base64 "data:" URLs become inline parts as well
// (mail programs block data: URLs), under the same check. The Content-ID is the
// local time as "hhmmsszzz" followed by the reference's index in the list.
void embedLocalImages(QString &html, TMessageBuilder &builder);

// The content type for an attached file, from its name's extension.
QString contentTypeForFile(const QString &path);
} // namespace mail

// One message object, built with vmime, that can be refilled and generated as
// many times as needed. Attachments are read and encoded once, the first time
// they are used, and reused by every refill; inline images are encoded from the
// bytes their builder entry holds.
class TMailMessage
{
public:
    TMailMessage();
    ~TMailMessage();
    TMailMessage(const TMailMessage &) = delete;
    TMailMessage &operator=(const TMailMessage &) = delete;

    TMessageBuilder builder;

    // Takes builder as the body, parts and content type of the next generate();
    // headers stay. Refills of the same shape (the same parts and files, other
    // texts) only encode the new texts.
    void Fill();

    void setFrom(const QString &name, const QString &address);
    QString senderAddress() const;
    // A comma-separated address list; empty removes the header.
    void setReplyTo(const QString &list);
    // High priority (level 2 of 5) or normal.
    void setPriorityHigh(bool high);
    // Read receipt (Disposition-Notification-To) requested to the sender's address.
    void setReadReceipt(bool on);
    void setSubject(const QString &subject);
    QString subject() const;
    // List-Unsubscribe (RFC 2369) with one URL; empty removes the header.
    void setListUnsubscribe(const QString &url);

    void clearRecipients();
    void addTo(const QString &address);
    void addCc(const QString &address);
    void addBcc(const QString &address);
    QStringList to() const;
    QStringList cc() const;
    QStringList bcc() const;
    // Every address the message goes to (To, Cc, then Bcc): the SMTP envelope.
    QStringList envelopeRecipients() const;

    // The whole message as it travels (CRLF lines), with a fresh Date and
    // Message-ID. Bcc addresses never appear in it. Throws EPellimoreError when
    // an inline image or attachment cannot be read.
    QByteArray generate();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
