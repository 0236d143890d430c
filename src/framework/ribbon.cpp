/*
 * Builds a window's ribbon as a tab widget. tabPage finds or creates a tab's page, whose
 * horizontal layout ends in a stretch, and addGroup inserts captioned columns of control rows
 * before that stretch, with a vertical line between groups. The action overload of addGroup makes
 * large buttons and hands them to the rows overload as a single row. The static button makes small
 * ones, and both kinds are named and spoken through ribbonButton.
 */
#include "ribbon.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton *ribbonButton(QAction *action, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    // The prefix is not checked: as many leading characters as "Action" has are dropped, so an
    // action named "ActionSave" gives a button named "ButtonSave".
    button->setObjectName(QStringLiteral("Button") + action->objectName().mid(int(qstrlen("Action"))));
    button->setDefaultAction(action);
    button->setAutoRaise(true);
    button->setAccessibleName(action->text());
    return button;
}

} // namespace

TRibbon::TRibbon(QWidget *parent, Density density) : QTabWidget(parent), m_density(density)
{
    setObjectName(QStringLiteral("Ribbon"));
    setDocumentMode(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QToolButton *TRibbon::button(QAction *action, QWidget *parent)
{
    QToolButton *button = ribbonButton(action, parent);
    // An action without an icon always shows text only, whatever its iconOnly property says; with
    // an icon, the property picks the icon alone over the icon beside the text.
    button->setToolButtonStyle(action->icon().isNull()                  ? Qt::ToolButtonTextOnly
                               : action->property("iconOnly").toBool() ? Qt::ToolButtonIconOnly
                                                                       : Qt::ToolButtonTextBesideIcon);
    return button;
}

QWidget *TRibbon::tabPage(const QString &tab)
{
    // Tabs are matched by their shown text, so a second group with the same tab caption reuses the
    // page instead of adding a tab.
    for (int i = 0; i < count(); ++i)
        if (tabText(i) == tab)
            return widget(i);
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("Tab") + QString(tab).remove(u' '));
    auto *layout = new QHBoxLayout(page);
    layout->setContentsMargins(4, 2, 4, 2);
    if (m_density == Density::LargeButtons)
        layout->setSpacing(4);
    // The stretch is the page's last layout item; addGroup inserts before it, which keeps the
    // groups packed to the left.
    layout->addStretch(1);
    addTab(page, tab);
    return page;
}

QWidget *TRibbon::addGroup(const QString &tab, const QString &caption, const QList<QAction *> &actions)
{
    QWidget *page = tabPage(tab);
    QList<QWidget *> buttons;
    for (QAction *action : actions) {
        QToolButton *button = ribbonButton(action, page);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIconSize(QSize(32, 32));
        button->setMinimumWidth(72);
        buttons << button;
    }
    return addGroup(tab, caption, QList<QList<QWidget *>>{buttons});
}

QWidget *TRibbon::addGroup(const QString &tab, const QString &caption, const QList<QList<QWidget *>> &rows)
{
    QWidget *page = tabPage(tab);
    auto *pageLayout = static_cast<QHBoxLayout *>(page->layout());
    auto *group = new QWidget(page);
    group->setObjectName(QStringLiteral("Group") + QString(caption).remove(u' '));
    group->setAccessibleName(caption);
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(m_density == Density::LargeButtons ? 0 : 1);
    for (const QList<QWidget *> &row : rows) {
        auto *line = new QHBoxLayout;
        line->setSpacing(2);
        for (QWidget *w : row)
            line->addWidget(w);
        line->addStretch(1);
        layout->addLayout(line);
    }
    auto *label = new QLabel(caption, group);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);  // drawn muted, as group captions are
    layout->addWidget(label);

    // Groups are separated by a vertical line; the stretch stays last.
    if (pageLayout->count() > 1) {
        auto *line = new QFrame(page);
        line->setFrameShape(QFrame::VLine);
        line->setFrameShadow(QFrame::Sunken);
        pageLayout->insertWidget(pageLayout->count() - 1, line);
    }
    pageLayout->insertWidget(pageLayout->count() - 1, group);
    return group;
}
