// pellimore-helpdoc: turns the Markdown user guide into the PDF that the
// application opens as its help.
//   pellimore-helpdoc INPUT.md OUTPUT.pdf
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QTextStream>

int main(int argc, char *argv[])
{
    // A build step never needs a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 3) {
        err << "usage: pellimore-helpdoc INPUT.md OUTPUT.pdf\n";
        return 2;
    }

    QFile input(args.at(1));
    if (!input.open(QIODevice::ReadOnly)) {
        err << "cannot read " << args.at(1) << ": " << input.errorString() << '\n';
        return 1;
    }
    const QString markdown = QString::fromUtf8(input.readAll());
    if (markdown.trimmed().isEmpty()) {
        err << args.at(1) << " is empty\n";
        return 1;
    }

    QTextDocument document;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(10.5);
    document.setDefaultFont(font);
    document.setDefaultStyleSheet(QStringLiteral("code { font-family: 'DejaVu Sans Mono', monospace; }"));
    document.setMarkdown(markdown);
    document.setMetaInformation(QTextDocument::DocumentTitle, QStringLiteral("Pellimore — Ayuda"));

    // Written beside the output and renamed when complete: a failed run never
    // leaves a half-written help file.
    QSaveFile output(args.at(2));
    if (!output.open(QIODevice::WriteOnly)) {
        err << "cannot write " << args.at(2) << ": " << output.errorString() << '\n';
        return 1;
    }
    {
        QPdfWriter writer(&output);
        writer.setTitle(QStringLiteral("Pellimore — Ayuda"));
        writer.setCreator(QStringLiteral("Pellimore"));
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));
        // Numbers every page at the foot.
        document.print(&writer);
    }
    if (!output.commit()) {
        err << "cannot write " << args.at(2) << ": " << output.errorString() << '\n';
        return 1;
    }
    return 0;
}
