#pragma once

#include <QIcon>
#include <QStyle>

// An icon of the desktop's theme, or the style's standard icon when the theme
// has none of that name.
QIcon qThemeIcon(const QString &themeName, QStyle::StandardPixmap fallback);

// Outside a desktop session Qt knows no icon theme: use the one Debian installs.
void qUseInstalledIconTheme();

// Icons of the campaign states.
QIcon qFinishedIcon();
QIcon qRunningIcon();
QIcon qScheduledIcon();
