/*
 * Formats date-times as the stored schedule text and the log text.
 */
#include "formats.h"

QString core::formatLogDate(const QDateTime &when)
{
    return when.toString(Formats::LogDateTime);
}

QString core::formatSchedule(const QDateTime &when)
{
    return when.toString(Formats::DateTime);
}
