/*
 * Checks the main window and the built executable. The first two tests run in this process: the
 * window's title, and how framework::setMainConfig sizes tool button icons for a given screen
 * scale. The last two copy the executable into a fresh TTempAppFolder and run it offscreen. They
 * watch what it leaves in the folder, read the database through a second SQLite connection of
 * their own name, and stop the process when done. The sending test prepares the database before
 * launch and then checks, through TSmtpTestServer, the two messages the scheduler sends.
 */
#include "core/datamodule.h"
#include "core/formats.h"
#include "core/upgrade.h"
#include "framework/windowsetup.h"
#include "engine/senders/runharness.h"
#include "support/mail/mailtestservers.h"
#include "core/upgrade.h"
#include "support/testapp.h"
#include "ui/main/mainform.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QToolButton>
#include <QtTest>

// The main window and the real executable coming up on a fresh folder.
class TestMainForm : public QObject
{
    Q_OBJECT
private slots:
    void mainWindowIsTitledPellimore();
    void setMainConfigEnlargesToolButtonsOnDenseScreens_data();
    void setMainConfigEnlargesToolButtonsOnDenseScreens();
    void executableComesUpOnAFreshFolder();
    void executableSendsACampaignScheduledInThePast_data();
    void executableSendsACampaignScheduledInThePast();
};

void TestMainForm::mainWindowIsTitledPellimore()
{
    TTestApp app;
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QStringLiteral("Pellimore"));
}

void TestMainForm::setMainConfigEnlargesToolButtonsOnDenseScreens_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("iconSize");
    QTest::newRow("1.0 keeps the design") << 1.0 << 16;
    // 16 is the size the button is given below, so this row checks that the size changes and the
    // row above checks that it stays.
    QTest::newRow("1.5 takes the larger set") << 1.5 << 32;
}

void TestMainForm::setMainConfigEnlargesToolButtonsOnDenseScreens()
{
    QFETCH(double, scale);
    QFETCH(int, iconSize);
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    ui.scale = scale;
    auto dm = folder.start(ui);
    QWidget window;
    auto *button = new QToolButton(&window);
    // The button starts at the 16-pixel design size, so whatever size it has after setMainConfig
    // is that function's doing.
    button->setIconSize(QSize(16, 16));
    framework::setMainConfig(&window);
    QCOMPARE(button->iconSize(), QSize(iconSize, iconSize));
}

void TestMainForm::executableComesUpOnAFreshFolder()
{
    // The executable keeps its database beside itself: run a copy in a fresh folder.
    TTempAppFolder folder;
    const QString exe = folder.filePath(QStringLiteral("pellimore"));
    // QFile::copy refuses to overwrite, which is harmless here because the folder is new and holds
    // no "pellimore" yet.
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_EXECUTABLE), exe));
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window come up without any display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(env);
    // Merging the channels means readAll returns everything the program printed; the sending test
    // shows that text when it fails.
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(exe, {});
    QVERIFY(app.waitForStarted());

    // Up once it has upgraded the database and holds the folder's lock.
    int version = 0;
    // The lock file comes first; only then is the schema polled.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder.filePath(QStringLiteral("pellimore.lock"))), 20000);
    {
        // The connection gets a name of its own so it does not disturb the default one that
        // TTestApp or a data module may hold.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(folder.dbFile());
        QVERIFY(db.open());
        // The lambda is called anew on each retry. version falls back to 0 while the table or row
        // is still missing, so polling goes on until the upgrade reaches
        // core::currentSchemaVersion().
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QSqlQuery q(db);
                version = q.exec(QStringLiteral("SELECT DBVersion FROM SETTINGS")) && q.next() ? q.value(0).toInt() : 0;
                return version == core::currentSchemaVersion();
            }(),
            20000);
        db.close();
    }
    // removeDatabase runs outside the block, after the last QSqlDatabase copy is gone; while a
    // copy still exists, Qt warns that the connection is in use.
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    // The short wait catches a process that exits soon after upgrading.
    QTest::qWait(500);
    QCOMPARE(app.state(), QProcess::Running);
    QVERIFY(QFile::exists(folder.filePath(QStringLiteral("blank.html"))));
    app.terminate();
    QVERIFY(app.waitForFinished(10000));
}

void TestMainForm::executableSendsACampaignScheduledInThePast_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("no password") << QString();
    // Kept in the database (the tests run without a password store): the notice
    // that says so waits for nobody, and the campaign goes out all the same.
    QTest::newRow("a password and no password store") << QStringLiteral("guardada-aquí");
}

void TestMainForm::executableSendsACampaignScheduledInThePast()
{
    QFETCH(QString, password);
    QTemporaryDir certDir;
    TTestCertificates certs;
    QVERIFY2(certs.create(certDir.path()), qPrintable(certs.errorString()));
    TSmtpTestServer smtp;
    const auto options = TSmtpTestServer::Options::plainOnly();
    QVERIFY2(smtp.start(certs, options), qPrintable(smtp.errorString()));

    // A prepared database: an account of the test server, a list of two, and a
    // campaign with an attachment whose time came yesterday.
    TTempAppFolder folder;
    // Because 7 is odd, i*7 % 256 takes every byte value over each run of 256 steps (for example,
    // i=37 gives 3). The attachment is therefore truly binary, and its SHA-256 is compared after
    // it is received.
    QByteArray brochure("%PDF-1.4\n");
    for (int i = 0; i < 4096; ++i)
        brochure += char(i * 7 % 256);
    {
        QFile csv(folder.filePath(QStringLiteral("lista.csv")));
        QVERIFY(csv.open(QIODevice::WriteOnly));
        // The list is CRLF-separated with a header row and two accented names, which must come
        // through into the subject and the bodies.
        csv.write("Email,Nombre\r\nana@example.com,Ana García\r\njose@example.org,José Núñez\r\n");
        QFile attachment(folder.filePath(QStringLiteral("folleto.pdf")));
        QVERIFY(attachment.open(QIODevice::WriteOnly));
        attachment.write(brochure);
        TRecordingUserInterface ui;
        auto dm = folder.start(ui);
        TTestAccount account;
        account.smtpPort = smtp.port();
        account.password = password;
        addSmtpAccount(*dm, account);
        addCsvList(*dm, 1, QStringLiteral("Clientes"), folder.filePath(QStringLiteral("lista.csv")));
        // A ScheduleStart of yesterday makes the campaign due at the scheduler's first tick.
        // Attachment holds the absolute path of the brochure.
        execOrFail(*dm, QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, "
                                       "ID_MAILLISTS, Message, MessageTxt, IsPlainText, SendVia, ScheduleStart, "
                                       "Attachment) VALUES (1, 'Otoño', 'Hola [[Nombre]]', 1, 1, "
                                       "'<p>Querida <b>[[Nombre]]</b>: novedades.</p>', "
                                       "'Querida [[Nombre]]: novedades.', 0, 'TO', ?, ?)"),
                   {core::formatSchedule(QDateTime::currentDateTime().addDays(-1)),
                    folder.filePath(QStringLiteral("folleto.pdf"))});
    }

    const QString exe = folder.filePath(QStringLiteral("pellimore"));
    QVERIFY(QFile::copy(QStringLiteral(PELLIMORE_EXECUTABLE), exe));
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(exe, {});
    QVERIFY(app.waitForStarted());

    // The scheduler's first tick comes ten seconds after the start.
    QVERIFY2(smtp.waitForMessages(2, 40000), qPrintable(QString::fromUtf8(app.readAll())));
    QList<TReceivedMail> mails = smtp.messages();
    // The arrival order of the two messages is not fixed, so they are sorted by first recipient;
    // value(0) gives an empty string for a message with no recipient.
    std::sort(mails.begin(), mails.end(),
              [](const TReceivedMail &a, const TReceivedMail &b) { return a.rcptTos.value(0) < b.rcptTos.value(0); });
    QCOMPARE(mails.size(), 2);
    QCOMPARE(mails.at(0).rcptTos, QStringList{QStringLiteral("ana@example.com")});
    QCOMPARE(mails.at(1).rcptTos, QStringList{QStringLiteral("jose@example.org")});
    const TReceivedMail &jose = mails.at(1);
    QCOMPARE(jose.mailFrom, QStringLiteral("boletin@example.com"));
    QCOMPARE(jose.header(QStringLiteral("Subject")), QStringLiteral("Hola José Núñez"));
    // The tree's first part holds the two bodies, text first and HTML second; its second part is
    // the attachment, identified by file name and hash.
    const QJsonObject tree = jose.tree;
    QCOMPARE(tree.value(QLatin1String("type")).toString(), QStringLiteral("multipart/mixed"));
    const QJsonArray parts = tree.value(QLatin1String("parts")).toArray();
    QCOMPARE(parts.size(), 2);
    const QJsonArray bodies = parts.at(0).toObject().value(QLatin1String("parts")).toArray();
    QCOMPARE(bodies.size(), 2);
    QVERIFY(bodies.at(0).toObject().value(QLatin1String("text")).toString().contains(QStringLiteral("Querida José Núñez")));
    QVERIFY(bodies.at(1).toObject().value(QLatin1String("text")).toString().contains(QStringLiteral("<b>José Núñez</b>")));
    const QJsonObject file = parts.at(1).toObject();
    QCOMPARE(file.value(QLatin1String("filename")).toString(), QStringLiteral("folleto.pdf"));
    QCOMPARE(file.value(QLatin1String("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(brochure, QCryptographicHash::Sha256).toHex()));

    // The campaign row says it is finished.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek2"));
        db.setDatabaseName(folder.dbFile());
        QVERIFY(db.open());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QSqlQuery q(db);
                // Finished 1 and Completed 2 are polled because the row can be updated after the
                // server already has both messages; Completed equals the two addresses of the
                // list.
                return q.exec(QStringLiteral("SELECT Finished, Completed FROM MAILINGS WHERE ID_MAILINGS = 1"))
                       && q.next() && q.value(0).toInt() == 1 && q.value(1).toInt() == 2;
            }(),
            20000);
        // The notice was given (once for its reason), while the campaign went out.
        QSqlQuery told(db);
        QVERIFY(told.exec(QStringLiteral("SELECT SecretsNotice FROM SETTINGS")) && told.next());
        // The notice is recorded exactly when a password was stored, with or without it the
        // campaign went out.
        QCOMPARE(told.value(0).toString().isEmpty(), password.isEmpty());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek2"));
    // Stopping the process only after the database checks means the row was written by the running
    // scheduler, not at shutdown.
    app.terminate();
    QVERIFY(app.waitForFinished(10000));
}

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
