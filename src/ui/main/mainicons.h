#pragma once

#include <QIcon>

namespace ui {
// Icons of the campaign states.
QIcon finishedIcon();
QIcon runningIcon();
QIcon scheduledIcon();
} // namespace ui
