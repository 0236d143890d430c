/*
 * Keeps "no schedule" at the minimum date, 1 January 2000 00:00. At its minimum, QDateTimeEdit
 * shows the special value text "Sin programar", so isScheduled means "later than the minimum".
 */
#include "scheduleedit.h"

#include "core/formats.h"

#include <QCalendarWidget>
#include <QEvent>

TScheduleEdit::TScheduleEdit(QWidget *parent) : QDateTimeEdit(parent)
{
    setDisplayFormat(Formats::DisplayDate + QStringLiteral(" HH:mm"));
    setCalendarPopup(true);
    setMinimumDateTime(noSchedule());
    setSpecialValueText(QStringLiteral("Sin programar"));
    setDateTime(noSchedule());
    calendarWidget()->installEventFilter(this);
}

QDateTime TScheduleEdit::noSchedule()
{
    return QDateTime(QDate(2000, 1, 1), QTime(0, 0));
}

bool TScheduleEdit::eventFilter(QObject *watched, QEvent *event)
{
    QCalendarWidget *calendar = calendarWidget();
    // Otherwise the popup would open on January 2000. A real schedule keeps the calendar on its
    // own month.
    if (watched == calendar && event->type() == QEvent::Show && !isScheduled())
        calendar->setCurrentPage(QDate::currentDate().year(), QDate::currentDate().month());
    return QDateTimeEdit::eventFilter(watched, event);
}
