#pragma once

#include "core/userinterface.h"

#include <QList>
#include <QStringList>

// A user interface that records what the logic shows and answers questions
// from a queue of prepared answers (Yes when the queue is empty).
class TRecordingUserInterface : public TUserInterface
{
public:
    struct Message
    {
        TMsgKind kind;
        QString text;
        TMsgButtons buttons;
    };

    TMsgResult MessageBox(TMsgKind kind, const QString &text, TMsgButtons buttons) override;
    void SetBusyCursor(bool busy) override;
    bool IsBusyCursor() const override { return busy; }
    void OpenShellFile(const QString &target) override { opened << target; }
    double ScreenScale() const override { return scale; }
    // Dialogs take their answers from fileAnswers / colorAnswers (empty: cancelled)
    // and record their captions in dialogs.
    QString GetOpenFileName(const QString &caption, const QString &filter, const QString &dir) override;
    QString GetSaveFileName(const QString &caption, const QString &filter, const QString &dir) override;
    QString GetColor(const QString &initial) override;

    QList<Message> messages;
    QList<TMsgResult> answers;
    QStringList opened;
    QStringList fileAnswers;
    QStringList colorAnswers;
    QStringList dialogs;
    bool busy = false;
    int busyShown = 0;  // times the hourglass was put up
    double scale = 1.0;

    QStringList texts() const;
};
