#include "phonelinkhost.h"

#include "core/errors.h"

#include <QMetaObject>

TPhoneLinkHost::TPhoneLinkHost(std::unique_ptr<TPhoneLink> link, QObject *parent)
    : QObject(parent),
      m_link(link.release())
{
    m_thread.setObjectName(QStringLiteral("phone link"));
    m_link->moveToThread(&m_thread);
    // What the link reports on its thread is asked for again here.
    connect(m_link, &TPhoneLink::devicesChanged, this, &TPhoneLinkHost::refresh, Qt::QueuedConnection);
    connect(m_link, &TPhoneLink::pairingFailed, this, &TPhoneLinkHost::pairingFailed, Qt::QueuedConnection);
    m_thread.start();
    refresh();
}

TPhoneLinkHost::~TPhoneLinkHost()
{
    // Nothing asked any more matters: a call waiting on a service that does not
    // answer returns at once, and the thread ends.
    m_link->abandon();
    m_thread.quit();
    m_thread.wait();
    // Its thread has ended: nothing of it runs any more.
    delete m_link;
}

QString TPhoneLinkHost::readyDevice(const QString &chosenId) const
{
    return TPhoneLink::readyDeviceOf(m_devices, chosenId);
}

void TPhoneLinkHost::refresh()
{
    if (m_pending) {
        m_again = true;
        return;
    }
    ask();
}

void TPhoneLinkHost::ask()
{
    m_pending = true;
    m_again = false;
    TPhoneLink *link = m_link;
    QMetaObject::invokeMethod(
        m_link,
        [this, link] {
            // On the link's thread: as long as the service takes to answer.
            bool available = false;
            QList<TPhoneDevice> devices;
            QHash<QString, QString> keys;
            try {
                available = link->isAvailable();
                if (available) {
                    devices = link->devices();
                    for (const TPhoneDevice &d : std::as_const(devices))
                        if (d.reachable && !d.paired)
                            keys.insert(d.id, link->verificationKey(d.id));
                }
            } catch (const std::exception &e) {
                qWarning("Phone link: %s", e.what());
            }
            // The host waits for this thread before it goes: it is there to be told.
            QMetaObject::invokeMethod(
                this, [this, available, devices, keys] { answer(available, devices, keys); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    emit stateChanged();
}

void TPhoneLinkHost::answer(bool available, const QList<TPhoneDevice> &devices, const QHash<QString, QString> &keys)
{
    const bool changed = !m_known || available != m_available || devices != m_devices || keys != m_keys;
    m_known = true;
    m_pending = false;
    m_available = available;
    m_devices = devices;
    m_keys = keys;
    if (m_again)
        ask();
    emit stateChanged();
    if (changed)
        emit devicesChanged();
}

void TPhoneLinkHost::pairing(void (TPhoneLink::*what)(const QString &), const QString &deviceId)
{
    TPhoneLink *link = m_link;
    QMetaObject::invokeMethod(
        m_link,
        [this, link, what, deviceId] {
            QString error;
            try {
                (link->*what)(deviceId);
            } catch (const EPellimoreError &e) {
                error = e.message();
            }
            QMetaObject::invokeMethod(
                this,
                [this, error] {
                    if (!error.isEmpty())
                        emit requestFailed(error);
                    refresh();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void TPhoneLinkHost::requestPair(const QString &deviceId)
{
    pairing(&TPhoneLink::requestPair, deviceId);
}

void TPhoneLinkHost::acceptPairing(const QString &deviceId)
{
    pairing(&TPhoneLink::acceptPairing, deviceId);
}

void TPhoneLinkHost::rejectPairing(const QString &deviceId)
{
    pairing(&TPhoneLink::rejectPairing, deviceId);
}
