/*
 * Makes a temporary folder holding a copy of the base database, starts a data module on it, and
 * finds fixture files in the local folder or the shared one.
 */
#include "tempappfolder.h"

#include "core/datamodule.h"
#include "recordingui.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TTempAppFolder::TTempAppFolder(bool withDatabase)
{
    if (withDatabase && m_dir.isValid()) {
        QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), dbFile());
        // Owner read and write only, so the copy is writable whatever permissions came with the
        // source file.
        QFile::setPermissions(dbFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

std::unique_ptr<TDataModuleMain> TTempAppFolder::start(TRecordingUserInterface &ui) const
{
    auto dm = std::make_unique<TDataModuleMain>(&ui, path());
    dm->DataModuleCreate();
    return dm;
}

QString fixture(const QString &relativePath)
{
    const QString local = QStringLiteral(PELLIMORE_FIXTURES_DIR "/") + relativePath;
    // A file in the local fixtures folder wins over a shared file of the same relative path.
    if (QFileInfo::exists(local))
        return local;
    // The shared test data lies beside the repository.
    return QDir::cleanPath(QStringLiteral(PELLIMORE_SOURCE_DIR "/../shared/fixtures/") + relativePath);
}
