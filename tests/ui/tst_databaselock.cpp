// The database keeps its lock whatever the windows do. SQLite guards DB.sqlite and
// its -wal and -shm files with POSIX locks, which the process loses as soon as any
// descriptor of those files is closed. Every file dialog of the application is
// opened here through the real windows and the Widgets user interface, shown the
// application's folder (where the database lies) and closed; the lock must still be
// there, another SQLite program must leave the write-ahead file alone, and a write
// made afterwards must survive the application being killed.
#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/widgetsui.h"
#include "mail/compose/mimebuilder.h"
#include "support/testapp.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/editor/insertdialogs.h"
#include "ui/lists/maillistsform.h"
#include "ui/main/campaigneditor.h"
#include "ui/main/campaignrows.h"
#include "ui/main/databasemaintenance.h"
#include "ui/reports/formgraficos.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kWait = 60000;

// The file dialogs of the application, each opened as the user opens it.
const QStringList &dialogNames()
{
    static const QStringList names{QStringLiteral("lista"),        QStringLiteral("adjunto"),
                                   QStringLiteral("imagen"),       QStringLiteral("abrir HTML"),
                                   QStringLiteral("guardar HTML"), QStringLiteral("copia de seguridad"),
                                   QStringLiteral("restaurar"),    QStringLiteral("exportar"),
                                   QStringLiteral("guardar gráfico")};
    return names;
}

// Answers every file dialog that comes up: notes the folder it starts in, shows it
// `folder` (the application's) until that folder is listed with the type and icon
// of every file, and closes it as a user who changed their mind. Any other modal
// box (a question the window asks) is answered "No".
class TFileDialogCloser : public QObject
{
public:
    explicit TFileDialogCloser(const QString &folder) : m_folder(QDir(folder).absolutePath())
    {
        m_poll.setInterval(30);
        connect(&m_poll, &QTimer::timeout, this, [this] { tick(); });
        m_poll.start();
    }

    QStringList startedIn;  // one entry per dialog seen
    QStringList captions;
    int listed = 0;         // dialogs that listed the application's folder

private:
    void tick()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            box->done(QMessageBox::No);
            return;
        }
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return;
        if (dialog != m_current) {
            m_current = dialog;
            m_loaded = false;
            m_settled = 0;
            startedIn << dialog->directory().absolutePath();
            captions << dialog->windowTitle();
            auto *model = dialog->findChild<QFileSystemModel *>();
            if (!model) {
                dialog->reject();
                return;
            }
            connect(model, &QFileSystemModel::directoryLoaded, dialog, [this](const QString &path) {
                if (QDir(path).absolutePath() == m_folder)
                    m_loaded = true;
            });
            dialog->setDirectory(m_folder);
            m_shown.start();
            return;
        }
        // The folder is read on the model's own thread, icons and types included.
        // It says when it has read it, except when it had it already; either way
        // every file it lists has its type once it is read.
        if (!m_loaded && !(m_shown.elapsed() > 1000 && allTyped(dialog)) && m_shown.elapsed() < 5000)
            return;
        if (++m_settled < 5)
            return;
        ++listed;
        m_current = nullptr;
        dialog->reject();
    }

    bool allTyped(QFileDialog *dialog) const
    {
        const auto *model = dialog->findChild<QFileSystemModel *>();
        const QModelIndex folder = model->index(m_folder);
        if (!folder.isValid())
            return false;
        for (int r = 0; r < model->rowCount(folder); ++r)
            if (model->type(model->index(r, 0, folder)).isEmpty())
                return false;
        return true;
    }

    QString m_folder;
    QTimer m_poll;
    QElapsedTimer m_shown;
    QPointer<QFileDialog> m_current;
    bool m_loaded = false;
    int m_settled = 0;
};

// The row of /proc/locks that this process (pid) holds on the file, by its inode.
QStringList locksOn(const QString &file, qint64 pid)
{
    struct stat st;
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return {};
    // "1: POSIX  ADVISORY  READ 1234 08:01:5678 1073741826 1073742335"
    const QString inode = QStringLiteral(":%1").arg(quint64(st.st_ino));
    QStringList rows;
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QStringList f = QString::fromLatin1(line).simplified().split(u' ');
        int at = f.indexOf(QStringLiteral("->")) >= 0 ? 1 : 0;  // a waiting lock is marked "->"
        if (f.size() < 6 + at)
            continue;
        if (f.at(4 + at).toLongLong() == pid && f.at(5 + at).endsWith(inode))
            rows << QString::fromLatin1(line);
    }
    return rows;
}

// Opens one file dialog of the application through its window. The windows live
// until the function returns; the closer answers the dialog meanwhile.
void openDialog(const QString &name, TDataModuleMain &dm)
{
    if (name == QStringLiteral("lista")) {
        TQDBFormListMaillists list;
        list.show();
        auto *form = list.findChild<TQDBFormMailLists *>();
        list.findChild<QToolButton *>(QStringLiteral("ButtonDataSetInsert1"))->click();
        auto *type = form->findChild<QComboBox *>(QStringLiteral("cxDBComboTipo"));
        type->setCurrentIndex(type->findText(QStringLiteral("CSV")));
        emit type->activated(type->currentIndex());
        form->findChild<QPushButton *>(QStringLiteral("cxButtonConfigurar"))->click();
        return;
    }
    if (name == QStringLiteral("imagen")) {
        TImageDialog dialog(*dm.ui(), {QStringLiteral("p")});
        dialog.findChild<QToolButton *>(QStringLiteral("ButtonArchivo"))->click();
        return;
    }
    if (name == QStringLiteral("copia de seguridad") || name == QStringLiteral("restaurar")) {
        TDatabaseMaintenance maintenance(&dm, [] { return false; });
        if (name == QStringLiteral("restaurar"))
            maintenance.Restore();
        else
            maintenance.Backup();
        return;
    }
    if (name == QStringLiteral("exportar") || name == QStringLiteral("guardar gráfico")) {
        TFormGraficos form;
        form.show();
        const QString button = name == QStringLiteral("exportar") ? QStringLiteral("ButtonExportar")
                                                                 : QStringLiteral("ButtonGuardarGrafico");
        form.findChild<QPushButton *>(button)->click();
        return;
    }
    // The campaign editor's own dialogs.
    std::unique_ptr<QSqlTableModel> row = ui::insertCampaignRow(dm, false);
    TCampaignEditContext context;
    context.row = row.get();
    context.caption = QStringLiteral("Crear");
    context.isNew = true;
    TFormHTML editor(context);
    editor.show();
    const QString action = name == QStringLiteral("adjunto")      ? QStringLiteral("ActionAdjunto")
                           : name == QStringLiteral("abrir HTML") ? QStringLiteral("ActionAbrir")
                                                                 : QStringLiteral("ActionGuardarComo");
    editor.findChild<QAction *>(action)->trigger();
    editor.hide();
}

// Chooses `file` in one of the application's file dialogs (answered by the
// recording user interface) and carries on as the window does with it.
void chooseFile(const QString &name, const QString &file, TDataModuleMain &dm, TRecordingUserInterface &ui)
{
    if (name != QStringLiteral("imagen")) {
        ui.fileAnswers << file;
        openDialog(name, dm);
        return;
    }
    // A picture goes in through the editor's "Insertar imagen".
    std::unique_ptr<QSqlTableModel> row = ui::insertCampaignRow(dm, false);
    TCampaignEditContext context;
    context.row = row.get();
    context.caption = QStringLiteral("Crear");
    context.isNew = true;
    TFormHTML editor(context);
    editor.show();
    THtmlEditorView *html = editor.htmlEditor();
    if (!QTest::qWaitFor([&] { return html->isReady(); }, kWait))
        return;
    html->setDocument(QStringLiteral("<p>visite</p>"));
    html->runScript(QStringLiteral("pellimore.placeCaret('visite', 0)"));
    if (!QTest::qWaitFor([&] { return html->caretState().value(QStringLiteral("hasElement")).toBool(); }, kWait))
        return;
    ui.dialogAnswers << [file](QDialog &dialog) {
        dialog.findChild<QLineEdit *>(QStringLiteral("EditArchivo"))->setText(file);
        dialog.findChild<QCheckBox *>(QStringLiteral("CheckIncrustar"))->setChecked(true);
        return true;
    };
    editor.findChild<QAction *>(QStringLiteral("ActionImagen"))->trigger();
    editor.hide();
}

// The child process of crashAfterTheDialogsLosesNothing: opens every dialog, says
// "ready", writes a row when told "write", says "written" and waits to be killed.
int runLockHolder(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString folder = qEnvironmentVariable("PELLIMORE_LOCK_HOLDER");
    QDir::setCurrent(folder);
    TWidgetsUserInterface ui;
    TDataModuleMain dm(&ui, folder);
    dm.DataModuleCreate();
    TFileDialogCloser closer(folder);
    for (const QString &name : dialogNames())
        openDialog(name, dm);
    std::cout << "ready " << closer.listed << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "write")
            continue;
        QSqlQuery q(dm.Connection());
        const bool ok = q.exec(QStringLiteral("UPDATE SETTINGS SET Email = 'escrito@ejemplo.es'"));
        std::cout << (ok ? "written" : "failed") << std::endl;
    }
    for (;;)
        pause();
}

} // namespace

class TestDatabaseLock : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void dialogLeavesTheLockInPlace_data();
    void dialogLeavesTheLockInPlace();
    void crashAfterTheDialogsLosesNothing();
    void databaseIsNeverTakenForADocument_data();
    void databaseIsNeverTakenForADocument();
    void pictureOfABodyNeverReadsTheDatabase();

private:
    QTemporaryDir m_home;
};

void TestDatabaseLock::initTestCase()
{
    // A home of the test's own, with a documents folder for the dialogs to start in.
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".config"))));
    QDir(m_home.path()).mkpath(QStringLiteral("Documents"));
    QVERIFY(!QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).isEmpty());
}

void TestDatabaseLock::dialogLeavesTheLockInPlace_data()
{
    QTest::addColumn<QString>("dialog");
    for (const QString &name : dialogNames())
        QTest::newRow(qPrintable(name)) << name;
}

void TestDatabaseLock::dialogLeavesTheLockInPlace()
{
    QFETCH(QString, dialog);
    TTempAppFolder folder;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder.path()));
    TWidgetsUserInterface ui;
    TDataModuleMain dm(&ui, folder.path());
    dm.DataModuleCreate();
    // A write leaves the write-ahead file and its index beside the database.
    QVERIFY(QSqlQuery(dm.Connection()).exec(QStringLiteral("UPDATE SETTINGS SET Email = 'antes@ejemplo.es'")));
    QVERIFY(QFile::exists(folder.dbFile() + QStringLiteral("-wal")));
    const qint64 pid = QCoreApplication::applicationPid();
    QVERIFY2(!locksOn(folder.dbFile(), pid).isEmpty(), "no lock on DB.sqlite before the dialog");
    QVERIFY2(!locksOn(folder.dbFile() + QStringLiteral("-shm"), pid).isEmpty(), "no lock on DB.sqlite-shm before the dialog");

    TFileDialogCloser closer(folder.path());
    openDialog(dialog, dm);
    QDir::setCurrent(previous);
    QCOMPARE(closer.startedIn.size(), 1);
    QCOMPARE(closer.listed, 1);
    // It started among the user's documents, not beside the database; only the
    // backups are proposed in the data folder, which the dialog lists by name.
    const bool inDataFolder = dialog == QLatin1String("copia de seguridad") || dialog == QLatin1String("restaurar");
    QCOMPARE(closer.startedIn.first(),
             inDataFolder ? QDir(folder.path()).absolutePath()
                          : QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).absolutePath());
    // Having listed the application's folder, the process still holds its locks.
    QVERIFY2(!locksOn(folder.dbFile(), pid).isEmpty(), "the dialog took the lock off DB.sqlite");
    QVERIFY2(!locksOn(folder.dbFile() + QStringLiteral("-shm"), pid).isEmpty(),
             "the dialog took the lock off DB.sqlite-shm");
}

void TestDatabaseLock::crashAfterTheDialogsLosesNothing()
{
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    QVERIFY2(!sqlite3.isEmpty(), "the sqlite3 program is needed (Debian package sqlite3)");
    TTempAppFolder folder;
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELLIMORE_LOCK_HOLDER"), folder.path());
    holder.setProcessEnvironment(env);
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(holder.waitForStarted());
    auto readLine = [&](int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        while (!holder.canReadLine() && clock.elapsed() < timeoutMs)
            holder.waitForReadyRead(500);
        return QString::fromUtf8(holder.readLine()).trimmed();
    };
    QCOMPARE(readLine(5 * kWait), QStringLiteral("ready %1").arg(dialogNames().size()));

    // Every dialog has listed the database's folder: the holder keeps its lock.
    QVERIFY2(!locksOn(folder.dbFile(), holder.processId()).isEmpty(), "the dialogs took the lock off DB.sqlite");
    // Another SQLite program opens and closes the database: the write-ahead file
    // is in use, so it stays.
    QVERIFY(QFile::exists(folder.dbFile() + QStringLiteral("-wal")));
    QProcess other;
    other.start(sqlite3, {folder.dbFile(), QStringLiteral("SELECT COUNT(*) FROM SETTINGS;")});
    QVERIFY(other.waitForFinished(30000));
    QCOMPARE(other.exitCode(), 0);
    QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray("1"));
    QVERIFY2(QFile::exists(folder.dbFile() + QStringLiteral("-wal")), "the other program deleted the write-ahead file");

    // A write, then the holder dies without closing anything.
    holder.write("write\n");
    QCOMPARE(readLine(kWait), QStringLiteral("written"));
    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(10000));

    QProcess reader;
    reader.start(sqlite3, {folder.dbFile(), QStringLiteral("SELECT Email FROM SETTINGS;")});
    QVERIFY(reader.waitForFinished(30000));
    QCOMPARE(reader.readAllStandardOutput().trimmed(), QByteArray("escrito@ejemplo.es"));
}

void TestDatabaseLock::databaseIsNeverTakenForADocument_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("file");  // DB.sqlite, one of its companions, or another name of it
    for (const QString &name : dialogNames()) {
        // The backup and restore windows have their own answer to that (see their test).
        if (name == QStringLiteral("copia de seguridad") || name == QStringLiteral("restaurar"))
            continue;
        // A chart is saved under the name given plus ".png": only a picture's name can be the database.
        if (name == QStringLiteral("guardar gráfico"))
            QTest::addRow("%s: a link to DB.sqlite", qPrintable(name)) << name << QStringLiteral("enlace");
        else
            QTest::addRow("%s: DB.sqlite", qPrintable(name)) << name << QStringLiteral("DB.sqlite");
    }
    QTest::newRow("lista: DB.sqlite-wal") << QStringLiteral("lista") << QStringLiteral("DB.sqlite-wal");
    QTest::newRow("adjunto: DB.sqlite-shm") << QStringLiteral("adjunto") << QStringLiteral("DB.sqlite-shm");
    QTest::newRow("adjunto: a link to DB.sqlite") << QStringLiteral("adjunto") << QStringLiteral("enlace");
    QTest::newRow("guardar HTML: a link to DB.sqlite") << QStringLiteral("guardar HTML") << QStringLiteral("enlace");
    QTest::newRow("exportar: DB.sqlite-wal") << QStringLiteral("exportar") << QStringLiteral("DB.sqlite-wal");
}

// A user who picks the database (under any name) as a list, an attachment, a
// picture, a document to open or to save over, or an export is told it cannot be
// used; nothing reads or writes it outside SQLite.
void TestDatabaseLock::databaseIsNeverTakenForADocument()
{
    QFETCH(QString, dialog);
    QFETCH(QString, file);
    TTestApp app;
    QVERIFY(QSqlQuery(app.dm->Connection()).exec(QStringLiteral("UPDATE SETTINGS SET Email = 'antes@ejemplo.es'")));
    QString chosen = app.folder.filePath(file);
    if (file == QStringLiteral("enlace")) {
        chosen = QDir(app.folder.path()).filePath(dialog == QStringLiteral("guardar gráfico") ? QStringLiteral("grafico.png")
                                                                                           : QStringLiteral("documento.html"));
        QVERIFY(::link(QFile::encodeName(app.folder.dbFile()).constData(), QFile::encodeName(chosen).constData()) == 0);
    }
    QVERIFY(QFileInfo::exists(chosen));
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(app.folder.dbFile()).constData(), &before), 0);
    const qint64 pid = QCoreApplication::applicationPid();

    chooseFile(dialog, chosen, *app.dm, app.ui);

    QVERIFY2(app.ui.texts().contains(core::databaseFileRefusal(chosen)), qPrintable(app.ui.texts().join(u'|')));
    QVERIFY2(!locksOn(app.folder.dbFile(), pid).isEmpty(), "the database was read as a file");
    QVERIFY2(!locksOn(app.folder.dbFile() + QStringLiteral("-shm"), pid).isEmpty(), "the database was read as a file");
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(app.folder.dbFile()).constData(), &after), 0);
    QCOMPARE(after.st_size, before.st_size);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QVERIFY(QFileInfo::exists(app.folder.dbFile() + QStringLiteral("-wal")));
    QSqlQuery q(app.dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT Email FROM SETTINGS")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("antes@ejemplo.es"));
}

// A message body (a stored campaign, a template from anyone) that names the
// database, or a link to it, as a picture: refused without reading it.
void TestDatabaseLock::pictureOfABodyNeverReadsTheDatabase()
{
    TTestApp app;
    QVERIFY(QSqlQuery(app.dm->Connection()).exec(QStringLiteral("UPDATE SETTINGS SET Email = 'antes@ejemplo.es'")));
    const QString link = QDir(app.folder.path()).filePath(QStringLiteral("foto.png"));
    QVERIFY(::link(QFile::encodeName(app.folder.dbFile()).constData(), QFile::encodeName(link).constData()) == 0);
    const qint64 pid = QCoreApplication::applicationPid();
    for (const QString &picture : {app.folder.dbFile(), app.folder.dbFile() + QStringLiteral("-wal"), link}) {
        QString html = QStringLiteral("<p>Hola</p><img src=\"file://%1\">").arg(picture);
        TMessageBuilder builder;
        try {
            mail::embedLocalImages(html, builder);
            QFAIL(qPrintable(picture + QStringLiteral(" was taken as a picture")));
        } catch (const EPellimoreError &e) {
            QCOMPARE(e.message(), core::databaseFileRefusal(picture));
        }
        QVERIFY2(!locksOn(app.folder.dbFile(), pid).isEmpty(), qPrintable(picture));
        QVERIFY2(!locksOn(app.folder.dbFile() + QStringLiteral("-shm"), pid).isEmpty(), qPrintable(picture));
    }
}

int main(int argc, char **argv)
{
    // The campaign editor's browser engine shares its drawing context with the windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (qEnvironmentVariableIsSet("PELLIMORE_LOCK_HOLDER"))
        return runLockHolder(argc, argv);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestDatabaseLock test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_databaselock.moc"
