#pragma once

#include <QFrame>

class QLabel;

// A band across the top of the main window for a notice that needs no answer (the
// passwords kept unencrypted, say): it holds nothing up, neither the user nor the
// scheduler, and goes away with "Cerrar".
class TNoticeBar : public QFrame
{
    Q_OBJECT
public:
    explicit TNoticeBar(QWidget *parent = nullptr);

    // Shows text (under any notice still shown, once).
    void showNotice(const QString &text);
    QString text() const;

private:
    QLabel *m_text;
};
