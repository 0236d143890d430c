/*
 * Checks the help PDF and the tool that builds it. The first test reads the PDF made at build time
 * and compares its page count, embedded font and image count with the pictures the Markdown guide
 * names. The data-driven test runs the tool on guides it cannot use and expects a failing exit
 * code with no PDF written.
 */
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readAll(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns the tool's exit code, or -1 if it runs longer than 60 s or crashes. A caller that checks
// for a result above 0 therefore treats a timeout or crash as a failed test, not as a refusal.
int runTool(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral(PELLIMORE_HELPDOC_TOOL), args);
    if (!tool.waitForFinished(60000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

} // namespace

// The help document the "Ayuda" action opens: built from docs/ayuda.md and the
// pictures of the windows into the executable's folder.
class TestHelpDocument : public QObject
{
    Q_OBJECT
private slots:
    void builtBesideTheExecutableAsAPdf();
    void toolWritesNothingForAGuideItCannotUse_data();
    void toolWritesNothingForAGuideItCannotUse();
};

void TestHelpDocument::builtBesideTheExecutableAsAPdf()
{
    const QByteArray pdf = readAll(QStringLiteral(PELLIMORE_HELP_PDF));
    QVERIFY2(pdf.startsWith("%PDF-"), "Ayuda.pdf is missing or not a PDF");
    QVERIFY(pdf.trimmed().endsWith("%%EOF"));
    // Several pages of text set in an embedded font (no font would mean no text).
    const qsizetype pages = pdf.count("/Type /Page\n") + pdf.count("/Type /Page ") + pdf.count("/Type /Page/");
    // Page objects are counted with the three spacings a writer may put after /Type /Page. The
    // /Pages tree node does not match any of the three patterns, because its name goes on with an
    // s.
    QVERIFY2(pages >= 3, qPrintable(QString::number(pages)));
    QVERIFY(pdf.contains("/FontFile2"));
    QVERIFY(pdf.contains("/Title"));

    // Every window the guide shows is in it as a picture.
    const QString guide = QString::fromUtf8(readAll(QStringLiteral(PELLIMORE_SOURCE_DIR "/docs/ayuda.md")));
    QStringList shown;
    // Captures the file name of each Markdown image under screenshots/. For example,
    // ![Ventana](screenshots/main.png) gives main.png.
    const QRegularExpression picture(QStringLiteral(R"(!\[[^\]]*\]\(screenshots/([^)]+\.png)\))"));
    for (auto it = picture.globalMatch(guide); it.hasNext();)
        shown << it.next().captured(1);
    shown.removeDuplicates();
    QVERIFY2(shown.size() >= 10, qPrintable(shown.join(u' ')));
    const qsizetype images = pdf.count("/Subtype /Image");
    // There must be at least one image object for each distinct picture. Extra images are allowed.
    QVERIFY2(images >= shown.size(), qPrintable(QString::number(images)));
}

void TestHelpDocument::toolWritesNothingForAGuideItCannotUse_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("missing") << false << QByteArray();
    QTest::newRow("empty") << true << QByteArray("  \n");
    QTest::newRow("a picture it names is missing")
        << true << QByteArray("# Guía\n\nLa ventana principal:\n\n![Ventana](screenshots/no-existe.png)\n");
    // The link points at the guide file itself, which exists but is Markdown, not an image.
    QTest::newRow("a picture it names is not a picture")
        << true << QByteArray("# Guía\n\n![Ventana](guia.md)\n");
}

void TestHelpDocument::toolWritesNothingForAGuideItCannotUse()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString guide = dir.filePath(QStringLiteral("guia.md"));
    if (exists) {
        QFile f(guide);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QString output = dir.filePath(QStringLiteral("Ayuda.pdf"));
    // Besides the refusal, the output must not exist afterwards: a refused guide leaves no partial
    // PDF behind.
    QVERIFY(runTool({guide, output}) > 0);
    QVERIFY(!QFile::exists(output));
}

QTEST_GUILESS_MAIN(TestHelpDocument)
#include "tst_helpdocument.moc"
