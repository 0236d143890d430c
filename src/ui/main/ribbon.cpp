/*
 * Builds the ribbon on demand. addGroup finds or creates the page for a tab caption, then adds a
 * column of large tool buttons, one per action, above a muted caption. Each page is a horizontal
 * row that ends in a stretch. Every new group goes just before that stretch, after a sunken
 * vertical line when the page already holds a group.
 */
#include "ribbon.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

TRibbon::TRibbon(QWidget *parent) : QTabWidget(parent)
{
    setObjectName(QStringLiteral("Ribbon"));
    setDocumentMode(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QWidget *TRibbon::tabPage(const QString &tab)
{
    // Tabs are matched by exact caption and the first match wins, so groups that name the same tab
    // share one page.
    for (int i = 0; i < count(); ++i)
        if (tabText(i) == tab)
            return widget(i);
    auto *page = new QWidget(this);
    // Spaces are dropped from the object name, so a tab "Start Page" becomes "TabStartPage".
    page->setObjectName(QStringLiteral("Tab") + QString(tab).remove(u' '));
    auto *layout = new QHBoxLayout(page);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(4);
    // The stretch goes in first and stays last, which keeps the groups packed to the left.
    layout->addStretch(1);
    addTab(page, tab);
    return page;
}

void TRibbon::addGroup(const QString &tab, const QString &caption, const QList<QAction *> &actions)
{
    QWidget *page = tabPage(tab);
    auto *pageLayout = static_cast<QHBoxLayout *>(page->layout());

    auto *group = new QWidget(page);
    group->setAccessibleName(caption);
    auto *groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->setSpacing(0);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    for (QAction *action : actions) {
        auto *button = new QToolButton(group);
        // Drops the first six characters, the length of "Action": an action named "ActionSend"
        // gives "ButtonSend".
        button->setObjectName(QStringLiteral("Button") + action->objectName().mid(int(qstrlen("Action"))));
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIconSize(QSize(32, 32));
        button->setAutoRaise(true);
        button->setMinimumWidth(72);
        button->setAccessibleName(action->text());
        buttons->addWidget(button);
    }
    groupLayout->addLayout(buttons);
    auto *label = new QLabel(caption, group);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);  // drawn muted, as group captions are
    groupLayout->addWidget(label);

    // Groups are separated by a vertical line; the stretch stays last.
    const int at = pageLayout->count() - 1;
    // at is the stretch's index, so it is 0 only on an empty page. Example: after one group the
    // row is [group, stretch] and at is 1. The line goes in at 1 and the new group at count()-1 =
    // 2, giving [group, line, group, stretch].
    if (at > 0) {
        auto *line = new QFrame(page);
        line->setFrameShape(QFrame::VLine);
        line->setFrameShadow(QFrame::Sunken);
        pageLayout->insertWidget(at, line);
    }
    pageLayout->insertWidget(pageLayout->count() - 1, group);
}
