/*
 * Decides where the program's data and bundled files live, and prepares the user's data folder.
 * currentAppFacts reads facts from the running process (executable folder, whether it is writable,
 * whether an installed template sits beside it, the user's data folder), and appLocation turns
 * those facts alone into a TAppLocation; currentAppLocation chains the two. prepareDataFolder then
 * makes the user's data folder owner-only and copies the template database into it once.
 * setApplicationNames has to run before the facts are read, because the application name shapes
 * the data folder QStandardPaths returns.
 */
#include "applocation.h"

#include "errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryFile>

#include <unistd.h>

namespace {

// Cleans the path and ends it with exactly one '/', so file names can be appended directly;
// "/opt/p/bin/../share/pellimore" becomes "/opt/p/share/pellimore/".
QString withSlash(const QString &folder)
{
    QString f = QDir::cleanPath(folder);
    if (!f.endsWith(u'/'))
        f += u'/';
    return f;
}

// The form a folder takes in messages: cleaned, with native separators.
QString shown(const QString &folder)
{
    QString f = QDir::cleanPath(folder);
    return QDir::toNativeSeparators(f);
}

// Read, write and search for the owner alone.
constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
    | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
constexpr QFileDevice::Permissions kOwnerOnlyFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
// Every group and other bit; prepareDataFolder clears these on an existing data folder.
constexpr QFileDevice::Permissions kOthers =
    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Makes the folder and the missing folders above it readable by their owner only,
// as the XDG base directory rules ask for the folders a program creates there.
void makeOwnerOnlyPath(const QString &folder)
{
    // Walks up from the folder until a path exists, collecting the missing ones outermost first;
    // with only ~/.local present, ~/.local/share/Pellimore gives [~/.local/share,
    // ~/.local/share/Pellimore].
    QStringList missing;
    QString f = QDir::cleanPath(folder);
    while (!QFileInfo::exists(f)) {
        missing.prepend(f);
        const QString parent = QFileInfo(f).path();
        // The root is its own parent, so the walk ends there even if nothing was found to exist.
        if (parent == f)
            break;
        f = parent;
    }
    // Made from the top down so each parent exists first; a folder that another process made
    // meanwhile is accepted, and only a path that is still not a folder throws.
    for (const QString &m : missing)
        if (!QDir().mkdir(m, kOwnerOnlyFolder) && !QFileInfo(m).isDir())
            throw EPellimoreError(QStringLiteral("No se puede crear la carpeta de datos \"%1\".").arg(shown(m)));
}

} // namespace

namespace {

// The folders of the system's programs.
bool isProgramFolder(const QString &folder)
{
    const QString f = QDir::cleanPath(folder);
    // Exact match after cleaning: "/usr/bin/" counts, "/usr/bin/tools" does not.
    for (const char *bin : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/games", "/usr/local/bin",
                            "/usr/local/sbin", "/usr/local/games"})
        if (f == QLatin1String(bin))
            return true;
    return false;
}

} // namespace

bool core::isSystemFolder(const QString &folder)
{
    if (isProgramFolder(folder))
        return true;
    // The private folders of installed programs. Not everything under /usr: a build
    // folder in /usr/src is a build folder.
    const QString f = QDir::cleanPath(folder);
    for (const char *lib : {"/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libexec", "/usr/local/lib",
                            "/usr/local/libexec", "/lib", "/lib64"}) {
        const QString p = QString::fromLatin1(lib);
        // Library folders count together with everything beneath them; the added '/' keeps
        // "/usr/library" from matching "/usr/lib".
        if (f == p || f.startsWith(p + u'/'))
            return true;
    }
    return false;
}

TAppLocation core::appLocation(const TAppFacts &facts)
{
    const QString exe = withSlash(facts.executableFolder);
    // Installed into a prefix: bin/ with share/pellimore and lib/pellimore beside it.
    const bool prefix = facts.installationTemplateExists || isProgramFolder(facts.executableFolder);
    TAppLocation l;
    // For a prefix, shared and helper files come from beside bin; /usr/bin/ gives
    // /usr/share/pellimore/ and /usr/lib/pellimore/. Otherwise both are the executable's own
    // folder.
    l.sharedFolder = prefix ? withSlash(exe + QStringLiteral("../share/pellimore")) : exe;
    l.helperFolder = prefix ? withSlash(exe + QStringLiteral("../lib/pellimore")) : exe;
    // Data stays beside the executable only for an uninstalled copy in a writable folder outside
    // the system's; otherwise it goes to the user's data folder, and dataFolder stays empty when
    // there is none, which prepareDataFolder reports.
    l.besideExecutable = !prefix && !isSystemFolder(facts.executableFolder) && facts.executableFolderWritable;
    if (l.besideExecutable)
        l.dataFolder = exe;
    else if (!facts.userDataFolder.isEmpty())
        l.dataFolder = withSlash(facts.userDataFolder);
    return l;
}

TAppFacts core::currentAppFacts()
{
    TAppFacts facts;
    const QString dir = QCoreApplication::applicationDirPath();
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    // A symbolic link is judged by the folder it leads to; canonicalFilePath is empty when the
    // path cannot be resolved, and the raw path is kept then.
    facts.executableFolder = canonical.isEmpty() ? dir : canonical;
    // access() asks whether this process may write there.
    facts.executableFolderWritable = ::access(QFile::encodeName(facts.executableFolder).constData(), W_OK) == 0;
    facts.installationTemplateExists =
        QFileInfo(facts.executableFolder + QStringLiteral("/../share/pellimore/DB.sqlite")).isFile();
    facts.userDataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return facts;
}

TAppLocation core::currentAppLocation()
{
    return appLocation(currentAppFacts());
}

bool core::prepareDataFolder(const TAppLocation &location)
{
    // Data beside the executable needs no folder or copy; false says no database was made.
    if (location.besideExecutable)
        return false;
    if (location.dataFolder.isEmpty())
        throw EPellimoreError(QStringLiteral("No se puede saber cuál es la carpeta de datos del usuario."));
    const QString folder = QDir::cleanPath(location.dataFolder);
    makeOwnerOnlyPath(folder);
    const QFileInfo info(folder);
    if (!info.isDir())
        throw EPellimoreError(QStringLiteral("\"%1\" no es una carpeta.").arg(shown(folder)));
    // A folder left open to others by an older copy is closed again: it holds the
    // database and the error log.
    if (info.permissions() & kOthers)
        QFile::setPermissions(folder, info.permissions() & ~kOthers);

    const QString database = location.databaseFile();
    // A dangling symbolic link counts as a database too: exists() follows links and would say
    // false.
    if (QFileInfo::exists(database) || QFileInfo(database).isSymLink())
        return false;

    const QString templ = location.templateDatabase();
    QFile source(templ);
    if (!QFileInfo(templ).isFile() || !source.open(QIODevice::ReadOnly))
        throw EPellimoreError(
            QStringLiteral("No se encuentra la base de datos inicial \"%1\". Vuelva a instalar Pellimore.").arg(shown(templ)));
    const auto failed = [&](const QString &detail) {
        return EPellimoreError(QStringLiteral("No se puede crear la base de datos \"%1\": %2").arg(shown(database), detail));
    };
    // Written under another name (created readable by its owner only) and renamed
    // when complete: an interrupted copy never leaves a half database behind.
    QTemporaryFile copy(folder + QStringLiteral("/DB.sqlite.XXXXXX"));
    if (!copy.open())
        throw failed(copy.errorString());
    copy.setPermissions(kOwnerOnlyFile);
    while (!source.atEnd()) {
        // Read in 1 MiB pieces; an empty chunk without an error is the end of the file, not a
        // failure.
        const QByteArray chunk = source.read(1 << 20);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            throw failed(source.errorString());
        if (copy.write(chunk) != chunk.size())
            throw failed(copy.errorString());
    }
    // flush hands Qt's buffer to the system and fsync puts it on disk before the rename makes it
    // DB.sqlite.
    if (!copy.flush() || ::fsync(copy.handle()) != 0)
        throw failed(copy.errorString());
    const QString written = copy.fileName();
    // Auto-removal is switched off only now, so any throw above still deletes the half-written
    // file.
    copy.setAutoRemove(false);
    copy.close();
    // Never over a database another copy of the program made meanwhile (QFile's
    // rename does not replace an existing file).
    if (!QFile::rename(written, database)) {
        QFile::remove(written);
        // The rename failed because another process put DB.sqlite there first: its database is
        // used, and this call did not create one.
        if (QFileInfo::exists(database))
            return false;
        throw failed(QStringLiteral("no se puede escribir en la carpeta."));
    }
    return true;
}

void core::setApplicationNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("Pellimore"));
    // With empty organisation name and domain, the data folder path holds only the application
    // name.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setOrganizationDomain(QString());
    QCoreApplication::setApplicationVersion(QStringLiteral(PELLIMORE_VERSION));
}

QString core::dataFolderText(const QString &dataFolder)
{
    return QStringLiteral("Sus datos (campañas, cuentas, listas de contactos y registros) se guardan en la carpeta "
                          "\"%1\".")
        .arg(shown(dataFolder));
}

QString core::firstStartText(const QString &dataFolder)
{
    return QStringLiteral("Bienvenido a Pellimore.\n\n") + dataFolderText(dataFolder)
           + QStringLiteral("\n\nHaga copias de seguridad con Sistema › Crear copia de seguridad. "
                            "La guía de uso se abre con Ayuda (tecla F1).");
}

QString core::aboutText(const QString &dataFolder)
{
    return QStringLiteral("Pellimore %1\nEnvío de campañas de correo electrónico y SMS.\n\n").arg(QStringLiteral(PELLIMORE_VERSION))
           + dataFolderText(dataFolder)
           + QStringLiteral("\n\nPellimore es software libre: puede redistribuirlo y modificarlo según los "
                            "términos de la licencia GNU GPL, versión 3 o posterior.");
}
