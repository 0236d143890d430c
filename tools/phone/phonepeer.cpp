/*
 * Plays the phone's side of a pairing session. start() arms the deadline and either connects
 * straight to the given address or sends discovery queries every 300 ms until an offer arrives,
 * after which connectTo() opens the TCP session. readSession() splits the incoming bytes into
 * lines, and handle() decodes and dispatches each one: it answers hello with a pair request, ping
 * with pong and each resource with an ack. A session ends in finish(), which takes effect once,
 * closes the socket, writes a "closed" event and makes the event loop exit with the given status.
 */
#include "phonepeer.h"

#include "engine/pairing/pairingprotocol.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cstdio>

using namespace PellimorePairing;

TPhonePeer::TPhonePeer(const Options &options, QObject *parent) : QObject(parent), m_options(options)
{
    // Queries repeat every 300 ms until an offer is taken or finish() stops the timer.
    m_discoveryTimer.setInterval(300);
    connect(&m_discoveryTimer, &QTimer::timeout, this, &TPhonePeer::sendDiscovery);
    m_deadline.setSingleShot(true);
    // Fires only when pairing has not happened within timeoutMs, because handle() stops the
    // deadline on "paired".
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        emitEvent({{QStringLiteral("event"), QStringLiteral("error")},
                   {QStringLiteral("message"), QStringLiteral("timed out before pairing")}});
        finish(QStringLiteral("local"), 1);
    });
}

void TPhonePeer::emitEvent(QJsonObject event)
{
    // Compact JSON keeps each event on a single line, and the flush lets a reading process see
    // each event as it happens rather than when the stdout buffer fills.
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void TPhonePeer::start()
{
    // One deadline covers discovery, connection and pairing together.
    m_deadline.start(m_options.timeoutMs);
    // A non-null host means --connect was given, so discovery is skipped.
    if (!m_options.host.isNull()) {
        connectTo(m_options.host, m_options.port);
        return;
    }
    m_udp = new QUdpSocket(this);
    // Port 0 lets the system choose a local port, and offers are read back on this same socket.
    if (!m_udp->bind(QHostAddress::AnyIPv4, 0)) {
        emitEvent({{QStringLiteral("event"), QStringLiteral("error")},
                   {QStringLiteral("message"), m_udp->errorString()}});
        finish(QStringLiteral("local"), 1);
        return;
    }
    connect(m_udp, &QUdpSocket::readyRead, this, &TPhonePeer::readDiscovery);
    // The first query goes out at once rather than after the first 300 ms tick.
    sendDiscovery();
    m_discoveryTimer.start();
}

void TPhonePeer::sendDiscovery()
{
    m_udp->writeDatagram(encodeMessage(identifiedMessage(QStringLiteral("discover"))), m_options.discoverTo,
                         m_options.discoveryPort);
}

void TPhonePeer::readDiscovery()
{
    // m_udp is null once an offer has been taken, so a late call does nothing.
    while (m_udp && m_udp->hasPendingDatagrams()) {
        // Reading one byte more than MaxDatagramSize exposes an oversized datagram, which the test
        // below skips instead of decoding a truncated one.
        const QNetworkDatagram datagram = m_udp->receiveDatagram(MaxDatagramSize + 1);
        QJsonObject offer;
        if (datagram.data().size() > MaxDatagramSize || !decodeMessage(datagram.data().trimmed(), &offer)
            || offer.value(QLatin1String("type")).toString() != QLatin1String("offer") || !isSameApplication(offer))
            continue;
        const int port = offer.value(QLatin1String("port")).toInt();
        if (port <= 0 || port > 65535)
            continue;
        QHostAddress host = datagram.senderAddress();
        // An IPv4 sender can be reported as an IPv4-mapped IPv6 address; converting it gives the
        // plain form for both the event and the connection.
        bool isIPv4 = false;
        const quint32 ipv4 = host.toIPv4Address(&isIPv4);
        if (isIPv4)
            host = QHostAddress(ipv4);  // from ::ffff:a.b.c.d
        emitEvent({{QStringLiteral("event"), QStringLiteral("discovered")},
                   {QStringLiteral("host"), host.toString()},
                   {QStringLiteral("port"), port},
                   {QStringLiteral("name"), offer.value(QLatin1String("name")).toString()}});
        // The first valid offer wins. The socket is deleted later rather than at once because this
        // code runs inside its own readyRead handler.
        m_discoveryTimer.stop();
        m_udp->close();
        m_udp->deleteLater();
        m_udp = nullptr;
        connectTo(host, quint16(port));
        return;
    }
}

void TPhonePeer::connectTo(const QHostAddress &host, quint16 port)
{
    m_socket = new QTcpSocket(this);
    // Host and port are captured by value, so the event reports the address that was dialled.
    connect(m_socket, &QTcpSocket::connected, this, [this, host, port] {
        emitEvent({{QStringLiteral("event"), QStringLiteral("connected")},
                   {QStringLiteral("host"), host.toString()},
                   {QStringLiteral("port"), int(port)}});
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &TPhonePeer::readSession);
    // A remote close exits with status 0 only if pairing had succeeded.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { finish(QStringLiteral("remote"), m_paired ? 0 : 1); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            return;  // disconnected() follows
        // Any other socket error, such as a refused connection, ends the run with status 1.
        emitEvent({{QStringLiteral("event"), QStringLiteral("error")},
                   {QStringLiteral("message"), m_socket->errorString()}});
        finish(QStringLiteral("local"), 1);
    });
    m_socket->connectToHost(host, port);
}

void TPhonePeer::send(const QJsonObject &message)
{
    // A message sent before the connection is up, or after it is gone, is dropped without a word.
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->write(encodeMessage(message));
        m_socket->flush();
    }
}

void TPhonePeer::sendPair()
{
    QJsonObject pair = identifiedMessage(QStringLiteral("pair"));
    pair.insert(QStringLiteral("id"), m_options.id);
    pair.insert(QStringLiteral("name"), m_options.name);
    pair.insert(QStringLiteral("code"), m_options.code);
    send(pair);
}

void TPhonePeer::readSession()
{
    // Bytes accumulate across reads because a message can arrive split.
    m_buffer.append(m_socket->readAll());
    QList<QByteArray> lines;
    // The lines already taken are handled before an over-limit result ends the session, so they
    // still take effect.
    const bool withinLimit = takeLines(&m_buffer, &lines);
    for (const QByteArray &line : std::as_const(lines)) {
        QJsonObject message;
        // A single undecodable line ends the session as a protocol error.
        if (!decodeMessage(line, &message)) {
            finish(QStringLiteral("protocol"), 1);
            return;
        }
        handle(message);
        // If handle() has finished the session, the remaining lines are ignored.
        if (m_finished)
            return;
    }
    if (!withinLimit)
        finish(QStringLiteral("protocol"), 1);
}

void TPhonePeer::handle(const QJsonObject &message)
{
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == QLatin1String("hello")) {
        if (!isSameApplication(message)) {
            finish(QStringLiteral("protocol"), 1);
            return;
        }
        emitEvent({{QStringLiteral("event"), QStringLiteral("hello")},
                   {QStringLiteral("name"), message.value(QLatin1String("name")).toString()}});
        sendPair();
    } else if (type == QLatin1String("paired")) {
        m_paired = true;
        m_deadline.stop();
        emitEvent({{QStringLiteral("event"), QStringLiteral("paired")},
                   {QStringLiteral("profile"), message.value(QLatin1String("profile")).toString()}});
    } else if (type == QLatin1String("refused")) {
        emitEvent({{QStringLiteral("event"), QStringLiteral("refused")},
                   {QStringLiteral("reason"), message.value(QLatin1String("reason")).toString()},
                   {QStringLiteral("attemptsLeft"), message.value(QLatin1String("attemptsLeft")).toInt()}});
    } else if (type == QLatin1String("resource")) {
        // A resource that arrives before pairing is a protocol error.
        if (!m_paired) {
            finish(QStringLiteral("protocol"), 1);
            return;
        }
        const qint64 sequence = message.value(QLatin1String("seq")).toInteger();
        emitEvent({{QStringLiteral("event"), QStringLiteral("resource")},
                   {QStringLiteral("seq"), sequence},
                   {QStringLiteral("name"), message.value(QLatin1String("name")).toString()},
                   {QStringLiteral("value"), message.value(QLatin1String("value")).toString()}});
        // The ack echoes the same seq. With --no-ack or "ack off", the resource is only reported.
        if (m_options.acknowledge)
            send({{QStringLiteral("type"), QStringLiteral("ack")}, {QStringLiteral("seq"), sequence}});
    } else if (type == QLatin1String("ping")) {
        send({{QStringLiteral("type"), QStringLiteral("pong")}});
    } else if (type == QLatin1String("bye")) {
        // Message types not listed here are ignored.
        finish(QStringLiteral("bye"), m_paired ? 0 : 1);
    }
}

void TPhonePeer::command(const QString &line)
{
    const QString text = line.trimmed();
    // The command is echoed before it runs, so the stream shows it ahead of its effects.
    if (!text.isEmpty())
        emitEvent({{QStringLiteral("event"), QStringLiteral("command")}, {QStringLiteral("command"), text}});
    if (text == QLatin1String("disconnect")) {
        send({{QStringLiteral("type"), QStringLiteral("bye")}});
        // The bye is written before finish(), which flushes it before closing.
        finish(QStringLiteral("local"), 0);
    } else if (text == QLatin1String("drop")) {
        // abort() closes at once, without sending pending data. m_socket is null while discovery
        // is still running.
        if (m_socket)
            m_socket->abort();
        finish(QStringLiteral("local"), 0);
    } else if (text.startsWith(QLatin1String("code "))) {
        // "code" is five letters plus a space. For example, "code  123456" gives the code
        // "123456", and it is sent only if the session is connected.
        m_options.code = text.mid(5).trimmed();
        sendPair();
    } else if (text == QLatin1String("ack on")) {
        m_options.acknowledge = true;
    } else if (text == QLatin1String("ack off")) {
        m_options.acknowledge = false;
    } else if (!text.isEmpty()) {
        emitEvent({{QStringLiteral("event"), QStringLiteral("error")},
                   {QStringLiteral("message"), QStringLiteral("unknown command: ") + text}});
    }
}

void TPhonePeer::finish(const QString &reason, int exitCode)
{
    // Several paths lead here (deadline, socket signals, messages, commands). Only the first one
    // writes "closed" and sets the exit status.
    if (m_finished)
        return;
    m_finished = true;
    m_discoveryTimer.stop();
    m_deadline.stop();
    if (m_socket) {
        // Dropping this object's connections first stops disconnected() and errorOccurred() from
        // reporting events during the shutdown.
        m_socket->disconnect(this);
        if (m_socket->state() == QAbstractSocket::ConnectedState) {
            m_socket->flush();
            m_socket->disconnectFromHost();
            // The disconnect can complete at once. Otherwise the code waits up to 2 s so the
            // remaining data goes out before the process exits.
            if (m_socket->state() != QAbstractSocket::UnconnectedState)
                m_socket->waitForDisconnected(2000);
        }
    }
    emitEvent({{QStringLiteral("event"), QStringLiteral("closed")}, {QStringLiteral("reason"), reason}});
    // This ends app.exec() with exitCode once control returns to the event loop.
    QCoreApplication::exit(exitCode);
}
