// Scans an IMAP folder of 10,000 messages (1,000 of them returned mail written by
// real mail servers) on the Dovecot the tests start, two ways:
//   1. the monitor itself (headers in batches, candidate bodies peeked in batches),
//   2. the same reading one message per round trip: one FETCH of the message's
//      telling header fields, then one of its body when it is a candidate,
//   3. a naive monitor: one FETCH of the message's whole header per round trip
//      through vmime (every field parsed), then one of a candidate's body,
// and reports the times, the ratios and the rows the monitor wrote.
//
// The first scan of a folder makes the server open every message file; it is
// timed on its own (the monitor, cold). Then both ways are timed in turn, the
// server's cache warm for each, and the median of the rounds is reported.
//
//   bench_bouncecheck [--messages N] [--returned M] [--rounds R]
#include "core/datamodule.h"
#include "engine/senders/bouncecheck.h"
#include "mail/incoming/bouncereader.h"
#include "mail/mailidentity.h"
#include "mail/wire/mailplatform.h"
#include "mail/wire/mailboxsession.h"
#include "support/mail/mailtestservers.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <sstream>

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

// The notices of the collection of real returned mail, each made to answer a
// message of ours to the address it reports: the Message-ID it quotes becomes
// the identification our message to that address carried (notices that quote
// none are left out).
QList<QByteArray> returnedMail(const TMailIdentity &identity)
{
    static const QRegularExpression quotedId(QStringLiteral(R"re((^[ \t>]*Message-I[Dd][ \t]*:[ \t]*(?:\n[ \t]+)?)<[^>\n]*>)re"),
                                             QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    QList<QByteArray> messages;
    QFile table(fixture(QStringLiteral("bounces/expected.tsv")));
    table.open(QIODevice::ReadOnly);
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> cols = line.split('\t');
        if (cols.size() < 3 || cols.at(1) != "failed" || cols.at(2).isEmpty())
            continue;
        QFile f(fixture(QStringLiteral("bounces/") + QString::fromUtf8(cols.at(0))));
        f.open(QIODevice::ReadOnly);
        QByteArray raw = f.readAll();
        raw.replace("\r\n", "\n");
        const int bodyStart = int(raw.indexOf("\n\n"));
        QString body = QString::fromLatin1(raw.mid(qMax(0, bodyStart)));
        if (bodyStart < 0 || !quotedId.match(body).hasMatch())
            continue;
        const QString id = identity.make(1, QString::fromUtf8(cols.at(2).split(',').first()));
        body.replace(quotedId, QStringLiteral("\\1<") + id + QStringLiteral("@example.com>"));
        messages << raw.left(bodyStart) + body.toLatin1();
    }
    return messages;
}

// The reading of the monitor with one request per round trip.
int scanOneByOne(const TMailAccount &account, int maxBody)
{
    TMailboxSession box(account);
    box.connect();
    box.openInbox();
    const int total = box.messageCount();
    int found = 0;
    for (int n = 1; n <= total; ++n) {
        const TMailHeader h = box.fetchHeader(n);
        const mail::bouncereader::THeaderClass c = mail::bouncereader::classifyHeader(h.raw);
        if (c.candidate && !c.autoReply)
            found += int(mail::bouncereader::read(box.fetchMessage(n, maxBody)).failedRecipients.size());
    }
    box.close();
    return found;
}

// What a naive monitor does: one FETCH of the message's whole header per round
// trip (vmime's header fetch: RFC822.HEADER with UID, FLAGS and size, every
// field parsed), then one of the body of a candidate.
int scanNaive(const TMailAccount &account, int maxBody)
{
    mail::mailplatform::init();
    auto session = vmime::net::session::create();
    auto store = session->getStore("imap");
    store->setProperty("server.address", account.POP3Server.toStdString());
    store->setProperty("server.port", account.POP3Port);
    store->setProperty("auth.username", account.POP3UserName.toStdString());
    store->setProperty("auth.password", account.POP3Password.toStdString());
    store->setProperty("connection.tls", false);
    store->setSocketFactory(vmime::make_shared<mail::mailplatform::TCoalescingSocketFactory>());
    store->connect();
    vmime::net::folder::path inbox;
    inbox.appendComponent(vmime::net::folder::path::component("INBOX"));
    auto folder = store->getFolder(inbox);
    folder->open(vmime::net::folder::MODE_READ_WRITE);
    const int total = int(folder->getMessageCount());
    static const QSet<QByteArray> telling{"from", "subject", "content-type", "return-path", "x-failed-recipients",
                                          "auto-submitted", "precedence", "x-autoreply", "x-autorespond",
                                          "x-autoresponder", "x-vacation"};
    int found = 0;
    for (int n = 1; n <= total; ++n) {
        auto msg = folder->getMessage(size_t(n));
        folder->fetchMessage(msg, vmime::net::fetchAttributes(
                                      vmime::net::fetchAttributes::FULL_HEADER | vmime::net::fetchAttributes::UID
                                      | vmime::net::fetchAttributes::FLAGS | vmime::net::fetchAttributes::SIZE));
        auto header = msg->getHeader();
        QString subject;
        if (auto f = header->findField(vmime::fields::SUBJECT))
            if (auto t = f->getValue<vmime::text>())
                subject = mail::mailplatform::decodeText(*t);
        QByteArray raw;
        for (const auto &field : header->getFieldList())
            if (telling.contains(QByteArray::fromStdString(field->getName()).toLower()))
                raw += QByteArray::fromStdString(field->generate()) + "\r\n";
        const mail::bouncereader::THeaderClass c = mail::bouncereader::classifyHeader(raw);
        if (c.candidate && !c.autoReply) {
            std::ostringstream body;
            vmime::utility::outputStreamAdapter out(body);
            msg->extract(out, nullptr, 0, size_t(maxBody), true);
            found += int(mail::bouncereader::read(QByteArray::fromStdString(body.str())).failedRecipients.size());
        }
    }
    folder->close(false);
    store->disconnect();
    return found;
}

// One run of the monitor; its time in ms and the BouncedFailed rows it wrote.
QPair<qint64, int> runMonitor(TDataModuleMain &dm)
{
    QSqlQuery q(dm.Connection());
    q.exec(QStringLiteral("DELETE FROM MAILINGS_LOG"));
    TBenchControl control;
    QElapsedTimer clock;
    clock.start();
    TQBounceCheck::Create(dm, control);
    ++control.threadCount;
    control.loop.exec();
    const qint64 ms = clock.elapsed();
    q.exec(QStringLiteral("SELECT COUNT(*) FROM MAILINGS_LOG WHERE LogType = 'BouncedFailed'"));
    q.next();
    return {ms, q.value(0).toInt()};
}

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    QCommandLineParser parser;
    parser.addOption({"messages", "Messages in the folder.", "N", "10000"});
    parser.addOption({"returned", "Returned mail among them.", "M", "1000"});
    parser.addOption({"rounds", "Timed rounds of each way (the median is reported).", "R", "3"});
    parser.addHelpOption();
    parser.process(app);
    const int total = parser.value("messages").toInt();
    const int returnedCount = parser.value("returned").toInt();
    const int rounds = qMax(1, parser.value("rounds").toInt());

    QTemporaryDir certDir;
    TTestCertificates certs;
    if (!certs.create(certDir.path()))
        qFatal("%s", qPrintable(certs.errorString()));
    certs.trustForThisProcess();
    TDovecotServer dovecot;
    if (!dovecot.start(certs, {{"bench", "clave"}}))
        qFatal("%s", qPrintable(dovecot.errorString()));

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

    // The folder: returned mail spread evenly among ordinary messages.
    const QList<QByteArray> returned = returnedMail(TMailIdentity(mail::mailIdentitySecret(dm->Connection())));
    const int every = returnedCount > 0 ? total / returnedCount : total + 1;
    int r = 0;
    for (int i = 0; i < total; ++i) {
        if (returnedCount > 0 && i % every == every - 1 && r < returnedCount)
            dovecot.deliver("bench", returned.at(r++ % returned.size()));
        else
            dovecot.deliver("bench", testMessage(QStringLiteral("Cliente %1 <cliente%1@x.es>").arg(i),
                                                 QStringLiteral("Pedido número %1").arg(i), {},
                                                 QByteArray("Hola, les escribo por el pedido.\r\n").repeated(20)));
    }
    fprintf(stdout, "Folder: %d messages, %d of them returned mail (%lld distinct notices)\n", total, r,
            qlonglong(returned.size()));

    TMailAccount account;
    account.AccountType = QStringLiteral("IMAP");
    account.POP3Server = QStringLiteral("127.0.0.1");
    account.POP3Port = dovecot.imapPort();
    account.POP3UserName = QStringLiteral("bench");
    account.POP3Password = QStringLiteral("clave");

    const QPair<qint64, int> cold = runMonitor(*dm);
    fprintf(stdout, "First scan of the folder (server cache cold), monitor: %.2f s, %d BouncedFailed rows\n",
            cold.first / 1000.0, cold.second);

    QList<qint64> monitorMs, loopMs, naiveMs;
    for (int round = 0; round < rounds; ++round) {
        const QPair<qint64, int> monitor = runMonitor(*dm);
        monitorMs << monitor.first;
        QElapsedTimer clock;
        clock.start();
        const int found = scanOneByOne(account, 256 * 1024);
        loopMs << clock.elapsed();
        clock.restart();
        const int naiveFound = scanNaive(account, 256 * 1024);
        naiveMs << clock.elapsed();
        fprintf(stdout,
                "Round %d: monitor %.2f s (%d BouncedFailed rows); one request per round trip %.2f s (%d failed "
                "recipients found); naive %.2f s (%d found)\n",
                round + 1, monitor.first / 1000.0, monitor.second, loopMs.last() / 1000.0, found,
                naiveMs.last() / 1000.0, naiveFound);
    }
    const qint64 m = median(monitorMs), l = median(loopMs), n = median(naiveMs);
    fprintf(stdout, "Medians of %d rounds:\n", rounds);
    fprintf(stdout, "  Monitor (headers in batches, bodies peeked in batches): %.2f s\n", m / 1000.0);
    fprintf(stdout, "  One request per round trip, the monitor's own requests: %.2f s (%.1fx the monitor's time)\n",
            l / 1000.0, double(l) / double(qMax<qint64>(1, m)));
    fprintf(stdout, "  Naive monitor, whole header per round trip: %.2f s (%.1fx the monitor's time)\n", n / 1000.0,
            double(n) / double(qMax<qint64>(1, m)));

    // POP3: every header of the mailbox at once (pipelined TOP commands) and one
    // TOP per round trip.
    TMailAccount pop = account;
    pop.AccountType = QStringLiteral("POP3");
    pop.POP3Port = dovecot.pop3Port();
    QList<qint64> batchMs, singleMs;
    for (int round = 0; round < rounds; ++round) {
        TMailboxSession box(pop);
        box.connect();
        box.openInbox();
        const int count = box.messageCount();
        QElapsedTimer clock;
        clock.start();
        const int batched = int(box.fetchHeaders(1, count).size());
        batchMs << clock.elapsed();
        clock.restart();
        int single = 0;
        for (int i = 1; i <= count; ++i)
            single += box.fetchHeaders(i, i).isEmpty() ? 0 : 1;
        singleMs << clock.elapsed();
        box.close();
        fprintf(stdout, "POP3 round %d: %d headers at once %.2f s; %d one per round trip %.2f s\n", round + 1, batched,
                batchMs.last() / 1000.0, single, singleMs.last() / 1000.0);
    }
    fprintf(stdout, "  POP3 headers (median): at once %.2f s, one per round trip %.2f s (%.1fx)\n",
            median(batchMs) / 1000.0, median(singleMs) / 1000.0,
            double(median(singleMs)) / double(qMax<qint64>(1, median(batchMs))));
    return 0;
}
