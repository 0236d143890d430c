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
    // free session port, the machine's host name, handshake 10 s, acknowledgement
    // 30 s, heartbeat 10 s, 3 wrong codes per opening, 4 connections waiting to
    // prove the code.
    void setListenAddress(const QHostAddress &address) { m_listenAddress = address; }
    void setDiscoveryPort(quint16 port) { m_discoveryPort = port; }
    void setSessionPort(quint16 port) { m_requestedSessionPort = port; }
    void setLocalName(const QString &name) { m_localName = name; }
    void setHandshakeTimeout(int ms) { m_handshakeTimeout = ms; }
    void setAcknowledgeTimeout(int ms) { m_acknowledgeTimeout = ms; }
    void setHeartbeatInterval(int ms) { m_heartbeatInterval = ms; }
    void setMaxCodeAttempts(int attempts) { m_maxCodeAttempts = attempts > 0 ? attempts : 1; }
    void setMaxUnpairedConnections(int count) { m_maxUnpairedConnections = count > 0 ? count : 1; }

    int acknowledgeTimeout() const { return m_acknowledgeTimeout; }
    QString localName() const { return m_localName; }

    // Binds the discovery port; throws EPellimoreError when it cannot be opened.
    // Pairing stays closed until openPairing(). stop() closes pairing and every
    // session (each paired phone is reported unpaired); start() may be called
    // again afterwards.
    void start();
    void stop();
    bool isRunning() const;
    // The session port while pairing is open, 0 otherwise. It stays the same from
    // one opening to the next whenever the system allows.
    quint16 sessionPort() const;
    quint16 discoveryPort() const;

    // Pairing is accepted only between openPairing() and closePairing(), while the
    // pairing panel is shown. openPairing() starts the service when needed, opens
    // the session port (throws EPellimoreError when it cannot), issues a fresh
    // one-time code and answers the phones' discovery queries. After expiryMs
    // (0 or less: no time limit) pairing closes by itself and pairingClosed() is
    // emitted. After the allowed number of wrong codes (from any connection)
    // pairing closes as well and no new code is issued until the next
    // openPairing(). While pairing is closed no connection is accepted, discovery
    // is not answered and the code is empty; phones already paired stay paired.
    void openPairing(int expiryMs = 5 * 60 * 1000);
    void closePairing();
    bool isPairingOpen() const { return m_pairingOpen; }

    // The code the pairing panel shows: six digits, used up by a successful
    // pairing (a new one replaces it while pairing stays open); empty while
    // pairing is closed.
    QString pairingCode() const { return m_code; }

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
    // A wrong code from peerName; attemptsLeft 0 means pairing was closed until
    // it is opened again.
    void pairingRefused(const QString &peerName, int attemptsLeft);
    // A new code, or an empty one when pairing closed.
    void pairingCodeChanged(const QString &code);
    // Pairing closed by itself because its time ran out.
    void pairingClosed();
    void resourceAcknowledged(const QString &profileId, quint64 sequence);

private:
    void issueCode();
    void listenForSessions();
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
    int m_handshakeTimeout = 10000;
    int m_acknowledgeTimeout = 30000;
    int m_heartbeatInterval = 10000;
    int m_maxCodeAttempts = 3;
    int m_maxUnpairedConnections = 4;

    QTcpServer *m_server = nullptr;
    quint16 m_lastSessionPort = 0;
    QUdpSocket *m_discovery = nullptr;
    QTimer *m_expiryTimer = nullptr;
    bool m_pairingOpen = false;

    QString m_code;
    int m_failedAttempts = 0;
    QList<TPeerSession *> m_sessions;  // every open connection
    QList<TPeerSession *> m_paired;    // paired ones, in pairing order
};
