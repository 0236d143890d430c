#pragma once

#include <QString>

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
};
