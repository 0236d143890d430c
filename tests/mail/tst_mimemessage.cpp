// Messages as built for a campaign and as the server receives them: image
// references, Content-IDs, the MIME tree, headers, Spanish text, recipients.
#include "mail/compose/campaignmessage.h"
#include "mail/wire/smtpsession.h"
#include "mail/compose/mimebuilder.h"
#include "core/errors.h"
#include "mailtestutil.h"
#include "support/mail/mailtestservers.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace {

// Drives the campaign mail composer from its helper functions up to whole messages. The helpers
// that find image references, inline local pictures and convert HTML to text are called directly.
// Whole campaign messages are built with TCampaignMail and TCampaignMessage, filled per recipient
// with ComposeForRecipient, sent by sendOne over one SMTP session to a local test server, then
// checked. The checks compare the server's parsed MIME tree, decoded headers, per-part hashes and
// envelope recipients with what the campaign asked for. initTestCase sets up the server, its
// certificates and the session once for the whole run, and init empties the server's store before
// each test. Every file a test embeds or attaches is written into one temporary directory, where a
// later write of the same name replaces the earlier file.
const QRegularExpression kCid(QStringLiteral("^\\d{9}(\\d+)$"));

// Builds a sending account aimed at the loopback server on the given port. The accented display
// name lets the header tests check that From travels encoded and reads back unchanged.
TMailAccount senderAccount(quint16 port)
{
    TMailAccount a;
    a.SMTPServer = QStringLiteral("127.0.0.1");
    a.SMTPPort = port;
    a.Email = QStringLiteral("envios@pellimore.test");
    a.EmailName = QStringLiteral("José Núñez");
    return a;
}

// A real picture of the given format, as its file holds it.
QByteArray picture(const char *format, Qt::GlobalColor colour = Qt::red)
{
    // A small image filled with one colour. Giving different colours yields different bytes, so
    // hashes of received parts tell the pictures of one message apart.
    QImage image(12, 8, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoding into an in-memory buffer yields the same bytes a file of that format would hold,
    // with no file on disk.
    image.save(&buffer, format);
    return bytes;
}

// Lower-case hex SHA-256 of raw bytes, compared with the sha256 value the test server reports for
// each part, so a received part is matched byte for byte with what was written.
QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Qt Test driver: each private slot is a test function, and a slot ending in _data supplies the
// rows its same-named test function fetches with QFETCH.
class TestMimeMessage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each test, so the message counts and messages().last() that sendOne uses only
    // ever see mail sent by the current test.
    void init() { m_server.clearMessages(); }

    void imageSources_data();
    void imageSources();
    void embedLocalImages();
    void embedDriveAndDuplicateReferences();
    void onlyPicturesAreEmbedded_data();
    void onlyPicturesAreEmbedded();
    void backgroundsAreEmbeddedLikeImages();
    void backgroundSpellings_data();
    void backgroundSpellings();
    void embeddedDataIsCheckedLikeFiles_data();
    void embeddedDataIsCheckedLikeFiles();
    void contentTypes_data();
    void contentTypes();

    void htmlCampaignTree();
    void plainCampaignEmbedsNothing();
    void headersLeftOutWhenNotAsked();
    void recipients_data();
    void recipients();
    void displayNames_data();
    void displayNames();
    void mergedControlCharactersStayInTheirHeader();
    void refillForEachRecipient();
    void refilledShapesCarryEachText_data();
    void refilledShapesCarryEachText();
    void missingFiles_data();
    void missingFiles();
    void plainTextOfHtml_data();
    void plainTextOfHtml();
    void plainPartReadsAsParagraphs();

private:
    TReceivedMail sendOne(TCampaignMessage &message);
    QString writeFile(const QString &name, const QByteArray &data);

    // Holds the certificate directory and every picture or attachment the tests write, for as long
    // as the test object lives.
    QTemporaryDir m_dir;
    // Created as a trusted set in initTestCase and handed to the server on start, so the session
    // can talk to it.
    TTestCertificates m_certs;
    // Local SMTP receiver that stores each message it gets, parsed into a tree of parts with
    // headers, hashes and the envelope sender and recipients.
    TSmtpTestServer m_server;
    // One SMTP session, opened in initTestCase and reused by every test. missingFiles checks that
    // a failed send leaves it connected for the tests that follow.
    std::unique_ptr<TSmtpSession> m_smtp;
};

// The order is required: the certificates must exist before the server starts with them, and the
// server must be listening before a session built from its port connects. If a check here fails,
// Qt Test skips every test function, since none could send.
void TestMimeMessage::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(m_dir.filePath("certs")), qPrintable(m_certs.errorString()));
    QVERIFY2(m_server.start(m_certs), qPrintable(m_server.errorString()));
    m_smtp = std::make_unique<TSmtpSession>(senderAccount(m_server.port()));
    m_smtp->connect();
}

// Writes data to a file of that name in the temporary directory, replacing any earlier file of the
// same name, and returns the full path; the path is returned whether or not the write took place.
QString TestMimeMessage::writeFile(const QString &name, const QByteArray &data)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
    return path;
}

// Sends the message's current email, then waits until the server holds one more message than
// before and returns the newest. With 3 messages stored it waits for 4 and returns the fourth. A
// refused send or a wait that runs out returns a default TReceivedMail, which callers detect by
// its empty raw bytes.
TReceivedMail TestMimeMessage::sendOne(TCampaignMessage &message)
{
    const int before = m_server.messageCount();
    const TSendResult r = m_smtp->send(message.email);
    if (!r.ok()) {
        qWarning() << "send failed:" << r.error;
        return {};
    }
    if (!m_server.waitForMessages(before + 1))
        return {};
    return m_server.messages().last();
}

// The rows pin down how getImageSources reads img tags. Tag and attribute names match in any case,
// and only double-quoted src values count. Each value ends at its own closing quote. Results come
// in document order with repeats kept, and src on any other tag is ignored.
void TestMimeMessage::imageSources_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("capitals, width, file://")
        << "<p><IMG width=\"20\" SRC=\"file://C:/img/logo.png\"></p>" << QStringList{"file://C:/img/logo.png"};
    QTest::newRow("web address") << "<img src=\"https://x.test/a.png\">" << QStringList{"https://x.test/a.png"};
    // Single-quoted and unquoted src values give no result at all, not a partial one.
    QTest::newRow("single quotes not recognised") << "<img src='C:\\img\\a.png'>" << QStringList{};
    QTest::newRow("unquoted not recognised") << "<img src=a.png alt=\"x\">" << QStringList{};
    QTest::newRow("document order, duplicates kept")
        << "<img src=\"b.png\"><p>t</p><img alt=\"\" src=\"a.png\"><img src=\"b.png\">"
        << QStringList{"b.png", "a.png", "b.png"};
    // The value stops at the first closing quote, so the data-x attribute after it is not taken
    // into the path.
    QTest::newRow("shortest value") << "<img src=\"a.png\" data-x=\"y\">" << QStringList{"a.png"};
    QTest::newRow("no img") << "<p src=\"a.png\">" << QStringList{};
}

void TestMimeMessage::imageSources()
{
    QFETCH(QString, html);
    QFETCH(QStringList, expected);
    QCOMPARE(mail::getImageSources(html), expected);
}

void TestMimeMessage::embedLocalImages()
{
    const QString logo = writeFile("logo.png", picture("PNG"));
    const QString photo = writeFile("foto.jpg", picture("JPEG"));
    QString html = QStringLiteral("<img src=\"%1\"><img src=\"https://x.test/web.png\"><img src=\"file://%2\">"
                                  "<img src='%1'>")
                       .arg(logo, photo);
    TMessageBuilder b;
    mail::embedLocalImages(html, b);
    // Two files, in reference order. The photo's Content-ID ends in 2 rather than 1 because the
    // web address before it occupies position 1.
    QCOMPARE(b.InlineFiles.size(), 2);
    QCOMPARE(b.InlineFiles[0].path, logo);
    QCOMPARE(b.InlineFiles[1].path, photo);
    const auto m0 = kCid.match(b.InlineFiles[0].cid);
    const auto m1 = kCid.match(b.InlineFiles[1].cid);
    QVERIFY2(m0.hasMatch() && m0.captured(1) == "0", qPrintable(b.InlineFiles[0].cid));
    QVERIFY2(m1.hasMatch() && m1.captured(1) == "2", qPrintable(b.InlineFiles[1].cid));
    QVERIFY(html.contains("src=\"cid:" + b.InlineFiles[0].cid + "\""));
    QVERIFY(html.contains("src=\"cid:" + b.InlineFiles[1].cid + "\""));
    QVERIFY(html.contains("https://x.test/web.png"));
    // The single-quoted reference was not recognised, but every occurrence of a
    // rewritten reference is replaced: it is rewritten too.
    QVERIFY(html.contains("src='cid:" + b.InlineFiles[0].cid + "'"));
}

// Covers one file referenced twice, and a file address written with three slashes before a drive
// letter.
void TestMimeMessage::embedDriveAndDuplicateReferences()
{
    const QString logo = writeFile("logo.png", picture("PNG"));
    QString html = QStringLiteral("<IMG WIDTH=10 SRC=\"file://%1\"><img src=\"file://%1\">").arg(logo);
    TMessageBuilder b;
    mail::embedLocalImages(html, b);
    // Both list entries name a local file: the second registers the file again
    // under an identifier that no reference uses any more.
    QCOMPARE(b.InlineFiles.size(), 2);
    QCOMPARE(b.InlineFiles[0].path, logo);
    QCOMPARE(b.InlineFiles[1].path, logo);
    QVERIFY(kCid.match(b.InlineFiles[0].cid).hasMatch());
    // Rewriting the first entry replaces every occurrence of that address, so its cid appears
    // twice and the second entry's cid appears nowhere.
    QCOMPARE(html.count("cid:" + b.InlineFiles[0].cid), 2);
    QVERIFY(!html.contains(b.InlineFiles[1].cid));

    // A drive path written with three slashes keeps a leading slash, which names
    // no file here: the message is refused, naming it.
    QString threeSlashes = QStringLiteral("<img src=\"file:///C:/dir/pic.png\">");
    // A fresh builder, so that after the throw it can be shown that a refused picture leaves no
    // partial entry behind.
    TMessageBuilder b2;
    try {
        mail::embedLocalImages(threeSlashes, b2);
        QFAIL("a missing picture was accepted");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("/C:/dir/pic.png")), qPrintable(e.message()));
    }
    QVERIFY(b2.InlineFiles.isEmpty());
}

// A local file goes into a message only when its content is a picture Qt
// reads, of at most 10 MB; the name's extension counts for nothing, neither for
// taking the file nor for the type and name it goes out with. What goes out is
// exactly what was read and checked.
void TestMimeMessage::onlyPicturesAreEmbedded_data()
{
    // Each row names the file to write, its bytes and how the HTML refers to it, then either the
    // part expected to go out or a word the refusal must contain.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reference");  // %1: the file's path
    QTest::addColumn<bool>("embedded");
    QTest::addColumn<qint64>("sparseSize");  // the file grown to this size with a hole (0: as written)
    QTest::addColumn<QString>("type");       // the part's content type
    QTest::addColumn<QString>("partName");   // and file name
    QTest::addColumn<QString>("refusal");    // a word of the message of a refusal
    // The SQLite header, with its terminating NUL, comes to 16 bytes; the filler brings the whole
    // to 4096. This is content whose first bytes name a format other than a picture.
    const QByteArray sqlite = QByteArray("SQLite format 3", 16) + QByteArray(4080, '\x01');
    const QString notPicture = QStringLiteral("no es una imagen");
    // The refusal word is matched as a substring of the error message, together with the file's
    // path. The folder row uses its own name, which that path already holds.
    QTest::newRow("text named as a picture") << "notas.png" << QByteArray("Contraseñas: 1234\n") << "file://%1" << false
                                             << qint64(0) << "" << "" << notPicture;
    QTest::newRow("database") << "DB.sqlite" << sqlite << "%1" << false << qint64(0) << "" << "" << notPicture;
    QTest::newRow("database named .jpg") << "copia.jpg" << sqlite << "file://%1" << false << qint64(0) << "" << ""
                                         << notPicture;
    QTest::newRow("empty file") << "vacio.gif" << QByteArray() << "%1" << false << qint64(0) << "" << "" << notPicture;
    QTest::newRow("truncated PNG") << "roto.png" << picture("PNG").left(12) << "%1" << false << qint64(0) << "" << ""
                                   << notPicture;
    QTest::newRow("folder") << "carpeta" << QByteArray() << "file://%1" << false << qint64(0) << "" << "" << "carpeta";
    // No file is written for this row. Its name stays empty, and the test body expects the literal
    // path from the reference instead.
    QTest::newRow("missing file") << "" << QByteArray() << "file:///no/existe/logo.png" << false << qint64(0) << "" << ""
                                  << "No se encuentra";
    QTest::newRow("PNG") << "logo.png" << picture("PNG") << "file://%1" << true << qint64(0) << "image/png" << "logo.png"
                         << "";
    // Content alone decides the part's type and the extension of its name. foto goes out as
    // foto.jpg, and the GIF row's dibujo.txt as dibujo.gif.
    QTest::newRow("JPEG without extension") << "foto" << picture("JPEG") << "%1" << true << qint64(0) << "image/jpeg"
                                            << "foto.jpg" << "";
    // Qt writes no GIF: a 1x1 one as drawing programs write it.
    const QByteArray gif = QByteArray::fromBase64("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
    // The type comes from the GIF bytes, whatever extension the file name has.
    QTest::newRow("GIF named .txt") << "dibujo.txt" << gif << "file://%1" << true << qint64(0) << "image/gif"
                                    << "dibujo.gif" << "";
    QTest::newRow("BMP") << "mapa.bmp" << picture("BMP") << "%1" << true << qint64(0) << "image/bmp" << "mapa.bmp" << "";
    // A picture, a web page and a zip file in one: it goes out as the picture
    // it is, under a picture's name, with every byte that was checked.
    QByteArray zip("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10);
    zip += QByteArray(16, '\0') + "nota.txt";
    // The PNG encoder's bytes come first, so the content is read as a picture. The markup and zip
    // bytes appended after it must still be in the part, which the sha256 comparison against sent
    // proves.
    const QByteArray polyglot = picture("PNG") + "<html><body><script>alert(document.cookie)</script></body></html>" + zip;
    QTest::newRow("PNG, HTML and zip in one, named .html")
        << "folleto.html" << polyglot << "file://%1" << true << qint64(0) << "image/png" << "folleto.png" << "";
    // Pictures up to 10 MB go; one byte more does not, nor a huge file that
    // only begins as a picture (sparse: it takes no room on the disk).
    QTest::newRow("PNG of 10 MB") << "grande.png" << picture("PNG") << "file://%1" << true << qint64(10 * 1024 * 1024)
                                  << "image/png" << "grande.png" << "";
    QTest::newRow("PNG of 10 MB and a byte") << "grande.png" << picture("PNG") << "file://%1" << false
                                             << qint64(10 * 1024 * 1024 + 1) << "" << "" << "10 MB";
    // 1536 * 1024 * 1024 = 1610612736 bytes, grown sparsely, so the disk holds only the small PNG
    // written at its start.
    QTest::newRow("1.5 GB beginning as a PNG") << "enorme.png" << picture("PNG") << "file://%1" << false
                                               << qint64(1536) * 1024 * 1024 << "" << "" << "10 MB";
}

namespace {
// The most memory the process has held since the last reset (Linux: VmHWM).
qint64 peakMemory()
{
    // Reads the VmHWM line, given in kB, and returns bytes: "VmHWM:   20480 kB" gives 20480 * 1024
    // = 20971520. Returns -1 when the file cannot be opened or holds no such line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // mid(6) drops the "VmHWM:" label; trimming and splitting on blanks leaves the number first
    // and the kB unit after it.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}
bool resetPeakMemory()
{
    // On Linux, writing 5 to this file resets the process's peak resident size, so the next VmHWM
    // reading covers only what runs afterwards. The function is true only when that single byte
    // was written, so on other systems the test fails at this call.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}
} // namespace

// For each row, calls the helper and then the campaign constructor. Both must accept or refuse
// alike, and both checks must stay within a fixed memory bound. An accepted picture is then sent
// and read back to check its type, name, disposition, bytes and cid link.
void TestMimeMessage::onlyPicturesAreEmbedded()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, reference);
    QFETCH(bool, embedded);
    QFETCH(qint64, sparseSize);
    QFETCH(QString, type);
    QFETCH(QString, partName);
    QFETCH(QString, refusal);
    QString path;
    // The folder row creates a directory in place of a file, so the path exists but is not a
    // regular file.
    if (name == QLatin1String("carpeta")) {
        path = m_dir.filePath(name);
        QVERIFY(QDir().mkpath(path));
    } else if (!name.isEmpty()) {
        path = writeFile(name, content);
    }
    // sent holds the exact bytes a correct inline part must carry. It starts as the content
    // written.
    QByteArray sent = content;
    if (sparseSize > 0) {
        QFile grown(path);
        // resize extends the file with zeros it never writes. An accepted picture must carry those
        // zeros too, so sent is padded to the same length, for example 10485760 minus the PNG's
        // size.
        QVERIFY(grown.resize(sparseSize));
        if (embedded)
            sent = content + QByteArray(sparseSize - content.size(), '\0');
    }
    // Deletes the file whenever the test returns, including through a failed check, so a 1.5 GB
    // sparse file does not outlive its row. A directory fails isFile and is left in place.
    struct Remove
    {
        QString path;
        ~Remove()
        {
            if (!path.isEmpty() && QFileInfo(path).isFile())
                QFile::remove(path);
        }
    } remove{path};
    // The missing-file row has no %1 and uses its reference unchanged.
    const QString ref = reference.contains(QLatin1String("%1")) ? reference.arg(path) : reference;
    // The path that both the inline entry and any error message must name.
    const QString named = path.isEmpty() ? QStringLiteral("/no/existe/logo.png") : path;
    QString html = QStringLiteral("<p>Hola</p><img src=\"%1\">").arg(ref);
    // Kept to prove that a refusal leaves the HTML exactly as it was, with no reference half
    // rewritten.
    const QString original = html;
    // The peak is reset once, so the growth measured below covers both the helper and the campaign
    // constructor.
    QVERIFY(resetPeakMemory());
    const qint64 before = peakMemory();
    TMessageBuilder b;
    try {
        mail::embedLocalImages(html, b);
        // Getting here means nothing was thrown, so a row that expects a refusal fails at once.
        QVERIFY2(embedded, "a file that is no picture was embedded");
        QCOMPARE(b.InlineFiles.size(), 1);
        QCOMPARE(b.InlineFiles[0].path, named);
        QCOMPARE(b.InlineFiles[0].contentType, type);
        QCOMPARE(b.InlineFiles[0].fileName, partName);
        QVERIFY(b.InlineFiles[0].data == sent);
        QVERIFY(html.contains(QStringLiteral("cid:") + b.InlineFiles[0].cid));
    } catch (const EPellimoreError &e) {
        QVERIFY2(!embedded, qPrintable(e.message()));
        QVERIFY2(e.message().contains(named), qPrintable(e.message()));
        QVERIFY2(e.message().contains(refusal), qPrintable(e.message()));
        QCOMPARE(html, original);
    }

    // The campaign's set-up refuses the same way, before any message exists;
    // what it takes in goes out whole, as the type its bytes are.
    TCampaignMail c;
    // Built from the untouched HTML. The constructor performs the same check before any recipient
    // exists. A refusal leaves message null, and the row ends after the memory check.
    c.Subject = QStringLiteral("x");
    c.Message = original;
    std::unique_ptr<TCampaignMessage> message;
    try {
        message = std::make_unique<TCampaignMessage>(c, senderAccount(m_server.port()), QString(), QString());
        QVERIFY(embedded);
    } catch (const EPellimoreError &e) {
        QVERIFY2(!embedded, qPrintable(e.message()));
        QVERIFY2(e.message().contains(named) && e.message().contains(refusal), qPrintable(e.message()));
    }
    // Checking a file costs about what the largest picture may weigh, never
    // what the file does.
    const qint64 growth = peakMemory() - before;
    QVERIFY2(growth < 64 * 1024 * 1024, qPrintable(QStringLiteral("%1 MB").arg(growth / (1024 * 1024))));
    if (!message)
        return;
    // HTML with one picture and no text or attachment gives a related part holding the HTML and
    // that one image, as the shape check expects.
    message->ComposeForRecipient(TMergeRecord({"Email"}, {"ana@pellimore.test"}), "Email");
    const TReceivedMail mail = sendOne(*message);
    QVERIFY(!mail.raw.isEmpty());
    const QList<QJsonObject> images = mail.parts(type);
    QCOMPARE(images.size(), 1);
    QCOMPARE(shape(mail.tree), QStringLiteral("multipart/related(text/html,%1)").arg(type));
    const QJsonObject image = images.first();
    QCOMPARE(image.value(QStringLiteral("disposition")).toString(), QStringLiteral("inline"));
    QCOMPARE(image.value(QStringLiteral("filename")).toString(), partName);
    QCOMPARE(image.value(QStringLiteral("sha256")).toString(), sha256(sent));
    // The server reports the Content-ID with its angle brackets. They are stripped before looking
    // for the cid: reference in the received HTML.
    const QString cid = image.value(QStringLiteral("cid")).toString().remove(u'<').remove(u'>');
    QVERIFY(mail.partText(QStringLiteral("text/html")).contains(QStringLiteral("src=\"cid:") + cid + u'"'));
}

// A background named by the background attribute or a CSS url(...) (what
// "Insertar imagen" with "Fondo" writes) goes inline too, under the same check.
void TestMimeMessage::backgroundsAreEmbeddedLikeImages()
{
    // Distinct colours, so the two backgrounds have different bytes.
    const QString paper = writeFile("papel.png", picture("PNG", Qt::yellow));
    const QString tile = writeFile("baldosa.jpg", picture("JPEG", Qt::gray));
    // Three forms of background: an attribute, a single-quoted url inside a style, and a web url
    // that must come through untouched.
    QString html = QStringLiteral("<table background=\"file://%1\"><tr><td style=\"background-image: url('file://%2');\">x</td>"
                                  "<td style=\"background: url(https://x.test/web.png)\">y</td></tr></table>")
                       .arg(paper, tile);
    TMessageBuilder b;
    mail::embedLocalImages(html, b);
    QCOMPARE(b.InlineFiles.size(), 2);
    QCOMPARE(b.InlineFiles[0].path, paper);
    QCOMPARE(b.InlineFiles[1].path, tile);
    QVERIFY2(html.contains("background=\"cid:" + b.InlineFiles[0].cid + "\""), qPrintable(html));
    QVERIFY2(html.contains("url('cid:" + b.InlineFiles[1].cid + "')"), qPrintable(html));
    QVERIFY(html.contains(QStringLiteral("url(https://x.test/web.png)")));

    // Text under a .png name, used as a background. It is refused with the same message an img
    // reference to it would get.
    const QString notes = writeFile("notas.png", "Contraseñas\n");
    QString bad = QStringLiteral("<td style=\"background-image: url('file://%1')\">x</td>").arg(notes);
    TMessageBuilder b2;
    try {
        mail::embedLocalImages(bad, b2);
        QFAIL("a background that is no picture was embedded");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(notes) && e.message().contains(QStringLiteral("no es una imagen")),
                 qPrintable(e.message()));
    }
}

// Every way a background's address is written goes inline: by hand, and as the
// editor saves it (inside a style attribute its quotes are character
// references), with the references of the address itself decoded.
void TestMimeMessage::backgroundSpellings_data()
{
    // Each row pairs a file name with one way of writing the background and with the form the
    // rewritten reference must keep around the cid.
    QTest::addColumn<QString>("name");  // of the picture file
    QTest::addColumn<QString>("html");  // %1: the file's path as the editor writes it (file:///...)
    QTest::addColumn<QString>("kept");  // what the reference becomes; %1: the Content-ID
    QTest::newRow("background attribute") << "papel.png" << "<table background=\"%1\"><tr><td>x</td></tr></table>"
                                          << "background=\"cid:%1\"";
    QTest::newRow("url in single quotes") << "papel.png" << "<td style=\"background-image: url('%1')\">x</td>"
                                          << "url('cid:%1')";
    QTest::newRow("url in double quotes, in a sheet")
        << "papel.png" << "<style>td { background: url(\"%1\") }</style><td>x</td>" << "url(\"cid:%1\")";
    QTest::newRow("url without quotes") << "papel.png" << "<td style=\"background: url(%1) repeat\">x</td>"
                                        << "url(cid:%1)";
    // The editor writes the url's quotes as &quot; because the whole value sits inside a
    // double-quoted style attribute.
    QTest::newRow("as the editor saves it")
        << "fondo.png" << "<p style=\"background-image: url(&quot;%1&quot;);\">x</p>" << "url(&quot;cid:%1&quot;)";
    QTest::newRow("as the editor saves it, blanks inside")
        << "fondo.png" << "<div style=\"background: url( &quot;%1&quot; ) no-repeat;\">x</div>" << "url( &quot;cid:%1&quot; )";
    // Decimal and hex references for the quote, mixed in one url, are both recognised and kept as
    // written around the cid.
    QTest::newRow("numeric references for the quotes")
        << "fondo.png" << "<p style=\"background-image: url(&#34;%1&#x22;)\">x</p>" << "url(&#34;cid:%1&#x22;)";
    // The & in the name reaches the HTML as &amp; and must be decoded to find the file. The single
    // quotes inside the &quot; pair do not end the address.
    QTest::newRow("a name with & and a quote, as the editor saves it")
        << "a&b 'c'.png" << "<p style=\"background-image: url(&quot;%1&quot;);\">x</p>" << "url(&quot;cid:%1&quot;)";
}

void TestMimeMessage::backgroundSpellings()
{
    QFETCH(QString, name);
    QFETCH(QString, html);
    QFETCH(QString, kept);
    const QByteArray bytes = picture("PNG", Qt::green);
    const QString path = writeFile(name, bytes);
    // The address as the browser writes it into an attribute: & as &amp;.
    QString address = QStringLiteral("file://") + path;
    if (html.contains(QLatin1String("&quot;")))
        address.replace(u'&', QStringLiteral("&amp;"));
    QString body = html.arg(address);
    TMessageBuilder b;
    mail::embedLocalImages(body, b);
    QCOMPARE(b.InlineFiles.size(), 1);
    QCOMPARE(b.InlineFiles[0].path, path);
    QVERIFY(b.InlineFiles[0].data == bytes);
    // kept rebuilds the expected reference around the new cid, showing that the quoting around the
    // address survives the rewrite.
    QVERIFY2(body.contains(kept.arg(b.InlineFiles[0].cid)), qPrintable(body));
    // Once the only reference is rewritten, no file: address may remain anywhere in the body.
    QVERIFY2(!body.contains(QStringLiteral("file:")), qPrintable(body));

    // The campaign's set-up takes it the same way, and it goes out whole.
    TCampaignMail c;
    c.Subject = QStringLiteral("Fondo");
    // The HTML is built again from the row, because body was rewritten in place by the call above.
    c.Message = html.arg(address);
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());
    message.ComposeForRecipient(TMergeRecord({"Email"}, {"ana@pellimore.test"}), "Email");
    const TReceivedMail mail = sendOne(message);
    const QList<QJsonObject> images = mail.parts(QStringLiteral("image/png"));
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first().value(QStringLiteral("sha256")).toString(), sha256(bytes));
    const QString cid = images.first().value(QStringLiteral("cid")).toString().remove(u'<').remove(u'>');
    QVERIFY(mail.partText(QStringLiteral("text/html")).contains(kept.arg(cid)));
}

// A picture embedded in the document (a data: address) is checked like a file:
// the type the address declares counts for nothing.
void TestMimeMessage::embeddedDataIsCheckedLikeFiles_data()
{
    // declared goes into the data address; type is the type expected from the content, empty when
    // the row must be refused.
    QTest::addColumn<QString>("declared");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("type");  // empty: refused
    QTest::newRow("PNG declared as a web page") << "text/html" << picture("PNG") << "image/png";
    QTest::newRow("JPEG declared as PNG") << "image/png" << picture("JPEG") << "image/jpeg";
    QTest::newRow("a web page declared as PNG") << "image/png" << QByteArray("<script>alert(1)</script>") << "";
    // The PNG plus 10485760 zero bytes exceeds the limit by the PNG's own size.
    QTest::newRow("over 10 MB") << "image/png" << picture("PNG") + QByteArray(10 * 1024 * 1024, '\0') << "";
}

void TestMimeMessage::embeddedDataIsCheckedLikeFiles()
{
    QFETCH(QString, declared);
    QFETCH(QByteArray, content);
    QFETCH(QString, type);
    // The content is base64-encoded into a data: address whose declared type the checks ignore.
    QString html = QStringLiteral("<p><img src=\"data:%1;base64,%2\"></p>").arg(declared, QString::fromLatin1(content.toBase64()));
    const QString original = html;
    TMessageBuilder b;
    try {
        mail::embedLocalImages(html, b);
        QVERIFY2(!type.isEmpty(), "embedded");
        QCOMPARE(b.InlineFiles.size(), 1);
        QCOMPARE(b.InlineFiles[0].contentType, type);
        // The part's name takes its extension from the detected type: .png, or .jpg for the JPEG
        // row.
        QVERIFY(b.InlineFiles[0].fileName.endsWith(type == QLatin1String("image/png") ? ".png" : ".jpg"));
        QVERIFY(b.InlineFiles[0].data == content);
        // Once accepted, the whole data address is replaced, leaving only the cid reference in the
        // paragraph.
        QCOMPARE(html, QStringLiteral("<p><img src=\"cid:%1\"></p>").arg(b.InlineFiles[0].cid));
    } catch (const EPellimoreError &e) {
        QVERIFY2(type.isEmpty(), qPrintable(e.message()));
        // The error names the data address by its position among such addresses, number 1 here,
        // since it has no path to show.
        QVERIFY2(e.message().contains(QStringLiteral("incrustado número 1")), qPrintable(e.message()));
        QCOMPARE(html, original);
    }
}

// Unlike inline pictures, attachment types come from the file name's extension alone. The match
// ignores case (.PDF) and any directory. An unknown or absent extension falls back to
// application/octet-stream.
void TestMimeMessage::contentTypes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("type");
    QTest::newRow("pdf") << "/x/a.PDF" << "application/pdf";
    QTest::newRow("doc") << "b.doc" << "application/msword";
    QTest::newRow("png") << "c.png" << "image/png";
    QTest::newRow("jpg") << "d.jpg" << "image/jpeg";
    QTest::newRow("txt") << "e.txt" << "text/plain";
    QTest::newRow("unknown") << "f.zzq" << "application/octet-stream";
    QTest::newRow("none") << "Léame" << "application/octet-stream";
}

void TestMimeMessage::contentTypes()
{
    QFETCH(QString, file);
    QFETCH(QString, type);
    QCOMPARE(mail::contentTypeForFile(file), type);
}

// The full HTML campaign: alternative(text, related(html, images)) inside mixed
// with the attachments, every header the campaign asks for, Spanish everywhere.
void TestMimeMessage::htmlCampaignTree()
{
    // Different colours and formats, so the two inline parts hash differently and each can be
    // matched to its own file.
    const QByteArray logoData = picture("PNG");
    const QByteArray photoData = picture("JPEG", Qt::blue);
    const QByteArray pdfData("%PDF-1.4 presupuesto");
    const QString logo = writeFile("logo.png", logoData);
    const QString photo = writeFile("foto.jpg", photoData);
    // An accented name with a blank, which forces an encoded filename parameter on the way out.
    const QString pdf = writeFile("presupuesto año.pdf", pdfData);
    const QString doc = writeFile("b.doc", "doc");

    TCampaignMail c;
    c.Subject = QStringLiteral("Oferta nº 1 para [[Nombre]]: ¡ahorre más!");
    c.Message = QStringLiteral("<html><body><p>Hola [[Nombre]], año nuevo.</p><img src=\"%1\">"
                               "<img src=\"https://x.test/web.png\"><img width=\"5\" src=\"file://%2\"></body></html>")
                    .arg(logo, photo);
    c.MessageTxt = QStringLiteral("Hola [[Nombre]], año nuevo.");
    // Entries are split on ';', trimmed, and empty ones dropped: " a ;; b ;" gives {a, b}, as the
    // Attachments check below shows.
    c.Attachment = QStringLiteral(" %1 ;; %2 ;").arg(pdf, doc);
    c.Priority = true;
    c.ConfirmReading = true;
    TMailAccount a = senderAccount(m_server.port());
    a.ReplyToEmail = QStringLiteral("Respuestas <respuestas@pellimore.test>, otra@pellimore.test");
    TCampaignMessage message(c, a, QString(), QString());
    // Pictures are embedded when the campaign is constructed, before any recipient is composed, so
    // both inline files already exist.
    QCOMPARE(message.email.builder.InlineFiles.size(), 2);
    QCOMPARE(message.email.builder.Attachments, (QStringList{pdf, doc}));

    message.ComposeForRecipient(TMergeRecord({"Email", "Nombre"}, {"ana@pellimore.test", "Íñigo Peña"}),
                                QStringLiteral("Email"));
    const TReceivedMail m = sendOne(message);
    QVERIFY(!m.raw.isEmpty());

    // mixed holds the alternative first, then the attachments in the order given. related holds
    // the HTML, then the pictures in reference order; the web address adds none.
    QCOMPARE(shape(m.tree), QStringLiteral("multipart/mixed(multipart/alternative(text/plain,multipart/related("
                                           "text/html,image/png,image/jpeg)),application/pdf,application/msword)"));
    QVERIFY2(defects(m.tree).isEmpty(), qPrintable(defects(m.tree).join(',')));
    // The child indexes follow the shape above. The alternative is the mixed part's first child,
    // and its children are the plain part and the related part.
    const QJsonObject alternative = child(m.tree, 0);
    const QJsonObject plain = child(alternative, 0);
    const QJsonObject related = child(alternative, 1);
    const QJsonObject html = child(related, 0);
    QCOMPARE(partText(plain), QStringLiteral("Hola Íñigo Peña, año nuevo."));
    QCOMPARE(plain.value("charset").toString(), QStringLiteral("utf-8"));
    QCOMPARE(html.value("charset").toString(), QStringLiteral("utf-8"));
    QCOMPARE(related.value("params").toObject().value("type").toString(), QStringLiteral("text/html"));
    const QString htmlText = partText(html);
    QVERIFY(htmlText.contains(QStringLiteral("Hola Íñigo Peña, año nuevo.")));
    QVERIFY(htmlText.contains(QStringLiteral("https://x.test/web.png")));
    // Each image part answers to the cid: reference the HTML uses.
    for (int i = 0; i < 2; ++i) {
        // InlineFiles[i] matches related child i + 1, since child 0 is the HTML part.
        const QJsonObject image = child(related, i + 1);
        const QString cid = message.email.builder.InlineFiles[i].cid;
        QCOMPARE(image.value("cid").toString(), "<" + cid + ">");
        QVERIFY2(htmlText.contains("src=\"cid:" + cid + "\""), qPrintable(htmlText));
        QCOMPARE(image.value("disposition").toString(), QStringLiteral("inline"));
        QCOMPARE(image.value("sha256").toString(), sha256(i == 0 ? logoData : photoData));
    }
    QCOMPARE(child(related, 1).value("filename").toString(), QStringLiteral("logo.png"));
    // Attachments named after their files, with the plain name= for older programs.
    const QJsonObject pdfPart = child(m.tree, 1);
    // Each attachment goes out with attachment disposition, named after its file, and with the
    // bytes read from disk.
    QCOMPARE(pdfPart.value("disposition").toString(), QStringLiteral("attachment"));
    QCOMPARE(pdfPart.value("filename").toString(), QStringLiteral("presupuesto año.pdf"));
    QCOMPARE(pdfPart.value("sha256").toString(), sha256(pdfData));
    QCOMPARE(child(m.tree, 2).value("filename").toString(), QStringLiteral("b.doc"));
    // An ASCII name travels bare in both name= and filename=. The accented one becomes a quoted
    // UTF-8 B encoded word.
    QVERIFY(m.raw.contains("Content-Type: application/msword; name=b.doc\r\n"));
    QVERIFY(m.raw.contains("filename=b.doc"));
    const QByteArray encodedName = "name=\"=?utf-8?B?" + QByteArray("presupuesto año.pdf").toBase64() + "?=\"";
    QVERIFY2(m.raw.contains(encodedName), m.raw.right(600).constData());  // folded after "application/pdf;"

    // Headers.
    QCOMPARE(m.header("Subject"), QStringLiteral("Oferta nº 1 para Íñigo Peña: ¡ahorre más!"));
    // From joins the account's display name and address, and the decoded reading must give them
    // back unchanged.
    QCOMPARE(m.header("From"), QStringLiteral("José Núñez <envios@pellimore.test>"));
    QCOMPARE(m.header("To"), QStringLiteral("ana@pellimore.test"));
    QCOMPARE(m.header("Reply-To"), QStringLiteral("Respuestas <respuestas@pellimore.test>, otra@pellimore.test"));
    // ConfirmReading asks for receipts at the sender's address. Priority yields an X-Priority
    // value that must begin with 2.
    QCOMPARE(m.header("Disposition-Notification-To"), QStringLiteral("envios@pellimore.test"));
    QVERIFY2(m.header("X-Priority").startsWith(u'2'), qPrintable(m.header("X-Priority")));
    QCOMPARE(m.header("MIME-Version"), QStringLiteral("1.0"));
    QVERIFY2(m.header("Message-ID").endsWith(QStringLiteral("@pellimore.test>")), qPrintable(m.header("Message-ID")));
    QVERIFY(!m.header("Date").isEmpty());
    // Headers travel as 7-bit text in lines of at most 998 characters.
    const QByteArray block = m.rawHeaderBlock();
    for (char ch : block)
        QVERIFY2(uchar(ch) < 0x80, block.constData());
    // Splitting on LF leaves each CR in place, so a line of 998 characters plus its CR stays
    // within the 1000 allowed here.
    for (const QByteArray &line : m.raw.split('\n'))
        QVERIFY(line.size() <= 1000);
    // The envelope carries bare addresses only: the account's address in MAIL FROM and the single
    // recipient in RCPT TO.
    QCOMPARE(m.mailFrom, QStringLiteral("envios@pellimore.test"));
    QCOMPARE(m.rcptTos, QStringList{QStringLiteral("ana@pellimore.test")});
}

void TestMimeMessage::plainCampaignEmbedsNothing()
{
    // Three bytes that are no picture. The constructor accepts them only because a plain campaign
    // never looks at img tags; an HTML campaign refuses such a file.
    const QString logo = writeFile("logo.png", "png");
    TCampaignMail c;
    c.IsPlainText = true;
    c.Subject = QStringLiteral("Aviso para [[Nombre]]");
    // Message is used as the plain body, tags and all, and MessageTxt is ignored.
    c.Message = QStringLiteral("Texto con <img src=\"%1\"> y [[Nombre]] </p>").arg(logo);
    c.MessageTxt = QStringLiteral("no se usa");
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());
    QVERIFY(message.email.builder.InlineFiles.isEmpty());
    // No HTML template is kept for a plain campaign, and composing leaves the builder's HTML
    // empty.
    QVERIFY(message.sTemplateBodyHTML.isEmpty());
    // The recipient column here is Correo, chosen by the second argument rather than by a fixed
    // name.
    message.ComposeForRecipient(TMergeRecord({"Nombre", "Correo"}, {"Ana", "ana@pellimore.test"}), "Correo");
    QVERIFY(message.email.builder.HTMLText.isEmpty());
    const TReceivedMail m = sendOne(message);
    QCOMPARE(shape(m.tree), QStringLiteral("text/plain"));
    // The body arrives exactly as written, with only the merge field filled.
    QCOMPARE(partText(m.tree), QStringLiteral("Texto con <img src=\"%1\"> y Ana </p>").arg(logo));
    QCOMPARE(m.header("Subject"), QStringLiteral("Aviso para Ana"));
}

// With no text, priority, receipt request, reply address or copies, the message is a single HTML
// part and none of those headers appear in any case.
void TestMimeMessage::headersLeftOutWhenNotAsked()
{
    TCampaignMail c;
    c.Subject = QStringLiteral("Hola");
    c.Message = QStringLiteral("<p>Solo HTML</p>");
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());
    message.ComposeForRecipient(TMergeRecord({"Email"}, {"ana@pellimore.test"}), "Email");
    const TReceivedMail m = sendOne(message);
    QCOMPARE(shape(m.tree), QStringLiteral("text/html"));  // no text content: no alternative
    // Header names are compared without regard to case, so no spelling of these headers may slip
    // through.
    for (const char *name : {"Reply-To", "Disposition-Notification-To", "X-Priority", "Importance", "Bcc", "Cc"})
        QVERIFY2(!m.headerNames().contains(QLatin1String(name), Qt::CaseInsensitive), name);
}

// SendVia chooses where the recipient column goes. TO, or empty, puts it in To. CC puts it in Cc
// ahead of the settings' copy. BCC keeps it out of both headers. Any other value, even lower-case
// to, matches none of these, and the column reaches no header and no envelope.
void TestMimeMessage::recipients_data()
{
    QTest::addColumn<QString>("sendVia");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("cc");
    QTest::addColumn<QStringList>("envelope");

    // The settings' copy address, read back with the blanks and ';' of its setting removed.
    const QString settingsCc = "copia@pellimore.test";
    QTest::newRow("TO") << "TO" << "uno@pellimore.test, dos@pellimore.test" << settingsCc
                        << QStringList{"uno@pellimore.test", "dos@pellimore.test", "copia@pellimore.test",
                                       "oculta@pellimore.test", "oculta2@pellimore.test"};
    QTest::newRow("empty means TO") << "" << "uno@pellimore.test, dos@pellimore.test" << settingsCc
                                    << QStringList{"uno@pellimore.test", "dos@pellimore.test", "copia@pellimore.test",
                                                   "oculta@pellimore.test", "oculta2@pellimore.test"};
    QTest::newRow("CC") << "CC" << "" << "uno@pellimore.test, dos@pellimore.test, copia@pellimore.test"
                        << QStringList{"uno@pellimore.test", "dos@pellimore.test", "copia@pellimore.test",
                                       "oculta@pellimore.test", "oculta2@pellimore.test"};
    // Under BCC the envelope lists the settings' copy first, then the recipient column, then the
    // hidden copies.
    QTest::newRow("BCC") << "BCC" << "" << settingsCc
                         << QStringList{"copia@pellimore.test", "uno@pellimore.test", "dos@pellimore.test",
                                        "oculta@pellimore.test", "oculta2@pellimore.test"};
    QTest::newRow("lower-case to: in no list") << "to" << "" << settingsCc
                                               << QStringList{"copia@pellimore.test", "oculta@pellimore.test",
                                                              "oculta2@pellimore.test"};
}

// Two addresses in the recipient column (a blank after ";" and a trailing ";"),
// the settings' copies, and Bcc addresses that reach the envelope only.
void TestMimeMessage::recipients()
{
    // to and cc are the headers as read back; envelope lists RCPT TO addresses in the order sent.
    QFETCH(QString, sendVia);
    QFETCH(QString, to);
    QFETCH(QString, cc);
    QFETCH(QStringList, envelope);
    TCampaignMail c;
    c.Subject = QStringLiteral("Copias");
    c.Message = QStringLiteral("<p>x</p>");
    c.SendVia = sendVia;
    // The copy setting has blanks and a trailing ';'. The hidden list has an empty entry between
    // two ';'. All are trimmed or dropped, as the envelopes show.
    TCampaignMessage message(c, senderAccount(m_server.port()), QStringLiteral(" copia@pellimore.test ;"),
                             QStringLiteral("oculta@pellimore.test; ;oculta2@pellimore.test"));
    // The column holds two addresses with a blank after the ';' and a trailing ';'. They come out
    // as "uno, dos" in a header.
    message.ComposeForRecipient(TMergeRecord({"Email"}, {"uno@pellimore.test; dos@pellimore.test;"}), "Email");
    const TReceivedMail m = sendOne(message);
    QCOMPARE(m.header("To"), to);
    QCOMPARE(m.header("Cc"), cc);
    // Hidden copies appear only in RCPT TO, never in a header or anywhere else in the raw message.
    QVERIFY(!m.headerNames().contains(QStringLiteral("Bcc"), Qt::CaseInsensitive));
    QVERIFY(!m.raw.contains("oculta"));
    QCOMPARE(m.rcptTos, envelope);
}

// Display names with accents in the recipient column, the settings' Cc and the
// account's Reply-To travel as RFC 2047 UTF-8 words and read back unchanged
// (Python's e-mail parser decodes the headers), the envelope holding addresses only.
void TestMimeMessage::displayNames_data()
{
    // The first three columns are inputs; the next three are the same fields as the server decodes
    // them, and the last is the RCPT TO list.
    QTest::addColumn<QString>("column");   // the recipient column
    QTest::addColumn<QString>("cc");       // settings
    QTest::addColumn<QString>("replyTo");  // account
    QTest::addColumn<QString>("to");       // headers as read back
    QTest::addColumn<QString>("ccRead");
    QTest::addColumn<QString>("replyToRead");
    QTest::addColumn<QStringList>("envelope");

    // Reply-To addresses never reach the envelope; the To addresses come first, then the Cc
    // addresses.
    QTest::newRow("accented names")
        << "José Núñez <jose@pellimore.test>" << "Ñoño Pérez <copia@pellimore.test>"
        << "Atención al Cliente <respuestas@pellimore.test>"
        << "José Núñez <jose@pellimore.test>" << "Ñoño Pérez <copia@pellimore.test>"
        << "Atención al Cliente <respuestas@pellimore.test>"
        << QStringList{"jose@pellimore.test", "copia@pellimore.test"};
    // ';' separators become ', ' in the headers, and names holding commas keep their quotes so
    // they still read as one name.
    QTest::newRow("quoted names with commas, several addresses")
        << "\"Núñez, José\" <jose@pellimore.test>; Zoë <zoe@pellimore.test>"
        << "\"Pérez, Ana\" <copia@pellimore.test>; sinnombre@pellimore.test"
        << "\"Peña, Íñigo\" <respuestas@pellimore.test>, otra@pellimore.test"
        << "\"Núñez, José\" <jose@pellimore.test>, Zoë <zoe@pellimore.test>"
        << "\"Pérez, Ana\" <copia@pellimore.test>, sinnombre@pellimore.test"
        << "\"Peña, Íñigo\" <respuestas@pellimore.test>, otra@pellimore.test"
        << QStringList{"jose@pellimore.test", "zoe@pellimore.test", "copia@pellimore.test",
                       "sinnombre@pellimore.test"};
    // ASCII names go out unquoted unless, like "Smith, John", they need quoting.
    QTest::newRow("ASCII names, quoted where needed")
        << "Ana Gómez <ana@pellimore.test>" << "\"Smith, John\" <john@pellimore.test>"
        << "Ventas <ventas@pellimore.test>"
        << "Ana Gómez <ana@pellimore.test>" << "\"Smith, John\" <john@pellimore.test>"
        << "Ventas <ventas@pellimore.test>"
        << QStringList{"ana@pellimore.test", "john@pellimore.test"};
    // Encoded words already in the input (UTF-8 Q, ISO-8859-1 Q and UTF-8 B) read back decoded,
    // showing that they were not encoded a second time as literal text.
    QTest::newRow("names already encoded")
        << "=?utf-8?Q?Jos=C3=A9?= <jose@pellimore.test>" << "=?iso-8859-1?Q?Mu=F1oz?= <copia@pellimore.test>"
        << "=?utf-8?B?w5FhbmR1?= <respuestas@pellimore.test>"
        << "José <jose@pellimore.test>" << "Muñoz <copia@pellimore.test>" << "Ñandu <respuestas@pellimore.test>"
        << QStringList{"jose@pellimore.test", "copia@pellimore.test"};
}

void TestMimeMessage::displayNames()
{
    QFETCH(QString, column);
    QFETCH(QString, cc);
    QFETCH(QString, replyTo);
    QFETCH(QString, to);
    QFETCH(QString, ccRead);
    QFETCH(QString, replyToRead);
    QFETCH(QStringList, envelope);
    TCampaignMail c;
    c.Subject = QStringLiteral("Nombres");
    c.Message = QStringLiteral("<p>x</p>");
    TMailAccount a = senderAccount(m_server.port());
    // Reply-To comes from the account, not from the campaign or its settings.
    a.ReplyToEmail = replyTo;
    // The row's Cc goes in as the settings' copy; there are no hidden copies.
    TCampaignMessage message(c, a, cc, QString());
    message.ComposeForRecipient(TMergeRecord({"Email"}, {column}), "Email");
    const TReceivedMail m = sendOne(message);
    QVERIFY(!m.raw.isEmpty());
    QCOMPARE(m.header("To"), to);
    QCOMPARE(m.header("Cc"), ccRead);
    QCOMPARE(m.header("Reply-To"), replyToRead);
    QCOMPARE(m.header("From"), QStringLiteral("José Núñez <envios@pellimore.test>"));
    QCOMPARE(m.rcptTos, envelope);
    QVERIFY2(defects(m.tree).isEmpty(), qPrintable(defects(m.tree).join(',')));
    // Even with encoded names, every header byte must be 7-bit.
    const QByteArray block = m.rawHeaderBlock();
    for (char ch : block)
        QVERIFY2(uchar(ch) < 0x80, block.constData());
}

// A contact whose merged values hold CR/LF cannot add a header or a recipient.
void TestMimeMessage::mergedControlCharactersStayInTheirHeader()
{
    // The same merged value is placed into the subject, the HTML and the plain text, so each
    // destination is checked.
    TCampaignMail c;
    c.Subject = QStringLiteral("Hola [[Nombre]]");
    c.Message = QStringLiteral("<p>[[Nombre]]</p>");
    c.MessageTxt = QStringLiteral("[[Nombre]]");
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());
    // The value holds CR LF, a lone LF followed by a tab (the form of a folded continuation), and
    // the control characters 0x01 and ESC.
    const QString evil = QStringLiteral("x\r\nBcc: intruso@pellimore.test\r\nX-Falso: 1\n\tmas\x01\x1b");
    // The address column also holds a CR LF followed by a Cc line.
    message.ComposeForRecipient(
        TMergeRecord({"Email", "Nombre"}, {QStringLiteral("Víctima <ana@pellimore.test>\r\nCc: intruso2@pellimore.test"), evil}),
        "Email");
    const TReceivedMail m = sendOne(message);
    QVERIFY(!m.raw.isEmpty());
    // The CR LF pair reads back as two blanks, and everything after it stays inside Subject.
    QVERIFY(m.header("Subject").startsWith(QStringLiteral("Hola x  Bcc: intruso@pellimore.test")));
    QVERIFY(m.header("Subject").contains(QStringLiteral("X-Falso: 1")));
    const QStringList names = m.headerNames();
    // The headers the values spell out must not exist, whatever their case.
    QVERIFY(!names.contains(QStringLiteral("Bcc"), Qt::CaseInsensitive));
    QVERIFY(!names.contains(QStringLiteral("X-Falso"), Qt::CaseInsensitive));
    QVERIFY(!names.contains(QStringLiteral("Cc"), Qt::CaseInsensitive));
    // The addresses written after the line breaks must not reach the envelope either.
    QVERIFY(!m.rcptTos.contains(QStringLiteral("intruso@pellimore.test")));
    QVERIFY(!m.rcptTos.contains(QStringLiteral("intruso2@pellimore.test")));
    // The body keeps the value verbatim.
    QVERIFY(partText(child(m.tree, 0)).startsWith(QStringLiteral("x\nBcc: intruso@pellimore.test")));
}

// One message object serves the whole run: nothing of a recipient stays for the next.
void TestMimeMessage::refillForEachRecipient()
{
    // One attachment, so the repeated sends can be checked to carry the same file bytes.
    const QString pdf = writeFile("folleto.pdf", "%PDF folleto");
    TCampaignMail c;
    c.Subject = QStringLiteral("Para [[Nombre]]");
    // [[Falta]] names no field and stays as written. An empty Empresa fills with nothing, leaving
    // two blanks in "de  y".
    c.Message = QStringLiteral("<p>Hola [[Nombre]] de [[Empresa]] y [[Falta]]</p>");
    c.MessageTxt = QStringLiteral("Hola [[Nombre]] de [[Empresa]] y [[Falta]]");
    c.Attachment = pdf;
    c.SendVia = QStringLiteral("TO");
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());
    const QStringList fields{"Nombre", "Empresa", "Email"};
    message.ComposeForRecipient(TMergeRecord(fields, {"Ana", "Ácme", "ana@pellimore.test"}), "Email");
    const TReceivedMail first = sendOne(message);
    // Same object, a different record. Subject, body, To and envelope must hold only Luis's
    // values.
    message.ComposeForRecipient(TMergeRecord(fields, {"Luis", QString(), "luis@pellimore.test"}), "Email");
    const TReceivedMail second = sendOne(message);
    QCOMPARE(first.header("Subject"), QStringLiteral("Para Ana"));
    QCOMPARE(second.header("Subject"), QStringLiteral("Para Luis"));
    QCOMPARE(partText(child(child(first.tree, 0), 0)), QStringLiteral("Hola Ana de Ácme y [[Falta]]"));
    QCOMPARE(partText(child(child(second.tree, 0), 0)), QStringLiteral("Hola Luis de  y [[Falta]]"));
    QCOMPARE(second.rcptTos, QStringList{"luis@pellimore.test"});
    QCOMPARE(second.header("To"), QStringLiteral("luis@pellimore.test"));
    // The same shape and the same attachment bytes (child 1 of mixed) for both sends.
    QCOMPARE(shape(second.tree), shape(first.tree));
    QCOMPARE(child(second.tree, 1).value("sha256"), child(first.tree, 1).value("sha256"));
    // Each send gets its own Message-ID.
    QVERIFY(first.header("Message-ID") != second.header("Message-ID"));
}

// Each recipient's message of one campaign, in every shape a campaign has: the
// texts come out whole and the tree unchanged, even when a recipient's value
// holds the line that ends a part in the message before it.
void TestMimeMessage::refilledShapesCarryEachText_data()
{
    // Flags choose the campaign's parts; tree is the shape every recipient's message must have.
    QTest::addColumn<bool>("plainOnly");
    QTest::addColumn<bool>("withText");
    QTest::addColumn<bool>("withPicture");
    QTest::addColumn<bool>("withAttachment");
    QTest::addColumn<QString>("tree");
    // A plain campaign, with Message as its only text.
    QTest::newRow("plain text") << true << true << false << false << "text/plain";
    QTest::newRow("html") << false << false << false << false << "text/html";
    QTest::newRow("html and text")
        << false << true << false << false << "multipart/alternative(text/plain,text/html)";
    QTest::newRow("html, text, picture, attachment")
        << false << true << true << true
        << "multipart/mixed(multipart/alternative(text/plain,multipart/related(text/html,image/png)),application/pdf)";
}

void TestMimeMessage::refilledShapesCarryEachText()
{
    QFETCH(bool, plainOnly);
    QFETCH(bool, withText);
    QFETCH(bool, withPicture);
    QFETCH(bool, withAttachment);
    QFETCH(QString, tree);
    TCampaignMail c;
    c.Subject = QStringLiteral("Para [[Nombre]]");
    c.IsPlainText = plainOnly;
    // A picture file is written only for the row that uses one. An empty argument leaves the bare
    // paragraph.
    c.Message = plainOnly ? QStringLiteral("Hola [[Nombre]]\nadiós")
                          : QStringLiteral("<p>Hola [[Nombre]]</p>%1")
                                .arg(withPicture ? QStringLiteral("<img src=\"%1\">").arg(writeFile("logo.png", picture("PNG")))
                                                 : QString());
    // Without MessageTxt the HTML rows go out as a single text/html part.
    c.MessageTxt = withText ? QStringLiteral("Hola [[Nombre]]\nadiós") : QString();
    if (withAttachment)
        c.Attachment = writeFile("folleto.pdf", "%PDF folleto");
    c.SendVia = QStringLiteral("TO");
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());

    const QStringList fields{"Nombre", "Email"};
    QStringList names{QStringLiteral("Ana"),
                      // Long lines, "=", trailing blanks, tabs, accents and a lone dot line.
                      QStringLiteral("Ñandú = %1 \t \n.\nfin  ").arg(QString(300, u'x')), QString()};
    // Boundary of the previous recipient's message, taken from its top Content-Type; it stays
    // empty for single-part shapes.
    QString boundary;
    for (int i = 0; i < names.size(); ++i) {
        // For the third recipient the value forges the previous message's closing delimiter and a
        // part after it, or a fixed delimiter when no boundary was seen. The tree must still come
        // out unchanged and free of defects.
        if (i == 2) {
            // The line that closed a part of the message before, and a forged part after it.
            names[2] = boundary.isEmpty() ? QStringLiteral("--frontera\nContent-Type: text/html\n\n<b>x</b>")
                                          : QStringLiteral("x\n--%1\nContent-Type: text/html\n\n<b>x</b>\n--%1--").arg(boundary);
        }
        // Each recipient gets its own address, r0 to r2, so the envelope check also proves no
        // earlier recipient carries over.
        message.ComposeForRecipient(TMergeRecord(fields, {names[i], QStringLiteral("r%1@pellimore.test").arg(i)}),
                                    QStringLiteral("Email"));
        const TReceivedMail m = sendOne(message);
        QVERIFY(!m.raw.isEmpty());
        QCOMPARE(shape(m.tree), tree);
        QVERIFY2(defects(m.tree).isEmpty(), qPrintable(defects(m.tree).join(',')));
        QCOMPARE(m.rcptTos, QStringList{QStringLiteral("r%1@pellimore.test").arg(i)});
        // The texts as the message was composed for this recipient.
        const auto expected = [](QString t) {
            // Line ends are made LF and one trailing newline is dropped before comparing, so only
            // the text is checked, not the form of its line ends.
            t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            t.replace(u'\r', u'\n');
            if (t.endsWith(u'\n'))
                t.chop(1);
            return t;
        };
        QList<QJsonObject> textParts;
        // A depth-first walk that collects every text/ part in tree order, at any depth.
        std::function<void(const QJsonObject &)> walk = [&](const QJsonObject &part) {
            if (part.value("type").toString().startsWith(QStringLiteral("text/")))
                textParts << part;
            for (const QJsonValue &p : part.value("parts").toArray())
                walk(p.toObject());
        };
        walk(m.tree);
        for (const QJsonObject &part : textParts) {
            const bool html = part.value("type").toString() == QStringLiteral("text/html");
            // Every text part must equal the builder's text for this recipient, HTML or plain.
            QCOMPARE(partText(part), expected(html ? message.email.builder.HTMLText : message.email.builder.PlainText));
        }
        QVERIFY(!textParts.isEmpty());
        // The first text part must contain the first line of the recipient's value, at most 10
        // characters: "Ñandú = xx" for the second recipient.
        QVERIFY(partText(textParts.first()).contains(names[i].section(u'\n', 0, 0).left(10)));
        // The boundary is taken whether quoted or not, for the next iteration to forge.
        const QRegularExpressionMatch b =
            QRegularExpression(QStringLiteral("boundary=\"?([^\";]+)")).match(m.header("Content-Type"));
        if (b.hasMatch())
            boundary = b.captured(1);
    }
}

void TestMimeMessage::missingFiles_data()
{
    QTest::addColumn<QString>("attachment");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("missing");
    // An attachment path that does not exist; the error must contain that path.
    QTest::newRow("attachment") << "/no/existe/contrato.pdf" << "<p>x</p>" << "/no/existe/contrato.pdf";
}

// An attachment that cannot be read fails the message (per recipient), with its
// path. (A missing picture stops the campaign at its set-up already:
// onlyPicturesAreEmbedded.)
void TestMimeMessage::missingFiles()
{
    QFETCH(QString, attachment);
    QFETCH(QString, body);
    QFETCH(QString, missing);
    TCampaignMail c;
    c.Subject = QStringLiteral("x");
    c.Message = body;
    c.Attachment = attachment;
    // Construction succeeds even though the attachment is missing; the file is only read when the
    // message is generated.
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());
    message.ComposeForRecipient(TMergeRecord({"Email"}, {"ana@pellimore.test"}), "Email");
    try {
        message.generate();
        QFAIL("generated a message with a missing file");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(missing), qPrintable(e.message()));
    }
    // Sending the same message fails with the path in its error, yet the shared session must stay
    // connected for the tests after it.
    const TSendResult r = m_smtp->send(message.email);
    QCOMPARE(r.status, TSendStatus::Failed);
    QVERIFY(r.error.contains(missing));
    QVERIFY(m_smtp->isConnected());
}

// The rows pin down how htmlToPlainText maps HTML to text, from block structure and links to
// references and blank runs.
void TestMimeMessage::plainTextOfHtml_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    // Paragraphs are separated by one blank line, with none before the first or after the last.
    QTest::newRow("paragraphs") << "<p>Estimado cliente,</p><p>Le ofrecemos</p>" << "Estimado cliente,\n\nLe ofrecemos";
    // Each br gives a single line break, so two in a row leave an empty line.
    QTest::newRow("line breaks") << "<p>uno<br>dos<br/><br>tres</p>" << "uno\ndos\n\ntres";
    // List items take a line each, and the list as a whole is set apart like a paragraph.
    QTest::newRow("list items") << "<p>Tenemos:</p><ul><li>uno</li><li>dos</li></ul>fin" << "Tenemos:\n\nuno\ndos\n\nfin";
    // Cells of a row are joined by a blank, and each row takes its own line. &euro; becomes € and
    // &nbsp; stays a no-break space.
    QTest::newRow("table rows, cells side by side")
        << "<table><tbody><tr><td>Producto</td><td>10 &euro;</td></tr>\n<tr><td>Otro</td><td>5&nbsp;€</td></tr></tbody></table>"
        << QString::fromUtf8("Producto 10 €\nOtro 5\u00a0€");
    QTest::newRow("divs") << "<div>uno</div><div>dos</div>" << "uno\ndos";
    // A link's text is followed by its address in parentheses, with &amp; decoded.
    QTest::newRow("link keeps its address")
        << "Visite <a href=\"https://x.es/oferta?a=1&amp;b=2\">nuestra web</a>." << "Visite nuestra web (https://x.es/oferta?a=1&b=2).";
    // mailto: is dropped, leaving the bare address.
    QTest::newRow("mail link") << "<a href='mailto:info@x.es'>escríbanos</a>" << QString::fromUtf8("escríbanos (info@x.es)");
    // A merge-tag address stays in its brackets, to be filled per recipient later.
    QTest::newRow("merge tag link") << "<a href=\"[[Web]]\">su página</a>" << QString::fromUtf8("su página ([[Web]])");
    // A fragment-only link adds nothing after its text.
    QTest::newRow("anchor only") << "<a href=\"#arriba\">Arriba</a>" << "Arriba";
    // Runs of blanks, newlines and tabs become one blank, and the ends are trimmed; pre keeps its
    // text as written.
    QTest::newRow("blanks collapse") << "  Uno \n   <b>dos</b>\t tres  " << "Uno dos tres";
    QTest::newRow("pre keeps its lines") << "<pre>a  b\nc</pre>" << "a  b\nc";
    // head, title, style and script give no text.
    QTest::newRow("script, style, head give nothing")
        << "<html><head><title>T</title><style>p{}</style></head><body><script>x<y</script><p>Hola</p></body></html>"
        << "Hola";
    // Comments vanish along with any tags inside them.
    QTest::newRow("comments") << "a<!-- <p>no</p> -->b" << "ab";
    // An image is replaced by its alt text.
    QTest::newRow("image alt") << "<p><img src=\"cid:1\" alt=\"Logo\"> Ofertas</p>" << "Logo Ofertas";
    // Named, decimal and hex references decode; an unknown name stays as written.
    QTest::newRow("references") << "&lt;b&gt; &amp; &#241; &#xF1; &aacute; &desconocida;"
                                << QString::fromUtf8("<b> & ñ ñ á &desconocida;");
    // A paragraph holding only a no-break space yields that character, not an empty string.
    QTest::newRow("empty paragraph") << "<p>&nbsp;</p>" << QString(QChar(0xA0));
    // Nested blocks give one blank line between paragraphs, with no extra lines for the wrapping
    // divs.
    QTest::newRow("nested blocks") << "<div><p>a</p></div><div><div>b</div></div>" << "a\n\nb";
}

void TestMimeMessage::plainTextOfHtml()
{
    QFETCH(QString, html);
    QFETCH(QString, text);
    QCOMPARE(mail::htmlToPlainText(html), text);
}

// The text/plain part of an HTML campaign, read back by Python's e-mail package,
// has the body's paragraphs, lines, items and rows on lines of their own.
void TestMimeMessage::plainPartReadsAsParagraphs()
{
    TCampaignMail c;
    c.Subject = QStringLiteral("Oferta");
    c.Message = QStringLiteral("<p>Estimado [[Nombre]],</p><p>Le ofrecemos:</p><ul><li>uno</li><li>dos</li></ul>"
                               "<table><tr><td>Producto</td><td>10 €</td></tr><tr><td>Otro</td><td>5 €</td></tr></table>"
                               "<p>Visite <a href=\"https://x.es/oferta\">nuestra web</a><br>Gracias</p>");
    // As stored by older versions: the text content, all in one run.
    c.MessageTxt = QStringLiteral("Estimado [[Nombre]],Le ofrecemos:unodosProducto10 €Otro5 €Visite nuestra webGracias");
    // The expected lines follow the HTML's structure, not this run-together MessageTxt, which is
    // not sent as it stands.
    TCampaignMessage message(c, senderAccount(m_server.port()), QString(), QString());
    message.ComposeForRecipient(TMergeRecord({"Email", "Nombre"}, {"ana@pellimore.test", "Ana"}), "Email");
    const TReceivedMail m = sendOne(message);
    // Text and HTML without pictures or attachments give a bare alternative, with the plain part
    // first.
    QCOMPARE(shape(m.tree), QStringLiteral("multipart/alternative(text/plain,text/html)"));
    // Splitting on LF keeps empty strings, so the blank lines between paragraphs are part of the
    // comparison.
    const QStringList lines = partText(child(m.tree, 0)).split(u'\n');
    QCOMPARE(lines, (QStringList{QStringLiteral("Estimado Ana,"), QString(), QStringLiteral("Le ofrecemos:"), QString(),
                                 QStringLiteral("uno"), QStringLiteral("dos"), QString(), QStringLiteral("Producto 10 €"),
                                 QStringLiteral("Otro 5 €"), QString(),
                                 QStringLiteral("Visite nuestra web (https://x.es/oferta)"), QStringLiteral("Gracias")}));
}

// A main function that runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMimeMessage)
#include "tst_mimemessage.moc"
