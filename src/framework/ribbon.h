#pragma once

#include <QList>
#include <QTabWidget>

class QAction;
class QToolButton;

// The ribbon of a window: a tab per subject, each a row of groups separated by
// lines; a group shows its controls over its caption.
class TRibbon : public QTabWidget
{
    Q_OBJECT
public:
    // How the groups are spaced: a window of few commands shows a row of large
    // buttons per group; one of many packs rows of small controls closer.
    enum class Density { LargeButtons, CompactRows };

    explicit TRibbon(QWidget *parent = nullptr, Density density = Density::LargeButtons);

    // Adds a group of large buttons (icon above caption), one per action, to the
    // tab of that caption (created when new).
    QWidget *addGroup(const QString &tab, const QString &caption, const QList<QAction *> &actions);
    // Adds a group of rows of controls, each row from the left.
    QWidget *addGroup(const QString &tab, const QString &caption, const QList<QList<QWidget *>> &rows);

    // A small button for action: its text, its icon beside the text, or the icon
    // alone when the action's "iconOnly" property is set (its tooltip names it).
    // Ribbon buttons are named "Button" + the action's name without its "Action"
    // prefix, and are spoken as the action's text.
    static QToolButton *button(QAction *action, QWidget *parent);

private:
    QWidget *tabPage(const QString &tab);

    Density m_density;
};
