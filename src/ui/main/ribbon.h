#pragma once

#include <QList>
#include <QTabWidget>

class QAction;

// The ribbon: a tab per subject, each a row of groups; a group is a row of large
// buttons (icon above caption) over the group's caption.
class TRibbon : public QTabWidget
{
    Q_OBJECT
public:
    explicit TRibbon(QWidget *parent = nullptr);

    // Adds a group to the tab of that caption (created when new). Each action gets
    // a button named "Button" + the action's name without its "Action" prefix.
    void addGroup(const QString &tab, const QString &caption, const QList<QAction *> &actions);

private:
    QWidget *tabPage(const QString &tab);
};
