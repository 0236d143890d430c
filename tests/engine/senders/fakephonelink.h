#pragma once

#include "core/errors.h"
#include "engine/phone/phonelink.h"

#include <QDateTime>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <functional>

// A phone link whose phone does what the test says with each number: "sent"
// (the default), "failed", "silent" (never reports), "other" (reports another
// text to the number sent), "outbox" (reports it queued, then sent), "formatted" (reports the
// number with a country prefix and spaces), "gone" (the
// phone goes away before reporting), "earlier" (reports only the same text sent
// to the number a week ago), "recent" (the same, five minutes ago), "stale" (the
// same, five minutes ago by the phone's clock, which may run ahead: clockAheadMs),
// "foreign" (a number of another country with the same digits: "+44 " and the
// number), "international" (the number with "0034 " before it) or "refuse" (the
// text cannot be handed over). A second phone ("otro", always ready) is there
// when otherPhone is set.
class TFakePhoneLink : public TPhoneLink
{
public:
    struct Text
    {
        QString device;
        QString address;
        QString text;
    };
    QList<Text> texts;
    QHash<QString, QString> outcome;
    bool available = true;
    bool ready = true;
    bool otherPhone = false;
    qint64 clockAheadMs = 0;  // how far the phone's clock runs ahead of this computer's
    // Called after the n-th text (1-based) was handed over and reported.
    std::function<void(int)> afterText;

    bool isAvailable() override { return available; }
    QList<TPhoneDevice> devices() override
    {
        if (!available)
            return {};
        QList<TPhoneDevice> all{TPhoneDevice{QStringLiteral("fake"), QStringLiteral("Teléfono"), ready, true, false, true}};
        if (otherPhone)
            all << TPhoneDevice{QStringLiteral("otro"), QStringLiteral("Otro teléfono"), true, true, false, true};
        return all;
    }
    QString verificationKey(const QString &) override { return QStringLiteral("0123456789abcdef"); }
    void requestPair(const QString &) override {}
    void acceptPairing(const QString &) override {}
    void rejectPairing(const QString &) override {}

protected:
    void deliverSms(const QString &device, const QString &address, const QString &text) override
    {
        const QString what = outcome.value(address, QStringLiteral("sent"));
        if (what == QLatin1String("refuse"))
            throw EPellimoreError(QStringLiteral("El teléfono no acepta SMS: rechazado"));
        texts << Text{device, address, text};
        const int n = int(texts.size());
        // The phone answers later, as a real one does.
        QTimer::singleShot(0, this, [=] {
            // The phone's clock: what it dates a message with now (never twice the same).
            const auto now = [this] {
                m_lastDate = std::max(m_lastDate + 1, QDateTime::currentMSecsSinceEpoch() + clockAheadMs);
                return m_lastDate;
            };
            const auto report = [&](int type, const QString &body) {
                messageReported(device, TPhoneMessage{{address}, body, type, now()});
            };
            const qint64 fiveMinutes = 5 * 60000;
            if (what == QLatin1String("sent"))
                report(TPhoneMessage::Sent, text);
            else if (what == QLatin1String("formatted"))
                messageReported(device, TPhoneMessage{{QStringLiteral("+34 ") + address}, text, TPhoneMessage::Sent, now()});
            else if (what == QLatin1String("international"))
                messageReported(device, TPhoneMessage{{QStringLiteral("0034 ") + address}, text, TPhoneMessage::Sent, now()});
            else if (what == QLatin1String("foreign"))
                messageReported(device, TPhoneMessage{{QStringLiteral("+44 ") + address}, text, TPhoneMessage::Sent, now()});
            else if (what == QLatin1String("recent"))
                messageReported(device, TPhoneMessage{{address}, text, TPhoneMessage::Sent,
                                                      QDateTime::currentMSecsSinceEpoch() - fiveMinutes});
            else if (what == QLatin1String("stale"))
                messageReported(device, TPhoneMessage{{address}, text, TPhoneMessage::Sent,
                                                      QDateTime::currentMSecsSinceEpoch() + clockAheadMs - fiveMinutes});
            else if (what == QLatin1String("earlier"))
                messageReported(device, TPhoneMessage{{address}, text, TPhoneMessage::Sent,
                                                      QDateTime::currentMSecsSinceEpoch() - 7 * 86400000LL});
            else if (what == QLatin1String("failed"))
                report(TPhoneMessage::Failed, text);
            else if (what == QLatin1String("other"))
                report(TPhoneMessage::Sent, text + QStringLiteral(" (otro)"));
            else if (what == QLatin1String("outbox")) {
                report(TPhoneMessage::Outbox, text);
                report(TPhoneMessage::Sent, text);
            } else if (what == QLatin1String("gone")) {
                ready = false;
                deviceLost(device);
            }
            if (afterText)
                afterText(n);
        });
    }

private:
    qint64 m_lastDate = 0;
};
