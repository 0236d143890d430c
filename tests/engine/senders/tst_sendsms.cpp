#include "core/errors.h"
#include "engine/pairing/pairingservice.h"
#include "engine/senders/sendsms.h"
#include "engine/senders/startcampaign.h"
#include "phoneprocess.h"
#include "runharness.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QElapsedTimer>
#include <QUdpSocket>
#include <QtTest>

// The SMS sender against the real pairing service and the stand-in phone.
class TestSendSms : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void handsEveryTextOverAndFinishes();
    void pausesAndResumes();
    void emptyMobileIsSkipped();
    void noPairedPhoneInterruptsWithoutCounting();
    void stopKeepsThePosition();
    void listThatCannotBeOpenedStopsTheStart();
    void listWithoutMobileColumnStopsTheStart();
    void textIsRecordedBeforeThePause();

private:
    // A campaign on an internal list with the given (mobile, name) rows.
    int campaign(const QList<QPair<QString, QString>> &rows, const QString &text);
    void pairPhone();
    void run(int id);

    std::unique_ptr<TTempAppFolder> m_folder;
    TRecordingUserInterface m_ui;
    std::unique_ptr<TDataModuleMain> m_dm;
    std::unique_ptr<TPairingService> m_pairing;
    std::unique_ptr<TPhoneProcess> m_phone;
    TTestRunControl m_control;
};

void TestSendSms::init()
{
    m_folder = std::make_unique<TTempAppFolder>();
    m_dm = m_folder->start(m_ui);
    m_ui.messages.clear();
    qExecOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 0, PauseMessagesMobile = 0"));
    m_dm->OpenQueries();
    m_control = TTestRunControl();
    m_pairing = std::make_unique<TPairingService>();
    m_pairing->setListenAddress(QHostAddress::LocalHost);
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    m_pairing->setDiscoveryPort(probe.localPort());
    probe.close();
    m_pairing->start();
    m_control.pairing = m_pairing.get();
}

void TestSendSms::cleanup()
{
    m_phone.reset();
    m_pairing.reset();
    m_dm.reset();
    m_folder.reset();
}

int TestSendSms::campaign(const QList<QPair<QString, QString>> &rows, const QString &text)
{
    qExecOrFail(*m_dm, QStringLiteral("CREATE TABLE CUSTOM_SMS (Id INTEGER PRIMARY KEY AUTOINCREMENT, Movil TEXT, Nombre TEXT)"));
    for (const auto &[mobile, name] : rows)
        qExecOrFail(*m_dm, QStringLiteral("INSERT INTO CUSTOM_SMS (Movil, Nombre) VALUES (?, ?)"), {mobile, name});
    qExecOrFail(*m_dm,
                QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, DBName, TableName, EmailField, "
                               "SQLText, MobileField) VALUES (1, 'Móviles', 'SQLite', ?, 'CUSTOM_SMS', 'Movil', "
                               "'SELECT * FROM CUSTOM_SMS', 'Movil')"),
                {m_dm->databaseFile()});
    qExecOrFail(*m_dm,
                QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, ID_MAILLISTS, Message, SendVia, "
                               "IsPlainText, Start) VALUES (1, 'SMS', 1, ?, 'SMS', 1, 1)"),
                {text});
    return 1;
}

void TestSendSms::pairPhone()
{
    m_pairing->openPairing();
    m_phone = std::make_unique<TPhoneProcess>();
    QVERIFY(m_phone->start(m_pairing->pairingCode(), m_pairing->sessionPort()));
    QTRY_VERIFY_WITH_TIMEOUT(m_pairing->hasRemoteProfile(), 15000);
    // As the pairing panel does on "Ok": the phone stays paired and gets the texts.
    m_pairing->closePairing();
}

void TestSendSms::run(int id)
{
    qExecOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?"), {id});
    TQSendSMS::Create(*m_dm, id, m_control);
    m_control.started();
    QVERIFY(m_control.waitDone());
}

void TestSendSms::handsEveryTextOverAndFinishes()
{
    const int id = campaign({{"600111222", "Ana"}, {"600333444", "José"}, {"letras", "Zoë"}},
                            QStringLiteral("Hola [[Nombre]], \"oferta\" [[Desconocido]]"));
    qExecOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 1"));
    m_dm->OpenQueries();
    pairPhone();

    QElapsedTimer clock;
    clock.start();
    run(id);
    QVERIFY(clock.elapsed() >= 3000);  // one second after each of the three texts

    QTRY_COMPARE_WITH_TIMEOUT(m_phone->resources().size(), 4, 10000);
    QCOMPARE(m_phone->resources(),
             (QStringList{"\"Phone=600111222\",\"Text=Hola Ana, \"oferta\" [[Desconocido]]\"",
                          "\"Phone=600333444\",\"Text=Hola José, \"oferta\" [[Desconocido]]\"",
                          "\"Phone=letras\",\"Text=Hola Zoë, \"oferta\" [[Desconocido]]\"",
                          "Finish=1"}));
    const QSqlRecord row = qCampaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 3);
    QCOMPARE(row.value("Failed").toInt(), 0);
    QCOMPARE(row.value("RecNo").toInt(), 3);
    QCOMPARE(row.value("Finished").toInt(), 1);
    QCOMPARE(row.value("Start").toInt(), 0);
    QCOMPARE(qStoredLog(*m_dm, id),
             (QStringList{"SMSServer:0:Estableciendo conexión..", "SMSServer:0:Conexión establecida.",
                          "SMSSend:0:600111222", "SMSSend:0:600333444", "SMSSend:0:letras",
                          "SMSServer:0:Cerrando conexiones..", "SMSServer:0:Tarea finalizada."}));
    QCOMPARE(m_control.log.size(), 7);  // the live log saw every row
}

void TestSendSms::pausesAndResumes()
{
    const int id = campaign({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}, QStringLiteral("[[Nombre]]"));
    qExecOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET PauseMessagesMobile = 2, PauseTimeMobile = 30"));
    m_dm->OpenQueries();
    pairPhone();

    const QDateTime before = QDateTime::currentDateTime();
    run(id);
    QSqlRecord row = qCampaignRow(*m_dm, id);
    QCOMPARE(row.value("RecNo").toInt(), 2);
    QCOMPARE(row.value("Pause").toInt(), 1);
    QCOMPARE(row.value("Finished").toInt(), 0);
    const QDateTime resume = QDateTime::fromString(row.value("ScheduleStart").toString(), QStringLiteral("yyyy-MM-dd HH:mm"));
    QVERIFY(resume.isValid());
    QVERIFY(qAbs(before.secsTo(resume) - 30 * 60) <= 61);
    // Finish=1 twice: once for the pause, once when the worker ends.
    QTRY_COMPARE_WITH_TIMEOUT(m_phone->resources(),
                              (QStringList{"\"Phone=1\",\"Text=a\"", "\"Phone=2\",\"Text=b\"", "Finish=1", "Finish=1"}),
                              10000);

    run(id);
    run(id);
    row = qCampaignRow(*m_dm, id);
    QCOMPARE(row.value("RecNo").toInt(), 5);
    QCOMPARE(row.value("Completed").toInt(), 5);
    QCOMPARE(row.value("Finished").toInt(), 1);
    QCOMPARE(row.value("ScheduleStart").toString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(m_phone->resources().filter(QStringLiteral("Phone=")).size(), 5, 10000);
}

void TestSendSms::emptyMobileIsSkipped()
{
    const int id = campaign({{"", "sin"}, {"600", "con"}}, QStringLiteral("x"));
    pairPhone();
    run(id);
    const QSqlRecord row = qCampaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 1);
    QCOMPARE(row.value("Failed").toInt(), 0);
    QCOMPARE(row.value("RecNo").toInt(), 2);
    QCOMPARE(m_control.logOf(QStringLiteral("Skip")), QStringList{"Candidato sin móvil"});
}

void TestSendSms::noPairedPhoneInterruptsWithoutCounting()
{
    const int id = campaign({{"600", "a"}, {"601", "b"}}, QStringLiteral("x"));
    run(id);
    const QSqlRecord row = qCampaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 0);
    QCOMPARE(row.value("Failed").toInt(), 0);
    QCOMPARE(row.value("RecNo").toInt(), 0);
    QCOMPARE(row.value("Pause").toInt(), 1);
    QCOMPARE(row.value("Finished").toInt(), 0);
    QCOMPARE(m_control.logOf(QStringLiteral("SMSSendError")), QStringList{TPairingService::noPhoneText()});
    QVERIFY(m_control.logOf(QStringLiteral("SMSSend")).isEmpty());

    // Paired later, the run resumes with the first recipient.
    pairPhone();
    run(id);
    QCOMPARE(qCampaignRow(*m_dm, id).value("Completed").toInt(), 2);
}

void TestSendSms::stopKeepsThePosition()
{
    const int id = campaign({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}, QStringLiteral("x"));
    pairPhone();
    m_control.onLog = [this](const TLogRow &row) {
        if (row.logType == QLatin1String("SMSSend") && row.logText == QLatin1String("2"))
            m_control.stop = true;
    };
    run(id);
    QSqlRecord row = qCampaignRow(*m_dm, id);
    QCOMPARE(row.value("RecNo").toInt(), 2);
    QCOMPARE(row.value("Pause").toInt(), 1);
    m_control.stop = false;
    m_control.onLog = nullptr;
    run(id);
    row = qCampaignRow(*m_dm, id);
    QCOMPARE(row.value("Completed").toInt(), 4);
    QTRY_COMPARE_WITH_TIMEOUT(m_phone->resources().filter(QStringLiteral("Phone=")),
                              (QStringList{"\"Phone=1\",\"Text=x\"", "\"Phone=2\",\"Text=x\"",
                                           "\"Phone=3\",\"Text=x\"", "\"Phone=4\",\"Text=x\""}),
                              10000);
}

void TestSendSms::listThatCannotBeOpenedStopsTheStart()
{
    const int id = campaign({{"1", "a"}}, QStringLiteral("x"));
    qExecOrFail(*m_dm, QStringLiteral("UPDATE MAILLISTS SET SQLText = 'SELECT * FROM NO_EXISTE'"));
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, TQSendSMS::Create(*m_dm, id, m_control));
    QVERIFY(qStoredLog(*m_dm, id).isEmpty());
}

void TestSendSms::listWithoutMobileColumnStopsTheStart()
{
    const int id = campaign({{"600", "a"}}, QStringLiteral("x"));
    qExecOrFail(*m_dm, QStringLiteral("UPDATE MAILLISTS SET MobileField = ''"));
    pairPhone();
    QVERIFY(!qStartCampaign(*m_dm, m_control, id));
    QCOMPARE(qCampaignRow(*m_dm, id).value("Start").toInt(), 0);
    QCOMPARE(m_ui.messages.size(), 1);
    QCOMPARE(m_ui.messages.first().text,
             QStringLiteral("La lista de contactos \"Móviles\" no indica qué columna tiene el móvil."));
    QVERIFY(qStoredLog(*m_dm, id).isEmpty());
    QVERIFY(m_phone->resources().isEmpty());
}

void TestSendSms::textIsRecordedBeforeThePause()
{
    const int id = campaign({{"600111222", "Ana"}, {"600333444", "José"}}, QStringLiteral("Hola [[Nombre]]"));
    qExecOrFail(*m_dm, QStringLiteral("UPDATE SETTINGS SET DelayMobile = 4"));
    m_dm->OpenQueries();
    pairPhone();
    qExecOrFail(*m_dm, QStringLiteral("UPDATE MAILINGS SET Start = 1, Pause = 0 WHERE ID_MAILINGS = ?"), {id});
    TQSendSMS::Create(*m_dm, id, m_control);
    m_control.started();

    // The phone has the first text and the worker waits four seconds before the
    // next: the text is already counted, so a crash now would not send it again.
    QTRY_COMPARE_WITH_TIMEOUT(m_phone->resources().size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(qCampaignRow(*m_dm, id).value("RecNo").toInt(), 1, 1500);
    QCOMPARE(qCampaignRow(*m_dm, id).value("Completed").toInt(), 1);
    QCOMPARE(qStoredLog(*m_dm, id).filter(QStringLiteral("SMSSend:")), QStringList{"SMSSend:0:600111222"});

    QVERIFY(m_control.waitDone());
    QCOMPARE(qCampaignRow(*m_dm, id).value("Completed").toInt(), 2);
    QCOMPARE(qCampaignRow(*m_dm, id).value("Finished").toInt(), 1);
}

QTEST_GUILESS_MAIN(TestSendSms)
#include "tst_sendsms.moc"
