#pragma once

#include <QString>

class QDialog;

// The only way the logic reaches the user. The windows library implements it with
// Qt Widgets; tests use a recording double.
enum class TMsgKind { Warning, Error, Information, Confirmation };
enum class TMsgButtons { Ok, YesNo, YesNoCancel };
enum class TMsgResult { Ok, Yes, No, Cancel };

class TUserInterface
{
public:
    virtual ~TUserInterface() = default;

    // Shows a message box and waits for the answer. Only Yes proceeds on a question.
    virtual TMsgResult MessageBox(TMsgKind kind, const QString &text,
                                  TMsgButtons buttons = TMsgButtons::Ok) = 0;
    // The hourglass (true) or the normal arrow (false).
    virtual void SetBusyCursor(bool busy) = 0;
    virtual bool IsBusyCursor() const = 0;
    // Opens a document path or a web address with the desktop's default application.
    virtual void OpenShellFile(const QString &target) = 0;
    // Display scale factor of the primary screen (1.0 on a standard display).
    virtual double ScreenScale() const = 0;

    // File dialogs: the chosen path, or empty when the user cancels. filter is in
    // Qt's form ("Archivos DB (*.sqlite)" or several joined by ";;").
    // Implementations without dialogs answer as if the user cancelled.
    virtual QString GetOpenFileName(const QString &caption, const QString &filter,
                                    const QString &dir = {})
    {
        Q_UNUSED(caption) Q_UNUSED(filter) Q_UNUSED(dir) return {};
    }
    virtual QString GetSaveFileName(const QString &caption, const QString &filter,
                                    const QString &dir = {})
    {
        Q_UNUSED(caption) Q_UNUSED(filter) Q_UNUSED(dir) return {};
    }
    // Colour picker: the chosen colour as "#rrggbb", or empty when the user cancels.
    virtual QString GetColor(const QString &initial) { Q_UNUSED(initial) return {}; }
    // Runs a window's own dialog (filled by the window) and waits for it: true
    // when the user accepts it. Called on the user-interface thread.
    virtual bool ExecDialog(QDialog &dialog) { Q_UNUSED(dialog) return false; }
    // Asks for a password with the question shown, in a masked input: true with the
    // answer when the user accepts. Implementations without dialogs decline.
    virtual bool AskPassword(const QString &question, QString &password)
    {
        Q_UNUSED(question) Q_UNUSED(password) return false;
    }
};
