#pragma once

// The longest time the user-interface thread went without handling its events,
// seen by a fast timer: a connection made on that thread, a blocking wait or a
// long statement shows as one long gap. The time the thread merely waited for a
// processor on a busy machine (the kernel's run-queue wait of the thread, from
// /proc/thread-self/schedstat) is taken out, so the figure is the program's own.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <functional>

class TStallMeter : public QObject
{
public:
    TStallMeter()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 wall = m_clock.nsecsElapsed();
            const qint64 waited = runQueueWait();
            m_longest = qMax(m_longest, (wall - m_lastWall) - (waited - m_lastWaited));
            m_lastWall = wall;
            m_lastWaited = waited;
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_lastWall = 0;
        m_lastWaited = runQueueWait();
        m_timer.start();
    }
    // Milliseconds.
    qint64 stop()
    {
        m_timer.stop();
        return m_longest / 1000000;
    }
    // Runs the event loop (it waits for events as the application does) until
    // done() holds or timeoutMs have passed.
    static bool runUntil(const std::function<bool()> &done, int timeoutMs)
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        poll.start(20);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }

private:
    // Nanoseconds this thread has spent runnable but waiting for a processor.
    static qint64 runQueueWait()
    {
        QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = stat.readAll().split(' ');
        return fields.size() >= 2 ? fields.at(1).toLongLong() : 0;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastWall = 0;
    qint64 m_lastWaited = 0;
    qint64 m_longest = 0;  // nanoseconds
};
