#pragma once

// The phone that sends the SMS texts, as the application sees it: the devices a
// pairing service offers, pairing with one of them, and one text handed to a
// paired phone at a time, with the phone's own report of what became of it.
//
// A link is used on the thread it lives on: the user-interface thread, or (in
// the application) a thread of its own behind a TPhoneLinkHost. Tickets (the
// fate of one text) may be waited for on any other thread.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

struct TPhoneDevice
{
    QString id;
    QString name;
    bool reachable = false;
    bool paired = false;        // trusted by both sides
    bool pairRequested = false; // the phone asks to pair and waits for an answer
    bool hasSms = false;        // can send texts

    // The device can take texts now.
    bool ready() const { return reachable && paired && hasSms; }
    bool operator==(const TPhoneDevice &o) const
    {
        return id == o.id && name == o.name && reachable == o.reachable && paired == o.paired
               && pairRequested == o.pairRequested && hasSms == o.hasSms;
    }
    bool operator!=(const TPhoneDevice &o) const { return !(*this == o); }
};

// A message the phone reports in its conversations.
struct TPhoneMessage
{
    enum Type { Received = 1, Sent = 2, Draft = 3, Outbox = 4, Failed = 5, Queued = 6 };
    QStringList addresses;
    QString body;
    int type = 0;
    qint64 date = 0;
};

// The fate of one text handed to the phone. Copies share one state.
class TSmsTicket
{
public:
    enum State { Pending, Sent, Failed, Lost };

    TSmsTicket();
    State state() const;
    // Why the text failed or was lost (Spanish), empty otherwise.
    QString errorText() const;
    // Waits until the phone reported the text sent or failed, or it was lost, or
    // timeoutMs passed (the ticket is then lost), or *stop became true (then
    // Pending is returned). Must not be called on the link's own thread.
    State wait(int timeoutMs, const std::atomic_bool *stop = nullptr) const;

private:
    friend class TPhoneLink;
    struct Shared;
    std::shared_ptr<Shared> d;
    bool settle(State state, const QString &error = {}) const;
};

class TPhoneLink : public QObject
{
    Q_OBJECT
public:
    explicit TPhoneLink(QObject *parent = nullptr);
    ~TPhoneLink() override;

    // Whether the pairing service runs on this computer.
    virtual bool isAvailable() = 0;
    // Devices that are reachable now and can send texts, and paired ones that are
    // not reachable now.
    virtual QList<TPhoneDevice> devices() = 0;
    // The key both sides show while pairing (hexadecimal), empty when unknown.
    virtual QString verificationKey(const QString &deviceId) = 0;
    // Pairing. Each throws EPellimoreError when the service refuses.
    virtual void requestPair(const QString &deviceId) = 0;
    virtual void acceptPairing(const QString &deviceId) = 0;
    virtual void rejectPairing(const QString &deviceId) = 0;

    // The chosen device when it can take texts now (without a choice, the first
    // one that can); empty otherwise. Never another device than the chosen one.
    QString readyDevice(const QString &chosenId = {});
    // The same among these devices.
    static QString readyDeviceOf(const QList<TPhoneDevice> &devices, const QString &chosenId = {});
    TPhoneDevice device(const QString &deviceId);

    // Gives up on the pairing service for good (the application is closing):
    // a call waiting for its answer and every later one return at once without
    // one. Any thread.
    void abandon() { m_abandoned = true; }
    bool isAbandoned() const { return m_abandoned.load(); }

    // Hands one text for one address to the device. The ticket is settled by the
    // phone's report (sent or failed), or lost when the device goes away.
    // Throws EPellimoreError when the text cannot be handed over. On the link's
    // own thread only.
    TSmsTicket sendSms(const QString &deviceId, const QString &address, const QString &text);

    // A number in its international form (E.164, "+34600000002"), a number written
    // without a country prefix taken as one of this desktop's country; anything
    // that is not a phone number as written, without blanks and punctuation.
    static QString normalizedNumber(const QString &number);
    // Whether a number the phone reports is the number a text went to.
    static bool sameNumber(const QString &a, const QString &b);

    // The first eight characters of a verification key, as the user compares them.
    static QString shortKey(const QString &key);
    static QString noPhoneText();
    static QString phoneGoneText();

signals:
    // Devices came, went, paired, unpaired or asked to pair.
    void devicesChanged();
    void pairingFailed(const QString &deviceId, const QString &error);

protected:
    // What the implementation does: tells the phone to send the text (once it is
    // ready to report what becomes of it).
    virtual void deliverSms(const QString &deviceId, const QString &address, const QString &text) = 0;
    // The implementation calls these as it learns.
    void messageReported(const QString &deviceId, const TPhoneMessage &message);
    // Every text waiting for that device is lost (all devices: an empty id).
    void deviceLost(const QString &deviceId);

private:
    struct Pending
    {
        QString deviceId;
        QString address;
        QString text;
        TSmsTicket ticket;
        qint64 handedAt = 0;     // ms since the epoch, this computer's clock
        qint64 phoneLatest = 0;  // the newest date the phone had given a message then
    };
    QList<Pending> m_pending;
    QHash<QString, qint64> m_latest;  // device -> newest message date it reported
    std::atomic_bool m_abandoned{false};
};

// The pace of texts from one application: a phone asks its user to confirm beyond
// 30 texts in 60 seconds, so no more than that leave whatever the settings say.
class TSmsPace
{
public:
    static constexpr int MaxTexts = 30;
    static constexpr qint64 WindowMs = 60000;

    // How long to wait at nowMs before the next text may leave.
    qint64 waitBefore(qint64 nowMs) const;
    // A text left at nowMs.
    void sent(qint64 nowMs);

private:
    QList<qint64> m_times;  // the last MaxTexts departures, oldest first
};
