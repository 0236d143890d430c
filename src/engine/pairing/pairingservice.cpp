/*
 * Runs the desktop side of the pairing protocol: a UDP socket answers discover queries with an
 * offer, a TCP server takes phone connections only while pairing is open, and a one-time six-digit
 * code decides which connections become paired. Each connection becomes a TPeerSession in
 * m_sessions, and one that proves the code is also added to m_paired, whose order
 * sendStringToFirst relies on. A per-session watchdog timer enforces the handshake, heartbeat and
 * acknowledgement time-outs. sendString writes a resource and returns a TDelivery whose shared
 * state is settled by the phone's ack or by dropSession, so another thread can wait for it through
 * deliverToFirst. dropSession is the one exit path for a session: it settles pending deliveries as
 * Lost, lets the socket flush, deletes the session later and emits unpaired.
 */
#include "pairingservice.h"

#include "core/errors.h"
#include "pairingprotocol.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>
#include <QWaitCondition>

#include <algorithm>
#include <exception>

using namespace PellimorePairing;

namespace {

// Cap on the announced phone name and id, which handlePair cuts with left().
constexpr int MaxNameLength = 100;

// A missing or non-string field reads as an empty string.
QString field(const QJsonObject &message, const char *name)
{
    return message.value(QLatin1String(name)).toString();
}

// Compares without stopping at the first difference.
bool sameCode(const QString &a, const QString &b)
{
    // Codes of different lengths fail at once; for equal lengths every character is XORed into
    // difference, so "123456" against "123457" is rejected only after all six are compared.
    if (a.size() != b.size())
        return false;
    int difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= a.at(i).unicode() ^ b.at(i).unicode();
    return difference == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// TDelivery

struct TDelivery::Shared
{
    // Mutable because state(), wait() and settle() are const; every copy of a TDelivery shares
    // this one block.
    mutable QMutex mutex;
    // Woken by settle() for threads blocked in wait().
    QWaitCondition settled;
    State state = Pending;
    QString error;
    quint64 sequence = 0;
    // wait() does not block on this thread, because the ack that settles the delivery is handled
    // by this thread's event loop.
    QThread *ownerThread = nullptr;
};

// The copy kept in the session's pending map and the copy returned to the caller share this state,
// so settling one is seen through the other.
TDelivery TDelivery::create(quint64 sequence, QObject *owner)
{
    TDelivery delivery;
    delivery.d = std::make_shared<Shared>();
    delivery.d->sequence = sequence;
    delivery.d->ownerThread = owner->thread();
    return delivery;
}

TDelivery::State TDelivery::state() const
{
    // A default-constructed TDelivery has no shared state: it reads as Lost, with the no-phone
    // text as its error.
    if (!d)
        return Lost;
    QMutexLocker lock(&d->mutex);
    return d->state;
}

quint64 TDelivery::sequence() const
{
    return d ? d->sequence : 0;
}

QString TDelivery::errorText() const
{
    if (!d)
        return TPairingService::noPhoneText();
    QMutexLocker lock(&d->mutex);
    return d->error;
}

bool TDelivery::wait(int timeoutMs) const
{
    if (!d)
        return false;
    QMutexLocker lock(&d->mutex);
    // On the owner thread the current state is returned at once instead of waiting.
    if (QThread::currentThread() == d->ownerThread)
        return d->state == Acknowledged;
    // The deadline is fixed once, so spurious wake-ups do not stretch the total wait; the loop
    // ends when the state leaves Pending or the deadline passes.
    const QDeadlineTimer deadline(timeoutMs);
    while (d->state == Pending) {
        if (!d->settled.wait(&d->mutex, deadline))
            break;
    }
    return d->state == Acknowledged;
}

void TDelivery::settle(State state, const QString &error) const
{
    if (!d)
        return;
    QMutexLocker lock(&d->mutex);
    // The first settle wins: a Lost arriving after an ack, or a second ack, changes nothing.
    if (d->state != Pending)
        return;
    d->state = state;
    d->error = error;
    d->settled.wakeAll();
}

// ---------------------------------------------------------------------------
// One TCP connection from a phone.

class TPeerSession : public QObject
{
public:
    explicit TPeerSession(QTcpSocket *socket) : socket(socket)
    {
        // The socket belongs to the session unless dropSession takes it back to outlive it.
        socket->setParent(this);
        // connectedAt measures the handshake time-out, lastReceived the heartbeat silence,
        // lastPing when the next ping is due.
        connectedAt.start();
        lastReceived.start();
        lastPing.start();
    }

    struct PendingResource
    {
        TDelivery delivery;
        QElapsedTimer sentAt;
    };

    QTcpSocket *socket;
    QByteArray buffer;
    bool isPaired = false;
    bool isClosing = false;
    TRemoteProfile profile;
    QString peerName;  // as announced, also before pairing
    QElapsedTimer connectedAt;
    QElapsedTimer lastReceived;
    QElapsedTimer lastPing;
    // Resource sequence numbers count from 1 within each session.
    quint64 nextSequence = 1;
    // Keyed by sequence; QMap keeps keys in order, so first() is the oldest unacknowledged
    // resource, the one checked against the acknowledgement time-out.
    QMap<quint64, PendingResource> pending;
    QTimer watchdog;
};

// ---------------------------------------------------------------------------
// TPairingService

TPairingService::TPairingService(QObject *parent)
    : QObject(parent), m_discoveryPort(DefaultDiscoveryPort), m_localName(QSysInfo::machineHostName())
{
    // Lets TRemoteProfile travel in queued signal connections.
    qRegisterMetaType<TRemoteProfile>();
    m_expiryTimer = new QTimer(this);
    m_expiryTimer->setSingleShot(true);
    // closePairing() itself does not emit pairingClosed; only expiry reports it.
    connect(m_expiryTimer, &QTimer::timeout, this, [this] {
        closePairing();
        emit pairingClosed();
    });
}

TPairingService::~TPairingService()
{
    // Receivers may already be half destroyed: tell the phones, not the application.
    blockSignals(true);
    stop();
}

QString TPairingService::noPhoneText()
{
    return tr("No hay ningún teléfono emparejado.");
}

void TPairingService::start()
{
    // Restarting tears down any previous sockets and sessions first.
    stop();
    m_discovery = new QUdpSocket(this);
    if (!m_discovery->bind(m_listenAddress, m_discoveryPort,
                           QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        const QString error = m_discovery->errorString();
        // Cleans up before throwing, so isRunning() stays false after a failed bind.
        stop();
        throw EPellimoreError(
            tr("No se pudo abrir el puerto %1 de búsqueda de dispositivos: %2").arg(m_discoveryPort).arg(error));
    }
    connect(m_discovery, &QUdpSocket::readyRead, this, &TPairingService::readDiscovery);
    // Created here but listening only once pairing is opened.
    m_server = new QTcpServer(this);
    connect(m_server, &QTcpServer::newConnection, this, &TPairingService::acceptConnections);
}

void TPairingService::stop()
{
    closePairing();
    // Iterates a copy because dropSession removes entries from m_sessions.
    const QList<TPeerSession *> sessions = m_sessions;
    for (TPeerSession *session : sessions)
        dropSession(session, tr("Se detuvo el servicio de emparejamiento."), true);
    delete m_server;
    m_server = nullptr;
    delete m_discovery;
    m_discovery = nullptr;
}

bool TPairingService::isRunning() const
{
    // Running means the discovery socket is bound; the session server may still not be listening.
    return m_discovery != nullptr;
}

quint16 TPairingService::sessionPort() const
{
    // Zero while the server is not listening, that is, while pairing is closed.
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

quint16 TPairingService::discoveryPort() const
{
    return m_discovery ? m_discovery->localPort() : m_discoveryPort;
}

void TPairingService::listenForSessions()
{
    if (m_server->isListening())
        return;
    // The port of the previous opening first, so that a phone that remembers it finds it again.
    const quint16 port = m_requestedSessionPort ? m_requestedSessionPort : m_lastSessionPort;
    // With no requested port and a previous port of 50123, 50123 is tried first and any free port
    // if it is taken; an explicitly requested port gets no fallback and its failure throws.
    bool listening = m_server->listen(m_listenAddress, port);
    if (!listening && port != 0 && m_requestedSessionPort == 0)
        listening = m_server->listen(m_listenAddress, 0);
    if (!listening)
        throw EPellimoreError(tr("No se pudo iniciar el servicio de emparejamiento: %1").arg(m_server->errorString()));
    // Remembered for the next opening.
    m_lastSessionPort = m_server->serverPort();
}

void TPairingService::openPairing(int expiryMs)
{
    // start() or listening may throw before pairing is marked open.
    if (!isRunning())
        start();
    listenForSessions();
    m_pairingOpen = true;
    // Every opening resets the wrong-attempt count and issues a fresh code.
    m_failedAttempts = 0;
    issueCode();
    // An expiry of zero or less leaves pairing open without a time limit.
    if (expiryMs > 0)
        m_expiryTimer->start(expiryMs);
    else
        m_expiryTimer->stop();
}

void TPairingService::closePairing()
{
    m_expiryTimer->stop();
    m_pairingOpen = false;
    // Stops accepting new connections; sockets already accepted are handled below.
    if (m_server)
        m_server->close();
    // Connections still waiting to prove the code go; paired phones stay.
    const QList<TPeerSession *> sessions = m_sessions;
    for (TPeerSession *session : sessions) {
        if (!session->isPaired)
            dropSession(session, tr("Se cerró el emparejamiento."), true);
    }
    // Emits only when a code was showing, so repeated closes do not re-announce an empty code.
    if (!m_code.isEmpty()) {
        m_code.clear();
        emit pairingCodeChanged(m_code);
    }
}

void TPairingService::issueCode()
{
    // bounded(1000000) gives 0 to 999999, padded to six digits: 42 becomes "000042".
    m_code = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
    emit pairingCodeChanged(m_code);
}

QList<TRemoteProfile> TPairingService::remoteProfiles() const
{
    QList<TRemoteProfile> profiles;
    // In pairing order; the first entry is the oldest pairing still connected.
    for (const TPeerSession *session : m_paired)
        profiles.append(session->profile);
    return profiles;
}

bool TPairingService::hasRemoteProfile() const
{
    return !m_paired.isEmpty();
}

int TPairingService::unpairedConnectionCount() const
{
    return int(std::count_if(m_sessions.cbegin(), m_sessions.cend(),
                             [](const TPeerSession *s) { return !s->isPaired; }));
}

void TPairingService::readDiscovery()
{
    while (m_discovery && m_discovery->hasPendingDatagrams()) {
        // Reading one byte more than the limit lets an oversized datagram be recognised by its
        // size and dropped.
        const QNetworkDatagram datagram = m_discovery->receiveDatagram(MaxDatagramSize + 1);
        // Datagrams are still drained while pairing is closed, just not answered.
        if (!m_pairingOpen || datagram.data().size() > MaxDatagramSize)
            continue;
        QJsonObject message;
        // trimmed() tolerates a trailing line break in the datagram.
        if (!decodeMessage(datagram.data().trimmed(), &message) || field(message, "type") != QLatin1String("discover")
            || !isSameApplication(message))
            continue;
        QJsonObject offer = identifiedMessage(QStringLiteral("offer"));
        offer.insert(QStringLiteral("name"), m_localName);
        offer.insert(QStringLiteral("port"), int(sessionPort()));
        m_discovery->writeDatagram(encodeMessage(offer), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void TPairingService::acceptConnections()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        // Only a handful of connections may wait for their code at a time; the
        // rest are closed at once, before any word is exchanged.
        if (!m_pairingOpen || unpairedConnectionCount() >= m_maxUnpairedConnections) {
            // Refused sockets are aborted rather than closed gracefully, so the peer receives
            // nothing.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *session = new TPeerSession(socket);
        session->setParent(this);
        m_sessions.append(session);
        // The session is the context object, so these connections die with it; dropSession also
        // cuts them earlier.
        connect(socket, &QTcpSocket::readyRead, session, [this, session] { readSession(session); });
        connect(socket, &QTcpSocket::disconnected, session, [this, session] {
            dropSession(session, tr("El teléfono se desconectó."), false);
        });
        // The watchdog ticks at a quarter of the shortest time-out, kept between 20 ms and 1 s:
        // with 10 s, 30 s and 10 s the quarter is 2500 ms, clamped to 1000 ms.
        const int shortest = std::min({m_handshakeTimeout, m_acknowledgeTimeout, m_heartbeatInterval});
        session->watchdog.setInterval(std::clamp(shortest / 4, 20, 1000));
        connect(&session->watchdog, &QTimer::timeout, session, [this, session] { checkSession(session); });
        session->watchdog.start();

        QJsonObject hello = identifiedMessage(QStringLiteral("hello"));
        hello.insert(QStringLiteral("name"), m_localName);
        // hello goes out first, before the phone sends anything.
        sendMessage(session, hello);
    }
}

void TPairingService::sendMessage(TPeerSession *session, const QJsonObject &message)
{
    // A message for a socket that is no longer connected is dropped without error.
    if (session->socket->state() == QAbstractSocket::ConnectedState)
        session->socket->write(encodeMessage(message));
}

void TPairingService::readSession(TPeerSession *session)
{
    if (session->isClosing)
        return;
    // An incomplete final line stays in the buffer until more bytes arrive.
    session->buffer.append(session->socket->readAll());
    // Any received bytes count as a sign of life, pongs included.
    session->lastReceived.restart();
    QList<QByteArray> lines;
    // Complete lines before an overlong tail are still handled before the session is dropped.
    const bool withinLimit = takeLines(&session->buffer, &lines);
    for (const QByteArray &line : std::as_const(lines)) {
        QJsonObject message;
        if (!decodeMessage(line, &message)) {
            dropSession(session, tr("El dispositivo envió datos no válidos."), true);
            return;
        }
        handleMessage(session, message);
        // A message may have closed the session; the remaining lines are ignored.
        if (session->isClosing)
            return;
    }
    if (!withinLimit)
        dropSession(session, tr("El dispositivo envió datos no válidos."), true);
}

void TPairingService::handleMessage(TPeerSession *session, const QJsonObject &message)
{
    const QString type = field(message, "type");
    // bye is accepted both before and after pairing.
    if (type == QLatin1String("bye")) {
        dropSession(session, tr("El teléfono cerró la sesión."), false);
        return;
    }
    // Before pairing, anything other than pair or bye is a protocol error.
    if (!session->isPaired) {
        if (type == QLatin1String("pair"))
            handlePair(session, message);
        else
            dropSession(session, tr("El dispositivo no siguió el protocolo de emparejamiento."), true);
        return;
    }
    if (type == QLatin1String("ack")) {
        // A missing or non-numeric seq becomes -1, which as quint64 is the largest value and
        // matches no pending entry, since sequences start at 1.
        const auto sequence = quint64(message.value(QLatin1String("seq")).toInteger(-1));
        const auto it = session->pending.find(sequence);
        if (it != session->pending.end()) {
            // Copied before erase() invalidates the iterator.
            const TDelivery delivery = it->delivery;
            session->pending.erase(it);
            delivery.settle(TDelivery::Acknowledged);
            emit resourceAcknowledged(session->profile.id, sequence);
        }
    } else if (type == QLatin1String("ping")) {
        sendMessage(session, QJsonObject{{QStringLiteral("type"), QStringLiteral("pong")}});
    }
    // pong only refreshes lastReceived; other types are left for later versions.
}

void TPairingService::handlePair(TPeerSession *session, const QJsonObject &message)
{
    // The name is read before any check, so refusals can still report who was refused.
    const QString name = field(message, "name").trimmed().left(MaxNameLength);
    session->peerName = name;
    if (!isSameApplication(message)) {
        sendMessage(session, {{QStringLiteral("type"), QStringLiteral("refused")},
                              {QStringLiteral("reason"), QStringLiteral("group")}});
        dropSession(session, tr("El dispositivo no es de esta aplicación."), true);
        return;
    }
    // A missing version reads as 0 and is refused.
    if (message.value(QLatin1String("version")).toInt() != ProtocolVersion) {
        sendMessage(session, {{QStringLiteral("type"), QStringLiteral("refused")},
                              {QStringLiteral("reason"), QStringLiteral("version")}});
        dropSession(session, tr("La versión de la aplicación del teléfono no es compatible."), true);
        return;
    }
    if (!m_pairingOpen) {
        dropSession(session, tr("Se cerró el emparejamiento."), true);
        return;
    }
    // An empty code, as after closePairing(), makes every attempt wrong.
    if (m_code.isEmpty() || !sameCode(field(message, "code"), m_code)) {
        // Counted across all connections since pairing opened: with a limit of 3, the third wrong
        // code leaves 0 attempts, drops this session and closes pairing, which drops every other
        // unpaired connection too.
        ++m_failedAttempts;
        const int attemptsLeft = std::max(0, m_maxCodeAttempts - m_failedAttempts);
        sendMessage(session, {{QStringLiteral("type"), QStringLiteral("refused")},
                              {QStringLiteral("reason"), QStringLiteral("code")},
                              {QStringLiteral("attemptsLeft"), attemptsLeft}});
        emit pairingRefused(name, attemptsLeft);
        if (attemptsLeft == 0) {
            // No more guesses from anyone until the user opens pairing again.
            dropSession(session, tr("Código de emparejamiento incorrecto."), true);
            closePairing();
        }
        return;
    }

    // A phone without an id gets a random one, so it cannot be recognised when it reconnects.
    QString id = field(message, "id").trimmed().left(MaxNameLength);
    if (id.isEmpty())
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The same phone coming back while its old connection still looks open.
    if (TPeerSession *previous = pairedSession(id))
        dropSession(previous, tr("El teléfono volvió a conectarse."), true);

    session->isPaired = true;
    session->profile.id = id;
    session->profile.name = name.isEmpty() ? tr("Teléfono") : name;
    session->profile.group = groupText();
    session->profile.address = session->socket->peerAddress();
    session->lastPing.restart();
    m_paired.append(session);
    sendMessage(session, {{QStringLiteral("type"), QStringLiteral("paired")}, {QStringLiteral("profile"), id}});
    issueCode();  // one-time: used up
    emit paired(session->profile);
    emit remoteProfilesChanged();
}

void TPairingService::checkSession(TPeerSession *session)
{
    if (session->isClosing)
        return;
    if (!session->isPaired) {
        // An unpaired connection is dropped once the handshake time-out passes, whatever it sent
        // before.
        if (session->connectedAt.hasExpired(m_handshakeTimeout))
            dropSession(session, tr("El dispositivo no confirmó el código a tiempo."), true);
        return;
    }
    // With a 10 s heartbeat, 30 s without any received bytes drops the phone.
    if (session->lastReceived.hasExpired(3LL * m_heartbeatInterval)) {
        dropSession(session, tr("El teléfono «%1» no responde.").arg(session->profile.name), true);
        return;
    }
    // Only the oldest pending resource needs checking, as later ones were sent after it.
    if (!session->pending.isEmpty() && session->pending.first().sentAt.hasExpired(m_acknowledgeTimeout)) {
        dropSession(session, tr("El teléfono «%1» no confirmó la recepción de un mensaje.").arg(session->profile.name),
                    true);
        return;
    }
    // Pings go out only to paired phones, once per heartbeat interval.
    if (session->lastPing.hasExpired(m_heartbeatInterval)) {
        session->lastPing.restart();
        sendMessage(session, QJsonObject{{QStringLiteral("type"), QStringLiteral("ping")}});
    }
}

void TPairingService::dropSession(TPeerSession *session, const QString &reason, bool sayBye)
{
    // Guards against re-entry, for example from the disconnected signal raised while closing the
    // socket below.
    if (session->isClosing)
        return;
    session->isClosing = true;
    session->watchdog.stop();
    m_sessions.removeOne(session);
    const bool wasPaired = m_paired.removeOne(session);

    const QString lostText = tr("Se perdió la conexión con el teléfono: %1").arg(reason);
    // Every thread waiting on this session's deliveries wakes with Lost and this reason.
    for (const TPeerSession::PendingResource &resource : std::as_const(session->pending))
        resource.delivery.settle(TDelivery::Lost, lostText);
    session->pending.clear();

    // The socket outlives the session until what is buffered has been sent.
    QTcpSocket *socket = session->socket;
    // Cuts the readyRead and disconnected handlers so the closing socket no longer calls into this
    // session.
    QObject::disconnect(socket, nullptr, session, nullptr);
    // Reparented so that deleting the session does not delete the socket before it has flushed.
    socket->setParent(this);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        if (sayBye)
            socket->write(encodeMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("bye")}}));
        socket->flush();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Fallback deletion after 5 s in case disconnected is never emitted.
        QTimer::singleShot(5000, socket, &QObject::deleteLater);
        socket->disconnectFromHost();  // sends what is buffered, then closes
    } else {
        socket->abort();
        socket->deleteLater();
    }
    // Deleted later, so callers further up the stack, such as readSession checking isClosing,
    // still see a valid object.
    session->deleteLater();

    if (wasPaired) {
        emit unpaired(session->profile, reason);
        emit remoteProfilesChanged();
    }
}

TPeerSession *TPairingService::pairedSession(const QString &profileId) const
{
    for (TPeerSession *session : m_paired) {
        if (session->profile.id == profileId)
            return session;
    }
    return nullptr;
}

TDelivery TPairingService::sendString(const QString &profileId, const QString &resourceName, const QString &value)
{
    // Must run on the service's thread; other threads go through deliverToFirst.
    Q_ASSERT(QThread::currentThread() == thread());
    TPeerSession *session = pairedSession(profileId);
    if (!session)
        throw EPellimoreError(m_paired.isEmpty() ? noPhoneText() : tr("El teléfono no está emparejado."));
    const QString name = session->profile.name;
    if (session->socket->state() != QAbstractSocket::ConnectedState) {
        dropSession(session, tr("El teléfono se desconectó."), false);
        throw EPellimoreError(tr("Se perdió la conexión con el teléfono «%1».").arg(name));
    }
    // The sequence number is used up even if the write below fails.
    const quint64 sequence = session->nextSequence++;
    const QByteArray line = encodeMessage({{QStringLiteral("type"), QStringLiteral("resource")},
                                           {QStringLiteral("seq"), qint64(sequence)},
                                           {QStringLiteral("name"), resourceName},
                                           {QStringLiteral("value"), value}});
    // A short write is treated as a lost phone.
    if (session->socket->write(line) != line.size()) {
        dropSession(session, session->socket->errorString(), false);
        throw EPellimoreError(tr("Se perdió la conexión con el teléfono «%1».").arg(name));
    }
    // The delivery exists only once the line has been written.
    TPeerSession::PendingResource resource{TDelivery::create(sequence, this), {}};
    resource.sentAt.start();
    session->pending.insert(sequence, resource);
    return resource.delivery;
}

TDelivery TPairingService::sendStringToFirst(const QString &resourceName, const QString &value)
{
    if (m_paired.isEmpty())
        throw EPellimoreError(noPhoneText());
    return sendString(m_paired.first()->profile.id, resourceName, value);
}

void TPairingService::deliverToFirst(const QString &resourceName, const QString &value, int timeoutMs)
{
    TDelivery delivery;
    // On the service's own thread the resource is sent without waiting, as wait() would not block
    // there anyway.
    if (QThread::currentThread() == thread()) {
        sendStringToFirst(resourceName, value);
        return;
    }
    std::exception_ptr error;
    // Runs on the service's thread while this thread blocks; exceptions are captured and rethrown
    // here, since they cannot cross threads.
    QMetaObject::invokeMethod(
        this,
        [&] {
            try {
                delivery = sendStringToFirst(resourceName, value);
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
    // By default a little longer than the service's own acknowledgement time-out,
    // so that a silent phone has been dropped (and the next call fails at once).
    if (delivery.wait(timeoutMs < 0 ? m_acknowledgeTimeout + 2000 : timeoutMs))
        return;
    // Lost reports the session's reason; a delivery still pending after the wait reports the
    // missing acknowledgement.
    if (delivery.state() == TDelivery::Lost)
        throw EPellimoreError(delivery.errorText());
    throw EPellimoreError(tr("El teléfono no confirmó la recepción del mensaje."));
}

void TPairingService::unpair(const QString &profileId)
{
    // An unknown profile id is ignored.
    if (TPeerSession *session = pairedSession(profileId))
        dropSession(session, tr("Emparejamiento anulado en esta aplicación."), true);
}
