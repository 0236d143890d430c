// pellimore-helpdoc: turns the Markdown user guide, with its pictures of the
// windows, into the PDF that the application opens as its help.
//   pellimore-helpdoc INPUT.md OUTPUT.pdf
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImageReader>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextStream>
#include <QUrl>

#include <algorithm>

namespace {

// Puts each picture of the guide (a Markdown image, its path relative to the guide)
// into the document, scaled down to fit the text width and at most maxHeight tall,
// and centres the paragraphs that hold nothing but a picture. A picture that cannot
// be read is an error: the help must not go out with a hole where a window should be.
bool placePictures(QTextDocument &document, const QDir &guideFolder, qreal textWidth, qreal maxHeight,
                   QTextStream &err)
{
    struct Picture
    {
        int position, length;
        QTextImageFormat format;
    };
    QList<Picture> pictures;
    QList<int> pictureBlocks;  // blocks that hold nothing but pictures
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        bool onlyPictures = true;
        bool anyPicture = false;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat()) {
                anyPicture = true;
                pictures.append({fragment.position(), fragment.length(), fragment.charFormat().toImageFormat()});
            } else if (!fragment.text().trimmed().isEmpty()) {
                onlyPictures = false;
            }
        }
        if (anyPicture && onlyPictures)
            pictureBlocks.append(block.position());
    }

    bool ok = true;
    for (Picture &p : pictures) {
        const QString name = p.format.name();
        const QString file = guideFolder.filePath(name);
        QImageReader reader(file);
        const QImage picture = reader.read();
        if (picture.isNull()) {
            err << "cannot read the picture " << file << ": " << reader.errorString() << '\n';
            ok = false;
            continue;
        }
        document.addResource(QTextDocument::ImageResource, QUrl(name), picture);
        const qreal scale = std::min({1.0, textWidth / picture.width(), maxHeight / picture.height()});
        p.format.setWidth(picture.width() * scale);
        p.format.setHeight(picture.height() * scale);
        QTextCursor cursor(&document);
        cursor.setPosition(p.position);
        cursor.setPosition(p.position + p.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(p.format);
    }
    for (int position : pictureBlocks) {
        QTextCursor cursor(document.findBlock(position));
        QTextBlockFormat format = cursor.blockFormat();
        format.setAlignment(Qt::AlignHCenter);
        format.setTopMargin(6);
        format.setBottomMargin(6);
        cursor.setBlockFormat(format);
    }
    return ok;
}

} // namespace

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

    // The page is A4; QTextDocument::print() adds margins of 2 cm around the text
    // and lays the document out in units of the screen's 96 dots per inch.
    const qreal unitsPerMm = 96.0 / 25.4;
    const qreal textWidth = (210.0 - 2 * 20.0) * unitsPerMm;
    const qreal textHeight = (297.0 - 2 * 20.0) * unitsPerMm;
    // Each picture next to its text: at most half a page tall.
    if (!placePictures(document, QFileInfo(args.at(1)).absoluteDir(), textWidth - 8, textHeight * 0.5, err))
        return 1;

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
        // No margins of the writer's own: print() puts its 2 cm around the text.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
        // Numbers every page at the foot.
        document.print(&writer);
    }
    if (!output.commit()) {
        err << "cannot write " << args.at(2) << ": " << output.errorString() << '\n';
        return 1;
    }
    return 0;
}
