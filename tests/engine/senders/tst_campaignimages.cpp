// Local files named as images in a campaign: only pictures leave, inline; a
// campaign (or a test message) naming anything else is refused at its start,
// before any message reaches the server.
#include "runharness.h"
#include "core/errors.h"
#include "engine/senders/sendcampaign.h"
#include "engine/senders/startcampaign.h"
#include "mail/orvelemail.h"
#include "support/campaignfixture.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

namespace {

// Encodes a 16x9 image filled with one colour as PNG into an in-memory array. The picture test
// writes these bytes to disk and expects each received image part to have exactly their length.
QByteArray png()
{
    QImage image(16, 9, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// The certificates and the SMTP server last for the whole case. Each test gets a fresh TTestApp,
// and the server's stored messages are cleared first so every count starts at zero.
class TestCampaignImages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fileThatIsNoPictureRefusesTheStart_data();
    void fileThatIsNoPictureRefusesTheStart();
    void picturesReachEveryRecipientInline();
    void testMessageNamingAFileThatIsNoPictureIsNotSent();

private:
    QString write(const QString &name, const QByteArray &bytes);

    TTestCertificates m_certs;
    TSmtpTestServer m_smtp;
    std::unique_ptr<TTestApp> m_app;
};

void TestCampaignImages::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
    QVERIFY2(m_smtp.start(m_certs), qPrintable(m_smtp.errorString()));
}

void TestCampaignImages::init()
{
    m_smtp.clearMessages();
    m_app = std::make_unique<TTestApp>();
    m_app->ui.messages.clear();
}

void TestCampaignImages::cleanup()
{
    m_app.reset();
}

// Writes the bytes to the name inside the test application's folder and returns the full path. A
// failed open or a short write ends the whole test program through qFatal, not just one test.
QString TestCampaignImages::write(const QString &name, const QByteArray &bytes)
{
    const QString path = m_app->folder.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestCampaignImages::fileThatIsNoPictureRefusesTheStart_data()
{
    QTest::addColumn<QString>("refused");  // the file named as an image besides a real PNG
    QTest::addColumn<QString>("reference");
    QTest::newRow("text file") << "notas.txt" << "<img src=\"file://%1\">";
    QTest::newRow("text file named .png") << "notas.png" << "<img src=\"%1\">";
    // The application's own database, which holds the accounts' passwords.
    QTest::newRow("the database") << "DB.sqlite" << "<img src=\"%1\" width=\"1\">";
}

void TestCampaignImages::fileThatIsNoPictureRefusesTheStart()
{
    QFETCH(QString, refused);
    QFETCH(QString, reference);
    // A real PNG is referenced too, so the refusal must come from the row's file alone.
    const QString logo = write(QStringLiteral("logo.png"), png());
    // For the database row the path is the application's own database file; the other rows write
    // plain text under the row's name.
    const QString path = refused == QLatin1String("DB.sqlite")
                             ? m_app->folder.dbFile()
                             : write(refused, "Contraseña del banco: 1234\nNotas privadas\n");
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"ana@example.com,Ana", "luis@example.org,Luis"}, m_smtp.port(),
                             QStringLiteral("Hola [[Nombre]]"),
                             QStringLiteral("<p>Hola [[Nombre]]</p><img src=\"file://%1\">").arg(logo) + reference.arg(path));
    // Start is cleared here so that the later check that it is still 0 shows the refused start
    // never set it.
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 0"));
    TTestRunControl control;
    // False with no worker thread: the refusal happens inside startCampaign itself.
    QVERIFY(!engine::startCampaign(*m_app->dm, control, 1));
    QCOMPARE(control.threadCount, 0);
    // Exactly one error message, naming both the path and the reason for that row.
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Error);
    const QString text = m_app->ui.messages.first().text;
    // The database is refused by what it is, without being read as a file.
    const QString why = refused == QLatin1String("DB.sqlite") ? QStringLiteral("es la base de datos de Pellimore")
                                                              : QStringLiteral("no es una imagen");
    QVERIFY2(text.contains(path) && text.contains(why), qPrintable(text));
    // The campaign row is left as it was: not started, no position, nothing completed.
    const QSqlRecord r = campaignRow(*m_app->dm, 1);
    QCOMPARE(r.value("Start").toInt(), 0);
    QCOMPARE(r.value("RecNo").toInt(), 0);
    QCOMPARE(r.value("Completed").toInt(), 0);
    // The start is refused synchronously: nothing can be on its way.
    QCOMPARE(m_smtp.messageCount(), 0);
}

void TestCampaignImages::picturesReachEveryRecipientInline()
{
    const QByteArray bytes = png();
    const QString logo = write(QStringLiteral("logo.png"), bytes);
    TCampaignFixture::create(*m_app->dm, m_app->folder.path(), {"ana@example.com,Ana", "luis@example.org,Luis"}, m_smtp.port(),
                             QStringLiteral("Hola [[Nombre]]"),
                             QStringLiteral("<p>Hola [[Nombre]]</p><img src=\"file://%1\">").arg(logo));
    execOrFail(*m_app->dm, QStringLiteral("UPDATE MAILINGS SET Start = 0"));
    TTestRunControl control;
    QVERIFY(engine::startCampaign(*m_app->dm, control, 1));
    // Only after a successful start does the test signal started() and wait for the run to end
    // before looking at the server.
    control.started();
    QVERIFY(control.waitDone());
    QVERIFY(m_app->ui.messages.isEmpty());
    QVERIFY(m_smtp.waitForMessages(2));
    // waitForMessages(2) alone would pass with more; the exact count rules out extras.
    QCOMPARE(m_smtp.messageCount(), 2);
    for (const TReceivedMail &mail : m_smtp.messages()) {
        const QString html = mail.partText(QStringLiteral("text/html"));
        const QList<QJsonObject> images = mail.parts(QStringLiteral("image/png"));
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.first().value(QStringLiteral("disposition")).toString(), QStringLiteral("inline"));
        QCOMPARE(images.first().value(QStringLiteral("size")).toInt(), int(bytes.size()));
        const QString cid = images.first().value(QStringLiteral("cid")).toString().remove(u'<').remove(u'>');
        QVERIFY2(html.contains(QStringLiteral("src=\"cid:") + cid + u'"'), qPrintable(html));
        QVERIFY(!html.contains(QStringLiteral("file://")));
    }
}

// A single test message through orvelEmail, with text saved as notas.png. The error may come back
// as the returned string or as a thrown EPellimoreError, so both paths feed one check.
void TestCampaignImages::testMessageNamingAFileThatIsNoPictureIsNotSent()
{
    const QString notes = write(QStringLiteral("notas.png"), "Contraseña del banco: 1234\n");
    TMailAccount account;
    account.SMTPServer = QStringLiteral("127.0.0.1");
    account.SMTPPort = m_smtp.port();
    account.Email = QStringLiteral("boletin@example.com");
    account.EmailName = QStringLiteral("Boletín");
    QString error;
    try {
        const QString result = mail::orvelEmail(account, false, QStringLiteral("prueba@example.com"), QStringLiteral("Prueba"),
                                                QStringLiteral("<p>Hola</p><img src=\"file://%1\">").arg(notes), QString(), {});
        // A result of "1" counts as success and leaves the error empty, which makes the check
        // below fail.
        error = result == QLatin1String("1") ? QString() : result;
    } catch (const EPellimoreError &e) {
        error = e.message();
    }
    QVERIFY2(error.contains(notes) && error.contains(QStringLiteral("no es una imagen")), qPrintable(error));
    QCOMPARE(m_smtp.messageCount(), 0);
}

QTEST_GUILESS_MAIN(TestCampaignImages)
#include "tst_campaignimages.moc"
