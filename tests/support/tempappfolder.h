#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

class TDataModuleMain;
class TRecordingUserInterface;

// A temporary application folder holding a fresh copy of the base DB.sqlite
// (schema version 0, as built from the schema script).
class TTempAppFolder
{
public:
    explicit TTempAppFolder(bool withDatabase = true);

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path() + u'/'; }  // with trailing separator
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString dbFile() const { return filePath(QStringLiteral("DB.sqlite")); }

    // Starts a data module on this folder (runs the upgrade, opens the datasets).
    std::unique_ptr<TDataModuleMain> start(TRecordingUserInterface &ui) const;

private:
    QTemporaryDir m_dir;
};

// Path of a file in tests/fixtures or, for the shared list fixtures, in
// ../shared/fixtures/lists.
QString fixture(const QString &relativePath);
