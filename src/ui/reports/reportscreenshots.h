#pragma once

class QDialog;
class QWidget;

namespace ui {
// The report windows as they are opened from the main window, for screenshots and
// demonstrations: the statistics window on the given campaign with its chart tab
// shown, and the subscriptions window. The data module must exist.
QDialog *openStatisticsWindow(int idMailings, QWidget *parent = nullptr);
QDialog *openSubscriptionsWindow(QWidget *parent = nullptr);
} // namespace ui
