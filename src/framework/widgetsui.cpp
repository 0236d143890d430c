#include "widgetsui.h"

#include "core/threading.h"

#include <QApplication>
#include <QColorDialog>
#include <QDialog>
#include <QFileDialog>
#include <QDesktopServices>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QUrl>

TMsgResult TWidgetsUserInterface::MessageBox(TMsgKind kind, const QString &text, TMsgButtons buttons)
{
    TMsgResult result = TMsgResult::Ok;
    qRunOnMainThread([&] {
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
    qRunOnMainThread([&] { result = QFileDialog::getOpenFileName(QApplication::activeWindow(), caption, dir, filter); });
    return result;
}

QString TWidgetsUserInterface::GetSaveFileName(const QString &caption, const QString &filter, const QString &dir)
{
    QString result;
    qRunOnMainThread([&] { result = QFileDialog::getSaveFileName(QApplication::activeWindow(), caption, dir, filter); });
    return result;
}

QString TWidgetsUserInterface::GetColor(const QString &initial)
{
    QString result;
    qRunOnMainThread([&] {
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
    qRunOnMainThread([&] {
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
