#pragma once

// Wire protocol between Pellimore (the desktop application) and the companion
// phone app. Header-only so that the phone stand-in in tools/phone/ speaks exactly
// the same protocol; it needs Qt Core only.
//
// 1. Discovery (UDP, default port 47474)
//
//    The phone sends a query datagram to the discovery port, normally to the
//    broadcast address of its network (tests send it to 127.0.0.1):
//        {"type":"discover","app":"pellimore","group":"Pellimore","version":1}
//    While pairing is open on the application (its pairing panel is shown) it
//    answers, to the query's sender address and port:
//        {"type":"offer","app":"pellimore","group":"Pellimore","version":1,
//         "name":"<application host name>","port":<TCP session port>}
//    The phone then opens a TCP session to the offer's sender address and the
//    given port. Datagrams that are not valid JSON, are larger than 1 KiB, or
//    carry another "app" or "group" are ignored. A phone may also be given
//    host:port directly and skip discovery.
//
// 2. Session (TCP)
//
//    The session port accepts connections only while pairing is open; at other
//    times connections are refused. Only a few connections (default 4) may wait
//    for their code at the same time; further ones are closed at once, without
//    a word.
//
//    Framing: one message per line. Each message is a compact UTF-8 JSON object
//    terminated by a single LF ("\n"); JSON escapes control characters inside
//    strings, so a value never contains a raw line break. A line longer than
//    64 KiB, a line that is not a JSON object, or a message without a string
//    "type" is a protocol error: the receiver closes the connection.
//
//    a. On connection the application sends
//           {"type":"hello","app":"pellimore","group":"Pellimore","version":1,"name":"<host>"}
//    b. The phone proves the one-time code shown by the application:
//           {"type":"pair","app":"pellimore","group":"Pellimore","version":1,
//            "id":"<stable phone id>","name":"<phone name>","code":"<digits>"}
//       Right code:  {"type":"paired","profile":"<profile id>"}
//           The code is then used up: the application makes a new one.
//       Wrong code:  {"type":"refused","reason":"code","attemptsLeft":<n>}
//           The phone may send "pair" again while attemptsLeft > 0. The wrong
//           attempts are counted over every connection since pairing was opened;
//           when they reach the limit (default 3) the application closes every
//           connection still waiting for its code, and pairing stays closed
//           until the user opens it again (with a new code).
//       Pairing closed meanwhile (by the user or its time limit): the
//           connection is closed with bye.
//       Another app or group, or an unsupported version:
//                    {"type":"refused","reason":"group"|"version"} and close.
//       A peer that has not proved the code within the handshake time-out
//       (default 10 s) is disconnected. Before pairing, the application sends
//       nothing but hello/refused/paired/bye, and accepts only pair/bye.
//    c. Once paired, the application hands text resources to the phone:
//           {"type":"resource","seq":<n>,"name":"<resource name>","value":"<text>"}
//       seq counts 1, 2, 3... within the session. The phone acknowledges each:
//           {"type":"ack","seq":<n>}
//       A resource not acknowledged within the acknowledgement time-out (default
//       30 s) means the phone is gone: the application closes the session.
//    d. Heartbeat: the application sends {"type":"ping"} to a paired phone at the
//       heartbeat interval (default 10 s); the phone answers {"type":"pong"}.
//       Nothing received for three intervals closes the session.
//    e. Either side may send {"type":"bye"} and close; a plain TCP close is
//       treated the same way. A closed session unpairs the phone; pairing again
//       needs pairing to be open and a new code. Closing pairing does not end
//       the sessions of phones already paired. Sessions do not survive a restart of the application.
//    Unknown message types after pairing are ignored (room for later versions).
//
// Resources the SMS sender hands over are named "SMS" and carry either
//     "Phone=<number>","Text=<text>"   (quotes and comma included, nothing escaped)
// or Finish=1 at the end of a run.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace PellimorePairing {

inline constexpr int ProtocolVersion = 1;
inline constexpr quint16 DefaultDiscoveryPort = 47474;
inline constexpr int MaxLineLength = 64 * 1024;
inline constexpr int MaxDatagramSize = 1024;

inline QString appText() { return QStringLiteral("pellimore"); }
inline QString groupText() { return QStringLiteral("Pellimore"); }

// A message as one line on the wire, LF included.
inline QByteArray encodeMessage(const QJsonObject &message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

// Parses one line (without its LF). False when it is not a JSON object with a
// string "type".
inline bool decodeMessage(const QByteArray &line, QJsonObject *message)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *message = document.object();
    return message->value(QLatin1String("type")).isString();
}

// Base fields carried by discover, offer, hello and pair.
inline QJsonObject identifiedMessage(const QString &type)
{
    return QJsonObject{{QStringLiteral("type"), type},
                       {QStringLiteral("app"), appText()},
                       {QStringLiteral("group"), groupText()},
                       {QStringLiteral("version"), ProtocolVersion}};
}

// Whether a discover/offer/hello/pair message belongs to this application.
inline bool isSameApplication(const QJsonObject &message)
{
    return message.value(QLatin1String("app")).toString() == appText()
           && message.value(QLatin1String("group")).toString() == groupText();
}

// Splits complete lines off the front of buffer. Returns false when a line (or an
// unterminated tail) is longer than MaxLineLength.
inline bool takeLines(QByteArray *buffer, QList<QByteArray> *lines)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = buffer->indexOf('\n', start);
        if (end < 0)
            break;
        if (end - start > MaxLineLength)
            return false;
        lines->append(buffer->mid(start, end - start));
        start = end + 1;
    }
    buffer->remove(0, start);
    return buffer->size() <= MaxLineLength;
}

} // namespace PellimorePairing
