/*
 * Checks the built help PDF and the command-line tool that makes it. The file at
 * PELLIMORE_HELP_PDF must look like a complete PDF of several pages, with an embedded font and a
 * title. The tool at PELLIMORE_HELPDOC_TOOL must fail and write no output when the guide is
 * missing or blank.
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

// Waits up to 60 seconds; a timeout or a crash both give -1, so only a normal exit returns the
// tool's own exit code.
int runTool(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral(PELLIMORE_HELPDOC_TOOL), args);
    if (!tool.waitForFinished(60000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

} // namespace

// The help document the "Ayuda" action opens: built from docs/ayuda.md into the
// executable's folder.
class TestHelpDocument : public QObject
{
    Q_OBJECT
private slots:
    void builtBesideTheExecutableAsAPdf();
    void toolWritesNothingForAMissingOrEmptyGuide_data();
    void toolWritesNothingForAMissingOrEmptyGuide();
};

void TestHelpDocument::builtBesideTheExecutableAsAPdf()
{
    const QByteArray pdf = readAll(QStringLiteral(PELLIMORE_HELP_PDF));
    QVERIFY2(pdf.startsWith("%PDF-"), "Ayuda.pdf is missing or not a PDF");
    QVERIFY(pdf.trimmed().endsWith("%%EOF"));
    // Several pages of text set in an embedded font (no font would mean no text).
    const qsizetype pages = pdf.count("/Type /Page\n") + pdf.count("/Type /Page ") + pdf.count("/Type /Page/");
    QVERIFY2(pages >= 3, qPrintable(QString::number(pages)));
    QVERIFY(pdf.contains("/FontFile2"));
    QVERIFY(pdf.contains("/Title"));
}

void TestHelpDocument::toolWritesNothingForAMissingOrEmptyGuide_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing") << false;
    QTest::newRow("empty") << true;
}

void TestHelpDocument::toolWritesNothingForAMissingOrEmptyGuide()
{
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString guide = dir.filePath(QStringLiteral("guia.md"));
    if (exists) {
        QFile f(guide);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A guide holding only whitespace counts as empty.
        f.write("  \n");
    }
    const QString output = dir.filePath(QStringLiteral("Ayuda.pdf"));
    // Requires a positive exit code; a -1 from a timeout or crash also passes this check, so the
    // check below that no file exists carries the rest.
    QVERIFY(runTool({guide, output}) > 0);
    QVERIFY(!QFile::exists(output));
}

QTEST_GUILESS_MAIN(TestHelpDocument)
#include "tst_helpdocument.moc"
