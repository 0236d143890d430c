#pragma once

#include <QDateTimeEdit>

// When a campaign starts on its own: a date and time, or "Sin programar". The
// calendar opens at the chosen day's month, or at today's when none is chosen
// (looking chooses nothing: a day is chosen by clicking it).
class TScheduleEdit : public QDateTimeEdit
{
    Q_OBJECT
public:
    explicit TScheduleEdit(QWidget *parent = nullptr);

    // The value the box holds when no start is chosen: a date long past.
    static QDateTime noSchedule();
    bool isScheduled() const { return dateTime() > noSchedule(); }
    void clearSchedule() { setDateTime(noSchedule()); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
