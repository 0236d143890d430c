#include "formats.h"

QString qFormatLogDate(const QDateTime &when)
{
    return when.toString(Formats::LogDateTime);
}

QString qFormatSchedule(const QDateTime &when)
{
    return when.toString(Formats::DateTime);
}
