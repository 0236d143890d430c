// Reading returned mail: every message of the collection written by real mail
// servers against its expected reading, the figures over the whole collection,
// and the rules on small hand-made messages.
#include "mail/incoming/bouncereader.h"
#include "support/mail/hostilemail.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

namespace {

// The path comes from a build-time macro, with "/bounces" appended.
QString fixtureDir() { return QStringLiteral(PELLIMORE_FIXTURES_DIR "/bounces"); }

// A file that cannot be opened ends the whole run through qFatal, so a missing fixture is never
// read as an empty message.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

// One row of expected.tsv. The kind is spelled as kindName() spells it, and both address lists
// come from comma-separated columns.
struct Expected
{
    QString file;
    QString kind;
    QStringList addresses;  // failed recipients, or the complainant
    QStringList missed;     // failed recipients the reader is not expected to give
};

// Inputs the fuzz target (bench/fuzz) reported as crashing or slow, kept in
// tests/mail/fuzzfindings as it wrote them (the first byte chose the reader; 2
// and every third value after it: the reading of returned mail): (name, message).
QList<QPair<QByteArray, QByteArray>> fuzzFindings()
{
    QList<QPair<QByteArray, QByteArray>> found;
    const QDir dir(QStringLiteral(PELLIMORE_FUZZ_FINDINGS));
    // Files are taken in name order so row names stay stable. An empty file is skipped and its
    // first byte is dropped, so only the message reaches the reader. A first byte of 5 (5 % 3 ==
    // 2) selects the file; 4 does not.
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        const QByteArray input = readFile(dir.filePath(name));
        if (!input.isEmpty() && quint8(input.at(0)) % 3 == 2)
            found.append({"fuzz " + name.toLatin1(), input.mid(1)});
    }
    return found;
}

// Empty pieces are dropped, so an empty column gives an empty list and "a,,b" gives two entries.
// Surrounding spaces are kept.
QStringList splitAddresses(const QString &text) { return text.split(u',', Qt::SkipEmptyParts); }

QList<Expected> expectedTable()
{
    QList<Expected> rows;
    // Splits on LF and skips blank lines and lines starting with #. Missing columns read as empty
    // strings through value(), so a short row gives empty lists instead of failing.
    const QList<QByteArray> lines = readFile(fixtureDir() + QStringLiteral("/expected.tsv")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QStringList cols = QString::fromUtf8(line).split(u'\t');
        Expected e;
        e.file = cols.value(0);
        e.kind = cols.value(1);
        e.addresses = splitAddresses(cols.value(2));
        e.missed = splitAddresses(cols.value(3));
        rows << e;
    }
    return rows;
}

// Maps each kind to the word used in expected.tsv and in the rule rows. A value outside the switch
// gives an empty string, which matches no expected kind.
QString kindName(TReturnKind kind)
{
    switch (kind) {
    case TReturnKind::NotReturned: return QStringLiteral("none");
    case TReturnKind::Failed: return QStringLiteral("failed");
    case TReturnKind::Delayed: return QStringLiteral("delayed");
    case TReturnKind::AutoReply: return QStringLiteral("autoreply");
    case TReturnKind::Feedback: return QStringLiteral("feedback");
    }
    return {};
}

// Lower-cases and sorts a copy, so comparisons ignore both letter case and the order in which the
// reader reports addresses.
QStringList lowered(QStringList list)
{
    for (QString &s : list)
        s = s.toLower();
    list.sort();
    return list;
}

// Turns CRLF into LF, then keeps everything up to and including the first LF of the blank line
// that ends the header. A message with no blank line is returned whole. "A: 1\r\n\r\nbody" gives
// "A: 1\n".
QByteArray headerOf(const QByteArray &raw)
{
    QByteArray n = raw;
    n.replace("\r\n", "\n");
    const int end = n.indexOf("\n\n");
    return end < 0 ? n : n.left(end + 1);
}

}  // namespace

// The data-driven slots read the fixtures table, hand-written messages, header-only samples and
// hostile inputs. Each calls the reader directly, and no state is shared between slots beyond the
// files on disk.
class TestBounceReader : public QObject
{
    Q_OBJECT
private slots:
    void everyFixtureHasARow();
    void fixtures_data();
    void fixtures();
    void goalsOverTheCollection();
    void rules_data();
    void rules();
    void candidates_data();
    void candidates();
    void hostileBodies_data();
    void hostileBodies();
};

void TestBounceReader::everyFixtureHasARow()
{
    QStringList inTable;
    for (const Expected &e : expectedTable())
        inTable << e.file;
    QStringList files = QDir(fixtureDir()).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
    inTable.sort();
    // Every .eml file needs exactly one row and every row a file, so both sorted name lists are
    // compared whole. The fixed count also catches a file removed together with its row.
    QCOMPARE(inTable, files);
    QCOMPARE(files.size(), 339);
}

void TestBounceReader::fixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("addresses");
    for (const Expected &e : expectedTable())
        QTest::newRow(qPrintable(e.file)) << e.file << e.kind << e.addresses;
}

void TestBounceReader::fixtures()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(QStringList, addresses);
    const QByteArray raw = readFile(fixtureDir() + u'/' + file);
    const TReturnReading r = mail::bouncereader::read(raw);
    QCOMPARE(kindName(r.kind), kind);
    // A feedback report names one complainant, which is compared case-insensitively with the row's
    // first address. Other kinds compare the whole failed list, case-folded and sorted.
    if (r.kind == TReturnKind::Feedback)
        QCOMPARE(r.complainant.toLower(), addresses.value(0).toLower());
    else
        QCOMPARE(lowered(r.failedRecipients), lowered(addresses));
    // Whatever the reader takes for returned mail or a report, the monitor fetches:
    // the header alone must say so.
    if (r.kind == TReturnKind::Failed || r.kind == TReturnKind::Feedback)
        QVERIFY(mail::bouncereader::isCandidate(headerOf(raw)));
    // An auto-reply must also be recognisable from the header alone.
    if (r.kind == TReturnKind::AutoReply)
        QVERIFY(mail::bouncereader::isAutoReply(headerOf(raw)));
}

// The figures of the collection: permanently failed recipients recovered, wrong
// addresses, automatic answers and complaints taken for returned mail.
void TestBounceReader::goalsOverTheCollection()
{
    int failedRecipients = 0, recovered = 0, wrong = 0, misread = 0;
    for (const Expected &e : expectedTable()) {
        const TReturnReading r = mail::bouncereader::read(readFile(fixtureDir() + u'/' + e.file));
        // A row counts toward the total when it expects failure or lists missed recipients. Each
        // address the reader gives is then counted as recovered if it is in the expected set and
        // as wrong otherwise. For any other row, every address the reader gives is wrong.
        if (e.kind == QLatin1String("failed") || !e.missed.isEmpty()) {
            const QStringList truth = lowered(e.addresses + e.missed);
            failedRecipients += int(truth.size());
            for (const QString &a : lowered(r.failedRecipients)) {
                if (truth.contains(a))
                    ++recovered;
                else
                    ++wrong;
            }
        } else if (!r.failedRecipients.isEmpty()) {
            wrong += int(r.failedRecipients.size());
        }
        // A fixture named as an auto-reply or a feedback report that reads as Failed counts as
        // misread.
        if ((e.file.startsWith(QLatin1String("rfc3834-")) || e.file.startsWith(QLatin1String("arf-")))
            && r.kind == TReturnKind::Failed)
            ++misread;
    }
    // 100.0 comes first, so the division is done in double: 300 recovered of 310 gives about 96.8
    // %.
    const double share = 100.0 * recovered / failedRecipients;
    qInfo("Permanently failed recipients recovered: %d of %d (%.1f %%); wrong addresses: %d; "
          "auto-replies or feedback reports read as returned mail: %d",
          recovered, failedRecipients, share, wrong, misread);
    // Recovery needs only 95 %, but wrong addresses and misreadings must be zero: the reader may
    // miss a recipient but never name a wrong one.
    QVERIFY(share >= 95.0);
    QCOMPARE(wrong, 0);
    QCOMPARE(misread, 0);
}

void TestBounceReader::rules_data()
{
    QTest::addColumn<QByteArray>("raw");
    // assumeReturned goes straight to read() as its second argument.
    QTest::addColumn<bool>("assumeReturned");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("addresses");

    // dsnHead ends just before the per-recipient fields of the delivery-status part. returned
    // opens the part that holds the copy of the sent message and closes the report. Each row puts
    // its recipient blocks between the two.
    const QByteArray dsnHead =
        "From: Mail Delivery System <MAILER-DAEMON@mx.x.es>\r\nTo: envios@empresa.es\r\n"
        "Subject: Undelivered Mail Returned to Sender\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nSorry.\r\n\r\n"
        "--b1\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.x.es\r\n\r\n";
    const QByteArray returned =
        "--b1\r\nContent-Type: message/rfc822\r\n\r\nFrom: envios@empresa.es\r\nTo: ana@x.es\r\n"
        "Subject: Oferta\r\n\r\nHola.\r\n--b1--\r\n";

    // Only the recipient whose Action is failed counts. The delayed one is left out, and the
    // reported address keeps its case.
    QTest::newRow("DSN, two recipients, one delayed")
        << dsnHead + "Final-Recipient: rfc822; Ana@X.es\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n"
                     "Final-Recipient: rfc822; luis@x.es\r\nAction: delayed\r\nStatus: 4.4.1\r\n\r\n" + returned
        << false << "failed" << QStringList{"Ana@X.es"};
    // With no Action field, a status of class 5 is enough. The angle brackets around the address
    // are not part of the result.
    QTest::newRow("DSN, no action, 5.x.x status")
        << dsnHead + "Final-Recipient: rfc822;<pepe@x.es>\r\nStatus: 5.2.2\r\n\r\n" + returned
        << false << "failed" << QStringList{"pepe@x.es"};
    // Original-Recipient is the address reported, not Final-Recipient.
    QTest::newRow("DSN, Original-Recipient is the address that was written")
        << dsnHead + "Final-Recipient: rfc822; buzon@interno.x.es\r\nOriginal-Recipient: rfc822;pepe@x.es\r\n"
                     "Action: failed\r\nStatus: 5.1.1\r\n\r\n" + returned
        << false << "failed" << QStringList{"pepe@x.es"};
    QTest::newRow("delivery success notice blocks nobody")
        << dsnHead + "Final-Recipient: rfc822; ana@x.es\r\nAction: delivered\r\nStatus: 2.0.0\r\n\r\n" + returned
        << false << "none" << QStringList();
    QTest::newRow("delay warning blocks nobody")
        << dsnHead + "Final-Recipient: rfc822; ana@x.es\r\nAction: delayed\r\nStatus: 4.4.7\r\n\r\n" + returned
        << false << "delayed" << QStringList();
    QTest::newRow("X-Failed-Recipients with two addresses")
        << QByteArray("From: Mail Delivery System <Mailer-Daemon@x.es>\r\nTo: envios@empresa.es\r\n"
                      "Subject: Mail delivery failed: returning message to sender\r\n"
                      "X-Failed-Recipients: ana@x.es, luis@y.es\r\n\r\nThis message was created automatically.\r\n")
        << false << "failed" << QStringList{"ana@x.es", "luis@y.es"};
    // Only the address in the failure block is reported: not the help addresses in the text, and
    // not the recipients of the quoted copy.
    QTest::newRow("qmail free text, never the sender, daemon or contact address")
        << QByteArray("From: MAILER-DAEMON@mx.x.es\r\nTo: envios@empresa.es\r\nSubject: failure notice\r\n\r\n"
                      "Hi. This is the qmail-send program at mx.x.es.\r\n"
                      "For help, please contact soporte@x.es or postmaster@x.es.\r\n"
                      "I'm afraid I wasn't able to deliver your message to the following addresses.\r\n\r\n"
                      "<rosa@x.es>:\r\nSorry, no mailbox here by that name. (#5.1.1)\r\n\r\n"
                      "--- Below this line is a copy of the message.\r\n\r\n"
                      "Return-Path: <envios@empresa.es>\r\nFrom: envios@empresa.es\r\nTo: rosa@x.es, otra@x.es\r\n\r\nHola.\r\n")
        << false << "failed" << QStringList{"rosa@x.es"};
    // A message taken for returned mail can still yield no recipient; its kind stays failed with
    // an empty list.
    QTest::newRow("recognised but no recipient to be found")
        << QByteArray("From: MAILER-DAEMON@mx.x.es\r\nTo: envios@empresa.es\r\nSubject: Returned mail\r\n\r\n"
                      "Your message could not be delivered.\r\n")
        << false << "failed" << QStringList();
    QTest::newRow("auto-reply is not returned mail")
        << QByteArray("From: Ana <ana@x.es>\r\nTo: envios@empresa.es\r\nAuto-Submitted: auto-replied\r\n"
                      "Subject: Fuera de la oficina\r\n\r\nEstoy de vacaciones hasta el lunes; escriba a luis@x.es.\r\n")
        << true << "autoreply" << QStringList();
    QTest::newRow("out-of-office subject without header")
        << QByteArray("From: Ana <ana@x.es>\r\nTo: envios@empresa.es\r\nSubject: Out of Office: Oferta\r\n\r\n"
                      "I am away.\r\n")
        << true << "autoreply" << QStringList();
    QTest::newRow("ordinary mail")
        << QByteArray("From: Ana <ana@x.es>\r\nTo: envios@empresa.es\r\nSubject: Factura de octubre\r\n\r\nHola.\r\n")
        << false << "none" << QStringList();
    // assumeReturned is set for this row. The reader then finds the failed address in the free
    // text of the body.
    QTest::newRow("subject words make the text be read")
        << QByteArray("From: Servidor <avisos@x.es>\r\nTo: envios@empresa.es\r\nSubject: Aviso de entrega\r\n\r\n"
                      "No existe el buzón <nadie@x.es>.\r\n")
        << true << "failed" << QStringList{"nadie@x.es"};
    // The complainant comes from Original-Rcpt-To with its case kept, and rules() compares it
    // exactly.
    QTest::newRow("ARF feedback report: the complaining recipient")
        << QByteArray("From: <staff@isp.example>\r\nTo: abuse@empresa.es\r\nSubject: FW: Oferta\r\n"
                      "Content-Type: multipart/report; report-type=feedback-report; boundary=\"f\"\r\n\r\n"
                      "--f\r\nContent-Type: text/plain\r\n\r\nA complaint.\r\n"
                      "--f\r\nContent-Type: message/feedback-report\r\n\r\nFeedback-Type: abuse\r\nVersion: 1\r\n"
                      "Original-Rcpt-To: <Queja@x.es>\r\n\r\n"
                      "--f\r\nContent-Type: message/rfc822\r\n\r\nFrom: envios@empresa.es\r\nTo: queja@x.es\r\n\r\nHola\r\n--f--\r\n")
        << false << "feedback" << QStringList{"Queja@x.es"};
    // The message stops inside the returned copy with no closing boundary. The delivery-status
    // block is complete, so the recipient is still found.
    QTest::newRow("message cut short by the size cap")
        << dsnHead + "Final-Recipient: rfc822; ana@x.es\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n"
                     "--b1\r\nContent-Type: message/rfc822\r\n\r\nFrom: envios@empresa.es\r\nTo: ana@x.es\r\n\r\nAAAAAAA"
        << false << "failed" << QStringList{"ana@x.es"};
}

void TestBounceReader::rules()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, assumeReturned);
    QFETCH(QString, kind);
    QFETCH(QStringList, addresses);
    const TReturnReading r = mail::bouncereader::read(raw, assumeReturned);
    QCOMPARE(kindName(r.kind), kind);
    // Unlike fixtures(), these comparisons are exact, so the case and order of addresses matter.
    if (r.kind == TReturnKind::Feedback)
        QCOMPARE(r.complainant, addresses.value(0));
    else
        QCOMPARE(r.failedRecipients, addresses);
}

void TestBounceReader::candidates_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("candidate");
    QTest::addColumn<bool>("autoReply");
    // The Content-Type value is folded onto a second line, so the check must read folded headers.
    QTest::newRow("report") << QByteArray("From: x@y.es\r\nContent-Type: multipart/report; report-type=delivery-status;\r\n"
                                          " boundary=z\r\n") << true << false;
    QTest::newRow("postmaster") << QByteArray("From: Postmaster <POSTMASTER@y.es>\r\nSubject: Hola\r\n") << true << false;
    QTest::newRow("x-failed") << QByteArray("From: a@y.es\r\nX-Failed-Recipients: b@y.es\r\n") << true << false;
    QTest::newRow("ordinary") << QByteArray("From: a@y.es\r\nSubject: Pedido 22\r\n") << false << false;
    QTest::newRow("unsubscribe request") << QByteArray("From: a@y.es\r\nSubject: darme de baja\r\n") << false << false;
    QTest::newRow("vacation") << QByteArray("From: a@y.es\r\nAuto-Submitted: auto-replied\r\nSubject: Re: Oferta\r\n")
                              << false << true;
    // A daemon sender wins over Auto-Submitted: the header is a candidate and not an auto-reply.
    QTest::newRow("daemon notice is no auto-reply")
        << QByteArray("From: MAILER-DAEMON@y.es\r\nAuto-Submitted: auto-replied\r\nSubject: Undelivered Mail\r\n") << true << false;
}

void TestBounceReader::candidates()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, candidate);
    QFETCH(bool, autoReply);
    QCOMPARE(mail::bouncereader::isCandidate(header), candidate);
    QCOMPARE(mail::bouncereader::isAutoReply(header), autoReply);
}

// Bodies at the 256 KB cap written to make a reader slow, and every input the
// fuzz target ever found slow or crashing: each is read, in linear time (the
// benchmark bench_bouncereader gives the figures; here only a sanity bound far
// above the 50 ms goal, so that a loaded machine never fails the test).
void TestBounceReader::hostileBodies_data()
{
    QTest::addColumn<QByteArray>("raw");
    for (const THostileMail &m : hostileMail())
        QTest::newRow(qPrintable(m.name)) << m.raw;
    for (const auto &found : fuzzFindings())
        QTest::newRow(found.first.constData()) << found.second;
}

void TestBounceReader::hostileBodies()
{
    QFETCH(QByteArray, raw);
    QElapsedTimer clock;
    clock.start();
    // Both the full reader, with assumeReturned set, and the header classifier run inside the
    // timed window, so the 2000 ms bound covers the two together.
    const TReturnReading reading = mail::bouncereader::read(raw, true);
    mail::bouncereader::classifyHeader(raw);
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    // At most one address per three input bytes may come back, e.g. 300 for a 900-byte input.
    QVERIFY(reading.failedRecipients.size() <= raw.size() / 3);
}

QTEST_GUILESS_MAIN(TestBounceReader)
#include "tst_bouncereader.moc"
