/*
 * Runs the secret store against a GNOME Keyring on a bus started by the test's own session helper,
 * first with no keyring and then with one. Qt Test runs the slots in declaration order, so the
 * tests placed before keyringIsFound see a bus with nothing serving secrets, and every later test
 * depends on the keyring that keyringIsFound starts. The tests cover probing, a start-up without a
 * desktop session, read/write/replace/remove round trips, per-database entry names, whole-row
 * removal, concurrent callers and whether the keyring files hold readable text.
 */
#include "core/datamodule.h"
#include "core/secretstore.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"
#include "support/keyringsession.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlQuery>
#include <QtTest>

// The password store on a real GNOME Keyring, on a private session bus of the
// test's own: how the store is found, entries written, read, replaced and removed,
// and kept apart per database.
class TestSecretStore : public QObject
{
    Q_OBJECT
private slots:
    // Starts only the bus here; the keyring is started later in keyringIsFound so that the earlier
    // no-keyring tests can run first.
    void initTestCase();
    void cleanupTestCase();
    // Runs before the keyring starts.
    void noSessionBusMeansNoStore();
    void startUpWithoutDesktopSessionKeepsPasswords();
    void busWithoutKeyringMeansNoStore();
    void storeOffByEnvironment();
    // With the keyring.
    void keyringIsFound();
    void roundTrip_data();
    void roundTrip();
    void missingEntry();
    void entriesBelongToOneDatabase();
    void removeRowRemovesEveryColumnOfTheRow();
    void requestsFromManyThreads();
    void keyringFileHoldsNoClearText();

private:
    // Owns the private bus and keyring for the whole run, shared by every slot; cleanupTestCase
    // stops it.
    TKeyringSession m_session;
};

void TestSecretStore::initTestCase()
{
    // Without the bus every later slot would be meaningless, so failure aborts with the helper's
    // error text.
    QVERIFY2(m_session.startBus(), qPrintable(m_session.errorString()));
}

void TestSecretStore::cleanupTestCase()
{
    m_session.stop();
}

void TestSecretStore::noSessionBusMeansNoStore()
{
    QString reason;
    bool found;
    {
        // Probing happens only while this guard is alive; the braces end it before the checks so
        // later tests see the bus again.
        const TNoSessionBus noBus;
        found = TKeychainSecretStore::probe(&reason);
    }
    QVERIFY(!found);
    // The reason must name D-Bus, unlike the no-keyring case below, which must avoid protocol
    // names.
    QVERIFY2(reason.contains(QLatin1String("D-Bus")), qPrintable(reason));
}

void TestSecretStore::startUpWithoutDesktopSessionKeepsPasswords()
{
    // As on a machine without a desktop: the application starts at once, keeps the
    // password where it is and says why.
    TTempAppFolder folder;
    {
        // A named connection is used to seed the database file before the application opens it, so
        // the start-up finds a clear-text password already in place.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(folder.dbFile());
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, SMTPUserName, "
                                                  "SMTPPassword) VALUES (1, 'Ventas', 'ana', 'clave')")));
        db.close();
    }
    // Must follow the closing brace: the connection is removed only after the QSqlDatabase handle
    // has gone out of scope.
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    TRecordingUserInterface ui;
    std::unique_ptr<TDataModuleMain> dm;
    {
        const TNoSessionBus noBus;
        // The data module is started inside the guard's scope, so its own probe sees no session
        // bus.
        dm = folder.start(ui);
    }
    // With no store the password is expected to stay in the table, checked by the query at the
    // end.
    QVERIFY(!dm->secrets()->inStore());
    // Told without waiting for an answer (the main window shows it), with the reason.
    QVERIFY(ui.texts().isEmpty());
    // Exactly one notice is expected, and TakeNotices hands it over instead of the recording UI,
    // which must have received no text.
    const QStringList notices = dm->TakeNotices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.first().contains(QStringLiteral("no hay una sesión de escritorio")), qPrintable(notices.first()));
    QSqlQuery q(dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("clave"));
}

void TestSecretStore::busWithoutKeyringMeansNoStore()
{
    // The bus runs, nothing owns org.freedesktop.secrets: no store, and none is
    // started on demand.
    QString reason;
    // Runs with the bus up and the keyring not yet started, since keyringIsFound comes later in
    // the slot order.
    QVERIFY(!TKeychainSecretStore::probe(&reason));
    // Said in the user's words: no protocol names.
    QVERIFY2(reason.contains(QStringLiteral("no está en marcha ningún almacén de contraseñas del escritorio")), qPrintable(reason));
    QVERIFY2(!reason.contains(QLatin1String("Secret Service")), qPrintable(reason));

    // Asked all the same, QtKeychain answers at once with an error instead of
    // waiting for a service that nothing will start.
    TKeychainSecretStore store(QStringLiteral("Pellimore"), 20000);
    // The store was built with a 20000 value; the check below asserts the error is not the
    // no-answer text, so the read fails for another reason rather than by waiting that long.
    const TSecretResult r = store.read(QStringLiteral("test/no-keyring"));
    QVERIFY(!r.ok());
    QVERIFY2(!r.error.contains(QLatin1String("no responde")), qPrintable(r.error));
}

void TestSecretStore::storeOffByEnvironment()
{
    // The variable is unset right after the probe and before any check, so a failing QVERIFY
    // cannot leave it set for later slots.
    qputenv("PELLIMORE_SECRET_STORE", "none");
    QString reason;
    const bool found = TKeychainSecretStore::probe(&reason);
    qunsetenv("PELLIMORE_SECRET_STORE");
    QVERIFY(!found);
    QVERIFY(reason.contains(QLatin1String("PELLIMORE_SECRET_STORE")));
}

void TestSecretStore::keyringIsFound()
{
    // From here on every slot relies on this keyring being up.
    QVERIFY2(m_session.startKeyring(), qPrintable(m_session.errorString()));
    QString reason;
    QVERIFY2(TKeychainSecretStore::probe(&reason), qPrintable(reason));
}

void TestSecretStore::roundTrip_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("plain") << QStringLiteral("secreto") << QStringLiteral("otro");
    QTest::newRow("accents, symbols, quotes")
        << QStringLiteral("contraseña ñ € \"'\\;%") << QStringLiteral("ÁÉÍÓÚ üñ 日本");
    QTest::newRow("line breaks and spaces") << QStringLiteral(" a\r\nb\t ") << QStringLiteral("\n");
    // 4000 characters test a long value; the single character replacing it checks that a shorter
    // write fully replaces a longer one.
    QTest::newRow("long") << QString(4000, u'x') << QString(1, u'y');
    // A null QString is stored and must read back equal, not as NotFound.
    QTest::newRow("empty is a value") << QString() << QStringLiteral("z");
}

void TestSecretStore::roundTrip()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    TKeychainSecretStore store;
    // The data tag keeps each row's entry name distinct, for example test/roundtrip/plain.
    const QString entry = QStringLiteral("test/roundtrip/") + QString::fromLatin1(QTest::currentDataTag());

    QVERIFY(store.write(entry, first).ok());
    TSecretResult r = store.read(entry);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.value, first);

    // A second write to the same name must overwrite; the read that follows returns only the
    // second value.
    QVERIFY(store.write(entry, second).ok());  // replaced, not added
    r = store.read(entry);
    QVERIFY(r.ok());
    QCOMPARE(r.value, second);

    QVERIFY(store.remove(entry).ok());
    QCOMPARE(store.read(entry).status, TSecretResult::NotFound);
    QVERIFY(store.remove(entry).ok());  // removing what is gone is no error
}

void TestSecretStore::missingEntry()
{
    TKeychainSecretStore store;
    const TSecretResult r = store.read(QStringLiteral("test/never-written"));
    QCOMPARE(r.status, TSecretResult::NotFound);
    QVERIFY(r.value.isEmpty());
}

void TestSecretStore::entriesBelongToOneDatabase()
{
    // Both TSecrets share one store object, so any separation between them comes from the database
    // name in the entry name.
    auto store = std::make_shared<TKeychainSecretStore>();
    TSecrets first(store, QStringLiteral("db-one"));
    TSecrets second(store, QStringLiteral("db-two"));
    QVERIFY(first.inStore());
    const TSecretKey key{QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1};
    // Entry names are database/table/row/column; here db-one, ACCOUNTS, row 1, SMTPPassword.
    QCOMPARE(key.entryName(QStringLiteral("db-one")), QStringLiteral("db-one/ACCOUNTS/1/SMTPPassword"));

    QVERIFY(first.write(key, QStringLiteral("uno")).ok());
    QCOMPARE(second.read(key).status, TSecretResult::NotFound);
    QVERIFY(second.write(key, QStringLiteral("dos")).ok());
    QCOMPARE(first.read(key).value, QStringLiteral("uno"));
    QCOMPARE(second.read(key).value, QStringLiteral("dos"));
    // known reports the value this TSecrets last wrote or read, and is cleared by remove as the
    // next checks show.
    QCOMPARE(first.known(key), std::optional<QString>(QStringLiteral("uno")));

    QVERIFY(first.remove(key).ok());
    QCOMPARE(first.known(key), std::nullopt);
    QCOMPARE(first.read(key).status, TSecretResult::NotFound);
    QCOMPARE(second.read(key).value, QStringLiteral("dos"));
    // Cleans up db-two's entry so later runs start with an empty keyring for this key.
    second.remove(key);
}

void TestSecretStore::removeRowRemovesEveryColumnOfTheRow()
{
    TSecrets secrets(std::make_shared<TKeychainSecretStore>(), QStringLiteral("db-rows"));
    const TSecretKey smtp{QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 7};
    const TSecretKey mailbox{QStringLiteral("ACCOUNTS"), QStringLiteral("POP3Password"), 7};
    const TSecretKey other{QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 8};
    const TSecretKey list{QStringLiteral("MAILLISTS"), QStringLiteral("Pass"), 7};
    // Four entries: two columns of ACCOUNTS row 7, ACCOUNTS row 8, and MAILLISTS row 7 sharing the
    // row number.
    for (const TSecretKey &k : {smtp, mailbox, other, list})
        QVERIFY(secrets.write(k, QStringLiteral("v")).ok());

    // removeRow matches on both table and row, so only smtp and mailbox must go.
    secrets.removeRow(QStringLiteral("ACCOUNTS"), 7);
    QCOMPARE(secrets.read(smtp).status, TSecretResult::NotFound);
    QCOMPARE(secrets.read(mailbox).status, TSecretResult::NotFound);
    QCOMPARE(secrets.read(other).status, TSecretResult::Ok);
    QCOMPARE(secrets.read(list).status, TSecretResult::Ok);  // a list with the same number stays

    secrets.removeRow(QStringLiteral("MAILLISTS"), 7);
    QCOMPARE(secrets.read(list).status, TSecretResult::NotFound);
    // Removes the last remaining entry so nothing is left behind for later runs.
    secrets.removeRow(QStringLiteral("ACCOUNTS"), 8);
}

void TestSecretStore::requestsFromManyThreads()
{
    // Workers and windows ask at the same time: every request is answered.
    TKeychainSecretStore store;
    QList<QThread *> threads;
    QAtomicInt good = 0;
    // 4 threads each write, read back and remove 5 distinct entries; 4 × 5 gives the 20 successes
    // expected at the end.
    for (int t = 0; t < 4; ++t) {
        threads << QThread::create([&store, &good, t] {
            for (int i = 0; i < 5; ++i) {
                const QString entry = QStringLiteral("test/thread/%1/%2").arg(t).arg(i);
                const QString value = QStringLiteral("v%1-%2").arg(t).arg(i);
                if (store.write(entry, value).ok() && store.read(entry).value == value && store.remove(entry).ok())
                    good.ref();
            }
        });
        threads.last()->start();
    }
    // This thread keeps asking too (it is the application's main thread).
    QVERIFY(store.write(QStringLiteral("test/thread/main"), QStringLiteral("m")).ok());
    QCOMPARE(store.read(QStringLiteral("test/thread/main")).value, QStringLiteral("m"));
    for (QThread *t : threads) {
        // Each thread is joined before deletion; 60 seconds bounds a hang instead of blocking the
        // run.
        QVERIFY(t->wait(60000));
        delete t;
    }
    // Any single failed write, mismatched read or failed remove in any thread lowers the count
    // below 20.
    QCOMPARE(good.loadRelaxed(), 20);
}

void TestSecretStore::keyringFileHoldsNoClearText()
{
    // The keyring keeps its entries encrypted: the text is in no file of its folder.
    TKeychainSecretStore store;
    // A Latin-1 marker lets the raw file bytes be searched directly for the value.
    const QByteArray secret = "pellimore-clear-text-probe-4711";
    QVERIFY(store.write(QStringLiteral("test/clear"), QString::fromLatin1(secret)).ok());
    // The keyring may write its file after the call returns, so the check retries until the file
    // appears or the QTRY timeout passes.
    QTRY_VERIFY(QFileInfo::exists(m_session.keyringFolder() + QStringLiteral("/login.keyring")));
    QDirIterator it(m_session.keyringFolder(), QDir::Files);
    int files = 0;
    while (it.hasNext()) {
        QFile f(it.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The failure message names the file that contained the marker.
        QVERIFY2(!f.readAll().contains(secret), qPrintable(f.fileName()));
        ++files;
    }
    // Guards against passing vacuously on an empty folder.
    QVERIFY(files > 0);
    store.remove(QStringLiteral("test/clear"));
}

// Runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secretstore.moc"
