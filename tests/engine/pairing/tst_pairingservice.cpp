// The pairing service against the real phone stand-in (tools/phone), on 127.0.0.1.

#include "core/errors.h"
#include "engine/pairing/pairingprotocol.h"
#include "engine/pairing/pairingservice.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Default time-out in milliseconds for waitUntil and TPhone::waitFor. It is also passed to the
// phone as --timeout, so the phone process and the test give up on the same scale.
constexpr int WaitMs = 15000;

// Binds an ephemeral UDP port on loopback and returns the number the system picked. The port is
// released when probe goes out of scope. If the bind fails, the result is 0.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        return 0;
    return probe.localPort();
}

// Waits, processing events, until condition holds or WaitMs pass.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = WaitMs)
{
    // The deadline is fixed once, before the loop, so the total wait stays bounded however often
    // the condition is checked.
    QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before the deadline. A condition that already holds returns true
    // even with a timeout of 0.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop for 10 ms per round. This lets sockets, timers, process pipes
        // and QSignalSpy receive their events while waiting; a plain sleep would block them all.
        QTest::qWait(10);
    }
    return true;
}

// The stand-in phone as a child process; its stdout is one JSON event per line.
class TPhone
{
public:
    // Keeping stderr on its own channel means pump parses only the phone's stdout event lines.
    // Stderr is read separately, in transcript.
    TPhone() { m_process.setProcessChannelMode(QProcess::SeparateChannels); }
    ~TPhone()
    {
        // A phone still running when its test ends is killed, with up to 5 s to finish, so it does
        // not outlive the test or hold its connection open.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The program path comes from the PELLIMORE_PHONE_PROGRAM compile-time macro. The result is
    // false if the process has not started within 10 s.
    bool start(const QStringList &arguments)
    {
        m_process.start(QStringLiteral(PELLIMORE_PHONE_PROGRAM), arguments);
        return m_process.waitForStarted(10000);
    }

    // Parses any newly arrived output first, then filters the whole history in arrival order. An
    // empty type returns every event; otherwise only events whose "event" field equals type are
    // returned.
    QList<QJsonObject> events(const QString &type = {})
    {
        pump();
        QList<QJsonObject> found;
        for (const QJsonObject &event : std::as_const(m_events)) {
            if (type.isEmpty() || event.value(QLatin1String("event")).toString() == type)
                found.append(event);
        }
        return found;
    }

    // The nth (1-based) event of the type, waiting for it; empty after the time-out.
    QJsonObject waitFor(const QString &type, int nth = 1)
    {
        // Each round re-parses the output and stops early once the process has exited. A phone
        // that quit therefore does not cost the full WaitMs.
        QList<QJsonObject> found;
        waitUntil([&] {
            found = events(type);
            return found.size() >= nth || m_process.state() == QProcess::NotRunning;
        });
        // Reads once more after the wait, so lines flushed just as the process ended still count.
        // Example: with nth 2 and only one "resource" event, the result is an empty object.
        found = events(type);
        return found.size() >= nth ? found.at(nth - 1) : QJsonObject();
    }

    // Waits for count "resource" events, then returns all of them, which can be more than count.
    // The callers compare the size themselves.
    QList<QJsonObject> waitForResources(int count)
    {
        waitFor(QStringLiteral("resource"), count);
        return events(QStringLiteral("resource"));
    }

    // Sends one command line to the phone's stdin; the newline terminator is appended here.
    void command(const QByteArray &line) { m_process.write(line + '\n'); }

    // True once the process has stopped; false if it is still running after WaitMs.
    bool waitForExit()
    {
        return waitUntil([this] { return m_process.state() == QProcess::NotRunning; });
    }
    int exitCode() const { return m_process.exitCode(); }
    QProcess &process() { return m_process; }
    // Returns every complete stdout line seen so far, plus stderr. readAllStandardError consumes
    // what it reads, so a second call shows only stderr written since the first.
    QString transcript()
    {
        pump();
        return QString::fromUtf8(m_seen) + QString::fromUtf8(m_process.readAllStandardError());
    }

private:
    // Appends the available stdout to m_buffer and takes out each complete line. A trailing
    // partial line stays buffered until its newline arrives. Example: a buffer of one full line
    // plus half a line yields one event and keeps the half. Lines that are not JSON objects are
    // stored as {"event":"unparsed"}, so they never match a real event type.
    void pump()
    {
        m_buffer.append(m_process.readAllStandardOutput());
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_seen.append(line + '\n');
            m_buffer.remove(0, end + 1);
            const QJsonDocument document = QJsonDocument::fromJson(line);
            m_events.append(document.isObject() ? document.object()
                                                : QJsonObject{{QStringLiteral("event"), QStringLiteral("unparsed")}});
        }
    }

    // The phone child process; it is owned here and ended by the destructor if still running.
    QProcess m_process;
    // Bytes after the last newline, waiting for the rest of their line.
    QByteArray m_buffer;
    // Every complete stdout line received, raw, for transcript.
    QByteArray m_seen;
    // Parsed events in the order their lines arrived; never cleared, so events() and waitFor count
    // from the start of the run.
    QList<QJsonObject> m_events;
};

// Command line for a phone that connects straight to a loopback session port, skipping discovery.
// The phone gets the given code, name and id, and WaitMs as its own time-out.
QStringList connectArguments(quint16 port, const QString &code, const QString &name, const QString &id)
{
    return {QStringLiteral("--connect"), QStringLiteral("127.0.0.1:%1").arg(port),
            QStringLiteral("--code"),    code,
            QStringLiteral("--name"),    name,
            QStringLiteral("--id"),      id,
            QStringLiteral("--timeout"), QString::number(WaitMs)};
}

// Uses the service's current session port. The tests show this port is 0 while pairing is closed.
QStringList connectArguments(const TPairingService &service, const QString &code, const QString &name,
                             const QString &id)
{
    return connectArguments(service.sessionPort(), code, name, id);
}

// A plain TCP connection to the session port that records everything it receives.
class TRawPeer
{
public:
    // The handlers are connected before connectToHost so that neither the connected signal nor the
    // first data can be missed. m_wasConnected separates a refused connection from one that was
    // accepted and then closed.
    explicit TRawPeer(quint16 port)
    {
        QObject::connect(&m_socket, &QTcpSocket::connected, [this] { m_wasConnected = true; });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // Copying is disabled because the lambdas connected in the constructor capture this.
    TRawPeer(const TRawPeer &) = delete;
    TRawPeer &operator=(const TRawPeer &) = delete;

    // True once the socket is back in UnconnectedState. This happens both after a refusal and
    // after the server closes the connection.
    bool isClosed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    bool wasConnected() const { return m_wasConnected; }
    QAbstractSocket::SocketError error() const { return m_socket.error(); }
    QTcpSocket &socket() { return m_socket; }

    // Types of the messages received so far.
    QStringList types()
    {
        // Collects any bytes readyRead has not delivered yet, then re-splits the whole buffer on
        // every call. The list therefore always covers everything received from the start. Empty
        // pieces, such as the one after a final newline, are skipped. Lines decodeMessage rejects
        // are listed as "?".
        m_received += m_socket.readAll();
        QStringList found;
        for (const QByteArray &line : m_received.split('\n')) {
            QJsonObject message;
            if (!line.isEmpty())
                found.append(PellimorePairing::decodeMessage(line, &message)
                                 ? message.value(QLatin1String("type")).toString()
                                 : QStringLiteral("?"));
        }
        return found;
    }

private:
    // The TCP connection to the session port; owned by this peer for its whole life.
    QTcpSocket m_socket;
    // Everything received so far, unsplit; types() parses it afresh each time.
    QByteArray m_received;
    // Set by the connected handler; stays false when the connection is refused.
    bool m_wasConnected = false;
};

// A phone that looks for the application by discovery for a second and gives up.
bool discoveryIsUnanswered(const TPairingService &service)
{
    // The seeker gets a 1000 ms time-out. The check passes only if the seeker exits with code 1
    // and never printed a "discovered" event. A start failure also counts as not unanswered.
    TPhone seeker;
    if (!seeker.start({QStringLiteral("--discover"), QStringLiteral("127.0.0.1"), QStringLiteral("--discovery-port"),
                       QString::number(service.discoveryPort()), QStringLiteral("--code"), QStringLiteral("123456"),
                       QStringLiteral("--timeout"), QStringLiteral("1000")}))
        return false;
    return seeker.waitForExit() && seeker.exitCode() == 1 && seeker.events(QStringLiteral("discovered")).isEmpty();
}

// A phone (or anything else) can no longer open a connection to the port.
bool connectionIsRefused(quint16 port)
{
    // Requires all three conditions: the socket closed, it never reached the connected state, and
    // its error is ConnectionRefusedError. A connection that was accepted and then dropped does
    // not pass.
    TRawPeer peer(port);
    return waitUntil([&] { return peer.isClosed(); }) && !peer.wasConnected()
           && peer.error() == QAbstractSocket::ConnectionRefusedError;
}

// Returns the message of the EPellimoreError thrown by sendStringToFirst. The result is empty if
// the send succeeded. Exceptions of other types are not caught here.
QString sendFailure(TPairingService &service, const QString &value)
{
    try {
        service.sendStringToFirst(QStringLiteral("SMS"), value);
    } catch (const EPellimoreError &error) {
        return error.message();
    }
    return {};
}

} // namespace

// Every slot builds its own service and phones, so no state carries over between tests. Slots
// named *_data supply the rows of the slot with the same name.
class TestPairingService : public QObject
{
    Q_OBJECT

private:
    // A service on 127.0.0.1 with pairing open; configure runs before it starts.
    std::unique_ptr<TPairingService> makeService(const std::function<void(TPairingService &)> &configure = {},
                                                 bool open = true)
    {
        // The defaults come first so that configure can override them, and configure runs before
        // start so its settings are in place when the service begins listening.
        auto service = std::make_unique<TPairingService>();
        service->setListenAddress(QHostAddress::LocalHost);
        service->setDiscoveryPort(freeUdpPort());
        service->setLocalName(QStringLiteral("Escritorio de prueba"));
        if (configure)
            configure(*service);
        service->start();
        // With open false, the service is running but pairing stays closed.
        if (open)
            service->openPairing();
        return service;
    }

    // Starts a phone with the current code and waits until the service reports it paired.
    bool pairPhone(TPairingService &service, TPhone &phone, const QString &name, const QString &id,
                   const QStringList &extra = {})
    {
        // The spy exists before the phone starts, so a quick paired signal cannot be missed. The
        // code is read at call time; the first test shows it changes after each successful
        // pairing.
        QSignalSpy paired(&service, &TPairingService::paired);
        if (!phone.start(connectArguments(service, service.pairingCode(), name, id) + extra))
            return false;
        // Exactly one paired signal since the spy was made counts as success. On a time-out, the
        // phone's output is logged to help explain the failure.
        if (!waitUntil([&] { return paired.count() == 1; })) {
            qWarning("phone did not pair: %s", qPrintable(phone.transcript()));
            return false;
        }
        // Also requires the phone's own "paired" event, so both sides agree the pairing happened.
        return !phone.waitFor(QStringLiteral("paired")).isEmpty();
    }

private slots:
    void discoveryFindsTheServiceAndPairs();
    void discoveryAnswersOnlyOwnQueries_data();
    void discoveryAnswersOnlyOwnQueries();
    void closedPairingAcceptsNothing();
    void pairingExpiresAfterItsTime();
    void resourcesArriveExactlyAndInOrder();
    void wrongCodeThenRightCode();
    void threeWrongCodesLockOutUntilReopened();
    void floodOfConnectionsIsCappedAndTimesOut();
    void pairedPhoneKeepsReceivingAfterPairingCloses();
    void unpairedPeerReceivesNothing();
    void unpairOnDisconnect_data();
    void unpairOnDisconnect();
    void silentPhoneIsDropped_data();
    void silentPhoneIsDropped();
    void sendingWithoutPhoneFails();
    void deliverFromWorkerThread();
    void profileListFollowsPairingOrder();
    void samePhoneReconnectingReplacesItsSession();
    void peerThatNeverProvesTheCodeIsDropped();
    void protocolViolationsCloseTheConnection_data();
    void protocolViolationsCloseTheConnection();
    void restartEndsSessionsAndClosesPairing();
};

void TestPairingService::discoveryFindsTheServiceAndPairs()
{
    // makeService opens pairing, so a six-character code is expected before any phone exists.
    auto service = makeService();
    QVERIFY(service->isPairingOpen());
    const QString code = service->pairingCode();
    QCOMPARE(code.size(), 6);
    QSignalSpy paired(service.get(), &TPairingService::paired);
    QSignalSpy codeChanged(service.get(), &TPairingService::pairingCodeChanged);

    TPhone phone;
    // This phone finds the service by a UDP query to the discovery port instead of being given the
    // session port. It then pairs with the code.
    QVERIFY(phone.start({QStringLiteral("--discover"), QStringLiteral("127.0.0.1"), QStringLiteral("--discovery-port"),
                         QString::number(service->discoveryPort()), QStringLiteral("--code"), code,
                         QStringLiteral("--name"), QStringLiteral("Pixel de Ana"), QStringLiteral("--id"),
                         QStringLiteral("phone-1"), QStringLiteral("--timeout"), QString::number(WaitMs)}));

    // The "discovered" event reports the offered port, host and local name. The port must equal
    // the session port the service listens on.
    const QJsonObject discovered = phone.waitFor(QStringLiteral("discovered"));
    QVERIFY2(!discovered.isEmpty(), qPrintable(phone.transcript()));
    QCOMPARE(discovered.value(QLatin1String("port")).toInt(), int(service->sessionPort()));
    QCOMPARE(discovered.value(QLatin1String("host")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(discovered.value(QLatin1String("name")).toString(), QStringLiteral("Escritorio de prueba"));

    QVERIFY(waitUntil([&] { return paired.count() == 1; }));
    // The first argument of the paired signal is the TRemoteProfile. Its group is not on the
    // phone's command line, yet the profile must carry this value.
    const auto profile = paired.at(0).at(0).value<TRemoteProfile>();
    QCOMPARE(profile.id, QStringLiteral("phone-1"));
    QCOMPARE(profile.name, QStringLiteral("Pixel de Ana"));
    QCOMPARE(profile.group, QStringLiteral("Pellimore"));
    QVERIFY(profile.address.isLoopback());
    QCOMPARE(phone.waitFor(QStringLiteral("paired")).value(QLatin1String("profile")).toString(),
             QStringLiteral("phone-1"));

    const QList<TRemoteProfile> profiles = service->remoteProfiles();
    QCOMPARE(profiles.size(), 1);
    QCOMPARE(profiles.first().id, QStringLiteral("phone-1"));
    QVERIFY(service->hasRemoteProfile());

    // The code is used up.
    QCOMPARE(codeChanged.count(), 1);
    // One change, and its new value is the current code. This shows a fresh code replaced the one
    // used, rather than the code being emptied.
    QCOMPARE(codeChanged.at(0).at(0).toString(), service->pairingCode());
}

void TestPairingService::discoveryAnswersOnlyOwnQueries_data()
{
    // Each row is a single datagram to which the service must not answer.
    QTest::addColumn<QByteArray>("query");
    // Builds a compact JSON query from app, group and type, with version 1, so each row differs
    // from a valid query in one field only.
    const auto query = [](const QString &app, const QString &group, const QString &type) {
        return QJsonDocument(QJsonObject{{QStringLiteral("type"), type},
                                         {QStringLiteral("app"), app},
                                         {QStringLiteral("group"), group},
                                         {QStringLiteral("version"), 1}})
            .toJson(QJsonDocument::Compact);
    };
    QTest::newRow("other application") << query(QStringLiteral("otra"), QStringLiteral("Pellimore"),
                                                QStringLiteral("discover"));
    QTest::newRow("other group") << query(QStringLiteral("pellimore"), QStringLiteral("Otro"),
                                          QStringLiteral("discover"));
    QTest::newRow("not a query") << query(QStringLiteral("pellimore"), QStringLiteral("Pellimore"),
                                          QStringLiteral("offer"));
    QTest::newRow("not JSON") << QByteArray("pellimore Pellimore discover");
    QByteArray oversized = query(QStringLiteral("pellimore"), QStringLiteral("Pellimore"), QStringLiteral("discover"));
    // A valid query padded with MaxDatagramSize spaces. Its total length exceeds MaxDatagramSize
    // by the length of the query itself.
    oversized.append(QByteArray(PellimorePairing::MaxDatagramSize, ' '));
    QTest::newRow("oversized") << oversized;
}

void TestPairingService::discoveryAnswersOnlyOwnQueries()
{
    QFETCH(QByteArray, query);
    auto service = makeService();
    QUdpSocket phone;
    QVERIFY(phone.bind(QHostAddress::LocalHost, 0));
    // A query built by the protocol helpers for this application; it is used as the known-good
    // probe.
    const QByteArray good = PellimorePairing::encodeMessage(PellimorePairing::identifiedMessage(QStringLiteral("discover")));

    // Queries are answered in order: foreign, good, good must give exactly two offers.
    QList<QNetworkDatagram> answers;
    // The handler drains every pending datagram on each readyRead, so answers arriving together
    // are all counted.
    QObject::connect(&phone, &QUdpSocket::readyRead, [&] {
        while (phone.hasPendingDatagrams())
            answers.append(phone.receiveDatagram());
    });
    phone.writeDatagram(query, QHostAddress::LocalHost, service->discoveryPort());
    phone.writeDatagram(good, QHostAddress::LocalHost, service->discoveryPort());
    // The bad query is sent before the first good one. Waiting for that first answer before
    // sending the second means exactly two offers can only come from the two good queries. An
    // offer to the bad query would make the count three.
    QVERIFY(waitUntil([&] { return !answers.isEmpty(); }));
    phone.writeDatagram(good, QHostAddress::LocalHost, service->discoveryPort());
    QVERIFY(waitUntil([&] { return answers.size() >= 2; }));
    QCOMPARE(answers.size(), 2);
    for (const QNetworkDatagram &answer : std::as_const(answers)) {
        QJsonObject offer;
        // The datagram is trimmed before decoding to drop any surrounding whitespace, such as a
        // line terminator.
        QVERIFY(PellimorePairing::decodeMessage(answer.data().trimmed(), &offer));
        QCOMPARE(offer.value(QLatin1String("type")).toString(), QStringLiteral("offer"));
        QVERIFY(PellimorePairing::isSameApplication(offer));
        QCOMPARE(offer.value(QLatin1String("port")).toInt(), int(service->sessionPort()));
    }
}

void TestPairingService::closedPairingAcceptsNothing()
{
    // Started, never opened: no code, no session port, no answer to discovery.
    auto service = makeService({}, false);
    QVERIFY(service->isRunning());
    QVERIFY(!service->isPairingOpen());
    QVERIFY(service->pairingCode().isEmpty());
    // With pairing closed, the session port reads 0; there is nothing to connect to.
    QCOMPARE(service->sessionPort(), quint16(0));
    QVERIFY(discoveryIsUnanswered(*service));

    // Opened: a peer connects and waits for its code.
    service->openPairing();
    const quint16 port = service->sessionPort();
    QVERIFY(port != 0);
    const QString code = service->pairingCode();
    QCOMPARE(code.size(), 6);
    TRawPeer waiting(port);
    // The service greets a new connection with "hello" and then waits for the code.
    QVERIFY(waitUntil([&] { return waiting.types().contains(QStringLiteral("hello")); }));
    QCOMPARE(service->unpairedConnectionCount(), 1);

    QSignalSpy codeChanged(service.get(), &TPairingService::pairingCodeChanged);
    // Named closedByTime because, as asserted below, pairingClosed is not emitted when the user
    // closes pairing.
    QSignalSpy closedByTime(service.get(), &TPairingService::pairingClosed);
    service->closePairing();
    QVERIFY(!service->isPairingOpen());
    QVERIFY(service->pairingCode().isEmpty());
    QCOMPARE(codeChanged.count(), 1);
    // The code's one change is to an empty string. Closing pairing does not make a new code.
    QCOMPARE(codeChanged.at(0).at(0).toString(), QString());
    QCOMPARE(closedByTime.count(), 0);  // closed by the user, not by its time
    QCOMPARE(service->sessionPort(), quint16(0));

    // The waiting peer is sent away; nobody can connect, not even with the code shown.
    QVERIFY(waitUntil([&] { return waiting.isClosed(); }));
    // The waiting peer is told "bye" before its connection is closed.
    QCOMPARE(waiting.types(), QStringList({QStringLiteral("hello"), QStringLiteral("bye")}));
    QCOMPARE(service->unpairedConnectionCount(), 0);
    // The port captured while pairing was open now refuses connections outright.
    QVERIFY(connectionIsRefused(port));
    TPhone phone;
    // A phone given the old port and the code that was shown still fails and exits with code 1.
    QVERIFY(phone.start(connectArguments(port, code, QStringLiteral("Pixel"), QStringLiteral("phone-1"))));
    QVERIFY(phone.waitForExit());
    QCOMPARE(phone.exitCode(), 1);
    QVERIFY(phone.events(QStringLiteral("paired")).isEmpty());
    QVERIFY(!service->hasRemoteProfile());
    QVERIFY(discoveryIsUnanswered(*service));
}

void TestPairingService::pairingExpiresAfterItsTime()
{
    auto service = makeService();
    TPhone phone;
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel"), QStringLiteral("phone-1")));

    // Opened again with a short time: it closes by itself.
    QSignalSpy closedByTime(service.get(), &TPairingService::pairingClosed);
    QSignalSpy codeChanged(service.get(), &TPairingService::pairingCodeChanged);
    QSignalSpy unpaired(service.get(), &TPairingService::unpaired);
    // Reopened with an argument of 300, the short time after which pairing must close by itself.
    service->openPairing(300);
    const quint16 port = service->sessionPort();
    QVERIFY(service->isPairingOpen());
    QVERIFY(closedByTime.wait(WaitMs));
    QCOMPARE(closedByTime.count(), 1);
    QVERIFY(!service->isPairingOpen());
    QVERIFY(service->pairingCode().isEmpty());
    // Two changes: a new code when pairing reopened, then an empty one when it expired.
    QCOMPARE(codeChanged.count(), 2);
    QCOMPARE(codeChanged.last().at(0).toString(), QString());
    QVERIFY(connectionIsRefused(port));
    QVERIFY(discoveryIsUnanswered(*service));

    // The phone paired before stays paired.
    QCOMPARE(unpaired.count(), 0);
    // Sending still reaches the phone paired earlier, after pairing itself has closed.
    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    QCOMPARE(phone.waitFor(QStringLiteral("resource")).value(QLatin1String("value")).toString(),
             QStringLiteral("Finish=1"));
}

void TestPairingService::resourcesArriveExactlyAndInOrder()
{
    auto service = makeService();
    TPhone phone;
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel"), QStringLiteral("phone-1")));
    // Created after pairing, so it counts only acknowledgements of the resources sent below.
    QSignalSpy acknowledged(service.get(), &TPairingService::resourceAcknowledged);

    // The values contain quotes, non-ASCII letters, an empty text, embedded newline, carriage
    // return and tab, a character outside the Basic Multilingual Plane, and 20000 characters. Each
    // must reach the phone unchanged over the line-based protocol.
    const QStringList values = {
        QStringLiteral("\"Phone=600111222\",\"Text=Hola Ana, tu pedido está listo\""),
        QStringLiteral("\"Phone=+34 600 111 222\",\"Text=Dice \"hola\", y se va\""),
        QStringLiteral("\"Phone=abc\",\"Text=\""),
        QStringLiteral("\"Phone=611\",\"Text=Línea uno\nLínea dos\r\n\tfin\""),
        QStringLiteral("\"Phone=612\",\"Text=Año nuevo: ¡50 € de descuento! \U0001F600\""),
        QStringLiteral("\"Phone=613\",\"Text=%1\"").arg(QString(20000, QLatin1Char('x'))),
        QStringLiteral("Finish=1"),
    };
    // Every value is sent before the test waits at all, so they are queued back to back.
    QList<TDelivery> deliveries;
    for (const QString &value : values)
        deliveries.append(service->sendStringToFirst(QStringLiteral("SMS"), value));

    // The phone reports resources in the order received. Sequence numbers start at 1 and rise by
    // one per send; the phone's "seq" and TDelivery::sequence must agree. Example: the seventh
    // value has seq 7.
    const QList<QJsonObject> received = phone.waitForResources(int(values.size()));
    QCOMPARE(received.size(), values.size());
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(received.at(i).value(QLatin1String("name")).toString(), QStringLiteral("SMS"));
        QCOMPARE(received.at(i).value(QLatin1String("value")).toString(), values.at(i));
        QCOMPARE(received.at(i).value(QLatin1String("seq")).toInteger(), qint64(i + 1));
        QCOMPARE(deliveries.at(i).sequence(), quint64(i + 1));
    }
    // Every TDelivery must become acknowledged. The resourceAcknowledged signal fires once per
    // value, with the phone's id as its first argument.
    QVERIFY(waitUntil([&] {
        return std::all_of(deliveries.cbegin(), deliveries.cend(), [](const TDelivery &d) { return d.isAcknowledged(); });
    }));
    QCOMPARE(acknowledged.count(), values.size());
    QCOMPARE(acknowledged.last().at(0).toString(), QStringLiteral("phone-1"));
}

void TestPairingService::wrongCodeThenRightCode()
{
    auto service = makeService();
    QSignalSpy refused(service.get(), &TPairingService::pairingRefused);
    QSignalSpy paired(service.get(), &TPairingService::paired);
    const QString code = service->pairingCode();
    // The wrong code must differ from the real one: 000000 unless the code happens to be 000000,
    // in which case 111111.
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");

    TPhone phone;
    QVERIFY(phone.start(connectArguments(*service, wrong, QStringLiteral("Pixel"), QStringLiteral("phone-1"))));
    const QJsonObject refusal = phone.waitFor(QStringLiteral("refused"));
    QCOMPARE(refusal.value(QLatin1String("reason")).toString(), QStringLiteral("code"));
    // After one wrong code, the refusal reports 2 attempts left.
    QCOMPARE(refusal.value(QLatin1String("attemptsLeft")).toInt(), 2);
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.at(0).at(0).toString(), QStringLiteral("Pixel"));
    QVERIFY(!service->hasRemoteProfile());
    // A refused phone is not paired, so sending fails with the no-phone text.
    QCOMPARE(sendFailure(*service, QStringLiteral("Finish=1")), TPairingService::noPhoneText());
    QCOMPARE(service->pairingCode(), code);  // one wrong attempt does not change it

    // The refused phone keeps its connection and retries with the right code over the same
    // session.
    phone.command("code " + code.toUtf8());
    QVERIFY(waitUntil([&] { return paired.count() == 1; }));
    QVERIFY(!phone.waitFor(QStringLiteral("paired")).isEmpty());
    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    QCOMPARE(phone.waitFor(QStringLiteral("resource")).value(QLatin1String("value")).toString(),
             QStringLiteral("Finish=1"));
}

void TestPairingService::threeWrongCodesLockOutUntilReopened()
{
    auto service = makeService();
    QSignalSpy refused(service.get(), &TPairingService::pairingRefused);
    QSignalSpy codeChanged(service.get(), &TPairingService::pairingCodeChanged);
    QSignalSpy closedByTime(service.get(), &TPairingService::pairingClosed);
    const QString code = service->pairingCode();
    const quint16 port = service->sessionPort();
    // Offsets the real code by n, modulo 1000000, and pads it to six digits, so for n from 1 to 3
    // it never equals the code. Example: code 999999 with n 1 gives 000000.
    const auto wrongCode = [&](int n) {
        return QStringLiteral("%1").arg((code.toInt() + n) % 1000000, 6, 10, QLatin1Char('0'));
    };

    // Two guessers share the three attempts.
    TPhone first, second;
    QVERIFY(first.start(connectArguments(port, wrongCode(1), QStringLiteral("Intruso"), QStringLiteral("x"))));
    // The two connections share one attempt counter: 2 left after the first guess, 1 after the
    // second guess from another connection.
    QCOMPARE(first.waitFor(QStringLiteral("refused")).value(QLatin1String("attemptsLeft")).toInt(), 2);
    QVERIFY(second.start(connectArguments(port, wrongCode(2), QStringLiteral("Otro"), QStringLiteral("y"))));
    QCOMPARE(second.waitFor(QStringLiteral("refused")).value(QLatin1String("attemptsLeft")).toInt(), 1);
    // The third wrong guess uses the last attempt and brings the count to zero.
    first.command("code " + wrongCode(3).toUtf8());
    QVERIFY(first.waitForExit());
    QVERIFY(second.waitForExit());  // sent away too, although it had tried only once
    QCOMPARE(first.exitCode(), 1);
    QCOMPARE(second.exitCode(), 1);
    // The final refusal reports 0 attempts left.
    QCOMPARE(first.events(QStringLiteral("refused")).last().value(QLatin1String("attemptsLeft")).toInt(), 0);
    QCOMPARE(refused.count(), 3);
    // The second argument of pairingRefused is the number of attempts left.
    QCOMPARE(refused.last().at(1).toInt(), 0);

    // Pairing is closed and no new code was made.
    QVERIFY(!service->isPairingOpen());
    QVERIFY(service->pairingCode().isEmpty());
    // Lockout empties the code exactly once and does not replace it.
    QCOMPARE(codeChanged.count(), 1);
    QCOMPARE(codeChanged.at(0).at(0).toString(), QString());
    // pairingClosed stays silent: the lockout is not a closure by time.
    QCOMPARE(closedByTime.count(), 0);
    // Both guessers were dropped, so no connection is left waiting for a code.
    QCOMPARE(service->unpairedConnectionCount(), 0);

    // Even the right code gets nowhere now.
    TPhone rightful;
    // The port and code from before the lockout no longer lead to a pairing.
    QVERIFY(rightful.start(connectArguments(port, code, QStringLiteral("Pixel"), QStringLiteral("phone-1"))));
    QVERIFY(rightful.waitForExit());
    QCOMPARE(rightful.exitCode(), 1);
    QVERIFY(rightful.events(QStringLiteral("paired")).isEmpty());
    QVERIFY(connectionIsRefused(port));
    QVERIFY(discoveryIsUnanswered(*service));
    QVERIFY(!service->hasRemoteProfile());

    // Opened again, with a new code and three fresh attempts.
    service->openPairing();
    QVERIFY(service->isPairingOpen());
    // Reopening after the lockout makes a new six-character code.
    QCOMPARE(service->pairingCode().size(), 6);
    TPhone again;
    QVERIFY(again.start(connectArguments(*service, wrongCode(4), QStringLiteral("Pixel"), QStringLiteral("phone-1"))));
    // The new opening starts with three attempts again, so one wrong guess leaves 2.
    QCOMPARE(again.waitFor(QStringLiteral("refused")).value(QLatin1String("attemptsLeft")).toInt(), 2);
    // Created after the wrong guess, so it counts only the pairing made with the new code.
    QSignalSpy paired(service.get(), &TPairingService::paired);
    again.command("code " + service->pairingCode().toUtf8());
    QVERIFY(waitUntil([&] { return paired.count() == 1; }));
    QVERIFY(!again.waitFor(QStringLiteral("paired")).isEmpty());
}

void TestPairingService::floodOfConnectionsIsCappedAndTimesOut()
{
    // The handshake time-out is set through configure, so it is already in place when the service
    // starts.
    auto service = makeService([](TPairingService &s) { s.setHandshakeTimeout(4000); });
    QSignalSpy refused(service.get(), &TPairingService::pairingRefused);
    const quint16 port = service->sessionPort();
    std::vector<std::unique_ptr<TRawPeer>> flood;
    // Twelve raw peers connect at once; none of them ever sends a code.
    for (int i = 0; i < 12; ++i)
        flood.push_back(std::make_unique<TRawPeer>(port));
    // Counts the peers in the flood that pass the given check.
    const auto count = [&](const std::function<bool(TRawPeer &)> &test) {
        return std::count_if(flood.begin(), flood.end(), [&](const std::unique_ptr<TRawPeer> &p) { return test(*p); });
    };
    // A peer that was let in receives "hello" as its first message.
    const auto greeted = [](TRawPeer &p) { return p.types().value(0) == QLatin1String("hello"); };
    // A peer that was turned away is closed without having received anything.
    const auto turnedAway = [](TRawPeer &p) { return p.isClosed() && p.types().isEmpty(); };

    // Four may wait for their code; the others are closed at once, without a word.
    QVERIFY(waitUntil([&] { return count(greeted) == 4 && count(turnedAway) == 8; }));
    QCOMPARE(service->unpairedConnectionCount(), 4);
    // At this point only the eight are closed; the four greeted peers are still waiting.
    QCOMPARE(count([](TRawPeer &p) { return p.isClosed(); }), 8);
    // While four are waiting, a further connection is also turned away without a word.
    TRawPeer latecomer(port);
    QVERIFY(waitUntil([&] { return latecomer.isClosed(); }));
    QVERIFY(latecomer.types().isEmpty());

    // The four are sent away when their time is up.
    QVERIFY(waitUntil([&] { return count([](TRawPeer &p) { return p.isClosed(); }) == 12; }));
    for (const auto &peer : flood) {
        // The greeted peers were told "bye" before being closed, unlike the eight that were turned
        // away.
        if (greeted(*peer))
            QCOMPARE(peer->types(), QStringList({QStringLiteral("hello"), QStringLiteral("bye")}));
    }
    QCOMPARE(service->unpairedConnectionCount(), 0);

    // The flood used up no attempt: the phone pairs with the code shown.
    QCOMPARE(refused.count(), 0);
    QVERIFY(service->isPairingOpen());
    TPhone phone;
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel"), QStringLiteral("phone-1")));
}

void TestPairingService::pairedPhoneKeepsReceivingAfterPairingCloses()
{
    // Opening pairing also starts a service that was not started.
    auto service = std::make_unique<TPairingService>();
    service->setListenAddress(QHostAddress::LocalHost);
    service->setDiscoveryPort(freeUdpPort());
    // Not started yet, because only the setters have run.
    QVERIFY(!service->isRunning());
    service->openPairing();
    QVERIFY(service->isRunning());
    // The session port is captured while pairing is open, so it can be checked again after
    // closing.
    const quint16 port = service->sessionPort();
    TPhone phone;
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel"), QStringLiteral("phone-1")));
    QSignalSpy unpaired(service.get(), &TPairingService::unpaired);

    // Closing pairing leaves the already-paired phone in the profile list and able to receive.
    service->closePairing();
    QVERIFY(service->hasRemoteProfile());
    const QStringList values = {QStringLiteral("\"Phone=600\",\"Text=Hola\""), QStringLiteral("Finish=1")};
    for (const QString &value : values)
        service->sendStringToFirst(QStringLiteral("SMS"), value);
    const QList<QJsonObject> received = phone.waitForResources(2);
    QCOMPARE(received.size(), 2);
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(received.at(i).value(QLatin1String("value")).toString(), values.at(i));
    QCOMPARE(unpaired.count(), 0);

    // Once it leaves it cannot come back until pairing is opened again.
    phone.command("disconnect");
    QVERIFY(waitUntil([&] { return unpaired.count() == 1; }));
    // With pairing closed, the port that phone used refuses any new connection.
    QVERIFY(connectionIsRefused(port));
    QVERIFY(!service->hasRemoteProfile());
}

void TestPairingService::unpairedPeerReceivesNothing()
{
    auto service = makeService();
    TPhone owner;
    QVERIFY(pairPhone(*service, owner, QStringLiteral("Pixel"), QStringLiteral("owner")));

    TPhone intruder;
    // A five-digit code cannot match the six-digit code, so this peer is refused.
    QVERIFY(intruder.start(connectArguments(*service, QStringLiteral("12345"), QStringLiteral("Intruso"),
                                            QStringLiteral("intruder"))));
    QVERIFY(!intruder.waitFor(QStringLiteral("refused")).isEmpty());
    // The refused intruder is still connected and counted as an unpaired connection.
    QCOMPARE(service->unpairedConnectionCount(), 1);

    // sendStringToFirst goes to the first paired phone, the owner, never to the unpaired intruder.
    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("\"Phone=600\",\"Text=Solo para el dueño\""));
    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    QCOMPARE(owner.waitForResources(2).size(), 2);
    // End the intruder's session and look at everything it ever got.
    intruder.command("disconnect");
    QVERIFY(intruder.waitForExit());
    // The intruder's full event history is checked after its exit, so any resource it was sent
    // would be listed here.
    QVERIFY(intruder.events(QStringLiteral("resource")).isEmpty());
    QCOMPARE(service->remoteProfiles().size(), 1);
    QCOMPARE(service->remoteProfiles().first().id, QStringLiteral("owner"));
}

void TestPairingService::unpairOnDisconnect_data()
{
    // how is either a command written to the phone's stdin or "kill". reason is the expected
    // second argument of unpaired.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    // A goodbye yields its own reason text; a drop without a word and a killed process share the
    // other text.
    QTest::newRow("goodbye") << "disconnect" << "El teléfono cerró la sesión.";
    QTest::newRow("closed without a word") << "drop" << "El teléfono se desconectó.";
    QTest::newRow("process killed") << "kill" << "El teléfono se desconectó.";
}

void TestPairingService::unpairOnDisconnect()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    auto service = makeService();
    TPhone phone;
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel de Ana"), QStringLiteral("phone-1")));
    QSignalSpy unpaired(service.get(), &TPairingService::unpaired);
    QSignalSpy changed(service.get(), &TPairingService::remoteProfilesChanged);

    // Killing the process ends it without the phone sending anything; the other rows are stdin
    // commands to the phone.
    if (how == QLatin1String("kill"))
        phone.process().kill();
    else
        phone.command(how.toUtf8());
    QVERIFY(waitUntil([&] { return unpaired.count() == 1; }));
    const auto profile = unpaired.at(0).at(0).value<TRemoteProfile>();
    QCOMPARE(profile.id, QStringLiteral("phone-1"));
    QCOMPARE(profile.name, QStringLiteral("Pixel de Ana"));
    QCOMPARE(unpaired.at(0).at(1).toString(), reason);
    // The profile list changes once, when the phone is removed.
    QCOMPARE(changed.count(), 1);
    QVERIFY(service->remoteProfiles().isEmpty());
    QCOMPARE(sendFailure(*service, QStringLiteral("Finish=1")), TPairingService::noPhoneText());
}

void TestPairingService::silentPhoneIsDropped_data()
{
    // Each row makes the phone go silent in a different way. The interval that should detect it is
    // short; the other interval is long enough not to interfere.
    QTest::addColumn<bool>("stopProcess");
    QTest::addColumn<int>("acknowledgeTimeout");
    QTest::addColumn<int>("heartbeatInterval");
    // The phone runs with --no-ack and the acknowledgement time-out is 300 ms; the heartbeat
    // interval is 60 s.
    QTest::newRow("resources not acknowledged") << false << 300 << 60000;
    // The process is frozen and the heartbeat interval is 200 ms; the acknowledgement time-out is
    // 60 s.
    QTest::newRow("process frozen, no heartbeat") << true << 60000 << 200;
}

// A phone that stays connected but no longer answers is unpaired, and what was
// handed to it is reported lost.
void TestPairingService::silentPhoneIsDropped()
{
    QFETCH(bool, stopProcess);
    QFETCH(int, acknowledgeTimeout);
    QFETCH(int, heartbeatInterval);
    // Configured before openPairing, which also starts the service, so both time-outs apply from
    // the start.
    auto service = std::make_unique<TPairingService>();
    service->setListenAddress(QHostAddress::LocalHost);
    service->setDiscoveryPort(freeUdpPort());
    service->setAcknowledgeTimeout(acknowledgeTimeout);
    service->setHeartbeatInterval(heartbeatInterval);
    service->openPairing();
    TPhone phone;
    // --no-ack is passed only in the row where the process is not frozen.
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel"), QStringLiteral("phone-1"),
                      stopProcess ? QStringList() : QStringList{QStringLiteral("--no-ack")}));
    QSignalSpy unpaired(service.get(), &TPairingService::unpaired);
    // SIGSTOP freezes the process while the operating system keeps its TCP connection open, so the
    // service sees a connection that no longer answers.
    if (stopProcess)
        ::kill(pid_t(phone.process().processId()), SIGSTOP);

    // The delivery is handed over before the drop; it must end up Lost, with an error text.
    const TDelivery delivery = service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    QVERIFY(waitUntil([&] { return unpaired.count() == 1; }));
    QCOMPARE(delivery.state(), TDelivery::Lost);
    QVERIFY(!delivery.errorText().isEmpty());
    QVERIFY(!service->hasRemoteProfile());
    if (stopProcess)
        ::kill(pid_t(phone.process().processId()), SIGCONT);
    else
        QCOMPARE(phone.waitFor(QStringLiteral("resource")).value(QLatin1String("value")).toString(),
                 QStringLiteral("Finish=1"));
}

void TestPairingService::sendingWithoutPhoneFails()
{
    auto service = makeService();
    QCOMPARE(sendFailure(*service, QStringLiteral("Finish=1")), TPairingService::noPhoneText());
    // Sending to an id that is not paired also throws EPellimoreError.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError,
                             service->sendString(QStringLiteral("nobody"), QStringLiteral("SMS"), QStringLiteral("x")));
    // A default-constructed TDelivery is not acknowledged, and waiting on it for 0 ms returns
    // false.
    QVERIFY(!TDelivery().isAcknowledged());
    QVERIFY(!TDelivery().wait(0));

    // The worker's call, from another thread.
    QString error;
    // deliverToFirst is called from a separate QThread. Its exception is caught there, and the
    // message is stored for this thread to check after the worker finishes.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
            service->deliverToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
        } catch (const EPellimoreError &e) {
            error = e.message();
        }
    }));
    worker->start();
    // waitUntil, not QThread::wait, keeps this thread's event loop running while the worker is
    // busy.
    QVERIFY(waitUntil([&] { return worker->isFinished(); }));
    QCOMPARE(error, TPairingService::noPhoneText());
}

void TestPairingService::deliverFromWorkerThread()
{
    auto service = std::make_unique<TPairingService>();
    service->setListenAddress(QHostAddress::LocalHost);
    service->setDiscoveryPort(freeUdpPort());
    // A 1000 ms acknowledgement time-out, so the failure in the second part of the test comes
    // quickly.
    service->setAcknowledgeTimeout(1000);
    service->openPairing();
    TPhone phone;
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel"), QStringLiteral("phone-1")));

    const QStringList texts = {QStringLiteral("\"Phone=600\",\"Text=Uno\""),
                               QStringLiteral("\"Phone=601\",\"Text=Dos\""), QStringLiteral("Finish=1")};
    QStringList errors;
    // Runs the values in order on a new thread and collects any error messages. The worker is
    // polled with events processed, then joined with wait, so it has stopped before its QThread is
    // destroyed and before errors is read.
    const auto runWorker = [&](const QStringList &values) {
        std::unique_ptr<QThread> worker(QThread::create([&] {
            for (const QString &value : values) {
                try {
                    service->deliverToFirst(QStringLiteral("SMS"), value);
                } catch (const EPellimoreError &e) {
                    errors.append(e.message());
                }
            }
        }));
        worker->start();
        return waitUntil([&] { return worker->isFinished(); }) && worker->wait(WaitMs);
    };
    QVERIFY(runWorker(texts));
    // All three deliveries from the worker succeed while the phone acknowledges.
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    const QList<QJsonObject> received = phone.waitForResources(3);
    QCOMPARE(received.size(), 3);
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(received.at(i).value(QLatin1String("value")).toString(), texts.at(i));

    // The phone stops acknowledging: the first text fails, the phone is dropped,
    // and the next one finds no phone.
    phone.command("ack off");
    // Waits for the phone's "command" event, so the phone has taken "ack off" before anything more
    // is sent.
    QVERIFY(!phone.waitFor(QStringLiteral("command")).isEmpty());
    QVERIFY(runWorker({QStringLiteral("Finish=1"), QStringLiteral("Finish=1")}));
    // Both calls fail. The first fails with an error other than the no-phone text. Because that
    // failure drops the phone, the second finds no phone at all.
    QCOMPARE(errors.size(), 2);
    QVERIFY(errors.at(0) != TPairingService::noPhoneText());
    QCOMPARE(errors.at(1), TPairingService::noPhoneText());
}

void TestPairingService::profileListFollowsPairingOrder()
{
    auto service = makeService();
    TPhone first, second;
    QVERIFY(pairPhone(*service, first, QStringLiteral("Primero"), QStringLiteral("a")));
    // The second pairing uses the fresh code made after the first pairing.
    QVERIFY(pairPhone(*service, second, QStringLiteral("Segundo"), QStringLiteral("b")));

    QList<TRemoteProfile> profiles = service->remoteProfiles();
    QCOMPARE(profiles.size(), 2);
    QCOMPARE(profiles.at(0).name, QStringLiteral("Primero"));
    QCOMPARE(profiles.at(1).name, QStringLiteral("Segundo"));

    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    // sendString picks the phone by id ("b"); sendStringToFirst picks the earliest paired phone
    // ("a").
    service->sendString(QStringLiteral("b"), QStringLiteral("SMS"), QStringLiteral("\"Phone=1\",\"Text=B\""));
    QCOMPARE(first.waitFor(QStringLiteral("resource")).value(QLatin1String("value")).toString(),
             QStringLiteral("Finish=1"));
    QCOMPARE(second.waitFor(QStringLiteral("resource")).value(QLatin1String("value")).toString(),
             QStringLiteral("\"Phone=1\",\"Text=B\""));

    // The first one leaves (unpaired by the application): the second becomes first.
    QSignalSpy unpaired(service.get(), &TPairingService::unpaired);
    // Unpairing by id emits unpaired before returning; the count is checked with no wait.
    service->unpair(QStringLiteral("a"));
    QCOMPARE(unpaired.count(), 1);
    QVERIFY(first.waitForExit());
    // A phone unpaired by the application is told "bye".
    QCOMPARE(first.events(QStringLiteral("closed")).value(0).value(QLatin1String("reason")).toString(),
             QStringLiteral("bye"));
    profiles = service->remoteProfiles();
    QCOMPARE(profiles.size(), 1);
    QCOMPARE(profiles.at(0).id, QStringLiteral("b"));
    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    // The second phone, now first in the list, gets its second resource.
    QCOMPARE(second.waitFor(QStringLiteral("resource"), 2).value(QLatin1String("value")).toString(),
             QStringLiteral("Finish=1"));
    // The removed phone got only the single resource sent before it was unpaired.
    QCOMPARE(first.events(QStringLiteral("resource")).size(), 1);
}

void TestPairingService::samePhoneReconnectingReplacesItsSession()
{
    auto service = makeService();
    TPhone before, after;
    QVERIFY(pairPhone(*service, before, QStringLiteral("Pixel"), QStringLiteral("phone-1")));
    QSignalSpy unpaired(service.get(), &TPairingService::unpaired);
    // Pairing again with the same id ends the earlier session. One unpaired signal fires and the
    // list keeps one entry.
    QVERIFY(pairPhone(*service, after, QStringLiteral("Pixel"), QStringLiteral("phone-1")));
    QCOMPARE(unpaired.count(), 1);
    QVERIFY(before.waitForExit());
    QCOMPARE(service->remoteProfiles().size(), 1);

    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    QCOMPARE(after.waitFor(QStringLiteral("resource")).value(QLatin1String("value")).toString(),
             QStringLiteral("Finish=1"));
    // The replaced session receives nothing sent after the replacement.
    QVERIFY(before.events(QStringLiteral("resource")).isEmpty());
}

void TestPairingService::peerThatNeverProvesTheCodeIsDropped()
{
    auto service = std::make_unique<TPairingService>();
    service->setListenAddress(QHostAddress::LocalHost);
    service->setDiscoveryPort(freeUdpPort());
    // A 200 ms handshake time-out, so the silent peer is dropped quickly.
    service->setHandshakeTimeout(200);
    service->openPairing();

    QTcpSocket peer;
    bool closed = false;
    QObject::connect(&peer, &QTcpSocket::disconnected, [&] { closed = true; });
    peer.connectToHost(QHostAddress::LocalHost, service->sessionPort());
    // A raw socket that reads the greeting and then never sends a code.
    QVERIFY(waitUntil([&] { return peer.canReadLine(); }));
    QJsonObject hello;
    QVERIFY(PellimorePairing::decodeMessage(peer.readLine().trimmed(), &hello));
    QCOMPARE(hello.value(QLatin1String("type")).toString(), QStringLiteral("hello"));
    QVERIFY(PellimorePairing::isSameApplication(hello));

    // After the handshake time-out, the service closes the connection by itself.
    QVERIFY(waitUntil([&] { return closed; }));
    QCOMPARE(service->unpairedConnectionCount(), 0);
    QVERIFY(!service->hasRemoteProfile());
    // The only thing left after the greeting is the compact "bye" message.
    QCOMPARE(peer.readAll().trimmed(), QByteArray(R"({"type":"bye"})"));
}

void TestPairingService::protocolViolationsCloseTheConnection_data()
{
    // data is written raw to the session port. refusal is the reason expected in a "refused"
    // message, or empty when the connection must be closed without one.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("refusal");
    QJsonObject otherGroup = PellimorePairing::identifiedMessage(QStringLiteral("pair"));
    otherGroup.insert(QStringLiteral("group"), QStringLiteral("Otro"));
    QJsonObject otherVersion = PellimorePairing::identifiedMessage(QStringLiteral("pair"));
    otherVersion.insert(QStringLiteral("version"), 99);
    QTest::newRow("not JSON") << QByteArray("hola\n") << QString();
    QTest::newRow("no type") << QByteArray("{\"seq\":1}\n") << QString();
    QTest::newRow("acknowledging before pairing") << QByteArray("{\"type\":\"ack\",\"seq\":1}\n") << QString();
    // MaxLineLength + 10 bytes with no newline, so no complete line ever arrives.
    QTest::newRow("endless line") << QByteArray(PellimorePairing::MaxLineLength + 10, 'a') << QString();
    // Well-formed "pair" messages whose group or version differ are refused, with that field named
    // as the reason.
    QTest::newRow("other group") << PellimorePairing::encodeMessage(otherGroup) << "group";
    QTest::newRow("other version") << PellimorePairing::encodeMessage(otherVersion) << "version";
}

void TestPairingService::protocolViolationsCloseTheConnection()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, refusal);
    auto service = makeService();
    QSignalSpy paired(service.get(), &TPairingService::paired);
    QTcpSocket peer;
    bool closed = false;
    QObject::connect(&peer, &QTcpSocket::disconnected, [&] { closed = true; });
    peer.connectToHost(QHostAddress::LocalHost, service->sessionPort());
    // Writes only after the connection is established, so the data goes to the service's handler.
    QVERIFY(peer.waitForConnected(WaitMs));
    peer.write(data);
    QVERIFY(waitUntil([&] { return closed; }));
    QCOMPARE(paired.count(), 0);
    QCOMPARE(service->unpairedConnectionCount(), 0);

    QList<QByteArray> lines;
    QByteArray received = peer.readAll();
    // takeLines splits the received bytes into complete lines and must report success.
    QVERIFY(PellimorePairing::takeLines(&received, &lines));
    QStringList types;
    QString reason;
    for (const QByteArray &line : std::as_const(lines)) {
        QJsonObject message;
        QVERIFY(PellimorePairing::decodeMessage(line, &message));
        types.append(message.value(QLatin1String("type")).toString());
        if (types.last() == QLatin1String("refused"))
            reason = message.value(QLatin1String("reason")).toString();
    }
    // Either "hello" then "bye", or "hello", "refused" and "bye", depending on whether the row
    // expects a refusal.
    if (refusal.isEmpty())
        QCOMPARE(types, QStringList({QStringLiteral("hello"), QStringLiteral("bye")}));
    else
        QCOMPARE(types, QStringList({QStringLiteral("hello"), QStringLiteral("refused"), QStringLiteral("bye")}));
    // reason stays empty when no "refused" message arrived, matching the rows with an empty
    // refusal.
    QCOMPARE(reason, refusal);
}

void TestPairingService::restartEndsSessionsAndClosesPairing()
{
    auto service = makeService();
    TPhone phone;
    QVERIFY(pairPhone(*service, phone, QStringLiteral("Pixel"), QStringLiteral("phone-1")));
    QSignalSpy unpaired(service.get(), &TPairingService::unpaired);
    QSignalSpy codeChanged(service.get(), &TPairingService::pairingCodeChanged);

    // stop ends every session, closes pairing and empties the code. The unpaired signal is emitted
    // before stop returns.
    service->stop();
    QVERIFY(!service->isRunning());
    QVERIFY(!service->isPairingOpen());
    QVERIFY(service->pairingCode().isEmpty());
    QCOMPARE(unpaired.count(), 1);
    QVERIFY(service->remoteProfiles().isEmpty());
    QVERIFY(phone.waitForExit());
    // The phone whose session was ended by stop is told "bye".
    QCOMPARE(phone.events(QStringLiteral("closed")).value(0).value(QLatin1String("reason")).toString(),
             QStringLiteral("bye"));
    QCOMPARE(sendFailure(*service, QStringLiteral("Finish=1")), TPairingService::noPhoneText());

    // Starting again does not reopen pairing; the code stays empty until openPairing.
    service->start();
    QVERIFY(service->isRunning());
    QVERIFY(!service->isPairingOpen());
    QVERIFY(service->pairingCode().isEmpty());
    service->openPairing();
    QCOMPARE(codeChanged.count(), 2);  // emptied by the stop, then a new one
    TPhone again;
    // After the restart and reopening, a phone with the same id pairs and receives as before.
    QVERIFY(pairPhone(*service, again, QStringLiteral("Pixel"), QStringLiteral("phone-1")));
    service->sendStringToFirst(QStringLiteral("SMS"), QStringLiteral("Finish=1"));
    QCOMPARE(again.waitFor(QStringLiteral("resource")).value(QLatin1String("value")).toString(),
             QStringLiteral("Finish=1"));
}

// Builds main around a QCoreApplication with no GUI, which the sockets, timers and processes used
// by these tests run on.
QTEST_GUILESS_MAIN(TestPairingService)
#include "tst_pairingservice.moc"
