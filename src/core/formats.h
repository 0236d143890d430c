#pragma once

#include <QDateTime>
#include <QString>

// Dates and times stored as text, in formats whose text order is time order.
namespace Formats {
// Schedule times ("yyyy-mm-dd hh:nn" in the stored settings' notation).
inline const QString DateTime = QStringLiteral("yyyy-MM-dd HH:mm");
// Plain dates, such as a campaign's ModifiedDate.
inline const QString Date = QStringLiteral("yyyy-MM-dd");
// Log times: the date, a blank and the time of day with seconds.
inline const QString LogDateTime = QStringLiteral("yyyy-MM-dd HH:mm:ss");
// Dates as shown to the user in grids and date inputs (day first).
inline const QString DisplayDate = QStringLiteral("dd/MM/yyyy");
}

namespace core {
QString formatLogDate(const QDateTime &when = QDateTime::currentDateTime());
QString formatSchedule(const QDateTime &when);
} // namespace core
