#pragma once

#include <QString>

// Where the program keeps the user's data, and where it finds the files that come
// with it.
//
// A copy run from a folder of its own that its user can write to (a build folder,
// a copy carried on a USB stick) keeps everything beside the executable: DB.sqlite,
// layout.ini, blank.html, error.txt, and the files that come with it (Ayuda.pdf,
// the helper programs). An installed program (in a system folder such as /usr/bin
// or /usr/local/bin, or in the bin folder of an installation prefix that holds the
// program's share/pellimore) keeps the data in the user's data folder, whoever runs
// it, the superuser included, and reads the template database and the help from
// share/pellimore and the helper programs from lib/pellimore of that prefix. A copy
// in a folder its user cannot write to (a read-only medium) or in a private folder
// of the system (/usr/lib/...) keeps the data in the user's data folder too, and
// finds everything else beside the executable.

// What the choice depends on. currentAppFacts() reads them from the running process.
struct TAppFacts
{
    QString executableFolder;             // absolute, symbolic links resolved
    bool executableFolderWritable = false;
    bool installationTemplateExists = false;  // executableFolder/../share/pellimore/DB.sqlite
    QString userDataFolder;               // QStandardPaths::AppDataLocation
};

struct TAppLocation
{
    bool besideExecutable = true;  // the data lives beside the executable
    QString dataFolder;    // DB.sqlite, layout.ini, blank.html, error.txt; trailing '/'
    QString sharedFolder;  // the template DB.sqlite and Ayuda.pdf; trailing '/'
    QString helperFolder;  // helper programs (pellimore-mdbread); trailing '/'

    QString databaseFile() const { return dataFolder + QStringLiteral("DB.sqlite"); }
    QString templateDatabase() const { return sharedFolder + QStringLiteral("DB.sqlite"); }
    QString helpFile() const { return sharedFolder + QStringLiteral("Ayuda.pdf"); }
};

namespace core {
// True for the folders of the system's programs (/usr/bin, /usr/local/bin, /bin...)
// and the private folders of installed programs (/usr/lib/...), however the copy
// got there.
bool isSystemFolder(const QString &folder);

// The choice itself; needs nothing but its arguments. dataFolder is empty when the
// data belongs in the user's data folder and there is none.
TAppLocation appLocation(const TAppFacts &facts);

TAppFacts currentAppFacts();
TAppLocation currentAppLocation();

// For a program whose data lives in the user's data folder: makes the folder
// (readable by its owner only, as is an existing one) and, when it holds no
// DB.sqlite yet, copies the template there, readable and writable by its owner
// only. Returns true when it created the database. Throws EPellimoreError with a
// Spanish message.
bool prepareDataFolder(const TAppLocation &location);

// The application's names; with no organisation name, QStandardPaths puts its data
// folder at ~/.local/share/Pellimore.
void setApplicationNames();

// The sentence that tells the user where the data is.
QString dataFolderText(const QString &dataFolder);
// The first-start message of a program whose database was just created.
QString firstStartText(const QString &dataFolder);
// "Acerca de Pellimore".
QString aboutText(const QString &dataFolder);
} // namespace core
