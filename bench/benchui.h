#pragma once

#include "core/userinterface.h"

#include <cstdio>

// The user interface of a benchmark: nothing waits. Messages go to the error
// output, questions are answered Yes, and a save dialog answers exportFile
// (empty: cancelled).
class TBenchUi : public TUserInterface
{
public:
    TMsgResult MessageBox(TMsgKind, const QString &text, TMsgButtons buttons) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        return buttons == TMsgButtons::Ok ? TMsgResult::Ok : TMsgResult::Yes;
    }
    void SetBusyCursor(bool) override {}
    bool IsBusyCursor() const override { return false; }
    void OpenShellFile(const QString &) override {}
    double ScreenScale() const override { return 1.0; }
    QString GetSaveFileName(const QString &, const QString &, const QString &) override { return exportFile; }

    QString exportFile;
};
