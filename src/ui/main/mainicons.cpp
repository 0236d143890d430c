#include "mainicons.h"

#include "framework/themeicon.h"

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
