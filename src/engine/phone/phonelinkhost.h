#pragma once

#include "phonelink.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QThread>
#include <memory>

// Keeps a phone link on a thread of its own and answers for it on the
// user-interface thread from what it last heard. A pairing service that does not
// answer (a stopped daemon, calls waiting for their time-out, a daemon being
// started on demand) holds up nothing but that thread: the window and the
// scheduler ask without waiting (refresh()) and are told when the answer comes,
// and a worker hands its texts over on the link's thread (link()), where it is
// the one that waits.
class TPhoneLinkHost : public QObject
{
    Q_OBJECT
public:
    // link: not null, without a parent, living on the calling thread.
    explicit TPhoneLinkHost(std::unique_ptr<TPhoneLink> link, QObject *parent = nullptr);
    // Gives the link up (a call in progress on its thread returns at once without
    // an answer) and waits for its thread to end.
    ~TPhoneLinkHost() override;

    // The link itself, living on the link's thread: for calls made there only.
    TPhoneLink *link() const { return m_link; }

    // The last answer; nothing is known before the first one.
    bool isKnown() const { return m_known; }
    // A question is on its way.
    bool isPending() const { return m_pending; }
    bool isAvailable() const { return m_available; }
    QList<TPhoneDevice> devices() const { return m_devices; }
    // The key shown while pairing, of a device that is reachable and not paired
    // (asked for with the devices); empty otherwise.
    QString verificationKey(const QString &deviceId) const { return m_keys.value(deviceId); }
    // TPhoneLink::readyDevice by the last answer.
    QString readyDevice(const QString &chosenId = {}) const;

    // Asks again, without waiting. Asked while a question is on its way, it is
    // asked once more when that one has been answered, so that a change
    // meanwhile is not missed.
    void refresh();
    // Pairing, on the link's thread; a refusal comes as requestFailed, and the
    // devices are asked for again afterwards.
    void requestPair(const QString &deviceId);
    void acceptPairing(const QString &deviceId);
    void rejectPairing(const QString &deviceId);

signals:
    // A question went out or an answer came.
    void stateChanged();
    // The answer differs from the one before (or is the first).
    void devicesChanged();
    // The service refused a pairing request, acceptance or refusal (Spanish text).
    void requestFailed(const QString &error);
    // The phone reports that pairing failed.
    void pairingFailed(const QString &deviceId, const QString &error);

private:
    void ask();
    void answer(bool available, const QList<TPhoneDevice> &devices, const QHash<QString, QString> &keys);
    void pairing(void (TPhoneLink::*what)(const QString &), const QString &deviceId);

    QThread m_thread;
    TPhoneLink *m_link;
    bool m_known = false;
    bool m_pending = false;
    bool m_again = false;
    bool m_available = false;
    QList<TPhoneDevice> m_devices;
    QHash<QString, QString> m_keys;
};
