#include "mainicons.h"

#include <QApplication>
#include <QStandardPaths>

QIcon qThemeIcon(const QString &themeName, QStyle::StandardPixmap fallback)
{
    if (QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return QApplication::style()->standardIcon(fallback);
}

void qUseInstalledIconTheme()
{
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
    for (const QString &theme : {QStringLiteral("breeze"), QStringLiteral("Adwaita")}) {
        QIcon::setThemeName(theme);
        if (QIcon::hasThemeIcon(QStringLiteral("mail-send")))
            return;
    }
    QIcon::setThemeName(QString());
}

QIcon qFinishedIcon()
{
    return qThemeIcon(QStringLiteral("emblem-default"), QStyle::SP_DialogApplyButton);
}

QIcon qRunningIcon()
{
    return qThemeIcon(QStringLiteral("media-playback-start"), QStyle::SP_MediaPlay);
}

QIcon qScheduledIcon()
{
    return qThemeIcon(QStringLiteral("appointment-soon"), QStyle::SP_BrowserReload);
}
