#pragma once

#include <QList>
#include <QPair>
#include <QString>

// An INI file kept in memory with its sections and keys in file order, written
// back as UTF-16 little-endian text with a byte-order mark and CR LF line ends.
// (QSettings writes INI files only as UTF-8, and the grid layout file is UTF-16.)
class TIniFile
{
public:
    using Pairs = QList<QPair<QString, QString>>;

    explicit TIniFile(const QString &fileName);

    // Reads the file; a missing or unreadable file gives an empty INI.
    void load();
    // Writes the whole file, readable by its owner only. Returns false on failure.
    bool save() const;

    Pairs section(const QString &section) const;
    QString value(const QString &section, const QString &key, const QString &fallback = {}) const;
    void writeValue(const QString &section, const QString &key, const QString &value);
    void eraseSection(const QString &section);

    QByteArray toBytes() const;

private:
    struct Section
    {
        QString name;
        Pairs pairs;
    };
    QString m_fileName;
    QList<Section> m_sections;
};
