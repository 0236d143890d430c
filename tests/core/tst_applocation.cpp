/*
 * Checks how core::appLocation turns TAppFacts into data, shared and helper folders, and how
 * core::prepareDataFolder builds the user folder from the template database. The facts are the
 * executable folder, whether it is writable, whether an installed template exists, and the user
 * data folder. The data-driven choice test runs only the decision. The other tests build folder
 * trees in a QTemporaryDir and inspect contents and permission bits with the helpers below. The
 * last test starts the built executable from a copied prefix with an empty HOME.
 */
#include "core/applocation.h"
#include "core/errors.h"
#include "core/upgrade.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// The permission bits of a file, as ls shows them in octal.
int mode(const QString &path)
{
    struct stat st {};
    // Gives -1 for a missing path, which matches no expected mode.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // st_mode 0100600 gives 0600.
    return int(st.st_mode & 07777);
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    // A failed QVERIFY here returns from this helper only, but it still marks the running test as
    // failed.
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // An unreadable file gives an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sets the process umask for the lifetime of the object.
struct TUmask
{
    // umask returns the previous mask, which the destructor puts back.
    explicit TUmask(mode_t m) : old(::umask(m)) {}
    ~TUmask() { ::umask(old); }
    mode_t old;
};

} // namespace

// Where the program keeps the user's data and finds the files that come with it.
class TestAppLocation : public QObject
{
    Q_OBJECT
private slots:
    void choice_data();
    void choice();
    void applicationNamesGiveLocalSharePellimore();
    void preparesTheUserFolderFromTheTemplate();
    void keepsAnExistingDatabaseAndClosesAnOpenFolder();
    void missingTemplateOrBlockedFolderIsRefused_data();
    void missingTemplateOrBlockedFolderIsRefused();
    void besideTheExecutableNothingIsPrepared();
    void installedExecutableKeepsItsDataInTheUserFolder();
};

void TestAppLocation::choice_data()
{
    // The first four columns are inputs (executable folder, writable, installed template, user
    // data folder); the rest are the expected answers.
    QTest::addColumn<QString>("exeFolder");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("installedTemplate");
    QTest::addColumn<QString>("userData");
    QTest::addColumn<bool>("beside");
    QTest::addColumn<QString>("dataFolder");
    QTest::addColumn<QString>("sharedFolder");
    QTest::addColumn<QString>("helperFolder");

    const QString ana = QStringLiteral("/home/ana/.local/share/Pellimore");
    const QString anaData = ana + u'/';
    // With a writable executable folder, as in a build tree, data, shared and helper files all
    // stay beside the executable, each path ending in a slash.
    QTest::newRow("build folder") << "/home/ana/pellimore/build/bin" << true << false << ana << true
                                  << "/home/ana/pellimore/build/bin/" << "/home/ana/pellimore/build/bin/"
                                  << "/home/ana/pellimore/build/bin/";
    QTest::newRow("copy on a USB stick") << "/media/ana/USB/Pellimore" << true << false << ana << true
                                         << "/media/ana/USB/Pellimore/" << "/media/ana/USB/Pellimore/"
                                         << "/media/ana/USB/Pellimore/";
    // Under /usr/src the folder is writable and is still used beside the executable; the user
    // folder here is root's.
    QTest::newRow("build folder under /usr/src") << "/usr/src/pellimore/build/bin" << true << false
                                                 << "/root/.local/share/Pellimore" << true
                                                 << "/usr/src/pellimore/build/bin/"
                                                 << "/usr/src/pellimore/build/bin/"
                                                 << "/usr/src/pellimore/build/bin/";
    // A bin folder of a prefix finds its shared files in ../share/pellimore and its helpers in
    // ../lib/pellimore, with the data in the user folder.
    QTest::newRow("/usr/bin") << "/usr/bin" << false << true << ana << false << anaData
                              << "/usr/share/pellimore/" << "/usr/lib/pellimore/";
    // The folder is writable because root runs the program, yet the data still do not stay beside
    // the executable.
    QTest::newRow("/usr/bin, run by root") << "/usr/bin" << true << true << "/root/.local/share/Pellimore" << false
                                           << "/root/.local/share/Pellimore/" << "/usr/share/pellimore/"
                                           << "/usr/lib/pellimore/";
    // Even without the installed template, /usr/bin gets the installed layout.
    QTest::newRow("/usr/bin without its template") << "/usr/bin" << false << false << ana << false << anaData
                                                   << "/usr/share/pellimore/" << "/usr/lib/pellimore/";
    QTest::newRow("/usr/local/bin") << "/usr/local/bin" << false << true << ana << false << anaData
                                    << "/usr/local/share/pellimore/" << "/usr/local/lib/pellimore/";
    // Writable and without a template, /usr/local/bin still gets the installed layout.
    QTest::newRow("/usr/local/bin, run by root") << "/usr/local/bin" << true << false << "/root/.local/share/Pellimore"
                                                 << false << "/root/.local/share/Pellimore/"
                                                 << "/usr/local/share/pellimore/" << "/usr/local/lib/pellimore/";
    // A prefix inside the home folder, writable and with a template, gets the installed layout
    // too.
    QTest::newRow("installed into ~/.local") << "/home/ana/.local/bin" << true << true << ana << false << anaData
                                             << "/home/ana/.local/share/pellimore/" << "/home/ana/.local/lib/pellimore/";
    QTest::newRow("installed into /opt") << "/opt/pellimore/bin" << false << true << ana << false << anaData
                                         << "/opt/pellimore/share/pellimore/" << "/opt/pellimore/lib/pellimore/";
    // A program put with its files into a private folder of the system.
    QTest::newRow("private folder of a system program") << "/usr/lib/pellimore" << true << false
                                                        << "/root/.local/share/Pellimore" << false
                                                        << "/root/.local/share/Pellimore/"
                                                        << "/usr/lib/pellimore/" << "/usr/lib/pellimore/";
    // A read-only medium: the data cannot stay there; what comes with the program does.
    QTest::newRow("read-only folder") << "/media/cdrom/Pellimore" << false << false << ana << false << anaData
                                      << "/media/cdrom/Pellimore/" << "/media/cdrom/Pellimore/";
    // Without a user data folder the data folder comes back empty, while the shared and helper
    // folders are still found.
    QTest::newRow("no user data folder") << "/usr/bin" << false << true << QString() << false << QString()
                                         << "/usr/share/pellimore/" << "/usr/lib/pellimore/";
}

void TestAppLocation::choice()
{
    QFETCH(QString, exeFolder);
    QFETCH(bool, writable);
    QFETCH(bool, installedTemplate);
    QFETCH(QString, userData);
    QFETCH(bool, beside);
    QFETCH(QString, dataFolder);
    QFETCH(QString, sharedFolder);
    QFETCH(QString, helperFolder);

    TAppFacts facts;
    facts.executableFolder = exeFolder;
    facts.executableFolderWritable = writable;
    facts.installationTemplateExists = installedTemplate;
    facts.userDataFolder = userData;
    const TAppLocation l = core::appLocation(facts);
    QCOMPARE(l.besideExecutable, beside);
    QCOMPARE(l.dataFolder, dataFolder);
    QCOMPARE(l.sharedFolder, sharedFolder);
    QCOMPARE(l.helperFolder, helperFolder);
    // The template database and the help file always lie in the shared folder.
    QCOMPARE(l.templateDatabase(), sharedFolder + QStringLiteral("DB.sqlite"));
    QCOMPARE(l.helpFile(), sharedFolder + QStringLiteral("Ayuda.pdf"));
    // With an empty data folder the database path is not checked.
    if (!dataFolder.isEmpty())
        QCOMPARE(l.databaseFile(), dataFolder + QStringLiteral("DB.sqlite"));
}

void TestAppLocation::applicationNamesGiveLocalSharePellimore()
{
    QTemporaryDir home;
    // The old values are restored before the comparison, so a failure does not leave them changed.
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    // With XDG_DATA_HOME unset, QStandardPaths falls back to $HOME/.local/share, so the expected
    // folder follows the temporary home.
    qunsetenv("XDG_DATA_HOME");
    core::setApplicationNames();
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    qputenv("HOME", oldHome);
    if (!oldXdg.isEmpty())
        qputenv("XDG_DATA_HOME", oldXdg);
    QCOMPARE(folder, home.path() + QStringLiteral("/.local/share/Pellimore"));
    QVERIFY(!QCoreApplication::applicationVersion().isEmpty());
}

void TestAppLocation::preparesTheUserFolderFromTheTemplate()
{
    // Whatever the umask says, the folder and the database are the owner's only.
    TUmask open(0);
    QTemporaryDir root;
    const QString share = root.filePath(QStringLiteral("usr/share/pellimore"));
    QVERIFY(QDir().mkpath(share));
    // PELLIMORE_BASE_DB and PELLIMORE_EXECUTABLE are paths given to the test as macros at build
    // time.
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), share + QStringLiteral("/DB.sqlite")));
    // The template is made 0644, so the copy's 0600 cannot come from the source's own bits.
    QFile::setPermissions(share + QStringLiteral("/DB.sqlite"), QFileDevice::ReadOwner | QFileDevice::ReadGroup
                                                                    | QFileDevice::ReadOther | QFileDevice::WriteOwner);

    TAppFacts facts;
    facts.executableFolder = root.filePath(QStringLiteral("usr/bin"));
    facts.installationTemplateExists = true;
    facts.userDataFolder = root.filePath(QStringLiteral("home/ana/.local/share/Pellimore"));
    const TAppLocation l = core::appLocation(facts);
    // True means a copy was made.
    QVERIFY(core::prepareDataFolder(l));

    QCOMPARE(mode(facts.userDataFolder), 0700);
    // The folders made above it are the owner's only too (the XDG rules).
    QCOMPARE(mode(root.filePath(QStringLiteral("home/ana/.local"))), 0700);
    QCOMPARE(mode(l.databaseFile()), 0600);
    QCOMPARE(readFile(l.databaseFile()), readFile(QStringLiteral(PELLIMORE_BASE_DB)));
    // Nothing else: no half-written copy left behind.
    QCOMPARE(QDir(facts.userDataFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("DB.sqlite")});
}

void TestAppLocation::keepsAnExistingDatabaseAndClosesAnOpenFolder()
{
    QTemporaryDir root;
    const QString share = root.filePath(QStringLiteral("share/pellimore"));
    QVERIFY(QDir().mkpath(share));
    writeFile(share + QStringLiteral("/DB.sqlite"), "plantilla");
    const QString data = root.filePath(QStringLiteral("datos"));
    QVERIFY(QDir().mkdir(data));
    // The data folder starts at 0755, so the later check proves it was tightened.
    QVERIFY(QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                            | QFileDevice::ExeOther));
    writeFile(data + QStringLiteral("/DB.sqlite"), "datos del usuario");

    TAppFacts facts;
    facts.executableFolder = root.filePath(QStringLiteral("bin"));
    facts.installationTemplateExists = true;
    facts.userDataFolder = data;
    const TAppLocation l = core::appLocation(facts);
    // False means the database already there was kept, as the next line checks by its content.
    QVERIFY(!core::prepareDataFolder(l));
    QCOMPARE(readFile(l.databaseFile()), QByteArray("datos del usuario"));
    QCOMPARE(mode(data), 0700);
}

void TestAppLocation::missingTemplateOrBlockedFolderIsRefused_data()
{
    QTest::addColumn<bool>("withTemplate");
    QTest::addColumn<bool>("dataIsAFile");
    QTest::addColumn<QString>("message");
    // Each message is a part of the expected error text, matched with contains.
    QTest::newRow("no template") << false << false << "Vuelva a instalar Pellimore";
    QTest::newRow("a file where the folder goes") << true << true << "no es una carpeta";
}

void TestAppLocation::missingTemplateOrBlockedFolderIsRefused()
{
    QFETCH(bool, withTemplate);
    QFETCH(bool, dataIsAFile);
    QFETCH(QString, message);
    QTemporaryDir root;
    if (withTemplate) {
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("share/pellimore"))));
        writeFile(root.filePath(QStringLiteral("share/pellimore/DB.sqlite")), "plantilla");
    }
    const QString data = root.filePath(QStringLiteral("datos"));
    if (dataIsAFile)
        writeFile(data, "x");
    TAppFacts facts;
    facts.executableFolder = root.filePath(QStringLiteral("bin"));
    facts.installationTemplateExists = withTemplate;
    facts.userDataFolder = data;
    const TAppLocation l = core::appLocation(facts);
    // These folders get the installed layout, so the user folder is the one being prepared.
    QVERIFY(!l.besideExecutable);
    try {
        core::prepareDataFolder(l);
        QFAIL("the data folder cannot be prepared");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
    // After a refusal no database is left behind, and a folder made on the way holds nothing.
    QVERIFY(!QFileInfo::exists(data + QStringLiteral("/DB.sqlite")));
    if (!dataIsAFile)
        QCOMPARE(QDir(data).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestAppLocation::besideTheExecutableNothingIsPrepared()
{
    QTemporaryDir root;
    TAppFacts facts;
    facts.executableFolder = root.path();
    facts.executableFolderWritable = true;
    facts.userDataFolder = root.filePath(QStringLiteral("home/.local/share/Pellimore"));
    const TAppLocation l = core::appLocation(facts);
    // A writable executable folder without an installed template puts everything beside the
    // executable.
    QVERIFY(l.besideExecutable);
    QVERIFY(!core::prepareDataFolder(l));
    // The user folder is not created, and nothing is written into the executable folder.
    QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// The real executable, installed into a prefix of its own (bin/, share/pellimore/)
// and started by a user with an empty home folder.
void TestAppLocation::installedExecutableKeepsItsDataInTheUserFolder()
{
    QTemporaryDir root;
    const QString bin = root.filePath(QStringLiteral("prefix/bin"));
    const QString share = root.filePath(QStringLiteral("prefix/share/pellimore"));
    const QString home = root.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(share) && QDir().mkpath(home));
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_EXECUTABLE), bin + QStringLiteral("/pellimore")));
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), share + QStringLiteral("/DB.sqlite")));

    // An empty QProcessEnvironment passes only the variables set here: HOME points at the empty
    // folder, the offscreen platform needs no display, and the session bus address leads nowhere.
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.insert(QStringLiteral("PELLIMORE_SECRET_STORE"), QStringLiteral("none"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/pellimore-test-bus"));
    QProcess app;
    app.setProcessEnvironment(env);
    // Standard output and error are merged, so the check that the program still runs can show both
    // as its failure message.
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(bin + QStringLiteral("/pellimore"), {});
    QVERIFY(app.waitForStarted());

    const QString data = home + QStringLiteral("/.local/share/Pellimore");
    const QString db = data + QStringLiteral("/DB.sqlite");
    // The database is only looked at once the lock file shows up in the user data folder, with a
    // limit of 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(data + QStringLiteral("/pellimore.lock")), 20000);
    {
        // A connection named "peek" leaves the default connection alone; it is removed only after
        // the block has destroyed its QSqlDatabase object.
        QSqlDatabase peek = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        peek.setDatabaseName(db);
        QVERIFY(peek.open());
        // Polls until the SETTINGS row holds the current schema version, for at most 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QSqlQuery q(peek);
                return q.exec(QStringLiteral("SELECT DBVersion FROM SETTINGS")) && q.next()
                       && q.value(0).toInt() == core::currentSchemaVersion();
            }(),
            20000);
        peek.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    // After half a second more the program must still be running; otherwise its output becomes the
    // failure message.
    QTest::qWait(500);
    QVERIFY2(app.state() == QProcess::Running, app.readAll().constData());
    QCOMPARE(mode(data), 0700);
    QCOMPARE(mode(db), 0600);
    QVERIFY(QFile::exists(data + QStringLiteral("/blank.html")));
    // Nothing written beside the installed executable or into its template.
    QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("pellimore")});
    QCOMPARE(QDir(share).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("DB.sqlite")});
    // The template keeps the same bytes as the database it was copied from.
    QCOMPARE(readFile(share + QStringLiteral("/DB.sqlite")), readFile(QStringLiteral(PELLIMORE_BASE_DB)));
    app.terminate();
    // terminate asks the program to quit, and the test waits up to 10 seconds for it to end.
    QVERIFY(app.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestAppLocation)
#include "tst_applocation.moc"
