#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

// The stand-in phone (tools/phone) as a child process; it prints one JSON event
// per line.
class TPhoneProcess
{
public:
    ~TPhoneProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start(const QString &code, quint16 sessionPort)
    {
        m_process.start(QStringLiteral(PELLIMORE_PHONE_PROGRAM),
                        {QStringLiteral("--code"), code, QStringLiteral("--connect"),
                         QStringLiteral("127.0.0.1:%1").arg(sessionPort), QStringLiteral("--name"),
                         QStringLiteral("Móvil de Ana")});
        return m_process.waitForStarted(10000);
    }
    // Values of the resources received so far, in order.
    QStringList resources()
    {
        pump();
        QStringList values;
        for (const QJsonObject &e : std::as_const(m_events))
            if (e.value(QLatin1String("event")).toString() == QLatin1String("resource"))
                values << e.value(QLatin1String("value")).toString();
        return values;
    }
    void disconnect()
    {
        m_process.write("disconnect\n");
        m_process.waitForBytesWritten(1000);
    }

private:
    void pump()
    {
        // Output can end in the middle of a line; that part stays in m_buffer until its newline
        // arrives, and lines that are not a JSON object are dropped.
        m_buffer += m_process.readAllStandardOutput();
        qsizetype eol;
        while ((eol = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(eol);
            m_buffer.remove(0, eol + 1);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                m_events << doc.object();
        }
    }
    QProcess m_process;
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
};
