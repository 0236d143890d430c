#include "mimebuilder.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "mail/wire/mailplatform.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QLocale>
#include <QUrl>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <vmime/vmime.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/contentDispositionField.hpp>

// ---------------------------------------------------------------- image references

QStringList mail::getImageSources(const QString &html)
{
    static const QRegularExpression imgTag(QStringLiteral("<img[^>]+>"),
                                           QRegularExpression::CaseInsensitiveOption);
    // The shortest double-quoted value on the line, written as a class rather
    // than a lazy ".*?", which gives up (no match) on values of megabytes such
    // as embedded pictures.
    static const QRegularExpression src(QStringLiteral("src=\"([^\"\\n]*)\""),
                                        QRegularExpression::CaseInsensitiveOption);
    QStringList refs;
    auto tags = imgTag.globalMatch(html);
    while (tags.hasNext()) {
        const QString tag = tags.next().captured(0);
        const QRegularExpressionMatch m = src.match(tag);
        if (!m.hasMatch())
            continue;
        QString ref = m.captured(0);
        const int at = int(ref.indexOf(QStringLiteral("src="), 0, Qt::CaseInsensitive));
        if (at >= 0)
            ref.remove(at, 4);
        ref.remove(u'"');
        refs << ref;
    }
    return refs;
}

namespace {

// The picture formats a message takes, as Qt's image reader names them, with
// the content type and file extension each goes out with.
struct TPictureFormat
{
    const char *format;
    const char *contentType;
    const char *suffix;
};
const TPictureFormat kPictureFormats[] = {
    {"png", "image/png", "png"},   {"jpeg", "image/jpeg", "jpg"}, {"jpg", "image/jpeg", "jpg"},
    {"gif", "image/gif", "gif"},   {"bmp", "image/bmp", "bmp"},   {"webp", "image/webp", "webp"},
};

QString megabytes(qint64 bytes)
{
    return QLocale(QLocale::Spanish, QLocale::Spain).toString(double(bytes) / (1024 * 1024), 'f', 1);
}

QString tooLarge(const QString &what, qint64 size)
{
    return QStringLiteral("El mensaje usa como imagen %1, que ocupa %2 MB: una imagen no puede pasar de %3 MB.")
        .arg(what, megabytes(size))
        .arg(kMaxPictureBytes / (1024 * 1024));
}

} // namespace

TPicture mail::checkPicture(const QByteArray &bytes, const QString &what)
{
    if (bytes.size() > kMaxPictureBytes)
        throw EPellimoreError(tooLarge(what, bytes.size()));
    // The content decides, never a name: a picture format Qt reads, whose
    // header gives a size. Only the header is read; nothing is decoded.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoDetectImageFormat(true);
    const QByteArray format = reader.canRead() ? reader.format().toLower() : QByteArray();
    if (!format.isEmpty() && reader.size().isValid()) {
        for (const TPictureFormat &f : kPictureFormats)
            if (format == f.format)
                return {bytes, QString::fromLatin1(f.contentType), QString::fromLatin1(f.suffix)};
    }
    throw EPellimoreError(QStringLiteral("El mensaje usa como imagen %1, que no es una imagen.").arg(what));
}

TPicture mail::readPicture(const QString &path)
{
    const QString what = QStringLiteral("el archivo \"%1\"").arg(path);
    const QFileInfo info(path);
    if (!info.exists())
        throw EPellimoreError(QStringLiteral("No se encuentra la imagen \"%1\" que usa el mensaje.").arg(path));
    if (!info.isFile())
        throw EPellimoreError(QStringLiteral("\"%1\" no es una imagen: es una carpeta o un archivo especial.").arg(path));
    // A body may name the application's own database as a picture: reading it
    // as a file and closing it would take SQLite's locks off it.
    if (const TDataModuleMain *dm = core::dataModuleMain())
        core::refuseDatabaseFile(path, dm->databaseFile());
    // Refused by its size before a byte is read.
    if (info.size() > kMaxPictureBytes)
        throw EPellimoreError(tooLarge(what, info.size()));
    QFile file(path);
    if (!info.isReadable() || !file.open(QIODevice::ReadOnly))
        throw EPellimoreError(QStringLiteral("No se puede leer la imagen \"%1\".").arg(path));
    // Read once, one byte past the limit (the file may have grown meanwhile);
    // these bytes are the ones checked and the ones sent.
    const QByteArray bytes = file.read(kMaxPictureBytes + 1);
    if (bytes.size() > kMaxPictureBytes)
        throw EPellimoreError(tooLarge(what, qMax<qint64>(file.size(), bytes.size())));
    return checkPicture(bytes, what);
}

namespace {

// A reference to a file of this computer rather than an address on the web.
bool isLocalReference(const QString &r)
{
    return QFileInfo::exists(r) || r.contains(QStringLiteral(":\\")) || r.contains(QStringLiteral("file://"));
}

// The file a local reference names: "file://" (any letter case) and double
// quotes removed; a file address with escapes (file:///home/ana/mi%20logo.png)
// is decoded when that names an existing file.
QString localPath(const QString &r)
{
    QString path = r;
    path.remove(QStringLiteral("file://"), Qt::CaseInsensitive);
    path.remove(u'"');
    if (!QFileInfo::exists(path) && r.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QString local = QUrl(r).toLocalFile();
        if (!local.isEmpty() && QFileInfo::exists(local))
            path = local;
    }
    return path;
}

// An attribute value as written in HTML, its character references decoded:
// the ones a browser writes when it saves a document (&amp; &quot; &nbsp; ...)
// and numeric ones.
QString decodeReferences(const QString &value)
{
    if (!value.contains(u'&'))
        return value;
    static const QRegularExpression reference(QStringLiteral("&(?:#(\\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|(amp|quot|apos|lt|gt|nbsp));"));
    static const QHash<QString, QString> named{
        {QStringLiteral("amp"), QStringLiteral("&")},  {QStringLiteral("quot"), QStringLiteral("\"")},
        {QStringLiteral("apos"), QStringLiteral("'")}, {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},   {QStringLiteral("nbsp"), QString(QChar(0xA0))},
    };
    QString out;
    qsizetype at = 0;
    auto it = reference.globalMatch(value);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(value).mid(at, m.capturedStart() - at);
        at = m.capturedEnd();
        if (m.capturedStart(3) >= 0) {
            out += named.value(m.captured(3));
            continue;
        }
        const uint code = m.capturedStart(1) >= 0 ? m.captured(1).toUInt() : m.captured(2).toUInt(nullptr, 16);
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            out += QChar(QChar::ReplacementCharacter);
        else
            out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
    }
    out += QStringView(value).mid(at);
    return out;
}

QString newCid(int index)
{
    return QTime::currentTime().toString(QStringLiteral("hhmmsszzz")) + QString::number(index);
}

// The inline part of a local file: read once and checked, named after the file
// with the extension of the format its bytes are in. A file named twice is read
// once (read holds what was read).
TInlineFile localPicture(const QString &path, const QString &cid, QHash<QString, TPicture> &read)
{
    auto it = read.constFind(path);
    if (it == read.constEnd())
        it = read.insert(path, mail::readPicture(path));
    const TPicture &picture = it.value();
    const QFileInfo info(path);
    const QString base = info.completeBaseName().isEmpty() ? QStringLiteral("imagen") : info.completeBaseName();
    return {path, cid, picture.data, picture.contentType, base + u'.' + picture.suffix};
}

} // namespace

void mail::embedLocalImages(QString &html, TMessageBuilder &builder)
{
    QHash<QString, TPicture> read;
    const QStringList refs = getImageSources(html);
    for (int i = 0; i < refs.size(); ++i) {
        const QString &r = refs.at(i);
        static const QRegularExpression dataUrl(QStringLiteral("^data:([a-z0-9.+-]+/[a-z0-9.+-]+);base64,(.*)$"),
                                                QRegularExpression::CaseInsensitiveOption
                                                    | QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch data = dataUrl.match(r);
        if (data.hasMatch()) {
            const QByteArray bytes = QByteArray::fromBase64(data.captured(2).toLatin1());
            if (bytes.isEmpty())
                continue;
            // The type the address declares counts for nothing: the bytes decide.
            const TPicture picture = checkPicture(bytes, QStringLiteral("el contenido incrustado número %1").arg(i + 1));
            const QString cid = newCid(i);
            builder.InlineFiles.append({QString(), cid, picture.data, picture.contentType,
                                        QStringLiteral("imagen%1.%2").arg(i + 1).arg(picture.suffix)});
            html.replace(r, QStringLiteral("cid:") + cid);
            continue;
        }
        const QString reference = decodeReferences(r);
        if (!isLocalReference(reference))
            continue;
        // Only pictures leave in the message: any other file named as an image
        // (a text, a database...) stops the message before it is built.
        const QString cid = newCid(i);
        builder.InlineFiles.append(localPicture(localPath(reference), cid, read));
        html.replace(r, QStringLiteral("cid:") + cid, Qt::CaseInsensitive);
    }
    // Backgrounds (the background attribute, CSS url(...) in style attributes
    // and sheets) that name local files go the same way, under the same check.
    // Inside an attribute the editor writes url("...") with its quotes as
    // character references (url(&quot;file:///...&quot;)).
    static const QRegularExpression backgrounds(
        QStringLiteral("\\bbackground\\s*=\\s*\"([^\"]*)\"|url\\(\\s*(?:'([^')]*)'|\"([^\")]*)\""
                       "|&(?:quot|apos|#0*3[49]|#x0*2[27]);([^)]*?)&(?:quot|apos|#0*3[49]|#x0*2[27]);"
                       "|([^'\")\\s]+))\\s*\\)"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList found;
    auto it = backgrounds.globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        for (int g = 1; g <= 5; ++g)
            if (m.capturedStart(g) >= 0 && isLocalReference(decodeReferences(m.captured(g)))
                && !found.contains(m.captured(g)))
                found << m.captured(g);
    }
    for (int j = 0; j < found.size(); ++j) {
        const QString &r = found.at(j);
        const QString cid = newCid(int(refs.size()) + j);
        builder.InlineFiles.append(localPicture(localPath(decodeReferences(r)), cid, read));
        html.replace(r, QStringLiteral("cid:") + cid, Qt::CaseInsensitive);
    }
}

QString mail::contentTypeForFile(const QString &path)
{
    static const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(QFileInfo(path).fileName(), QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : QStringLiteral("application/octet-stream");
}

// ---------------------------------------------------------------- message

namespace {

const vmime::charset kUtf8("utf-8");

std::string utf8(const QString &s)
{
    return s.toStdString();
}

// Merged values must never break a header: control characters become blanks.
QString headerSafe(QString s)
{
    for (QChar &c : s) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || u == 0x85 || u == 0x2028 || u == 0x2029)
            c = u' ';
    }
    return s;
}

vmime::shared_ptr<vmime::text> headerText(const QString &s)
{
    return vmime::text::newFromString(utf8(headerSafe(s)), kUtf8);
}

// A display name goes as one word: vmime would otherwise mix an ASCII encoded
// word and a UTF-8 one, which some readers join with a doubled blank.
// An ASCII name goes as it is (quoted where it needs it).
vmime::text displayName(const QString &s)
{
    const QString clean = headerSafe(s);
    bool ascii = true;
    for (QChar c : clean)
        ascii = ascii && c.unicode() < 0x80;
    return vmime::text(vmime::word(utf8(clean), ascii ? vmime::charset(vmime::charsets::US_ASCII) : kUtf8));
}

// The same mailbox with its display name as one UTF-8 word: vmime reads an
// unencoded name as US-ASCII and would write its accented letters as "?".
vmime::shared_ptr<vmime::mailbox> withUtf8Name(const vmime::mailbox &mb)
{
    const QString name = mail::mailplatform::decodeText(mb.getName()).trimmed();
    if (name.isEmpty())
        return vmime::make_shared<vmime::mailbox>(mb.getEmail());
    return vmime::make_shared<vmime::mailbox>(displayName(name), mb.getEmail());
}

vmime::shared_ptr<vmime::mailbox> parseMailbox(const QString &piece)
{
    vmime::mailbox mb;
    mb.parse(utf8(headerSafe(piece)));
    if (mb.getEmail().isEmpty())
        return vmime::make_shared<vmime::mailbox>(vmime::emailAddress(utf8(headerSafe(piece).trimmed())));
    return withUtf8Name(mb);
}

// Every display name of an address list (groups too) as UTF-8 words.
vmime::shared_ptr<vmime::addressList> parseAddressList(const QString &list)
{
    vmime::addressList parsed;
    parsed.parse(utf8(headerSafe(list)));
    auto result = vmime::make_shared<vmime::addressList>();
    for (size_t i = 0; i < parsed.getAddressCount(); ++i) {
        const auto address = parsed.getAddressAt(i);
        if (address->isGroup()) {
            const auto group = vmime::dynamicCast<vmime::mailboxGroup>(address);
            auto copy = vmime::make_shared<vmime::mailboxGroup>(
                displayName(mail::mailplatform::decodeText(group->getName()).trimmed()));
            for (size_t j = 0; j < group->getMailboxCount(); ++j)
                copy->appendMailbox(withUtf8Name(*group->getMailboxAt(j)));
            result->appendAddress(copy);
        } else {
            result->appendAddress(withUtf8Name(*vmime::dynamicCast<vmime::mailbox>(address)));
        }
    }
    return result;
}

QString emailOf(const QString &piece)
{
    return QString::fromStdString(parseMailbox(piece)->getEmail().toString());
}

// A file read and encoded once, shared by every refill.
struct PreparedFile
{
    vmime::shared_ptr<vmime::contentHandler> data;  // base64, CRLF lines of 76
    QString error;                                  // why the file could not be read
    vmime::mediaType type;
    QString fileName;
    std::string plainName;  // fileName, or its RFC 2047 form when it is not ASCII
};

}  // namespace

// The body of a message as vmime generates it for one shape (which text parts,
// which pictures and attachments), cut where the texts go. Refilling a message
// of the same shape with other texts (the next recipient) only encodes the texts
// and puts them in, instead of building and generating the whole tree again.
struct TBodyTemplate
{
    bool html = false, plain = false;
    QString htmlCharset, plainCharset;
    QList<TInlineFile> inlineFiles;
    QStringList attachments;
    // The generated body; pieces[0], the text of gaps[0], pieces[1], ...,
    // pieces.back() are (start, length) in it.
    std::string generated;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::vector<int> gaps;              // 0: the plain text, 1: the HTML text
    std::vector<std::string> boundaries; // of every multipart, to check the texts against

    bool fits(const TMessageBuilder &b) const
    {
        if (html != !b.HTMLText.isEmpty() || plain != !b.PlainText.isEmpty() || htmlCharset != b.HTMLCharset
            || plainCharset != b.PlainCharset || attachments != b.Attachments
            || inlineFiles.size() != b.InlineFiles.size())
            return false;
        for (qsizetype i = 0; i < inlineFiles.size(); ++i) {
            const TInlineFile &a = inlineFiles.at(i), &c = b.InlineFiles.at(i);
            // The same bytes (shared, not compared: pictures are large) under the same names.
            if (a.cid != c.cid || a.contentType != c.contentType || a.fileName != c.fileName
                || a.data.size() != c.data.size() || a.data.constData() != c.data.constData())
                return false;
        }
        return true;
    }
};

struct TMailMessage::Impl
{
    vmime::shared_ptr<vmime::message> msg = vmime::make_shared<vmime::message>();
    std::optional<TBodyTemplate> bodyTemplate;
    std::string texts[2];  // the plain and the HTML text of this recipient, encoded
    std::vector<std::string> boundaries;  // made by setMultipart while the tree is built
    // Fields that stay the same for every recipient (From, Reply-To, priority,
    // read receipt), generated once and put in front of each message.
    vmime::shared_ptr<vmime::header> fixed = vmime::make_shared<vmime::header>();
    std::string fixedText;
    bool fixedDirty = true;
    QHash<QString, PreparedFile> files;
    QString senderName, senderAddress;
    QString subject;
    QStringList to, cc, bcc;
    QString fillError;
    TMessageBuilder filled;  // the builder as the last Fill() found it
    bool refill = false;     // built from filled at the next generate()

    const PreparedFile &prepare(const QString &path)
    {
        auto it = files.find(path);
        if (it != files.end())
            return *it;
        PreparedFile f;
        f.fileName = QFileInfo(path).fileName();
        f.plainName = plainName(f.fileName);
        f.type = vmime::mediaType(utf8(mail::contentTypeForFile(path)));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            f.error = QStringLiteral("No se puede leer el archivo \"%1\": %2").arg(path, file.errorString());
        else
            f.data = encoded(file.readAll());
        return *files.insert(path, f);
    }

    // An inline picture: the bytes its entry holds (checked when it was made),
    // under its own name and type.
    const PreparedFile &prepare(const TInlineFile &inlineFile)
    {
        const QString key = QStringLiteral("cid:") + inlineFile.cid;
        auto it = files.find(key);
        if (it != files.end())
            return *it;
        PreparedFile f;
        f.fileName = inlineFile.fileName;
        f.plainName = plainName(f.fileName);
        f.type = vmime::mediaType(utf8(inlineFile.contentType));
        f.data = encoded(inlineFile.data);
        return *files.insert(key, f);
    }

    // A file name for the plain name= parameter: as it is when ASCII, as an
    // encoded word otherwise.
    static std::string plainName(const QString &fileName)
    {
        const QByteArray name = fileName.toUtf8();
        bool ascii = true;
        for (char c : name)
            ascii = ascii && uchar(c) >= 0x20 && uchar(c) < 0x7F;
        return ascii ? name.toStdString() : ("=?utf-8?B?" + name.toBase64() + "?=").toStdString();
    }

    // Base64 in CRLF lines of 76.
    static vmime::shared_ptr<vmime::contentHandler> encoded(const QByteArray &bytes)
    {
        const QByteArray b64 = bytes.toBase64();
        std::string text;
        text.reserve(size_t(b64.size() + b64.size() / 76 * 2 + 2));
        for (qsizetype i = 0; i < b64.size(); i += 76) {
            text.append(b64.constData() + i, size_t(qMin<qsizetype>(76, b64.size() - i)));
            text.append("\r\n");
        }
        return vmime::make_shared<vmime::stringContentHandler>(text, vmime::encoding("base64"));
    }

    void setMultipart(const vmime::shared_ptr<vmime::bodyPart> &part, const char *subtype,
                      const char *related = nullptr)
    {
        auto ct = part->getHeader()->ContentType();
        ct->setValue(vmime::mediaType("multipart", subtype));
        auto field = vmime::dynamicCast<vmime::contentTypeField>(ct);
        boundaries.push_back(vmime::body::generateRandomBoundaryString());
        field->setBoundary(boundaries.back());
        if (related)
            field->appendParameter(vmime::make_shared<vmime::parameter>("type", related));
    }

    // A text with CRLF line ends, in UTF-8.
    static std::string normalisedText(const QString &text)
    {
        QString normalised = text;
        normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        normalised.replace(u'\r', u'\n');
        normalised.replace(u'\n', QStringLiteral("\r\n"));
        return utf8(normalised);
    }

    // The text as vmime writes a text part's body: quoted-printable, with the
    // line length of its generation context.
    static std::string encodedText(const char *subtype, const std::string &text)
    {
        vmime::stringContentHandler contents(text);
        contents.setContentTypeHint(vmime::mediaType("text", subtype));
        std::string out;
        vmime::utility::outputStreamStringAdapter os(out);
        contents.generate(os, vmime::encoding("quoted-printable"),
                          vmime::generationContext::getDefaultContext().getMaxLineLength());
        return out;
    }

    static void setText(const vmime::shared_ptr<vmime::bodyPart> &part, const char *subtype,
                        const QString &text, const QString &charset)
    {
        part->getBody()->setContents(vmime::make_shared<vmime::stringContentHandler>(normalisedText(text)),
                                     vmime::mediaType("text", subtype),
                                     vmime::charset(utf8(charset.isEmpty() ? QStringLiteral("utf-8") : charset)),
                                     vmime::encoding("quoted-printable"));
    }

    vmime::shared_ptr<vmime::bodyPart> filePart(const QString &path)
    {
        return part(prepare(path), false, {});
    }

    vmime::shared_ptr<vmime::bodyPart> part(const PreparedFile &f, bool inlinePart, const QString &cid)
    {
        if (!f.error.isEmpty() && fillError.isEmpty())
            fillError = f.error;
        auto part = vmime::make_shared<vmime::bodyPart>();
        auto header = part->getHeader();
        header->ContentType()->setValue(f.type);
        // The plain name= as well as the disposition's filename, for older mail
        // programs: a name that is not ASCII goes there as an encoded word.
        vmime::dynamicCast<vmime::contentTypeField>(header->ContentType())
            ->appendParameter(vmime::make_shared<vmime::parameter>("name", vmime::word(f.plainName, vmime::charset("us-ascii"))));
        header->ContentTransferEncoding()->setValue(vmime::encoding("base64"));
        auto disposition = vmime::dynamicCast<vmime::contentDispositionField>(header->ContentDisposition());
        disposition->setValue(vmime::contentDisposition(inlinePart ? "inline" : "attachment"));
        disposition->setFilename(vmime::word(utf8(f.fileName), kUtf8));
        if (inlinePart)
            header->ContentId()->setValue(vmime::messageId(utf8(cid)));
        if (f.data)
            part->getBody()->setContents(f.data);
        return part;
    }

    void fillHtml(const vmime::shared_ptr<vmime::bodyPart> &target, const TMessageBuilder &b)
    {
        if (b.InlineFiles.isEmpty()) {
            setText(target, "html", b.HTMLText, b.HTMLCharset);
            return;
        }
        // Built by hand: vmime's own HTML part would invent its own Content-IDs.
        setMultipart(target, "related", "text/html");
        auto html = vmime::make_shared<vmime::bodyPart>();
        setText(html, "html", b.HTMLText, b.HTMLCharset);
        target->getBody()->appendPart(html);
        for (const TInlineFile &f : b.InlineFiles)
            target->getBody()->appendPart(part(prepare(f), true, f.cid));
    }

    void fillMain(const vmime::shared_ptr<vmime::bodyPart> &target, const TMessageBuilder &b)
    {
        if (b.HTMLText.isEmpty()) {
            setText(target, "plain", b.PlainText, b.PlainCharset);
        } else if (!b.PlainText.isEmpty()) {
            setMultipart(target, "alternative");
            auto plain = vmime::make_shared<vmime::bodyPart>();
            setText(plain, "plain", b.PlainText, b.PlainCharset);
            target->getBody()->appendPart(plain);
            auto html = vmime::make_shared<vmime::bodyPart>();
            fillHtml(html, b);
            target->getBody()->appendPart(html);
        } else {
            fillHtml(target, b);
        }
    }

    // Builds the vmime tree of the body from b: headers of the message stay.
    void fillTree(const TMessageBuilder &b)
    {
        boundaries.clear();
        auto header = msg->getHeader();
        for (const char *name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "Content-ID"}) {
            if (header->hasField(name))
                header->removeAllFields(name);
        }
        auto body = msg->getBody();
        body->removeAllParts();
        body->setContents(vmime::make_shared<vmime::emptyContentHandler>());
        if (b.Attachments.isEmpty()) {
            fillMain(msg, b);
            return;
        }
        setMultipart(msg, "mixed");
        auto main = vmime::make_shared<vmime::bodyPart>();
        fillMain(main, b);
        body->appendPart(main);
        for (const QString &path : b.Attachments)
            body->appendPart(filePart(path));
    }

    // Builds the tree of b's shape with a marker in place of each text, generates
    // its body once and cuts it at the markers. False when there is nothing to
    // keep: a file could not be read, or a marker does not stand exactly once.
    bool buildTemplate(const TMessageBuilder &b)
    {
        bodyTemplate.reset();
        // Letters and digits on one short line: quoted-printable leaves them as they are.
        const QString token = QStringLiteral("PellimoreText%1%2")
                                  .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
                                  .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        const QString markers[2] = {token + u'P', token + u'H'};
        TMessageBuilder marked = b;
        if (!marked.PlainText.isEmpty())
            marked.PlainText = markers[0];
        if (!marked.HTMLText.isEmpty())
            marked.HTMLText = markers[1];
        fillTree(marked);
        if (!fillError.isEmpty())
            return false;
        TBodyTemplate t;
        std::string &generated = t.generated;
        vmime::utility::outputStreamStringAdapter os(generated);
        msg->getBody()->generate(os);

        t.html = !b.HTMLText.isEmpty();
        t.plain = !b.PlainText.isEmpty();
        t.htmlCharset = b.HTMLCharset;
        t.plainCharset = b.PlainCharset;
        t.inlineFiles = b.InlineFiles;
        t.attachments = b.Attachments;
        t.boundaries = boundaries;
        const std::string encoded[2] = {encodedText("plain", utf8(markers[0])), encodedText("html", utf8(markers[1]))};
        const bool used[2] = {t.plain, t.html};
        std::size_t from = 0;
        for (;;) {
            std::size_t at = std::string::npos;
            int slot = -1;
            for (int k = 0; k < 2; ++k) {
                const std::size_t found = used[k] ? generated.find(encoded[k], from) : std::string::npos;
                if (found < at) {
                    at = found;
                    slot = k;
                }
            }
            if (slot < 0)
                break;
            t.pieces.emplace_back(from, at - from);
            t.gaps.push_back(slot);
            from = at + encoded[slot].size();
        }
        t.pieces.emplace_back(from, generated.size() - from);
        const auto count = [&t](int k) { return std::count(t.gaps.begin(), t.gaps.end(), k); };
        if (count(0) != (t.plain ? 1 : 0) || count(1) != (t.html ? 1 : 0))
            return false;
        bodyTemplate = std::move(t);
        return true;
    }

    // Encodes the texts of b for the template. False when a text holds a line
    // that would end its part early (one of the template's boundaries).
    bool setTexts(const TMessageBuilder &b)
    {
        texts[0] = bodyTemplate->plain ? encodedText("plain", normalisedText(b.PlainText)) : std::string();
        texts[1] = bodyTemplate->html ? encodedText("html", normalisedText(b.HTMLText)) : std::string();
        for (const std::string &boundary : bodyTemplate->boundaries)
            for (const std::string &text : texts)
                if (text.find("--" + boundary) != std::string::npos)
                    return false;
        return true;
    }

    void build()
    {
        refill = false;
        fillError.clear();
        // The shape of the body last built: only the texts are new.
        if (bodyTemplate && bodyTemplate->fits(filled) && setTexts(filled))
            return;
        // A body template is made up to three times: its boundaries are drawn
        // again when a text holds one of them.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!buildTemplate(filled))
                break;
            if (setTexts(filled))
                return;
        }
        // A file that cannot be read: generate() refuses the message, so the tree
        // is not built a second time.
        if (!fillError.isEmpty())
            return;
        // No template: the tree with the texts themselves.
        bodyTemplate.reset();
        fillTree(filled);
    }

    // The body of this recipient: the template with the texts put in.
    void writeBody(std::string &out) const
    {
        for (std::size_t i = 0; i < bodyTemplate->gaps.size(); ++i) {
            out.append(bodyTemplate->generated, bodyTemplate->pieces[i].first, bodyTemplate->pieces[i].second);
            out += texts[bodyTemplate->gaps[i]];
        }
        out.append(bodyTemplate->generated, bodyTemplate->pieces.back().first, bodyTemplate->pieces.back().second);
    }
};

TMailMessage::TMailMessage() : d(std::make_unique<Impl>())
{
    mail::mailplatform::init();
}

TMailMessage::~TMailMessage() = default;

void TMailMessage::Fill()
{
    // What is built from builder is built when the message is first generated:
    // a campaign's set-up fills its message once before any recipient.
    d->filled = builder;
    d->refill = true;
}

void TMailMessage::setFrom(const QString &name, const QString &address)
{
    d->senderName = headerSafe(name);
    d->senderAddress = headerSafe(address).trimmed();
    auto mb = vmime::make_shared<vmime::mailbox>(displayName(d->senderName),
                                                 vmime::emailAddress(utf8(d->senderAddress)));
    d->fixed->From()->setValue(mb);
    d->fixedDirty = true;
}

QString TMailMessage::senderAddress() const { return d->senderAddress; }

void TMailMessage::setReplyTo(const QString &list)
{
    auto header = d->fixed;
    d->fixedDirty = true;
    if (header->hasField(vmime::fields::REPLY_TO))
        header->removeAllFields(vmime::fields::REPLY_TO);
    const QString clean = headerSafe(list).trimmed();
    if (clean.isEmpty())
        return;
    auto addresses = parseAddressList(clean);
    // vmime types Reply-To as a single mailbox; the header is an address list
    // (RFC 5322): build the field under a neutral name, then give it its own.
    auto field = vmime::headerFieldFactory::getInstance()->create("X-Pellimore-Address-List");
    field->setValue(addresses);
    field->setName(vmime::fields::REPLY_TO);
    header->appendField(field);
}

void TMailMessage::setPriorityHigh(bool high)
{
    auto header = d->fixed;
    d->fixedDirty = true;
    if (high) {
        vmime::misc::importanceHelper::setImportanceHeader(header, vmime::misc::importanceHelper::IMPORTANCE_HIGH);
    } else {
        for (const char *name : {"X-Priority", "Importance"})
            if (header->hasField(name))
                header->removeAllFields(name);
    }
}

void TMailMessage::setListUnsubscribe(const QString &url)
{
    d->fixedDirty = true;
    d->fixed->removeAllFields("List-Unsubscribe");
    if (!url.isEmpty() && !url.contains(u'\r') && !url.contains(u'\n') && !url.contains(u'>'))
        d->fixed->appendField(
            vmime::headerFieldFactory::getInstance()->create("List-Unsubscribe", "<" + url.toStdString() + ">"));
}

void TMailMessage::setReadReceipt(bool on)
{
    auto header = d->fixed;
    d->fixedDirty = true;
    if (header->hasField(vmime::fields::DISPOSITION_NOTIFICATION_TO))
        header->removeAllFields(vmime::fields::DISPOSITION_NOTIFICATION_TO);
    if (on) {
        vmime::mailboxList list;
        list.appendMailbox(vmime::make_shared<vmime::mailbox>(vmime::emailAddress(utf8(d->senderAddress))));
        header->getField(vmime::fields::DISPOSITION_NOTIFICATION_TO)->setValue(list);
    }
}

void TMailMessage::setSubject(const QString &subject)
{
    d->subject = subject;
    d->msg->getHeader()->Subject()->setValue(headerText(subject));
}

QString TMailMessage::subject() const { return d->subject; }

void TMailMessage::clearRecipients()
{
    d->to.clear();
    d->cc.clear();
    d->bcc.clear();
}

void TMailMessage::addTo(const QString &address) { d->to << headerSafe(address).trimmed(); }
void TMailMessage::addCc(const QString &address) { d->cc << headerSafe(address).trimmed(); }
void TMailMessage::addBcc(const QString &address) { d->bcc << headerSafe(address).trimmed(); }
QStringList TMailMessage::to() const { return d->to; }
QStringList TMailMessage::cc() const { return d->cc; }
QStringList TMailMessage::bcc() const { return d->bcc; }

QStringList TMailMessage::envelopeRecipients() const
{
    QStringList all;
    for (const QStringList *list : {&d->to, &d->cc, &d->bcc})
        for (const QString &a : *list)
            all << emailOf(a);
    return all;
}

QByteArray TMailMessage::generate()
{
    if (d->refill)
        d->build();
    if (!d->fillError.isEmpty())
        throw EPellimoreError(d->fillError);
    auto header = d->msg->getHeader();
    auto setList = [&header](const char *name, const QStringList &list) {
        if (header->hasField(name))
            header->removeAllFields(name);
        if (list.isEmpty())
            return;
        vmime::addressList addresses;
        for (const QString &a : list)
            addresses.appendAddress(parseMailbox(a));
        header->getField(name)->setValue(addresses);
    };
    setList(vmime::fields::TO, d->to);
    setList(vmime::fields::CC, d->cc);
    // Bcc stays out of the message: its addresses travel in the envelope only.
    if (header->hasField(vmime::fields::BCC))
        header->removeAllFields(vmime::fields::BCC);
    header->Date()->setValue(vmime::datetime::now());
    QString domain = d->senderAddress.section(u'@', 1);
    if (domain.isEmpty())
        domain = mail::mailplatform::hostName();
    const QString left = QStringLiteral("%1.%2")
                             .arg(QDateTime::currentMSecsSinceEpoch(), 0, 36)
                             .arg(QRandomGenerator::global()->generate64(), 0, 36);
    header->MessageId()->setValue(vmime::messageId(utf8(left), utf8(domain)));
    header->MimeVersion()->setValue(vmime::string("1.0"));
    if (d->fixedDirty) {
        d->fixedText.clear();
        vmime::utility::outputStreamStringAdapter fixedOs(d->fixedText);
        d->fixed->generate(fixedOs);
        d->fixedDirty = false;
    }
    std::string out = d->fixedText;
    vmime::utility::outputStreamStringAdapter os(out);
    if (d->bodyTemplate) {
        // What vmime writes for the message: its header, an empty line, its body.
        header->generate(os);
        out += "\r\n";
        d->writeBody(out);
    } else {
        d->msg->generate(os);
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return QByteArray(out.data(), qsizetype(out.size()));
}
