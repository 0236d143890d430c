/*
 * Holds one recipient as parallel lists of column names and text values, and replaces each
 * "[[name]]" tag in texts with that column's value. mergeTexts does the replacing; merge,
 * composeSMS and previewData each run it on a single text.
 */
#include "mergefields.h"

#include <QSqlField>
#include <QSqlRecord>

TMergeRecord TMergeRecord::fromSqlRecord(const QSqlRecord &record)
{
    TMergeRecord r;
    for (int i = 0; i < record.count(); ++i) {
        r.fields << record.fieldName(i);
        // A null column gives a null QString, so its tag is replaced by nothing.
        r.values << (record.isNull(i) ? QString() : record.value(i).toString());
    }
    return r;
}

QString TMergeRecord::value(const QString &name) const
{
    for (int i = 0; i < fields.size(); ++i)
        if (fields.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i < values.size() ? values.at(i) : QString();
    return {};
}

QString TMergeRecord::exactValue(const QString &name) const
{
    const int i = int(fields.indexOf(name));
    if (i < 0)
        return {};
    // Past the end of values this returns an empty but non-null string, unlike a missing name.
    return i < values.size() ? values.at(i) : QStringLiteral("");
}

void mail::mergeTexts(const TMergeRecord &record, QList<QString *> texts)
{
    for (const QString &name : record.fields) {
        const QString tag = QStringLiteral("[[") + name + QStringLiteral("]]");
        bool found = false;
        for (QString *t : texts)
            found = found || t->contains(tag);
        if (!found)
            continue;  // the common case: this column is not used
        // The lookup ignores letter case, so with columns "Name" and "NAME", the tag [[NAME]] gets
        // the value of "Name".
        const QString value = record.value(name);
        for (QString *t : texts)
            t->replace(tag, value, Qt::CaseSensitive);
    }
}

QString mail::merge(const QString &text, const TMergeRecord &record)
{
    QString result = text;
    mergeTexts(record, {&result});
    return result;
}

QString mail::composeSMS(const QString &sTemplateBodyText, const TMergeRecord &record)
{
    return merge(sTemplateBodyText, record);
}

void mail::previewData(const TMergeRecord *record, QString &sSubject, QString &sBody)
{
    if (!record)
        return;
    // A text with no "[[" cannot hold a tag, so it is left as it is.
    if (sSubject.contains(QStringLiteral("[[")))
        sSubject = merge(sSubject, *record);
    if (sBody.contains(QStringLiteral("[[")))
        sBody = merge(sBody, *record);
}

QStringList mail::splitList(const QString &text)
{
    QStringList list;
    for (const QString &piece : text.split(u';')) {
        const QString t = piece.trimmed();
        if (!t.isEmpty())
            list << t;
    }
    return list;
}
