#include "widgetsui.h"

#include "core/threading.h"

#include <QApplication>
#include <QColorDialog>
#include <QDialog>
#include <QFileDialog>
#include <QDesktopServices>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QUrl>

namespace {

// The icons and type names of the files a file dialog lists, decided from the
// name alone. Qt's own provider reads the first bytes of every file to tell its
// type; and opening and closing any descriptor of a file drops every POSIX lock
// the process holds on it. SQLite's locks on DB.sqlite and its -wal and -shm
// files are such locks: a dialog showing the application's folder would leave
// the database unguarded, and another program opening it would take the
// write-ahead file for abandoned and delete it under the running application.
class TNameOnlyIconProvider : public QFileIconProvider
{
public:
    using QFileIconProvider::icon;

    QIcon icon(const QFileInfo &info) const override
    {
        if (info.isRoot())
            return icon(QAbstractFileIconProvider::Drive);
        if (info.isDir())
            return icon(QAbstractFileIconProvider::Folder);
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
        QIcon themed = QIcon::fromTheme(mime.iconName());
        if (themed.isNull())
            themed = QIcon::fromTheme(mime.genericIconName());
        return themed.isNull() ? icon(QAbstractFileIconProvider::File) : themed;
    }

    QString type(const QFileInfo &info) const override
    {
        // The texts of Qt's own provider, which Qt's translation puts in Spanish.
        if (info.isRoot())
            return QGuiApplication::translate("QAbstractFileIconProvider", "Drive");
        if (info.isFile()) {
            const QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
            return mime.comment().isEmpty() ? mime.name() : mime.comment();
        }
        if (info.isDir())
            return QGuiApplication::translate("QAbstractFileIconProvider", "Folder", "All other platforms");
        if (info.isSymLink())
            return QGuiApplication::translate("QAbstractFileIconProvider", "Shortcut", "All other platforms");
        return QGuiApplication::translate("QAbstractFileIconProvider", "Unknown");
    }
};

// Where a dialog starts: the folder or file name the window proposes; a bare
// name, or nothing, in the user's documents folder. Never the current folder,
// which is the application's own, beside the database.
QString startingPoint(const QString &dir)
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty() || !QFileInfo(documents).isDir())
        documents = QDir::homePath();
    if (dir.isEmpty())
        return documents;
    if (QFileInfo(dir).isRelative())
        return QDir(documents).filePath(dir);
    return dir;
}

// Whether the platform's own file dialog is the desktop portal's, which lists the
// folders in a process of its own: Qt asks the portal in a sandbox (Flatpak, Snap)
// or when told to. Other platform dialogs (GTK's, KDE's) run in this process and
// read the files they list to tell their types.
bool platformDialogRunsElsewhere()
{
    return QFileInfo::exists(QStringLiteral("/.flatpak-info")) || qEnvironmentVariableIsSet("SNAP")
           || qEnvironmentVariable("QT_QPA_PLATFORMTHEME").contains(QLatin1String("xdgdesktopportal"), Qt::CaseInsensitive);
}

} // namespace

QString TWidgetsUserInterface::runFileDialog(int acceptMode, const QString &caption, const QString &filter,
                                             const QString &dir)
{
    // Qt's own dialog lists the folders in this process, with the icon provider
    // above; the platform's dialog is used where it runs in a process of its own.
    TNameOnlyIconProvider icons;  // outlives the dialog and the thread that lists its folders
    const bool save = acceptMode == QFileDialog::AcceptSave;
    QFileDialog dialog(QApplication::activeWindow(), caption, startingPoint(dir), filter);
    dialog.setObjectName(QStringLiteral("FileDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, !platformDialogRunsElsewhere());
    dialog.setIconProvider(&icons);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

TMsgResult TWidgetsUserInterface::MessageBox(TMsgKind kind, const QString &text, TMsgButtons buttons)
{
    TMsgResult result = TMsgResult::Ok;
    core::runOnMainThread([&] {
        QMessageBox box(QApplication::activeWindow());
        box.setWindowTitle(QStringLiteral("Pellimore"));
        // Server replies and list values are shown as they are, never as markup.
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
        switch (kind) {
        case TMsgKind::Warning: box.setIcon(QMessageBox::Warning); break;
        case TMsgKind::Error: box.setIcon(QMessageBox::Critical); break;
        case TMsgKind::Information: box.setIcon(QMessageBox::Information); break;
        case TMsgKind::Confirmation: box.setIcon(QMessageBox::Question); break;
        }
        switch (buttons) {
        case TMsgButtons::Ok: box.setStandardButtons(QMessageBox::Ok); break;
        case TMsgButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
        case TMsgButtons::YesNoCancel:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
        }
        switch (box.exec()) {
        case QMessageBox::Yes: result = TMsgResult::Yes; break;
        case QMessageBox::No: result = TMsgResult::No; break;
        case QMessageBox::Cancel: result = TMsgResult::Cancel; break;
        default: result = buttons == TMsgButtons::Ok ? TMsgResult::Ok : TMsgResult::Cancel; break;
        }
    });
    return result;
}

void TWidgetsUserInterface::SetBusyCursor(bool busy)
{
    if (busy) {
        if (!IsBusyCursor())
            QApplication::setOverrideCursor(Qt::WaitCursor);
        return;
    }
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

bool TWidgetsUserInterface::IsBusyCursor() const
{
    const QCursor *cursor = QApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::WaitCursor;
}

void TWidgetsUserInterface::OpenShellFile(const QString &target)
{
    const QUrl url = QFileInfo::exists(target) ? QUrl::fromLocalFile(target) : QUrl::fromUserInput(target);
    QDesktopServices::openUrl(url);
}

double TWidgetsUserInterface::ScreenScale() const
{
    const QScreen *screen = QApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

QString TWidgetsUserInterface::GetOpenFileName(const QString &caption, const QString &filter, const QString &dir)
{
    QString result;
    core::runOnMainThread([&] { result = runFileDialog(QFileDialog::AcceptOpen, caption, filter, dir); });
    return result;
}

QString TWidgetsUserInterface::GetSaveFileName(const QString &caption, const QString &filter, const QString &dir)
{
    QString result;
    core::runOnMainThread([&] { result = runFileDialog(QFileDialog::AcceptSave, caption, filter, dir); });
    return result;
}

QString TWidgetsUserInterface::GetColor(const QString &initial)
{
    QString result;
    core::runOnMainThread([&] {
        const QColor color = QColorDialog::getColor(QColor(initial), QApplication::activeWindow());
        if (color.isValid())
            result = color.name();
    });
    return result;
}

bool TWidgetsUserInterface::ExecDialog(QDialog &dialog)
{
    return dialog.exec() == QDialog::Accepted;
}

bool TWidgetsUserInterface::AskPassword(const QString &question, QString &password)
{
    bool accepted = false;
    core::runOnMainThread([&] {
        QInputDialog dialog(QApplication::activeWindow());
        dialog.setWindowTitle(QStringLiteral("Pellimore"));
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setTextEchoMode(QLineEdit::Password);
        dialog.setLabelText(question);
        // The question names an account or a list as the user wrote it: never markup.
        for (QLabel *label : dialog.findChildren<QLabel *>())
            label->setTextFormat(Qt::PlainText);
        accepted = dialog.exec() == QDialog::Accepted;
        if (accepted)
            password = dialog.textValue();
    });
    return accepted;
}
