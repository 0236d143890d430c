#pragma once

// The phone's side of the pairing protocol (engine/pairing/pairingprotocol.h).
// Every event is written to stdout as one JSON object per line, flushed at once:
//   {"event":"discovered","host":"127.0.0.1","port":40123,"name":"escritorio"}
//   {"event":"connected","host":"127.0.0.1","port":40123}
//   {"event":"hello","name":"escritorio"}
//   {"event":"paired","profile":"<id>"}
//   {"event":"refused","reason":"code","attemptsLeft":2}
//   {"event":"resource","seq":1,"name":"SMS","value":"\"Phone=600\",\"Text=Hola\""}
//   {"event":"command","command":"ack off"}   (a command from stdin, before it runs)
//   {"event":"closed","reason":"bye"|"remote"|"local"|"protocol"}
//   {"event":"error","message":"..."}

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;
class QUdpSocket;

class TPhonePeer : public QObject
{
public:
    struct Options
    {
        QString code;
        QString name;
        QString id;
        QHostAddress host;         // null: discover
        quint16 port = 0;
        QHostAddress discoverTo;   // where discovery queries go
        quint16 discoveryPort = 0;
        bool acknowledge = true;
        int timeoutMs = 30000;     // for discovery and connection
    };

    explicit TPhonePeer(const Options &options, QObject *parent = nullptr);

    void start();
    // A command line from stdin: "disconnect", "drop", "code NNNNNN", "ack on", "ack off".
    void command(const QString &line);

private:
    void emitEvent(QJsonObject event);
    void sendDiscovery();
    void readDiscovery();
    void connectTo(const QHostAddress &host, quint16 port);
    void readSession();
    void handle(const QJsonObject &message);
    void send(const QJsonObject &message);
    void sendPair();
    void finish(const QString &reason, int exitCode);

    Options m_options;
    QUdpSocket *m_udp = nullptr;
    QTcpSocket *m_socket = nullptr;
    QTimer m_discoveryTimer;
    QTimer m_deadline;
    QByteArray m_buffer;
    bool m_paired = false;
    bool m_finished = false;
};
