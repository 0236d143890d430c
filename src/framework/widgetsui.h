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
};
