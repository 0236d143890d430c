#pragma once

#include <QIcon>
#include <QStyle>

namespace framework {
// An icon of the desktop's theme, or the style's standard icon when the theme
// has none of that name.
QIcon themeIcon(const QString &themeName, QStyle::StandardPixmap fallback);

// An icon of the desktop's theme; a null icon when the theme has none of that
// name (a button shows its text alone then).
QIcon themeIcon(const QString &themeName);

// Outside a desktop session Qt knows no icon theme: use the one Debian installs.
void useInstalledIconTheme();
} // namespace framework
