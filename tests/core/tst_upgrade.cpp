/*
 * Exercises core::upgradeSchema, which reads SETTINGS.DBVersion, runs each numbered script from
 * that version up to the current one and returns the list of scripts it ran. Each test builds a
 * fresh database through TTempAppFolder and winds the schema back to an older state with raw SQL
 * through the Db helper. It then runs the upgrade and checks the version, the added columns and
 * the kept settings, and that a second run does nothing. Failure tests check that a thrown error
 * leaves version and columns as they were, and that start-up reports the failure yet still opens
 * the data.
 */
#include "core/datamodule.h"
#include "core/errors.h"
#include "core/upgrade.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

namespace {

// A connection to the folder's database, closed and removed at scope end.
class Db
{
public:
    // Opens under the fixed connection name tst, so only one Db may exist at a time; the
    // destructor frees that name again.
    explicit Db(const QString &file) : m_db(TDataModuleMain::OpenConnection(file, QStringLiteral("tst"))) {}
    ~Db()
    {
        // The handle is emptied before removeDatabase, because Qt warns and leaves the connection
        // in place while a QSqlDatabase still refers to it.
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("tst"));
    }
    QSqlDatabase &db() { return m_db; }

    void exec(const QString &sql)
    {
        QSqlQuery q(m_db);
        // QVERIFY2 in a void helper returns only from this function, so the failure is recorded
        // but the calling test carries on.
        QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
    }
    // Returns the first column of the first row, or on failure a text carrying the SQL error,
    // which then shows up in a failing QCOMPARE.
    QVariant value(const QString &sql)
    {
        QSqlQuery q(m_db);
        if (!q.exec(sql) || !q.next())
            return QVariant(QStringLiteral("<error: %1>").arg(q.lastError().text()));
        return q.value(0);
    }
    bool hasColumn(const QString &table, const QString &column)
    {
        // record() of an unknown table is empty, so a missing table also reports false.
        return m_db.record(table).contains(column);
    }

private:
    QSqlDatabase m_db;
};

} // namespace

class TestUpgrade : public QObject
{
    Q_OBJECT
private slots:
    void upgradesFromEachVersion_data();
    void upgradesFromEachVersion();
    void accountsThatLoggedInKeepTheirLogin();
    void failingStatementRollsEverythingBack();
    void missingVersionColumnIsReported();
    void startUpReportsAFailedUpgradeAndCarriesOn();
};

// Each row starts from the base database, whose DBVersion is 0. It adds the columns the earlier
// scripts would have added and sets DBVersion; the expected scripts run from that version to 10.
void TestUpgrade::upgradesFromEachVersion_data()
{
    QTest::addColumn<QString>("prepare");     // statements run on the base database first
    QTest::addColumn<QList<int>>("scripts");  // scripts expected to run
    QTest::addColumn<int>("delayMobile");     // mobile settings afterwards
    QTest::addColumn<int>("pauseMessagesMobile");

    QTest::newRow("base at 0") << QString() << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << 3 << 30;
    // A NULL version is treated as 0, so all eleven scripts run.
    QTest::newRow("NULL counts as 0") << QStringLiteral("UPDATE SETTINGS SET DBVersion = NULL")
                                      << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << 3 << 30;
    // MobileField is already present when script 1 runs, so the upgrade has to accept the column
    // as it is.
    QTest::newRow("1 with MobileField already there")
        << QStringLiteral("ALTER TABLE MAILLISTS ADD COLUMN MobileField Varchar(50);"
                          "UPDATE SETTINGS SET DBVersion = 1")
        << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << 3 << 30;
    QTest::newRow("3 runs scripts 3 to 8")
        << QStringLiteral("ALTER TABLE MAILLISTS ADD COLUMN MobileField Varchar(50);"
                          "ALTER TABLE SETTINGS ADD COLUMN DelayMobile INTEGER;"
                          "UPDATE SETTINGS SET DBVersion = 3")
        << QList<int>{3, 4, 5, 6, 7, 8, 9, 10} << 3 << 30;
    // From version 5 on, the mobile settings already hold 7, 8 and 9; expecting 7 and 8 instead of
    // 3 and 30 shows later scripts keep them.
    const QString atFive = QStringLiteral(
        "ALTER TABLE MAILLISTS ADD COLUMN MobileField Varchar(50);"
        "ALTER TABLE SETTINGS ADD COLUMN DelayMobile INTEGER;"
        "ALTER TABLE SETTINGS ADD COLUMN PauseTimeMobile INTEGER;"
        "ALTER TABLE SETTINGS ADD COLUMN PauseMessagesMobile INTEGER;"
        "UPDATE SETTINGS SET DelayMobile = 7, PauseMessagesMobile = 8, PauseTimeMobile = 9;");
    QTest::newRow("5 runs only the word lists, the secret and the confirmation columns and the login flag, and keeps its settings")
        << atFive + QStringLiteral("UPDATE SETTINGS SET DBVersion = 5") << QList<int>{5, 6, 7, 8, 9, 10} << 7 << 8;
    QTest::newRow("6 adds the secret and the confirmation columns and the login flag only")
        << atFive + QStringLiteral("UPDATE SETTINGS SET DBVersion = 6") << QList<int>{6, 7, 8, 9, 10} << 7 << 8;
    const QString atSeven = atFive + QStringLiteral("ALTER TABLE SETTINGS ADD COLUMN MailIdSecret TEXT;ALTER TABLE SETTINGS ADD COLUMN SecretsId TEXT;");
    QTest::newRow("7 adds the confirmation columns and the login flag only")
        << atSeven + QStringLiteral("UPDATE SETTINGS SET DBVersion = 7") << QList<int>{7, 8, 9, 10} << 7 << 8;
    const QString atEight = atSeven + QStringLiteral("ALTER TABLE SETTINGS ADD COLUMN ConfirmSubject TEXT;"
                                                     "ALTER TABLE SETTINGS ADD COLUMN ConfirmText TEXT;"
                                                     "UPDATE SETTINGS SET ConfirmSubject = 'Mío', ConfirmText = 'Mío';");
    QTest::newRow("8 sets the login flag, adds the sending limits and the OAuth columns")
        << atEight + QStringLiteral("UPDATE SETTINGS SET DBVersion = 8") << QList<int>{8, 9, 10} << 7 << 8;
    QTest::newRow("9 adds the sending limits and the OAuth columns of the accounts only")
        << atEight + QStringLiteral("UPDATE SETTINGS SET DBVersion = 9") << QList<int>{9, 10} << 7 << 8;
    const QString atTen = atEight + QStringLiteral("ALTER TABLE MAILINGS ADD COLUMN LimitWait INTEGER DEFAULT 0;"
                                                   "ALTER TABLE ACCOUNTS ADD COLUMN MaxPerMinute INTEGER;"
                                                   "ALTER TABLE ACCOUNTS ADD COLUMN MaxPerHour INTEGER;"
                                                   "ALTER TABLE ACCOUNTS ADD COLUMN MaxPerDay INTEGER;"
                                                   "CREATE TABLE DEFERRED_RECIPIENTS (ID_MAILINGS INTEGER);"
                                                   "CREATE TABLE SENT_RECIPIENTS (ID_ACCOUNTS INTEGER);");
    QTest::newRow("10 adds the OAuth columns of the accounts only")
        << atTen + QStringLiteral("UPDATE SETTINGS SET DBVersion = 10") << QList<int>{10} << 7 << 8;
    // Adds the seven account columns one ALTER at a time, giving the schema a version-11 database
    // has.
    QString atEleven = atTen;
    for (const char *column : {"AuthMethod", "OAuthProvider", "OAuthAuthorizeUrl", "OAuthTokenUrl", "OAuthScope",
                               "OAuthClientId", "OAuthClientSecret"})
        atEleven += QStringLiteral("ALTER TABLE ACCOUNTS ADD COLUMN %1 TEXT;").arg(QLatin1String(column));
    QTest::newRow("11 runs nothing") << atEleven + QStringLiteral("UPDATE SETTINGS SET DBVersion = 11") << QList<int>{} << 7 << 8;
    // A version above the current one runs no script, yet DBVersion is still expected to read 11
    // afterwards.
    QTest::newRow("above 11 runs nothing")
        << atEleven + QStringLiteral("UPDATE SETTINGS SET DBVersion = 12") << QList<int>{} << 7 << 8;
}

void TestUpgrade::upgradesFromEachVersion()
{
    QFETCH(QString, prepare);
    QFETCH(QList<int>, scripts);
    QFETCH(int, delayMobile);
    QFETCH(int, pauseMessagesMobile);

    TTempAppFolder folder;
    Db db(folder.dbFile());
    // Statements are split on semicolons, so a prepare text must not hold one inside a literal;
    // the empty piece after a trailing semicolon is skipped.
    for (const QString &sql : prepare.split(u';', Qt::SkipEmptyParts))
        db.exec(sql);

    // The returned list holds the script numbers in the order they ran.
    QCOMPARE(core::upgradeSchema(db.db()), scripts);
    QCOMPARE(core::currentSchemaVersion(), 11);
    QCOMPARE(db.value(QStringLiteral("SELECT DBVersion FROM SETTINGS")).toInt(), 11);
    QVERIFY(db.hasColumn(QStringLiteral("MAILINGS"), QStringLiteral("LimitWait")));
    QVERIFY(db.hasColumn(QStringLiteral("ACCOUNTS"), QStringLiteral("MaxPerHour")));
    QVERIFY(db.hasColumn(QStringLiteral("DEFERRED_RECIPIENTS"), QStringLiteral("ID_MAILINGS")));
    QVERIFY(db.hasColumn(QStringLiteral("ACCOUNTS"), QStringLiteral("AuthMethod")));
    QVERIFY(db.hasColumn(QStringLiteral("ACCOUNTS"), QStringLiteral("OAuthClientId")));
    QVERIFY(db.hasColumn(QStringLiteral("SETTINGS"), QStringLiteral("MailIdSecret")));
    QVERIFY(db.hasColumn(QStringLiteral("SETTINGS"), QStringLiteral("SecretsId")));
    QVERIFY(db.hasColumn(QStringLiteral("MAILLISTS"), QStringLiteral("MobileField")));
    QCOMPARE(db.value(QStringLiteral("SELECT DelayMobile FROM SETTINGS")).toInt(), delayMobile);
    QCOMPARE(db.value(QStringLiteral("SELECT PauseMessagesMobile FROM SETTINGS")).toInt(), pauseMessagesMobile);
    // SETTINGS must still hold a single row whichever path the upgrade took.
    QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM SETTINGS")).toInt(), 1);
    // The confirmation's words: Spanish defaults where none were set (lines with
    // CR LF, as the settings window keeps them); a text of the user's stays.
    const bool own = prepare.contains(QStringLiteral("Mío"));
    QCOMPARE(db.value(QStringLiteral("SELECT ConfirmSubject FROM SETTINGS")).toString(),
             own ? QStringLiteral("Mío") : core::confirmationDefaults().subject);
    QCOMPARE(db.value(QStringLiteral("SELECT ConfirmText FROM SETTINGS")).toString(),
             own ? QStringLiteral("Mío") : QString(core::confirmationDefaults().text).replace(u'\n', QStringLiteral("\r\n")));

    // Running it again is harmless.
    QCOMPARE(core::upgradeSchema(db.db()), QList<int>{});
}

// The "requiere autenticación" box now decides the SMTP login, which a user name
// alone used to: the accounts that logged in get the box ticked, once.
void TestUpgrade::accountsThatLoggedInKeepTheirLogin()
{
    TTempAppFolder folder;
    Db db(folder.dbFile());
    // The rows cover a name with the flag off, an empty name, all NULL, a name with the flag on
    // and a name with a NULL flag; only the three non-empty names end up ticked.
    db.exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, SMTPUserName, SMTPAut) VALUES "
                           "(1, 'ana', 0), (2, '', 0), (3, NULL, NULL), (4, 'luis', 1), (5, 'eva', NULL)"));
    core::upgradeSchema(db.db());
    auto flags = [&] {
        QStringList list;
        QSqlQuery q(db.db());
        // COALESCE maps a NULL flag to 0, so row 3 reads 0 rather than an empty value.
        q.exec(QStringLiteral("SELECT COALESCE(SMTPAut, 0) FROM ACCOUNTS ORDER BY ID_ACCOUNTS"));
        while (q.next())
            list << q.value(0).toString();
        return list.join(u',');
    };
    QCOMPARE(flags(), QStringLiteral("1,0,0,1,1"));
    // Unticked afterwards by the user, it stays so at the next start.
    db.exec(QStringLiteral("UPDATE ACCOUNTS SET SMTPAut = 0 WHERE ID_ACCOUNTS = 1"));
    // The second run executes no script, which is why the user's unticking of account 1 survives.
    QCOMPARE(core::upgradeSchema(db.db()), QList<int>{});
    QCOMPARE(flags(), QStringLiteral("0,0,0,1,1"));
}

void TestUpgrade::failingStatementRollsEverythingBack()
{
    // Version 3 claims DelayMobile exists, but it does not: script 4 cannot set it.
    TTempAppFolder folder;
    Db db(folder.dbFile());
    // Only the version is changed; the columns scripts 1 to 3 expect are not added.
    db.exec(QStringLiteral("UPDATE SETTINGS SET DBVersion = 3"));

    // The error must leave upgradeSchema as an EPellimoreError, not be swallowed.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, core::upgradeSchema(db.db()));
    QCOMPARE(db.value(QStringLiteral("SELECT DBVersion FROM SETTINGS")).toInt(), 3);
    // Script 3 ran before the failure; its columns went away with the rollback.
    QVERIFY(!db.hasColumn(QStringLiteral("SETTINGS"), QStringLiteral("PauseTimeMobile")));
    // transaction() succeeds only when none is open; if it does, that new transaction is rolled
    // back again.
    QVERIFY(!db.db().transaction() || db.db().rollback());  // no transaction left open
}

void TestUpgrade::missingVersionColumnIsReported()
{
    TTempAppFolder folder;
    Db db(folder.dbFile());
    db.exec(QStringLiteral("ALTER TABLE SETTINGS DROP COLUMN DBVersion"));
    try {
        core::upgradeSchema(db.db());
        QFAIL("an upgrade without DBVersion must fail");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QLatin1String("DBVersion")), qPrintable(e.message()));
    }
    // MobileField is still missing, so no script's change is left behind.
    QVERIFY(!db.hasColumn(QStringLiteral("MAILLISTS"), QStringLiteral("MobileField")));
}

void TestUpgrade::startUpReportsAFailedUpgradeAndCarriesOn()
{
    TTempAppFolder folder;
    {
        Db db(folder.dbFile());
        db.exec(QStringLiteral("UPDATE SETTINGS SET DBVersion = 3"));
    }
    TRecordingUserInterface ui;
    // Start-up meets the same failing upgrade as the rollback test, reports one error and still
    // returns a data module.
    auto dm = folder.start(ui);
    QCOMPARE(ui.messages.size(), 1);
    QCOMPARE(ui.messages.first().kind, TMsgKind::Error);
    QVERIFY(ui.messages.first().text.startsWith(QLatin1String("No se ha podido actualizar la base de datos")));
    // The version stays 3 because the whole upgrade was rolled back.
    QCOMPARE(dm->Setting(QStringLiteral("DBVersion")).toInt(), 3);
    QCOMPARE(dm->QueryAccounts->rowCount(), 0);  // the data can still be reached
}

QTEST_GUILESS_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
