#pragma once

// Pairing with the companion phone app over the local network: UDP discovery, a
// TCP session per phone, a one-time code the phone must send back, and text
// resources handed to a paired phone. The wire protocol is described in
// pairingprotocol.h.
//
// The service lives on the main (user-interface) thread. The SMS worker hands a
// text over with deliverToFirst(), which is callable from any thread: it does the
// hand-over on the service's thread through a blocking queued call and then waits,
// on the caller's thread, for the phone's acknowledgement.

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class QTcpServer;
class QTimer;
class QUdpSocket;
class TPeerSession;

// A phone that proved the one-time code.
struct TRemoteProfile
{
    QString id;            // the phone's own stable identifier
    QString name;          // display name, e.g. "Pixel de Ana"
    QString group;         // always "Pellimore"
    QHostAddress address;  // where the session comes from
};
Q_DECLARE_METATYPE(TRemoteProfile)

// The fate of one resource handed to a phone. Copies share the same state; it may
// be read and waited for from any thread.
class TDelivery
{
public:
    enum State { Pending, Acknowledged, Lost };

    TDelivery() = default;  // an empty delivery counts as lost

    State state() const;
    bool isAcknowledged() const { return state() == Acknowledged; }
    quint64 sequence() const;
    QString errorText() const;  // why it was lost (Spanish), empty otherwise

    // Waits up to timeoutMs until the phone acknowledged the resource or it was
    // lost; true when acknowledged. On the service's own thread it does not block
    // (the acknowledgement could not arrive meanwhile) and just reports the state.
    bool wait(int timeoutMs) const;

private:
    friend class TPairingService;
    struct Shared;
    std::shared_ptr<Shared> d;
    static TDelivery create(quint64 sequence, QObject *owner);
    void settle(State state, const QString &error = {}) const;
};

class TPairingService : public QObject
{
    Q_OBJECT
public:
    explicit TPairingService(QObject *parent = nullptr);
    ~TPairingService() override;

    // Set-up, before start(). Defaults: every address, discovery port 47474, any
    // free session port, the machine's host name, handshake 60 s, acknowledgement
    // 30 s, heartbeat 10 s, 3 attempts per code.
    void setListenAddress(const QHostAddress &address) { m_listenAddress = address; }
    void setDiscoveryPort(quint16 port) { m_discoveryPort = port; }
    void setSessionPort(quint16 port) { m_requestedSessionPort = port; }
    void setLocalName(const QString &name) { m_localName = name; }
    void setHandshakeTimeout(int ms) { m_handshakeTimeout = ms; }
    void setAcknowledgeTimeout(int ms) { m_acknowledgeTimeout = ms; }
    void setHeartbeatInterval(int ms) { m_heartbeatInterval = ms; }
    void setMaxCodeAttempts(int attempts) { m_maxCodeAttempts = attempts > 0 ? attempts : 1; }

    int acknowledgeTimeout() const { return m_acknowledgeTimeout; }
    QString localName() const { return m_localName; }

    // Opens the session port and the discovery port; throws EPellimoreError when
    // either cannot be opened. Starting makes a new one-time code. stop() closes
    // every session (each paired phone is reported unpaired); start() may be
    // called again afterwards.
    void start();
    void stop();
    bool isRunning() const;
    quint16 sessionPort() const;
    quint16 discoveryPort() const;

    // Answer phones' discovery queries for timeoutMs (0: until stopDiscovery()).
    // Sessions are accepted at any time while running; discovery only makes the
    // application findable.
    void startDiscovery(int timeoutMs = 5 * 60 * 1000);
    void stopDiscovery();
    bool isDiscovering() const { return m_discovering; }

    // The code the pairing panel shows: six digits, used up by a successful
    // pairing and replaced after the allowed wrong attempts.
    QString pairingCode() const { return m_code; }
    void renewPairingCode();

    // Paired phones in the order they paired; the first one receives the texts.
    QList<TRemoteProfile> remoteProfiles() const;
    bool hasRemoteProfile() const;
    // Connections that have not proved the code (yet).
    int unpairedConnectionCount() const;

    // Hands a named text resource to a paired phone (service thread only). Throws
    // EPellimoreError when the profile is not paired or its connection is gone.
    TDelivery sendString(const QString &profileId, const QString &resourceName, const QString &value);
    // The same to the first paired phone; throws noPhoneText() when there is none.
    TDelivery sendStringToFirst(const QString &resourceName, const QString &value);

    // Callable from any thread (the SMS worker): hands the resource to the first
    // paired phone on the service's thread, then waits up to timeoutMs (default:
    // the acknowledgement time-out plus 2 s) for the phone to acknowledge it. Throws
    // EPellimoreError when no phone is paired, the phone went away, or it did not
    // acknowledge in time. Called on the service's thread it does not wait.
    void deliverToFirst(const QString &resourceName, const QString &value, int timeoutMs = -1);

    // Ends the session of a paired phone (it is reported unpaired).
    void unpair(const QString &profileId);

    static QString noPhoneText();

signals:
    void paired(const TRemoteProfile &profile);
    // reason: a Spanish text for the user ("El teléfono cerró la sesión.", ...).
    void unpaired(const TRemoteProfile &profile, const QString &reason);
    void remoteProfilesChanged();
    // A wrong code from peerName; attemptsLeft 0 means the connection was closed.
    void pairingRefused(const QString &peerName, int attemptsLeft);
    void pairingCodeChanged(const QString &code);
    void resourceAcknowledged(const QString &profileId, quint64 sequence);
    void discoveryFinished();

private:
    void acceptConnections();
    void readDiscovery();
    void readSession(TPeerSession *session);
    void handleMessage(TPeerSession *session, const QJsonObject &message);
    void handlePair(TPeerSession *session, const QJsonObject &message);
    void checkSession(TPeerSession *session);
    void sendMessage(TPeerSession *session, const QJsonObject &message);
    void dropSession(TPeerSession *session, const QString &reason, bool sayBye);
    TPeerSession *pairedSession(const QString &profileId) const;

    QHostAddress m_listenAddress = QHostAddress::Any;
    quint16 m_discoveryPort;
    quint16 m_requestedSessionPort = 0;
    QString m_localName;
    int m_handshakeTimeout = 60000;
    int m_acknowledgeTimeout = 30000;
    int m_heartbeatInterval = 10000;
    int m_maxCodeAttempts = 3;

    QTcpServer *m_server = nullptr;
    QUdpSocket *m_discovery = nullptr;
    QTimer *m_discoveryTimer = nullptr;
    bool m_discovering = false;

    QString m_code;
    int m_failedAttempts = 0;
    QList<TPeerSession *> m_sessions;  // every open connection
    QList<TPeerSession *> m_paired;    // paired ones, in pairing order
};
