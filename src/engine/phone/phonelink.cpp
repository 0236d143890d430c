#include "phonelink.h"

#include "core/errors.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <algorithm>

struct TSmsTicket::Shared
{
    mutable QMutex mutex;
    QWaitCondition changed;
    State state = Pending;
    QString error;
};

TSmsTicket::TSmsTicket() : d(std::make_shared<Shared>()) {}

TSmsTicket::State TSmsTicket::state() const
{
    QMutexLocker lock(&d->mutex);
    return d->state;
}

QString TSmsTicket::errorText() const
{
    QMutexLocker lock(&d->mutex);
    return d->error;
}

bool TSmsTicket::settle(State state, const QString &error) const
{
    QMutexLocker lock(&d->mutex);
    if (d->state != Pending)
        return false;
    d->state = state;
    d->error = error;
    d->changed.wakeAll();
    return true;
}

TSmsTicket::State TSmsTicket::wait(int timeoutMs, const std::atomic_bool *stop) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&d->mutex);
    while (d->state == Pending) {
        if (stop && *stop)
            return Pending;
        if (deadline.hasExpired()) {
            d->state = Lost;
            d->error = QStringLiteral("El teléfono no ha dicho a tiempo si ha enviado el SMS.");
            break;
        }
        // Short steps, so that a stop request is seen soon.
        d->changed.wait(&d->mutex, QDeadlineTimer(std::min<qint64>(deadline.remainingTime(), 100)));
    }
    return d->state;
}

TPhoneLink::TPhoneLink(QObject *parent) : QObject(parent) {}

TPhoneLink::~TPhoneLink()
{
    for (const Pending &p : std::as_const(m_pending))
        p.ticket.settle(TSmsTicket::Lost, phoneGoneText());
}

QString TPhoneLink::noPhoneText()
{
    return QStringLiteral("No hay ningún teléfono móvil emparejado y accesible para enviar los SMS.");
}

QString TPhoneLink::phoneGoneText()
{
    return QStringLiteral("Se ha perdido la conexión con el teléfono móvil.");
}

QString TPhoneLink::shortKey(const QString &key)
{
    return key.left(8).toUpper();
}

TPhoneDevice TPhoneLink::device(const QString &deviceId)
{
    const QList<TPhoneDevice> all = devices();
    for (const TPhoneDevice &d : all)
        if (d.id == deviceId)
            return d;
    return {};
}

QString TPhoneLink::readyDevice(const QString &preferredId)
{
    const QList<TPhoneDevice> all = devices();
    for (const TPhoneDevice &d : all)
        if (d.id == preferredId && d.ready())
            return d.id;
    for (const TPhoneDevice &d : all)
        if (d.ready())
            return d.id;
    return {};
}

TSmsTicket TPhoneLink::sendSms(const QString &deviceId, const QString &address, const QString &text)
{
    // Texts whose wait ended (a time-out) are not waited for any more.
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                   [](const Pending &p) { return p.ticket.state() != TSmsTicket::Pending; }),
                    m_pending.end());
    TSmsTicket ticket;
    m_pending.append({deviceId, address, text, ticket, QDateTime::currentMSecsSinceEpoch()});
    try {
        deliverSms(deviceId, address, text);
    } catch (...) {
        m_pending.removeLast();
        throw;
    }
    return ticket;
}

namespace {

// A number as phones store it may differ in spacing, punctuation and the
// country prefix: compared on its digits, the last nine when both have them.
QString digitsOf(const QString &number)
{
    QString digits;
    for (const QChar c : number)
        if (c.isDigit())
            digits += c;
    return digits;
}

// Asking for the conversations brings back the last message of each, which may
// be the same text sent to the same number days ago: only a message dated after
// the text was handed over (give or take the phone's clock) can be its fate.
constexpr qint64 kClockSlackMs = 10 * 60 * 1000;

bool sameNumber(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    const QString x = digitsOf(a), y = digitsOf(b);
    if (x.size() < 6 || y.size() < 6)
        return false;
    const int n = std::min<int>({int(x.size()), int(y.size()), 9});
    return x.right(n) == y.right(n);
}

} // namespace

void TPhoneLink::messageReported(const QString &deviceId, const TPhoneMessage &message)
{
    if (message.type != TPhoneMessage::Sent && message.type != TPhoneMessage::Failed)
        return;
    // The oldest text still waiting that this message is the fate of.
    for (int i = 0; i < m_pending.size(); ++i) {
        const Pending &p = m_pending.at(i);
        if (p.deviceId != deviceId || p.text != message.body || message.date < p.handedAt - kClockSlackMs)
            continue;
        if (std::none_of(message.addresses.cbegin(), message.addresses.cend(),
                         [&](const QString &a) { return sameNumber(a, p.address); }))
            continue;
        if (message.type == TPhoneMessage::Sent)
            p.ticket.settle(TSmsTicket::Sent);
        else
            p.ticket.settle(TSmsTicket::Failed, QStringLiteral("El teléfono no ha podido enviar el SMS a %1.").arg(p.address));
        m_pending.removeAt(i);
        return;
    }
}

void TPhoneLink::deviceLost(const QString &deviceId)
{
    for (int i = m_pending.size() - 1; i >= 0; --i)
        if (deviceId.isEmpty() || m_pending.at(i).deviceId == deviceId) {
            m_pending.at(i).ticket.settle(TSmsTicket::Lost, phoneGoneText());
            m_pending.removeAt(i);
        }
}

qint64 TSmsPace::waitBefore(qint64 nowMs) const
{
    if (m_times.size() < MaxTexts)
        return 0;
    return std::max<qint64>(0, m_times.first() + WindowMs - nowMs);
}

void TSmsPace::sent(qint64 nowMs)
{
    m_times.append(nowMs);
    while (m_times.size() > MaxTexts)
        m_times.removeFirst();
}
