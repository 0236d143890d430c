#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace framework {
// Gives every data control of a window the window's key handling (the window is
// installed as their event filter), shows dates day first, puts the configured
// formats in place of the "qMoney", "qMoneyTotal" and "qPercent2d" placeholders,
// and doubles tool-button icons on high-density screens.
void setMainConfig(QWidget *window);

// Saves (bSave true) or restores the column layout of the window's grids in
// "layout.ini" of the application folder (or iniFile when given). A grid column
// is a section "<sFormName>.<grid object name>.<field name>" with Width, Index
// and Visible. Restoring stops at the first column without a section.
void setGridLayout(QWidget *ParentControl, const QString &sFormName, bool bSave,
                   const QString &iniFile = {});

// The caption of an input: a label (in parent, or the input's parent) that hands
// the focus to the input, whose accessible name becomes the text without ":"
// and "&".
QLabel *buddyLabel(const QString &text, QWidget *buddy, QWidget *parent = nullptr);
} // namespace framework

// Name of the field shown in a grid's logical column.
class QAbstractItemModel;
namespace framework {
QString columnFieldName(const QAbstractItemModel *model, int column);
} // namespace framework
