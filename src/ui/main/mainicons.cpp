/*
 * Returns the theme icons for finished, running and scheduled campaigns, each with a standard
 * style pixmap as fallback.
 */
#include "mainicons.h"

#include "framework/themeicon.h"

QIcon ui::finishedIcon()
{
    return framework::themeIcon(QStringLiteral("emblem-default"), QStyle::SP_DialogApplyButton);
}

QIcon ui::runningIcon()
{
    return framework::themeIcon(QStringLiteral("media-playback-start"), QStyle::SP_MediaPlay);
}

QIcon ui::scheduledIcon()
{
    return framework::themeIcon(QStringLiteral("appointment-soon"), QStyle::SP_BrowserReload);
}
