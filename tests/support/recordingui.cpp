/*
 * Records each message, file, colour, dialog and password request the logic makes, and answers it
 * from the test's queues, taking answers in order with takeFirst. One lock in this file guards the
 * queues and lists used by MessageBox, texts, the file and colour dialogs, ExecDialog and
 * AskPassword, because worker threads may call in. SetBusyCursor does not take the lock.
 */
#include "recordingui.h"

#include <QDialog>
#include <QMutex>

namespace {
QMutex g_lock;  // workers may show messages too
}

TMsgResult TRecordingUserInterface::MessageBox(TMsgKind kind, const QString &text, TMsgButtons buttons)
{
    QMutexLocker locker(&g_lock);
    messages.append({kind, text, buttons});
    // A box with only Ok asks nothing, so it uses up no prepared answer. Any other set of buttons
    // takes the next queued answer, or Yes when the queue is empty.
    if (buttons == TMsgButtons::Ok)
        return TMsgResult::Ok;
    return answers.isEmpty() ? TMsgResult::Yes : answers.takeFirst();
}

void TRecordingUserInterface::SetBusyCursor(bool on)
{
    // Counts only a change from off to on. For example, the calls on, on, off, on give busyShown
    // 2.
    if (on && !busy)
        ++busyShown;
    busy = on;
}

QStringList TRecordingUserInterface::texts() const
{
    QMutexLocker locker(&g_lock);
    QStringList list;
    for (const Message &m : messages)
        list << m.text;
    return list;
}

QString TRecordingUserInterface::GetOpenFileName(const QString &caption, const QString &, const QString &)
{
    QMutexLocker locker(&g_lock);
    dialogs << caption;
    return fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
}

QString TRecordingUserInterface::GetSaveFileName(const QString &caption, const QString &, const QString &)
{
    QMutexLocker locker(&g_lock);
    dialogs << caption;
    return fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
}

QString TRecordingUserInterface::GetColor(const QString &initial)
{
    QMutexLocker locker(&g_lock);
    dialogs << initial;
    return colorAnswers.isEmpty() ? QString() : colorAnswers.takeFirst();
}

bool TRecordingUserInterface::ExecDialog(QDialog &dialog)
{
    // The answer is taken under the lock but run after the lock is released. A function that shows
    // a message box locks the same mutex again, and that would deadlock if the lock were still
    // held.
    std::function<bool(QDialog &)> answer;
    {
        QMutexLocker locker(&g_lock);
        dialogs << dialog.windowTitle();
        if (dialogAnswers.isEmpty())
            return false;
        answer = dialogAnswers.takeFirst();
    }
    return answer(dialog);
}

bool TRecordingUserInterface::AskPassword(const QString &question, QString &password)
{
    QMutexLocker locker(&g_lock);
    passwordQuestions << question;
    if (passwordAnswers.isEmpty())
        return false;
    password = passwordAnswers.takeFirst();
    return true;
}
