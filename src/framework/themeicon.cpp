/*
 * Looks icons up in the current icon theme, optionally falling back to the style's icons, and sets
 * up a theme when none is known.
 */
#include "themeicon.h"

#include <QApplication>
#include <QStandardPaths>

QIcon framework::themeIcon(const QString &themeName, QStyle::StandardPixmap fallback)
{
    if (QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return QApplication::style()->standardIcon(fallback);
}

QIcon framework::themeIcon(const QString &themeName)
{
    if (QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return {};
}

void framework::useInstalledIconTheme()
{
    // mail-send serves as the probe: if the current setup already finds it, nothing changes.
    if (QIcon::hasThemeIcon(QStringLiteral("mail-send")))
        return;
    QStringList paths = QIcon::themeSearchPaths();
    const QStringList installed =
        QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                  QStandardPaths::LocateDirectory);
    for (const QString &path : installed)
        if (!paths.contains(path))
            paths << path;
    QIcon::setThemeSearchPaths(paths);
    // The first theme that has the probe icon stays set; if neither has it, the theme name is
    // cleared.
    for (const QString &theme : {QStringLiteral("breeze"), QStringLiteral("Adwaita")}) {
        QIcon::setThemeName(theme);
        if (QIcon::hasThemeIcon(QStringLiteral("mail-send")))
            return;
    }
    QIcon::setThemeName(QString());
}
