// Scans an IMAP folder of 10,000 messages (1,000 of them returned mail written by
// real mail servers) on the Dovecot the tests start, three ways:
//   1. the monitor itself (headers in batches, candidate bodies peeked),
//   2. the same reading with one header fetch per round trip,
// and reports the times, the ratio and the rows the monitor wrote.
//
//   bench_bouncecheck [--messages N] [--returned M]
#include "core/datamodule.h"
#include "engine/senders/bouncecheck.h"
#include "mail/bouncereader.h"
#include "mail/mailsession.h"
#include "support/mail/mailtestservers.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlQuery>

#include <cstdio>

namespace {

class TBenchControl : public TRunControl
{
public:
    int threadCount = 0;
    QEventLoop loop;  // the user-interface thread's event loop, as in the application
    bool IsStop() const override { return false; }
    void ThreadDone() override
    {
        if (--threadCount == 0)
            loop.quit();
    }
    void LogAdded(const TLogRow &) override {}
    void RefreshCampaigns() override {}
};

QList<QByteArray> returnedMail()
{
    QList<QByteArray> messages;
    QFile table(qFixture(QStringLiteral("bounces/expected.tsv")));
    table.open(QIODevice::ReadOnly);
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> cols = line.split('\t');
        if (cols.size() < 3 || cols.at(1) != "failed" || cols.at(2).isEmpty())
            continue;
        QFile f(qFixture(QStringLiteral("bounces/") + QString::fromUtf8(cols.at(0))));
        f.open(QIODevice::ReadOnly);
        messages << f.readAll();
    }
    return messages;
}

// The reading of the monitor with one header request per message.
int scanOneByOne(const TMailAccount &account, int maxBody)
{
    TMailboxSession box(account);
    box.connect();
    box.openInbox();
    const int total = box.messageCount();
    int found = 0;
    for (int n = 1; n <= total; ++n) {
        const TMailHeader h = box.fetchHeader(n);
        if (bouncereader::isCandidate(h.raw) && !bouncereader::isAutoReply(h.raw))
            found += int(bouncereader::read(box.fetchMessage(n, maxBody)).failedRecipients.size());
    }
    box.close();
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    QCommandLineParser parser;
    parser.addOption({"messages", "Messages in the folder.", "N", "10000"});
    parser.addOption({"returned", "Returned mail among them.", "M", "1000"});
    parser.addHelpOption();
    parser.process(app);
    const int total = parser.value("messages").toInt();
    const int returnedCount = parser.value("returned").toInt();

    QTemporaryDir certDir;
    TTestCertificates certs;
    if (!certs.create(certDir.path()))
        qFatal("%s", qPrintable(certs.errorString()));
    certs.trustForThisProcess();
    TDovecotServer dovecot;
    if (!dovecot.start(certs, {{"bench", "clave"}}))
        qFatal("%s", qPrintable(dovecot.errorString()));

    // The folder: returned mail spread evenly among ordinary messages.
    const QList<QByteArray> returned = returnedMail();
    const int every = returnedCount > 0 ? total / returnedCount : total + 1;
    int r = 0;
    for (int i = 0; i < total; ++i) {
        if (returnedCount > 0 && i % every == every - 1 && r < returnedCount)
            dovecot.deliver("bench", returned.at(r++ % returned.size()));
        else
            dovecot.deliver("bench", qTestMessage(QStringLiteral("Cliente %1 <cliente%1@x.es>").arg(i),
                                                  QStringLiteral("Pedido número %1").arg(i), {},
                                                  QByteArray("Hola, les escribo por el pedido.\r\n").repeated(20)));
    }
    fprintf(stdout, "Folder: %d messages, %d of them returned mail (%lld distinct notices)\n", total, r,
            qlonglong(returned.size()));

    TRecordingUserInterface ui;
    TTempAppFolder folder;
    std::unique_ptr<TDataModuleMain> dm = folder.start(ui);
    QSqlQuery q(dm->Connection());
    q.prepare(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, POP3Server, POP3Port, "
                             "POP3UseSSL, POP3UserName, POP3Password, LeaveMessage) "
                             "VALUES (1, 'Banco', 'IMAP', '127.0.0.1', ?, 0, 'bench', 'clave', 1)"));
    q.addBindValue(dovecot.imapPort());
    if (!q.exec())
        qFatal("account");
    dm->QueryConfiguracion->select();

    // 1. The monitor.
    TBenchControl control;
    QElapsedTimer clock;
    clock.start();
    TQBounceCheck::Create(control);
    ++control.threadCount;
    control.loop.exec();
    const qint64 monitorMs = clock.elapsed();
    QSqlQuery rows(dm->Connection());
    rows.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE LogType = 'BouncedFailed'"));
    rows.next();
    const int written = rows.value(0).toInt();
    fprintf(stdout, "Monitor (headers in batches, bodies peeked): %.2f s, %d BouncedFailed rows\n",
            monitorMs / 1000.0, written);

    // 2. One header request per message.
    TMailAccount account;
    account.AccountType = QStringLiteral("IMAP");
    account.POP3Server = QStringLiteral("127.0.0.1");
    account.POP3Port = dovecot.imapPort();
    account.POP3UserName = QStringLiteral("bench");
    account.POP3Password = QStringLiteral("clave");
    clock.restart();
    const int found = scanOneByOne(account, 256 * 1024);
    const qint64 loopMs = clock.elapsed();
    fprintf(stdout, "One fetch per round trip: %.2f s, %d failed recipients found\n", loopMs / 1000.0, found);
    fprintf(stdout, "Speed-up: %.1fx\n", double(loopMs) / double(qMax<qint64>(1, monitorMs)));
    return 0;
}
