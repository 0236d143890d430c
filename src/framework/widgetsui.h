/*
 * Implements the user interface on Qt Widgets. Message boxes, the file and colour dialogs and the
 * password question run through core::runOnMainThread, while ExecDialog runs the given dialog on
 * the calling thread.
 */
#pragma once

#include "core/userinterface.h"

// The user interface of the logic, on Qt Widgets.
class TWidgetsUserInterface : public TUserInterface
{
public:
    TMsgResult MessageBox(TMsgKind kind, const QString &text, TMsgButtons buttons) override;
    void SetBusyCursor(bool busy) override;
    bool IsBusyCursor() const override;
    void OpenShellFile(const QString &target) override;
    double ScreenScale() const override;
    QString GetOpenFileName(const QString &caption, const QString &filter, const QString &dir) override;
    QString GetSaveFileName(const QString &caption, const QString &filter, const QString &dir) override;
    QString GetColor(const QString &initial) override;
    bool ExecDialog(QDialog &dialog) override;
    // Returns whether the user accepted; password is set only then.
    bool AskPassword(const QString &question, QString &password) override;

private:
    // acceptMode: QFileDialog::AcceptOpen or AcceptSave.
    QString runFileDialog(int acceptMode, const QString &caption, const QString &filter, const QString &dir);
};
