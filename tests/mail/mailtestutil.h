#pragma once

// Small helpers for reading what the test SMTP server received.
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
