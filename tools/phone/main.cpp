// pellimore-phone: a console stand-in for the companion phone app.
//
//   pellimore-phone --code 123456 [--connect HOST:PORT]
//                   [--discover ADDRESS] [--discovery-port PORT]
//                   [--name NAME] [--id ID] [--no-ack] [--timeout MS]
//
// Without --connect it finds the application by discovery (queries to ADDRESS,
// by default the broadcast address). It pairs with the code, prints every event
// as one JSON line on stdout (see phonepeer.h) and reads commands from stdin, one
// per line: "disconnect" (says goodbye and exits), "drop" (closes without a
// word), "code NNNNNN" (tries another code), "ack on" / "ack off".
// Exit status: 0 after a paired session ended, 1 on errors or refusal, 2 on
// wrong usage.

#include "phonepeer.h"

#include "engine/pairing/pairingprotocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pellimore-phone"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Plays the Pellimore companion phone app."));
    parser.addHelpOption();
    const QCommandLineOption codeOption(QStringLiteral("code"), QStringLiteral("Pairing code shown by the application."),
                                        QStringLiteral("code"));
    const QCommandLineOption connectOption(QStringLiteral("connect"), QStringLiteral("Session address, skips discovery."),
                                           QStringLiteral("host:port"));
    const QCommandLineOption discoverOption(QStringLiteral("discover"), QStringLiteral("Where discovery queries go."),
                                            QStringLiteral("address"), QStringLiteral("255.255.255.255"));
    const QCommandLineOption discoveryPortOption(QStringLiteral("discovery-port"), QStringLiteral("Discovery port."),
                                                 QStringLiteral("port"),
                                                 QString::number(PellimorePairing::DefaultDiscoveryPort));
    const QCommandLineOption nameOption(QStringLiteral("name"), QStringLiteral("Phone name."), QStringLiteral("name"),
                                        QStringLiteral("Teléfono de prueba"));
    const QCommandLineOption idOption(QStringLiteral("id"), QStringLiteral("Phone identifier."), QStringLiteral("id"));
    const QCommandLineOption noAckOption(QStringLiteral("no-ack"), QStringLiteral("Do not acknowledge resources."));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"), QStringLiteral("Give up pairing after MS."),
                                           QStringLiteral("ms"), QStringLiteral("30000"));
    parser.addOptions({codeOption, connectOption, discoverOption, discoveryPortOption, nameOption, idOption,
                       noAckOption, timeoutOption});
    parser.process(app);

    TPhonePeer::Options options;
    options.code = parser.value(codeOption);
    options.name = parser.value(nameOption);
    options.id = parser.isSet(idOption) ? parser.value(idOption) : QUuid::createUuid().toString(QUuid::WithoutBraces);
    options.acknowledge = !parser.isSet(noAckOption);
    bool ok = true;
    options.timeoutMs = parser.value(timeoutOption).toInt(&ok);
    if (!ok || options.timeoutMs <= 0) {
        std::fprintf(stderr, "pellimore-phone: --timeout needs a positive number\n");
        return 2;
    }
    if (parser.isSet(connectOption)) {
        const QString target = parser.value(connectOption);
        const qsizetype colon = target.lastIndexOf(QLatin1Char(':'));
        const uint port = colon > 0 ? target.mid(colon + 1).toUInt(&ok) : 0;
        QString host = colon > 0 ? target.left(colon) : QString();
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        options.host = QHostAddress(host);
        if (options.host.isNull() || !ok || port == 0 || port > 65535) {
            std::fprintf(stderr, "pellimore-phone: --connect needs host:port with a numeric address\n");
            return 2;
        }
        options.port = quint16(port);
    } else {
        options.discoverTo = QHostAddress(parser.value(discoverOption));
        const uint port = parser.value(discoveryPortOption).toUInt(&ok);
        if (options.discoverTo.isNull() || !ok || port == 0 || port > 65535) {
            std::fprintf(stderr, "pellimore-phone: bad --discover address or --discovery-port\n");
            return 2;
        }
        options.discoveryPort = quint16(port);
    }

    TPhonePeer peer(options);

    // Commands on stdin, one per line.
    QByteArray input;
    QSocketNotifier stdinNotifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, &peer, [&] {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            stdinNotifier.setEnabled(false);  // end of input: keep running
            return;
        }
        input.append(chunk, qsizetype(count));
        qsizetype end;
        while ((end = input.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(input.left(end));
            input.remove(0, end + 1);
            peer.command(line);
        }
    });

    QTimer::singleShot(0, &peer, &TPhonePeer::start);
    return app.exec();
}
