// Times backup, restore and compaction of a database holding N log rows
// (1,000,000 by default), the work that runs behind the maintenance actions.
//
//   bench_maintenance [--rows N]
#include "core/datamodule.h"
#include "core/errors.h"
#include "store/maintenance.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// A user interface without a screen: each message box prints its text to stderr and answers Yes,
// so any confirmation asked during maintenance goes ahead. The busy cursor and shell calls do
// nothing, and the scale is 1.0.
class TBenchUi : public TUserInterface
{
public:
    TMsgResult MessageBox(TMsgKind, const QString &text, TMsgButtons) override
    {
        fprintf(stderr, "%s\n", qPrintable(text));
        return TMsgResult::Yes;
    }
    void SetBusyCursor(bool) override {}
    bool IsBusyCursor() const override { return false; }
    void OpenShellFile(const QString &) override {}
    double ScreenScale() const override { return 1.0; }
};

double mb(const QString &file)
{
    // Size in MiB (1,048,576 bytes); a file that does not exist gives 0.
    return QFileInfo(file).size() / 1048576.0;
}

// Prints the wall time of work after it returns. Calls can be nested, and then the inner line is
// printed before the outer one.
template<class F>
void timed(const char *what, F &&work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    printf("%-44s %8.2f s\n", what, clock.elapsed() / 1000.0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("rows"), QStringLiteral("log rows"), QStringLiteral("N"), QStringLiteral("1000000")});
    parser.process(app);
    const int rows = parser.value(QStringLiteral("rows")).toInt();

    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("DB.sqlite"));
    QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), db);
    // The copy is made readable and writable by the owner so that the benchmark can write to it
    // even when the base file is read-only.
    QFile::setPermissions(db, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TBenchUi ui;
    TDataModuleMain dm(&ui, dir.path());
    try {
        dm.DataModuleCreate();
        QSqlDatabase c = dm.Connection();
        // All inserts run in one transaction, and the first failed insert stops the process
        // through qFatal.
        c.transaction();
        QSqlQuery q(c);
        q.prepare(QStringLiteral("INSERT INTO MAILINGS_LOG (ID_MAILINGS, LogDate, LogType, LogText) VALUES (?, ?, 'MailSend', ?)"));
        for (int i = 0; i < rows; ++i) {
            // ID_MAILINGS alternates between 1 and 2, so the later delete of ID 1 removes half the
            // rows. The minute field of LogDate cycles through 00 to 59.
            q.addBindValue(1 + i % 2);
            q.addBindValue(QStringLiteral("2024-05-01 10:%1").arg(i % 60, 2, 10, QLatin1Char('0')));
            q.addBindValue(QStringLiteral("Enviado a destinatario%1@ejemplo.es").arg(i));
            if (!q.exec())
                qFatal("%s", qPrintable(q.lastError().text()));
        }
        c.commit();
        printf("database with %d log rows: %.1f MB\n", rows, mb(db));

        const QString backup = dir.filePath(QStringLiteral("copia.sqlite"));
        timed("backup (online backup API)", [&] { store::backupDatabase(db, backup); });
        // The restore time includes the nested swap and reopen, and the inner line reports that
        // share.
        timed("restore (copy, check, upgrade, swap)", [&] {
            const QString prepared = store::prepareRestore(db, backup);
            timed("  of which: swap and reopen", [&] { store::installRestoredDatabase(dm, prepared); });
        });
        QSqlQuery(dm.Connection()).exec(QStringLiteral("DELETE FROM MAILINGS_LOG WHERE ID_MAILINGS = 1"));
        // The checkpoint folds the WAL into the main file and truncates it. The size measured
        // before compaction is then the main file with the freed pages still inside it.
        QSqlQuery(dm.Connection()).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        const double before = mb(db);
        timed("compaction after deleting half the rows", [&] { store::compactDatabase(dm); });
        printf("file: %.1f MB -> %.1f MB\n", before, mb(db));
    } catch (const EPellimoreError &e) {
        fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
