#pragma once

// Small helpers for the mail tests: an SMTP account and a message to send, and
// readers of what the test SMTP server received.
#include "mail/mailaccount.h"
#include "mail/compose/mimebuilder.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// A text part's text with CRLF line ends made LF and the final line break dropped.
inline QString partText(const QJsonObject &part)
{
    QString t = part.value(QStringLiteral("text")).toString();
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (t.endsWith(u'\n'))
        t.chop(1);
    return t;
}

inline QJsonObject child(const QJsonObject &part, int i)
{
    return part.value(QStringLiteral("parts")).toArray().at(i).toObject();
}

// The tree's content types, nested: "multipart/mixed(multipart/alternative(text/plain,...),...)".
inline QString shape(const QJsonObject &part)
{
    QString s = part.value(QStringLiteral("type")).toString();
    const QJsonArray parts = part.value(QStringLiteral("parts")).toArray();
    if (!parts.isEmpty()) {
        QStringList inner;
        for (const QJsonValue &p : parts)
            inner << shape(p.toObject());
        s += u'(' + inner.join(u',') + u')';
    }
    return s;
}

// Every defect Python's parser found anywhere in the tree.
inline QStringList defects(const QJsonObject &part)
{
    QStringList all;
    for (const QJsonValue &d : part.value(QStringLiteral("defects")).toArray())
        all << d.toString();
    for (const QJsonValue &p : part.value(QStringLiteral("parts")).toArray())
        all << defects(p.toObject());
    return all;
}

// An account of the SMTP server on 127.0.0.1 that sends from envios@pellimore.test
// and logs in when user is set.
inline TMailAccount smtpTestAccount(quint16 port, const QString &useSsl, const QString &user = {},
                                    const QString &password = {})
{
    TMailAccount a;
    a.SMTPServer = QStringLiteral("127.0.0.1");
    a.SMTPPort = port;
    a.SMTPUseSSL = useSsl;
    a.SMTPAut = !user.isEmpty();
    a.SMTPUserName = user;
    a.SMTPPassword = password;
    a.Email = QStringLiteral("envios@pellimore.test");
    a.EmailName = QStringLiteral("Envíos");
    return a;
}

// A short plain-text message from envios@ to ana@pellimore.test.
inline QByteArray simpleTestMessage(const QString &subject = QStringLiteral("Prueba"))
{
    TMailMessage m;
    m.builder.PlainText = QStringLiteral("Hola.");
    m.Fill();
    m.setFrom(QStringLiteral("Envíos"), QStringLiteral("envios@pellimore.test"));
    m.addTo(QStringLiteral("ana@pellimore.test"));
    m.setSubject(subject);
    return m.generate();
}
