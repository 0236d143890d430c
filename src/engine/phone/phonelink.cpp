#include "phonelink.h"

#include "core/errors.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLocale>
#include <QMutex>
#include <QWaitCondition>

#include <phonenumbers/phonenumberutil.h>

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

QString TPhoneLink::readyDevice(const QString &chosenId)
{
    return readyDeviceOf(devices(), chosenId);
}

QString TPhoneLink::readyDeviceOf(const QList<TPhoneDevice> &devices, const QString &chosenId)
{
    // The phone the user chose, or none: the texts never go out from another
    // phone because the chosen one is out of reach.
    for (const TPhoneDevice &d : devices)
        if ((chosenId.isEmpty() || d.id == chosenId) && d.ready())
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
    m_pending.append({deviceId, address, text, ticket, QDateTime::currentMSecsSinceEpoch(), m_latest.value(deviceId, 0)});
    try {
        deliverSms(deviceId, address, text);
    } catch (...) {
        m_pending.removeLast();
        throw;
    }
    return ticket;
}

namespace {

// Numbers written without a country prefix are of this country: the desktop's,
// or Spain's where the desktop names none (the application is Spanish).
std::string homeRegion()
{
    const QString code = QLocale::territoryToCode(QLocale::system().territory());
    return code.size() == 2 ? code.toStdString() : std::string("ES");
}

} // namespace

QString TPhoneLink::normalizedNumber(const QString &number)
{
    using i18n::phonenumbers::PhoneNumber;
    using i18n::phonenumbers::PhoneNumberUtil;
    static const std::string region = homeRegion();
    const PhoneNumberUtil *util = PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    if (number.size() <= 64 && util->Parse(number.toStdString(), region, &parsed) == PhoneNumberUtil::NO_PARSING_ERROR) {
        std::string e164;
        util->Format(parsed, PhoneNumberUtil::E164, &e164);
        return QString::fromStdString(e164);
    }
    // Not a phone number: as written, blanks and punctuation aside.
    QString kept;
    for (const QChar c : number)
        if (!c.isSpace() && c != u'-' && c != u'.' && c != u'(' && c != u')' && c != u'/')
            kept += c;
    return kept;
}

bool TPhoneLink::sameNumber(const QString &a, const QString &b)
{
    // The whole number, never the last digits: "+44 600 000 002" is not the
    // "600000002" of a Spanish contact list.
    return a == b || normalizedNumber(a) == normalizedNumber(b);
}

void TPhoneLink::messageReported(const QString &deviceId, const TPhoneMessage &message)
{
    // The newest date the phone gave a message, on its own clock: a later text
    // gets a later date from it.
    const qint64 latestBefore = m_latest.value(deviceId, 0);
    if (message.date > latestBefore)
        m_latest.insert(deviceId, message.date);
    if (message.type != TPhoneMessage::Sent && message.type != TPhoneMessage::Failed)
        return;
    // The oldest text still waiting that this message is the fate of. Asking for
    // the conversations brings back the last message of each, which may be the
    // same text sent to the same number minutes or days ago: only a message
    // dated after the text was handed over can be its fate, by this computer's
    // clock (the daemon's, which passes the phone's dates on) and after every
    // message the phone had dated until then (the phone's own clock).
    for (int i = 0; i < m_pending.size(); ++i) {
        const Pending &p = m_pending.at(i);
        if (p.deviceId != deviceId || p.text != message.body || message.date < p.handedAt
            || message.date <= p.phoneLatest)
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
