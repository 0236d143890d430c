/*
 * Exercises the campaign report queries and the text export against a fresh test application for
 * every test. Each test writes log rows or campaigns into that application's database with the
 * support helpers, then reads them back through CampaignStatistics (send groups, row lists,
 * campaign names, sector colours) or through TextExport. init builds a new TTestApp and cleanup
 * destroys it, so no rows carry over and every test starts from an empty log. listTexts is the
 * shared reader: it runs an openList query and collects one column of every row in the order the
 * query returns them.
 */
#include "core/errors.h"
#include "engine/reports/campaignstatistics.h"
#include "engine/reports/textexport.h"
#include "support/logrows.h"
#include "support/testapp.h"

#include <QColor>
#include <QtTest>

using namespace engine::CampaignStatistics;

// The statements and counts behind the report windows, and the text export.
class TestCampaignStatistics : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void sendGroupsCountFailuresFirst_data();
    void sendGroupsCountFailuresFirst();
    void chartCountsUseTheCampaignIndex();
    void listsFollowTheCampaignNewestFirst();
    void failureReasonIsTheErrorRowRightAfter();
    void campaignsLeaveOutKeyZeroAndSortByName();
    void sectorColoursStepHueAndSaturation();
    void exportLineQuotesEveryValue_data();
    void exportLineQuotesEveryValue();
    void exportWritesUtf16TitlesAndRows();
    void exportToAnUnwritablePlaceFails();

private:
    QStringList listTexts(TLogList list, int id, const QString &column = QStringLiteral("LogText"));

    // Lives for one test only: created in init and released in cleanup, so its database and folder
    // never outlive the test that used them.
    std::unique_ptr<TTestApp> m_app;
};

void TestCampaignStatistics::init()
{
    m_app = std::make_unique<TTestApp>();
}

void TestCampaignStatistics::cleanup()
{
    m_app.reset();
}

// Runs the query openList builds for the list kind and campaign id and collects the named column
// from every row, keeping the query's order; a campaign with no rows gives an empty list.
QStringList TestCampaignStatistics::listTexts(TLogList list, int id, const QString &column)
{
    QSqlQuery q = engine::CampaignStatistics::openList(m_app->dm->Connection(), list, id);
    QStringList texts;
    while (q.next())
        texts << q.value(column).toString();
    return texts;
}

// Each row gives the Error values of campaign 5's MailSend rows and the expected groups as
// label:total, failures first. Error 1 is labelled Fallidos and 0 Enviados; the row with Error 2
// shows that any other value is still counted, under an empty label, giving ":1".
void TestCampaignStatistics::sendGroupsCountFailuresFirst_data()
{
    QTest::addColumn<QList<int>>("errors");  // Error of each "MailSend" row of campaign 5
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("3 sent, 1 failed") << QList<int>{0, 1, 0, 0} << QStringList{"Fallidos:1", "Enviados:3"};
    QTest::newRow("all sent") << QList<int>{0, 0} << QStringList{"Enviados:2"};
    QTest::newRow("all failed") << QList<int>{1} << QStringList{"Fallidos:1"};
    QTest::newRow("nothing logged") << QList<int>{} << QStringList{};
    QTest::newRow("other value, no label") << QList<int>{0, 2} << QStringList{":1", "Enviados:1"};
}

// The four extra rows test the filter: a MailSendError and an SMTPServer row of campaign 5, a
// failed MailSend of campaign 6 and an UnSubscribe of campaign 0 must change no count, and in the
// "nothing logged" row they leave sendGroups empty.
void TestCampaignStatistics::sendGroupsCountFailuresFirst()
{
    QFETCH(QList<int>, errors);
    QFETCH(QStringList, expected);
    for (int e : errors)
        addLogRow(*m_app->dm, 5, "2026-01-01 10:00:00", "MailSend", e, "a@x.es");
    // Rows of other kinds and of other campaigns do not count.
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:01", "MailSendError", 1, "550 no");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:02", "SMTPServer", 0, "Conexión establecida.");
    addLogRow(*m_app->dm, 6, "2026-01-01 10:00:03", "MailSend", 1, "b@x.es");
    addLogRow(*m_app->dm, 0, "2026-01-01 10:00:04", "UnSubscribe", 0, "c@x.es");
    QStringList got;
    for (const TSendGroup &g : engine::CampaignStatistics::sendGroups(m_app->dm->Connection(), 5))
        got << QStringLiteral("%1:%2").arg(g.label).arg(g.total);
    QCOMPARE(got, expected);
}

// Asks SQLite for the plan of the grouped count the charts use and requires
// IX_MAILINGS_LOG_MAILING in it, so a schema change that drops or renames that index fails here.
void TestCampaignStatistics::chartCountsUseTheCampaignIndex()
{
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT Error, Count(*) FROM MAILINGS_LOG "
        "WHERE ID_MAILINGS = 5 AND LogType = 'MailSend' GROUP BY Error")));
    QString plan;
    while (q.next())
        plan += q.value(3).toString() + u'\n';
    QVERIFY2(plan.contains(QStringLiteral("IX_MAILINGS_LOG_MAILING")), qPrintable(plan));
}

// Sent keeps only MailSend rows with Error 0, Failed only those with Error 1, and All every row of
// the campaign, each newest first by LogDate: the 10:00:03 address leads although it was inserted
// after the 10:00:01 one. The two 10:00:02 rows tie, so the All case compares dates only; campaign
// 7 has no rows and gives an empty list.
void TestCampaignStatistics::listsFollowTheCampaignNewestFirst()
{
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:00", "SMTPServer", 0, "Conexión establecida.");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:01", "MailSend", 0, "ana@x.es");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:03", "MailSend", 0, "luis@x.es");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:02", "MailSend", 1, "pepe@x.es");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:02", "MailSendError", 1, "550 buzón lleno");
    addLogRow(*m_app->dm, 6, "2026-01-01 10:00:04", "MailSend", 0, "otra@x.es");

    QCOMPARE(listTexts(TLogList::Sent, 5), (QStringList{"luis@x.es", "ana@x.es"}));
    QCOMPARE(listTexts(TLogList::Failed, 5), (QStringList{"pepe@x.es"}));
    QCOMPARE(listTexts(TLogList::All, 5, "LogDate"),
             (QStringList{"2026-01-01 10:00:03", "2026-01-01 10:00:02", "2026-01-01 10:00:02",
                          "2026-01-01 10:00:01", "2026-01-01 10:00:00"}));
    QCOMPARE(listTexts(TLogList::Sent, 6), (QStringList{"otra@x.es"}));
    QVERIFY(listTexts(TLogList::All, 7).isEmpty());
}

// Motivo is the text of the MailSendError row that follows a failed MailSend of the same campaign;
// a row of campaign 6 in between does not break the pairing, while a following MailSend, or no
// following row at all, leaves it empty.
void TestCampaignStatistics::failureReasonIsTheErrorRowRightAfter()
{
    // A refused recipient: MailSend then its MailSendError.
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:01", "MailSend", 1, "pepe@x.es");
    addLogRow(*m_app->dm, 6, "2026-01-01 10:00:01", "SMTPServer", 0, "another campaign between the two");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:01", "MailSendError", 1, "550 5.1.1 usuario desconocido");
    // An address that was never tried: no error row of its own; the next one is a send.
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:02", "MailSend", 1, "sin-arroba");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:03", "MailSend", 1, "eva@x.es");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:03", "MailSendError", 1, "452 demasiados destinatarios");
    // The last row of the log.
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:04", "MailSend", 1, "ultimo@x.es");

    // Newest first: the last row logged heads the list and the first refused recipient ends it.
    QCOMPARE(listTexts(TLogList::Failed, 5),
             (QStringList{"ultimo@x.es", "eva@x.es", "sin-arroba", "pepe@x.es"}));
    QCOMPARE(listTexts(TLogList::Failed, 5, "Motivo"),
             (QStringList{"", "452 demasiados destinatarios", "", "550 5.1.1 usuario desconocido"}));
}

// Key 0 is left out; the rest sort by name ignoring case and accents, giving Ábaco, otoño, Verano,
// where plain code-point order would give Verano, otoño, Ábaco.
void TestCampaignStatistics::campaignsLeaveOutKeyZeroAndSortByName()
{
    addCampaign(*m_app->dm, 0, "Reservada");
    addCampaign(*m_app->dm, 3, "otoño");
    addCampaign(*m_app->dm, 1, "Verano");
    addCampaign(*m_app->dm, 2, "Ábaco");
    QStringList got;
    for (const TCampaignName &c : engine::CampaignStatistics::campaigns(m_app->dm->Connection()))
        got << QStringLiteral("%1:%2").arg(c.id).arg(c.name);
    QCOMPARE(got, (QStringList{"2:Ábaco", "3:otoño", "1:Verano"}));
}

// Index 0 has a fixed colour; each next index adds 50 to the hue, wrapping at 360 (index 8 gives
// 400 % 360 = 40), and 30 to the saturation, which stands at 255 by index 8.
void TestCampaignStatistics::sectorColoursStepHueAndSaturation()
{
    const auto rgb = [](int i) {
        const THsv c = engine::CampaignStatistics::sectorColor(i);
        return QColor::fromHsv(c.hue, c.saturation, c.value);
    };
    QCOMPARE(rgb(0).name(), QStringLiteral("#f05858"));
    const THsv second = engine::CampaignStatistics::sectorColor(1);
    QCOMPARE(second.hue, 50);
    QCOMPARE(second.saturation, engine::CampaignStatistics::sectorColor(0).saturation + 30);
    QCOMPARE(engine::CampaignStatistics::sectorColor(8).hue, 400 % 360);
    QCOMPARE(engine::CampaignStatistics::sectorColor(8).saturation, 255);
}

// Every value is wrapped in double quotes and the values are joined by commas; a quote inside a
// value is doubled, and commas and CR LF inside a value are kept as they are, since the quotes
// delimit it. An empty value still gives a pair of quotes.
void TestCampaignStatistics::exportLineQuotesEveryValue_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("line");
    QTest::newRow("one") << QStringList{"ana@x.es"} << "\"ana@x.es\"";
    QTest::newRow("several") << QStringList{"2026-01-01 10:00:00", "MailSend", "0", "a@x.es"}
                             << "\"2026-01-01 10:00:00\",\"MailSend\",\"0\",\"a@x.es\"";
    QTest::newRow("quotes doubled") << QStringList{"Dijo \"no\"", "x"} << "\"Dijo \"\"no\"\"\",\"x\"";
    QTest::newRow("comma and line break kept") << QStringList{"a,b\r\nc"} << "\"a,b\r\nc\"";
    QTest::newRow("empty") << QStringList{""} << "\"\"";
}

void TestCampaignStatistics::exportLineQuotesEveryValue()
{
    QFETCH(QStringList, values);
    QFETCH(QString, line);
    QCOMPARE(engine::TextExport::line(values), line);
}

// The All list of campaign 5 is written with three of its columns under the given titles: UTF-16
// text (compared through utf16File), the quoted title line first, CR LF after every line, and the
// rows newest first. writeQuery returns the number of data rows, 2 here, without the title line.
// The accented address checks the encoding and the quoted one checks the doubling inside a file.
void TestCampaignStatistics::exportWritesUtf16TitlesAndRows()
{
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:00", "MailSend", 0, "josé@x.es");
    addLogRow(*m_app->dm, 5, "2026-01-01 10:00:01", "MailSend", 1, "\"raro\"@x.es");
    QSqlQuery q = engine::CampaignStatistics::openList(m_app->dm->Connection(), TLogList::All, 5);
    const QString file = m_app->folder.filePath("exp.txt");
    const qint64 rows = engine::TextExport::writeQuery(
        q, {{"LogDate", "Fecha"}, {"Error", "Error"}, {"LogText", "Mensaje"}}, file);
    QCOMPARE(rows, qint64(2));
    QCOMPARE(readAll(file), utf16File(QStringLiteral("\"Fecha\",\"Error\",\"Mensaje\"\r\n"
                                                     "\"2026-01-01 10:00:01\",\"1\",\"\"\"raro\"\"@x.es\"\r\n"
                                                     "\"2026-01-01 10:00:00\",\"0\",\"josé@x.es\"\r\n")));
}

// Campaign 5 has no rows here, so the EPellimoreError must come from the folder that does not
// exist, not from the data.
void TestCampaignStatistics::exportToAnUnwritablePlaceFails()
{
    QSqlQuery q = engine::CampaignStatistics::openList(m_app->dm->Connection(), TLogList::All, 5);
    QVERIFY_THROWS_EXCEPTION(EPellimoreError,
                             engine::TextExport::writeQuery(q, {{"LogText", "Email"}},
                                                            m_app->folder.filePath("no/such/folder/exp.txt")));
}

QTEST_GUILESS_MAIN(TestCampaignStatistics)
#include "tst_campaignstatistics.moc"
