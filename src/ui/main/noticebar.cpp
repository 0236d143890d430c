/*
 * Builds the warning band and stacks notices in one label: showNotice appends each new text under
 * those already shown, separated by a blank line, and skips a text already there. "Cerrar" clears
 * the label as well as hiding the band, so the next notice starts on its own.
 */
#include "noticebar.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

TNoticeBar::TNoticeBar(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("PanelAvisoGeneral"));
    setAccessibleName(QStringLiteral("Aviso"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0xff, 0xf4, 0xce));
    p.setColor(QPalette::WindowText, QColor(0x33, 0x33, 0x33));
    setPalette(p);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 6, 6);
    auto *icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(24, 24));
    icon->setAlignment(Qt::AlignTop);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("LabelAvisoGeneral"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("ButtonCerrarAviso"));
    close->setText(QStringLiteral("Cerrar"));
    close->setAccessibleName(QStringLiteral("Cerrar el aviso"));
    close->setToolTip(QStringLiteral("Cierra el aviso"));
    close->setAutoRaise(true);
    layout->addWidget(icon);
    layout->addWidget(m_text, 1);
    layout->addWidget(close, 0, Qt::AlignTop);
    // Clearing matters as much as hiding: otherwise the old text would come back with the next
    // notice, and showNotice would refuse it as a repeat.
    connect(close, &QToolButton::clicked, this, [this] {
        m_text->clear();
        hide();
    });
    hide();
}

void TNoticeBar::showNotice(const QString &text)
{
    // An empty text, or one equal to a notice already shown (the label is split on the blank-line
    // separator), adds nothing. The band is then only shown if it still holds text; for example,
    // showing "A" twice leaves one "A".
    if (text.isEmpty() || m_text->text().split(QStringLiteral("\n\n")).contains(text)) {
        setVisible(!m_text->text().isEmpty());
        return;
    }
    m_text->setText(m_text->text().isEmpty() ? text : m_text->text() + QStringLiteral("\n\n") + text);
    show();
}

QString TNoticeBar::text() const
{
    return m_text->text();
}
