#include "mainicons.h"

#include <QApplication>

QIcon qThemeIcon(const QString &themeName, QStyle::StandardPixmap fallback)
{
    if (QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return QApplication::style()->standardIcon(fallback);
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
