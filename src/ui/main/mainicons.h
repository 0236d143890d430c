#pragma once

#include <QIcon>

// Icons of the campaign states.
QIcon qFinishedIcon();
QIcon qRunningIcon();
QIcon qScheduledIcon();
