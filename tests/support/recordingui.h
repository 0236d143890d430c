#pragma once

#include "core/userinterface.h"

#include <QList>

#include <functional>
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
    // A window's dialog is answered by the next function of dialogAnswers, which
    // fills it as a user would and says whether it is accepted (none left:
    // cancelled). Its title goes to dialogs.
    bool ExecDialog(QDialog &dialog) override;
    // Password questions go to passwordQuestions; each takes the next of
    // passwordAnswers (none left: declined).
    bool AskPassword(const QString &question, QString &password) override;

    QList<Message> messages;
    QList<TMsgResult> answers;
    QStringList opened;
    QStringList fileAnswers;
    QStringList colorAnswers;
    QStringList dialogs;
    QList<std::function<bool(QDialog &)>> dialogAnswers;
    QStringList passwordQuestions;
    QStringList passwordAnswers;
    bool busy = false;
    int busyShown = 0;  // times the hourglass was put up
    double scale = 1.0;

    QStringList texts() const;
};
