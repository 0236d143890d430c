/*
 * Holds an INI file as ordered sections of key/value pairs. load() parses the decoded text.
 * section(), value() and writeValue() match section and key names case-insensitively. save()
 * writes the toBytes() text through QSaveFile. Until load() runs, the object is empty.
 */
#include "inifile.h"

#include "delimitedfile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringEncoder>

TIniFile::TIniFile(const QString &fileName) : m_fileName(fileName) {}

void TIniFile::load()
{
    m_sections.clear();
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // decodeText follows a byte-order mark, so the UTF-16 files that save() writes read back
    // correctly.
    const QString text = core::decodeText(file.readAll());
    Section *current = nullptr;
    // Splitting on LF and then trimming also drops the CR of CR LF line ends.
    for (QStringView line : QStringView(text).split(u'\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            // A repeated header adds another section rather than merging into the earlier one.
            m_sections.append({line.mid(1, line.size() - 2).toString(), {}});
            current = &m_sections.last();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Pairs before any header, lines without '=', and lines that begin with '=' are dropped.
        // The value is not trimmed, so "a = b" stores " b".
        if (current && eq > 0)
            current->pairs.append({line.left(eq).trimmed().toString(), line.mid(eq + 1).toString()});
    }
}

QByteArray TIniFile::toBytes() const
{
    QString text;
    for (const Section &s : m_sections) {
        text += u'[' + s.name + QLatin1String("]\r\n");
        for (const auto &[key, value] : s.pairs)
            text += key + u'=' + value + QLatin1String("\r\n");
        text += QLatin1String("\r\n");
    }
    QStringEncoder encoder(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    return encoder.encode(text);
}

bool TIniFile::save() const
{
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(toBytes());
    // commit() replaces the file only when every write succeeded; otherwise the old file stays as
    // it was.
    return file.commit();
}

TIniFile::Pairs TIniFile::section(const QString &section) const
{
    for (const Section &s : m_sections)
        if (s.name.compare(section, Qt::CaseInsensitive) == 0)
            return s.pairs;
    return {};
}

QString TIniFile::value(const QString &section, const QString &key, const QString &fallback) const
{
    for (const auto &[k, v] : this->section(section))
        if (k.compare(key, Qt::CaseInsensitive) == 0)
            return v;
    return fallback;
}

void TIniFile::writeValue(const QString &section, const QString &key, const QString &value)
{
    Section *target = nullptr;
    for (Section &s : m_sections)
        if (s.name.compare(section, Qt::CaseInsensitive) == 0)
            target = &s;
    if (!target) {
        m_sections.append({section, {}});
        target = &m_sections.last();
    }
    // An existing key keeps its place and its spelling; only its value changes.
    for (auto &pair : target->pairs)
        if (pair.first.compare(key, Qt::CaseInsensitive) == 0) {
            pair.second = value;
            return;
        }
    target->pairs.append({key, value});
}

void TIniFile::eraseSection(const QString &section)
{
    m_sections.removeIf([&](const Section &s) { return s.name.compare(section, Qt::CaseInsensitive) == 0; });
}
