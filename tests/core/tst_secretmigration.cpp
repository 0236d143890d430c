/*
 * Tests how start-up moves the clear-text passwords in ACCOUNTS and MAILLISTS into a secret store,
 * how they are read back, and when the user is asked for them. fillPasswords writes rows in the
 * old layout straight into DB.sqlite before the module starts. start then builds a module whose
 * secretStoreFactory may replace the store; a factory that returns no store, with a reason, stands
 * for none. Each entry is named by the database's SecretsId, the table, the row id and the column,
 * and a second entry ending in #servidor binds it to the server the row named. InterruptedStore
 * wraps the keyring to fail part way, and the helpers after it read query results and scan files
 * for leftover passwords. The keyring session starts once for all tests, and m_keyring reads it
 * directly.
 */
#include "core/datamodule.h"
#include "core/secretstore.h"
#include "engine/lists/recipientsource.h"
#include "mail/mailaccount.h"
#include "store/maintenance.h"
#include "support/keyringsession.h"
#include "support/recordingui.h"
#include "support/tempappfolder.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

namespace {

// Each password is distinct, so a find in a file names the one that leaked; the ñ makes the UTF-8
// and UTF-16 forms differ from plain ASCII bytes.
const QString kSmtp = QStringLiteral("smtp-Clave-ñ-9271");
const QString kMailbox = QStringLiteral("buzon-Clave-8126");
const QString kList = QStringLiteral("lista-Clave-5531");
const QString kOtherSmtp = QStringLiteral("otra-smtp-3390");

// A store that stops answering after a number of writes, or that loses what it was
// given before it could be read back: a move interrupted half way.
class InterruptedStore : public TSecretStore
{
public:
    // writes is the number of writes still allowed; loseReadBack makes every entry written through
    // the wrapper unreadable afterwards, as though the write had not taken.
    InterruptedStore(std::shared_ptr<TSecretStore> inner, int writes, bool loseReadBack)
        : m_inner(std::move(inner)), m_writes(writes), m_loseReadBack(loseReadBack)
    {
    }
    TSecretResult read(const QString &entry) override
    {
        // Only entries written through this wrapper are hidden; older entries still read through
        // to the keyring.
        if (m_loseReadBack && m_written.contains(entry))
            return {TSecretResult::Unavailable, {}, QStringLiteral("almacén interrumpido")};
        return m_inner->read(entry);
    }
    TSecretResult write(const QString &entry, const QString &secret) override
    {
        // The check reads the value before decrementing it: with writes = 2 the first two writes
        // pass and every later one fails, and with 0 none pass.
        if (m_writes-- <= 0)
            return {TSecretResult::Unavailable, {}, QStringLiteral("almacén interrumpido")};
        // The entry is recorded before the write is forwarded, so with loseReadBack a read after
        // it fails even though the keyring holds it.
        m_written << entry;
        return m_inner->write(entry, secret);
    }
    // Removals go straight to the keyring, whatever the counters say.
    TSecretResult remove(const QString &entry) override { return m_inner->remove(entry); }

private:
    std::shared_ptr<TSecretStore> m_inner;
    int m_writes;
    bool m_loseReadBack;
    QStringList m_written;
};

// Two accounts (the second without a mailbox login) and a server list, with their
// passwords in the clear, as databases of earlier versions hold them.
void fillPasswords(const QString &dbFile)
{
    // A connection of its own under this name, removed after the inner scope has destroyed the
    // handle.
    const QString name = QStringLiteral("fill");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbFile);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, SMTPUserName, SMTPPassword, "
                                         "POP3UserName, POP3Password) VALUES (?, ?, ?, ?, ?, ?)")));
        // Account 2 has no mailbox user or password, so four passwords exist in all, the total the
        // interrupted-move counts rely on.
        for (const QVariantList &row : {QVariantList{1, "Ventas", "ana", kSmtp, "buzon", kMailbox},
                                        QVariantList{2, "Avisos", "avisos", kOtherSmtp, QString(), QString()}}) {
            for (int i = 0; i < row.size(); ++i)
                q.bindValue(i, row.at(i));
            QVERIFY(q.exec());
        }
        // The list password contains no quote, so putting it into the SQL text with arg keeps the
        // statement valid.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, UserName, Pass) "
                                      "VALUES (1, 'Clientes', 'MySQL', 'lector', '%1')")
                           .arg(kList)));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// On failure this returns the text <no row> rather than a null value, so an isNull check cannot
// pass just because the query failed.
QVariant column(TDataModuleMain &dm, const QString &sql)
{
    QSqlQuery q(dm.Connection());
    if (!q.exec(sql) || !q.next())
        return QStringLiteral("<no row>");
    return q.value(0);
}

// Returns an empty record when the query fails or finds no row.
QSqlRecord row(TDataModuleMain &dm, const QString &sql)
{
    QSqlQuery q(dm.Connection());
    if (!q.exec(sql) || !q.next())
        return {};
    return q.record();
}

QByteArray fileBytes(const QString &path)
{
    // A missing file reads as empty, so a -wal file that is gone after close counts as holding no
    // passwords.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The passwords (as SQLite stores text, and as UTF-16) found in a file.
QStringList passwordsIn(const QByteArray &bytes)
{
    QStringList found;
    for (const QString &p : {kSmtp, kMailbox, kList, kOtherSmtp}) {
        // utf16() gives the string's 16-bit units in host byte order, and p.size() * 2 is their
        // length in bytes.
        const QByteArray utf16(reinterpret_cast<const char *>(p.utf16()), p.size() * 2);
        if (bytes.contains(p.toUtf8()) || bytes.contains(utf16))
            found << p;
    }
    return found;
}

} // namespace

// Start-up moves the passwords out of DB.sqlite into a real GNOME Keyring (on a
// private bus), and a missing one is asked for when it is needed.
class TestSecretMigration : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void movesPasswordsAndEmptiesColumns();
    void interruptedMoveLosesNothing_data();
    void interruptedMoveLosesNothing();
    void noStoreKeepsPasswordsAndSaysSoOnce();
    void missingEntryIsAskedForWithTheName();
    void declinedQuestionIsNotRepeated();
    void workerThreadsNeverAsk();
    void nothingOfAPasswordInTheFiles();
    void backupAndRestoreSayPasswordsAreNotInTheCopy();
    void restoredOlderCopyGivesUpItsPasswords();
    void restoredCopyNamingAnotherServerGetsNoPassword_data();
    void restoredCopyNamingAnotherServerGetsNoPassword();
    void entriesFromBeforeBindingAreBoundAtStartOnly();

private:
    // The database of folder with its passwords moved to the keyring, and a
    // backup of it in which the statement ran (the SecretsId is the database's).
    QString tamperedBackup(const TTempAppFolder &folder, TDataModuleMain &dm, const QString &statement);
    std::unique_ptr<TDataModuleMain> start(const TTempAppFolder &folder, TRecordingUserInterface &ui,
                                           std::function<std::shared_ptr<TSecretStore>(QString *)> factory = {});
    TKeyringSession m_session;
    std::shared_ptr<TKeychainSecretStore> m_keyring;
};

// If the keyring cannot start, the failure here stops the whole run, since every test uses it.
void TestSecretMigration::initTestCase()
{
    QVERIFY2(m_session.startKeyring(), qPrintable(m_session.errorString()));
    // This store reaches the same keyring the module finds, so tests can read and remove its
    // entries directly.
    m_keyring = std::make_shared<TKeychainSecretStore>();
}

void TestSecretMigration::cleanupTestCase()
{
    m_session.stop();
}

// The factory must be set before DataModuleCreate, because start-up is when the passwords move; an
// empty factory leaves the module to find its own store.
std::unique_ptr<TDataModuleMain> TestSecretMigration::start(
    const TTempAppFolder &folder, TRecordingUserInterface &ui,
    std::function<std::shared_ptr<TSecretStore>(QString *)> factory)
{
    auto dm = std::make_unique<TDataModuleMain>(&ui, folder.path());
    dm->secretStoreFactory = std::move(factory);
    dm->DataModuleCreate();
    return dm;
}

void TestSecretMigration::movesPasswordsAndEmptiesColumns()
{
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);  // the desktop's store, found on the bus
    QVERIFY2(ui.messages.isEmpty(), qPrintable(ui.texts().join(u'\n')));
    // TakeNotices returns texts for the main window to show later; a complete move leaves none.
    QVERIFY(dm->TakeNotices().isEmpty());
    QVERIFY(dm->secrets()->inStore());

    // SecretsId prefixes every entry name of this database in the store.
    const QString id = dm->SettingText(QStringLiteral("SecretsId"));
    QVERIFY(!id.isEmpty());
    QCOMPARE(dm->secrets()->databaseId(), id);
    // Moved columns are set to NULL rather than to an empty string.
    QVERIFY(column(*dm, QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")).isNull());
    QVERIFY(column(*dm, QStringLiteral("SELECT POP3Password FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")).isNull());
    QVERIFY(column(*dm, QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS WHERE ID_ACCOUNTS = 2")).isNull());
    QVERIFY(column(*dm, QStringLiteral("SELECT Pass FROM MAILLISTS WHERE ID_MAILLISTS = 1")).isNull());

    // In the keyring under this database's name.
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/1/SMTPPassword")).value, kSmtp);
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/1/POP3Password")).value, kMailbox);
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/2/SMTPPassword")).value, kOtherSmtp);
    QCOMPARE(m_keyring->read(id + QStringLiteral("/MAILLISTS/1/Pass")).value, kList);
    // Account 2 had no mailbox password, so no entry is made for it.
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/2/POP3Password")).status, TSecretResult::NotFound);

    // Reading the rows gives the passwords, without a question.
    const TMailAccount account = TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")), dm->Passwords());
    QCOMPARE(account.SMTPPassword, kSmtp);
    QCOMPARE(account.POP3Password, kMailbox);
    const TListContext ctx = TListContext::fromDataModule(*dm);
    QCOMPARE(engine::listPassword(row(*dm, QStringLiteral("SELECT * FROM MAILLISTS")), ctx), kList);
    QVERIFY(ui.passwordQuestions.isEmpty());

    // The next start finds them in the store and changes nothing.
    dm.reset();
    TRecordingUserInterface again;
    dm = start(folder, again);
    QVERIFY(again.messages.isEmpty());
    // The second start keeps the same SecretsId; a new one would leave the stored entries under a
    // name nothing reads.
    QCOMPARE(dm->SettingText(QStringLiteral("SecretsId")), id);
    QCOMPARE(TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")), dm->Passwords()).SMTPPassword,
             kSmtp);
    QVERIFY(again.passwordQuestions.isEmpty());
}

void TestSecretMigration::interruptedMoveLosesNothing_data()
{
    // writes is how many store writes pass before it fails. With four passwords, 4 plus
    // loseReadBack lets every write through but hides each one when it is read back.
    QTest::addColumn<int>("writes");
    QTest::addColumn<bool>("loseReadBack");
    QTest::newRow("store gone after the first write") << 1 << false;
    QTest::newRow("store gone after two writes") << 2 << false;
    QTest::newRow("written but never read back") << 4 << true;
    QTest::newRow("store gone at once") << 0 << false;
}

void TestSecretMigration::interruptedMoveLosesNothing()
{
    QFETCH(int, writes);
    QFETCH(bool, loseReadBack);
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    {
        TRecordingUserInterface ui;
        auto dm = start(folder, ui, [&](QString *) {
            return std::make_shared<InterruptedStore>(m_keyring, writes, loseReadBack);
        });
        // What was not moved stays in its column and is used from there; the user
        // hears why once.
        QVERIFY(!dm->secrets()->inStore());
        // Told without waiting for an answer (the main window shows it).
        QVERIFY2(ui.messages.isEmpty(), qPrintable(ui.texts().join(u'\n')));
        // The notice is built from the store's own reason, so it must carry the wrapper's text.
        QCOMPARE(dm->TakeNotices(), QStringList{TDataModuleMain::SecretsInDatabaseText(QStringLiteral("almacén interrumpido"))});
        int left = 0;
        for (const QString &sql : {QStringLiteral("SELECT count(*) FROM ACCOUNTS WHERE SMTPPassword <> ''"),
                                   QStringLiteral("SELECT count(*) FROM ACCOUNTS WHERE POP3Password <> ''"),
                                   QStringLiteral("SELECT count(*) FROM MAILLISTS WHERE Pass <> ''")})
            left += column(*dm, sql).toInt();
        // A column is emptied only once its write has been read back. With writes = 2, two columns
        // empty and two stay; when nothing reads back, all four stay.
        QCOMPARE(left, loseReadBack ? 4 : 4 - writes);
        const TMailAccount account = TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")), dm->Passwords());
        QCOMPARE(account.SMTPPassword, kSmtp);
        QCOMPARE(account.POP3Password, kMailbox);
        QCOMPARE(engine::listPassword(row(*dm, QStringLiteral("SELECT * FROM MAILLISTS")), TListContext::fromDataModule(*dm)), kList);
        QVERIFY(ui.passwordQuestions.isEmpty());
    }
    // Run again with the store answering: everything arrives, nothing is lost.
    TRecordingUserInterface ui;
    // Default factory: the real keyring, which now answers every write.
    auto dm = start(folder, ui);
    QVERIFY2(ui.messages.isEmpty(), qPrintable(ui.texts().join(u'\n')));
    QVERIFY(dm->TakeNotices().isEmpty());
    QVERIFY(dm->secrets()->inStore());
    QCOMPARE(column(*dm, QStringLiteral("SELECT count(*) FROM ACCOUNTS WHERE SMTPPassword <> '' OR POP3Password <> ''")).toInt(), 0);
    QCOMPARE(column(*dm, QStringLiteral("SELECT count(*) FROM MAILLISTS WHERE Pass <> ''")).toInt(), 0);
    // No SecretsNotice is left in the settings once the move is complete.
    QVERIFY(dm->SettingText(QStringLiteral("SecretsNotice")).isEmpty());
    const QString id = dm->secrets()->databaseId();
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/1/SMTPPassword")).value, kSmtp);
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/1/POP3Password")).value, kMailbox);
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/2/SMTPPassword")).value, kOtherSmtp);
    QCOMPARE(m_keyring->read(id + QStringLiteral("/MAILLISTS/1/Pass")).value, kList);
}

void TestSecretMigration::noStoreKeepsPasswordsAndSaysSoOnce()
{
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    // A factory that finds no store and gives the reason the user is told.
    const auto none = [](QString *reason) {
        *reason = QStringLiteral("no está en marcha ningún servicio de contraseñas");
        return std::shared_ptr<TSecretStore>();
    };
    const QString told = TDataModuleMain::SecretsUnencryptedText(QStringLiteral("no está en marcha ningún servicio de contraseñas"));
    {
        TRecordingUserInterface ui;
        auto dm = start(folder, ui, none);
        // Told without waiting for an answer (the main window shows it).
        QVERIFY(ui.messages.isEmpty());
        // Without a store the notice is SecretsUnencryptedText, not the interrupted-move text.
        QCOMPARE(dm->TakeNotices(), QStringList{told});
        QVERIFY(!dm->secrets()->inStore());
        // The column keeps the clear password, and reading the account uses it from there.
        QCOMPARE(column(*dm, QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")).toString(), kSmtp);
        QCOMPARE(TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")), dm->Passwords()).POP3Password,
                 kMailbox);
    }
    {
        // Said once: the next start without a store is quiet.
        TRecordingUserInterface ui;
        auto dm = start(folder, ui, none);
        QVERIFY(ui.messages.isEmpty());
        QVERIFY(dm->TakeNotices().isEmpty());
        QCOMPARE(column(*dm, QStringLiteral("SELECT Pass FROM MAILLISTS")).toString(), kList);
    }
    // A store appears: the passwords move to it.
    TRecordingUserInterface ui;
    // Default factory again: now that a store is found, this start moves the passwords.
    auto dm = start(folder, ui);
    QVERIFY(ui.messages.isEmpty());
    QVERIFY(dm->TakeNotices().isEmpty());
    QVERIFY(column(*dm, QStringLiteral("SELECT Pass FROM MAILLISTS")).isNull());
    QCOMPARE(m_keyring->read(dm->secrets()->databaseId() + QStringLiteral("/MAILLISTS/1/Pass")).value, kList);
}

void TestSecretMigration::missingEntryIsAskedForWithTheName()
{
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);
    const QString id = dm->secrets()->databaseId();
    // The keyring lost two entries (reset, or a backup restored on another machine).
    dm.reset();
    QVERIFY(m_keyring->remove(id + QStringLiteral("/ACCOUNTS/1/SMTPPassword")).ok());
    QVERIFY(m_keyring->remove(id + QStringLiteral("/MAILLISTS/1/Pass")).ok());
    dm = start(folder, ui);
    QVERIFY(ui.messages.isEmpty());

    // One answer is used per question, in the order they are asked: SMTP first, then the list.
    ui.passwordAnswers = {QStringLiteral("nueva-smtp"), QStringLiteral("nueva-lista")};
    const QSqlRecord accountRow = row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1"));
    TMailAccount account = TMailAccount::fromRecord(accountRow, dm->Passwords());
    QCOMPARE(account.SMTPPassword, QStringLiteral("nueva-smtp"));
    QCOMPARE(account.POP3Password, kMailbox);  // still in the store: not asked
    // Only the lost SMTP entry is asked for.
    QCOMPARE(ui.passwordQuestions.size(), 1);
    // The question names the account in quotes and says which protocol the password is for.
    QVERIFY(ui.passwordQuestions.first().contains(QLatin1String("\"Ventas\"")));
    QVERIFY(ui.passwordQuestions.first().contains(QLatin1String("SMTP")));

    const TListContext ctx = TListContext::fromDataModule(*dm);
    QCOMPARE(engine::listPassword(row(*dm, QStringLiteral("SELECT * FROM MAILLISTS")), ctx), QStringLiteral("nueva-lista"));
    QCOMPARE(ui.passwordQuestions.size(), 2);
    QVERIFY(ui.passwordQuestions.last().contains(QLatin1String("\"Clientes\"")));

    // The answers are kept in the store: not asked again, now or at the next start.
    QCOMPARE(m_keyring->read(id + QStringLiteral("/ACCOUNTS/1/SMTPPassword")).value, QStringLiteral("nueva-smtp"));
    QCOMPARE(m_keyring->read(id + QStringLiteral("/MAILLISTS/1/Pass")).value, QStringLiteral("nueva-lista"));
    // Reading the same record again finds the answer in the store, so the count of questions stays
    // at 2.
    QCOMPARE(TMailAccount::fromRecord(accountRow, dm->Passwords()).SMTPPassword, QStringLiteral("nueva-smtp"));
    dm.reset();
    dm = start(folder, ui);
    QCOMPARE(TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")), dm->Passwords()).SMTPPassword,
             QStringLiteral("nueva-smtp"));
    QCOMPARE(ui.passwordQuestions.size(), 2);
    // The column stays NULL: the typed answer is kept in the store only.
    QVERIFY(column(*dm, QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")).isNull());
}

void TestSecretMigration::declinedQuestionIsNotRepeated()
{
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);
    // remove with table, column and row id deletes this database's entry, so the next read finds
    // nothing.
    QVERIFY(dm->secrets()->remove({QStringLiteral("ACCOUNTS"), QStringLiteral("POP3Password"), 1}).ok());
    const QSqlRecord accountRow = row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1"));
    QVERIFY(TMailAccount::fromRecord(accountRow, dm->Passwords()).POP3Password.isEmpty());  // declined (no answer)
    QCOMPARE(ui.passwordQuestions.size(), 1);
    QVERIFY(ui.passwordQuestions.first().contains(QLatin1String("\"Ventas\"")));
    QVERIFY(TMailAccount::fromRecord(accountRow, dm->Passwords()).POP3Password.isEmpty());
    QCOMPARE(ui.passwordQuestions.size(), 1);  // not asked again in this run
    // An account without a mailbox login needs no mailbox password: never asked.
    QVERIFY(TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 2")), dm->Passwords()).POP3Password.isEmpty());
    QCOMPARE(ui.passwordQuestions.size(), 1);
}

void TestSecretMigration::workerThreadsNeverAsk()
{
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);
    // The list password is removed; the account's SMTP entry stays in the store.
    QVERIFY(dm->secrets()->remove({QStringLiteral("MAILLISTS"), QStringLiteral("Pass"), 1}).ok());
    const QSqlRecord listRow = row(*dm, QStringLiteral("SELECT * FROM MAILLISTS"));
    const QSqlRecord accountRow = row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1"));
    const TSecretKey accountKey{QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1};
    const TListContext ctx = TListContext::fromDataModule(*dm);
    QString listPassword = QStringLiteral("unset");
    QString known;
    // On a thread other than the user-interface one, the missing list password comes back empty
    // instead of asking, while the present SMTP password is still read from the store.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        listPassword = engine::listPassword(listRow, ctx);
        // &ui is passed so the call could ask, but on this thread it must not, as the empty
        // question list shows.
        known = dm->secrets()->password(accountKey, {}, QStringLiteral("ana"), QStringLiteral("Ventas"), &ui,
                                        TSecretBinding::of(accountRow, QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword")));
    }));
    worker->start();
    // The time limit turns a worker stuck on a question into a failure instead of a hang.
    QVERIFY(worker->wait(30000));
    QVERIFY(listPassword.isEmpty());
    QCOMPARE(known, kSmtp);  // what the store held at start-up
    QVERIFY(ui.passwordQuestions.isEmpty());
}

void TestSecretMigration::nothingOfAPasswordInTheFiles()
{
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    QCOMPARE(passwordsIn(fileBytes(folder.dbFile())).size(), 4);  // the test can see them
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);
    QVERIFY(dm->secrets()->inStore());
    const QString backup = folder.filePath(QStringLiteral("copia.sqlite"));
    // backupDatabase copies the database while the module still has it open.
    store::backupDatabase(dm->databaseFile(), backup);
    // While the application runs (the database file as another program would copy
    // it now) and after it has closed.
    for (const QString &file : {folder.dbFile(), folder.dbFile() + QStringLiteral("-wal")}) {
        const QStringList found = passwordsIn(fileBytes(file));
        QVERIFY2(found.isEmpty(), qPrintable(file + QStringLiteral(" (open): ") + found.join(u' ')));
    }
    dm.reset();
    // After close the -wal file may be gone, in which case fileBytes reads it as empty; the backup
    // must hold no password either.
    for (const QString &file : {folder.dbFile(), folder.dbFile() + QStringLiteral("-wal"), backup}) {
        const QStringList found = passwordsIn(fileBytes(file));
        QVERIFY2(found.isEmpty(), qPrintable(file + QStringLiteral(": ") + found.join(u' ')));
    }
}

void TestSecretMigration::backupAndRestoreSayPasswordsAreNotInTheCopy()
{
    const QString done = QStringLiteral("Se ha completado el proceso con éxito.");
    TTempAppFolder folder;
    TRecordingUserInterface ui;
    {
        auto dm = start(folder, ui, [](QString *reason) {
            *reason = QStringLiteral("sin almacén");
            return std::shared_ptr<TSecretStore>();
        });
        // Without a store the passwords are in the copy: nothing is claimed.
        QCOMPARE(store::backupDoneText(*dm), done);
        QCOMPARE(store::restoreDoneText(*dm), done);
    }
    auto dm = start(folder, ui);
    // With a store, a sentence is added after the usual done text saying the account and list
    // passwords are not in the copy.
    QVERIFY(store::backupDoneText(*dm).startsWith(done));
    QVERIFY(store::backupDoneText(*dm).contains(QStringLiteral("contraseñas de las cuentas de correo y de las listas de "
                                                               "contactos no forman parte de la copia")));
    // The restore text also says the passwords are not in the copy and will be asked for.
    QVERIFY(store::restoreDoneText(*dm).contains(QStringLiteral("contraseñas no forman parte de la copia")));
    QVERIFY(store::restoreDoneText(*dm).contains(QStringLiteral("se pedirán")));
}

void TestSecretMigration::restoredOlderCopyGivesUpItsPasswords()
{
    // A backup made before the passwords moved (or where there was no store).
    TTempAppFolder old;
    fillPasswords(old.dbFile());
    const QString backup = old.filePath(QStringLiteral("antigua.sqlite"));
    {
        TRecordingUserInterface ui;
        auto dm = start(old, ui, [](QString *reason) {
            *reason = QStringLiteral("sin almacén");
            return std::shared_ptr<TSecretStore>();
        });
        // The backup comes from a module without a store, so its file still holds all four
        // passwords, as the next check shows.
        store::backupDatabase(dm->databaseFile(), backup);
    }
    QCOMPARE(passwordsIn(fileBytes(backup)).size(), 4);

    TTempAppFolder folder;
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);
    // Restoring into a module that has a store moves the copy's passwords as start-up does: the
    // columns are emptied and the entries go under the running database's SecretsId.
    store::restoreDatabase(*dm, backup);
    QVERIFY(dm->secrets()->inStore());
    QCOMPARE(column(*dm, QStringLiteral("SELECT count(*) FROM ACCOUNTS WHERE SMTPPassword <> '' OR POP3Password <> ''")).toInt(), 0);
    QVERIFY(column(*dm, QStringLiteral("SELECT Pass FROM MAILLISTS")).isNull());
    const QString id = dm->secrets()->databaseId();
    QCOMPARE(id, dm->SettingText(QStringLiteral("SecretsId")));
    QCOMPARE(m_keyring->read(id + QStringLiteral("/MAILLISTS/1/Pass")).value, kList);
    QCOMPARE(TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")), dm->Passwords()).SMTPPassword,
             kSmtp);
    dm.reset();
    // After close DB.sqlite holds none of the restored passwords.
    QVERIFY(passwordsIn(fileBytes(folder.dbFile())).isEmpty());
}

// Copies the running database, then runs statement on the copy over a connection of its own; an
// empty statement leaves the copy untouched. A failure only warns, so a bad statement shows up
// later as a failed comparison.
QString TestSecretMigration::tamperedBackup(const TTempAppFolder &folder, TDataModuleMain &dm, const QString &statement)
{
    const QString backup = folder.filePath(QStringLiteral("manipulada.sqlite"));
    store::backupDatabase(dm.databaseFile(), backup);
    const QString name = QStringLiteral("tamper");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(backup);
        if (!db.open() || (!statement.isEmpty() && !QSqlQuery(db).exec(statement)))
            qWarning("cannot tamper with the copy");
        // The handle must be closed and out of scope before removeDatabase drops the name.
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return backup;
}

// A copy that keeps the database's SecretsId (so its rows name the same store
// entries) but points a row at another server, user, port or encryption gets no
// password from the store: on a worker nothing, on the user-interface thread the
// question, naming the server the row now names. A copy that changed nothing
// gets its passwords without a question.
void TestSecretMigration::restoredCopyNamingAnotherServerGetsNoPassword_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("column");   // the password that is withheld
    QTest::addColumn<QString>("server");   // as the question names it
    QTest::newRow("nothing changed") << QString() << QString() << QString();
    QTest::newRow("another SMTP server") << "UPDATE ACCOUNTS SET SMTPServer = 'smtp.ajeno.example' WHERE ID_ACCOUNTS = 1"
                                         << "SMTPPassword" << "smtp.ajeno.example:587";
    QTest::newRow("another SMTP user") << "UPDATE ACCOUNTS SET SMTPUserName = 'otra' WHERE ID_ACCOUNTS = 1"
                                       << "SMTPPassword" << "smtp.ventas.es:587";
    QTest::newRow("another SMTP port") << "UPDATE ACCOUNTS SET SMTPPort = 2525 WHERE ID_ACCOUNTS = 1"
                                       << "SMTPPassword" << "smtp.ventas.es:2525";
    // Same host and port, but the encryption the binding recorded no longer matches.
    QTest::newRow("SMTP without encryption") << "UPDATE ACCOUNTS SET SMTPUseSSL = '' WHERE ID_ACCOUNTS = 1"
                                             << "SMTPPassword" << "smtp.ventas.es:587";
    // The question gives the host in lower case and takes the port 993 from the row.
    QTest::newRow("another mailbox server") << "UPDATE ACCOUNTS SET POP3Server = 'IMAP.ajeno.example' WHERE ID_ACCOUNTS = 1"
                                            << "POP3Password" << "imap.ajeno.example:993";
    // For a list, the server comes from the Server= part of the connection string, with no port.
    QTest::newRow("another list server")
        << "UPDATE MAILLISTS SET DBConnectionString = 'Provider=MySQL;Server=db.ajeno.example;User=lector;Database=c'"
        << "Pass" << "db.ajeno.example";
}

void TestSecretMigration::restoredCopyNamingAnotherServerGetsNoPassword()
{
    QFETCH(QString, statement);
    QFETCH(QString, column);
    QFETCH(QString, server);
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("servers"));
        db.setDatabaseName(folder.dbFile());
        QVERIFY(db.open());
        QSqlQuery q(db);
        // Gives account 1 and the list real servers, ports and encryption before start, so the
        // bindings made at start-up name them.
        QVERIFY(q.exec(QStringLiteral("UPDATE ACCOUNTS SET SMTPServer = 'smtp.ventas.es', SMTPPort = 587, SMTPUseSSL = 'TLS', "
                                      "POP3Server = 'imap.ventas.es', POP3Port = 993, POP3UseSSL = 1, AccountType = 'IMAP' "
                                      "WHERE ID_ACCOUNTS = 1")));
        QVERIFY(q.exec(QStringLiteral("UPDATE MAILLISTS SET DBConnectionString = "
                                      "'Provider=MySQL;Server=db.clientes.es;User=lector;Database=c'")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("servers"));
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);
    QVERIFY(dm->secrets()->inStore());
    const QString id = dm->secrets()->databaseId();
    // The copy keeps the SecretsId, so the module goes on reading the same store entries.
    store::restoreDatabase(*dm, tamperedBackup(folder, *dm, statement));
    QCOMPARE(dm->secrets()->databaseId(), id);

    const QString accountSql = QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1");
    // expect gives an empty string for the column the statement changed and the stored password
    // for the rest.
    const auto expect = [&](const QString &which, const QString &password) {
        return column == which ? QString() : password;
    };
    // On a worker: the password only where the row still names its server.
    TMailAccount onWorker;
    QString listOnWorker;
    const QSqlRecord accountRow = row(*dm, accountSql);
    const QSqlRecord listRow = row(*dm, QStringLiteral("SELECT * FROM MAILLISTS"));
    const TListContext ctx = TListContext::fromDataModule(*dm);
    std::unique_ptr<QThread> worker(QThread::create([&] {
        onWorker = TMailAccount::fromRecord(accountRow, dm->Passwords());
        listOnWorker = engine::listPassword(listRow, ctx);
    }));
    worker->start();
    QVERIFY(worker->wait(30000));
    QCOMPARE(onWorker.SMTPPassword, expect(QStringLiteral("SMTPPassword"), kSmtp));
    QCOMPARE(onWorker.POP3Password, expect(QStringLiteral("POP3Password"), kMailbox));
    QCOMPARE(listOnWorker, expect(QStringLiteral("Pass"), kList));

    // On the user-interface thread: asked, naming the server; declined, nothing.
    const TMailAccount account = TMailAccount::fromRecord(accountRow, dm->Passwords());
    const QString listPassword = engine::listPassword(listRow, ctx);
    QCOMPARE(account.SMTPPassword, expect(QStringLiteral("SMTPPassword"), kSmtp));
    QCOMPARE(account.POP3Password, expect(QStringLiteral("POP3Password"), kMailbox));
    QCOMPARE(listPassword, expect(QStringLiteral("Pass"), kList));
    if (column.isEmpty()) {
        QVERIFY(ui.passwordQuestions.isEmpty());
        return;
    }
    // Both threads read the withheld password, yet only one question is recorded: the worker does
    // not ask, and with no answers set the question on this thread is declined.
    QCOMPARE(ui.passwordQuestions.size(), 1);
    const QString question = ui.passwordQuestions.first();
    QVERIFY2(question.contains(QStringLiteral("es de otro servidor o de otro usuario")) && question.contains(server),
             qPrintable(question));
    // The entry saved for the first server is still there, still its own.
    const QString entry = QStringLiteral("/%1/1/%2").arg(column == QLatin1String("Pass") ? "MAILLISTS" : "ACCOUNTS", column);
    QCOMPARE(m_keyring->read(id + entry).value,
             column == QLatin1String("SMTPPassword") ? kSmtp : column == QLatin1String("Pass") ? kList : kMailbox);

    // In the next run the user answers: the password typed is kept for the new
    // server (and replaces the old one, whose server no row names any more).
    dm.reset();
    // The folder now holds the restored copy, so this start sees the changed row.
    dm = start(folder, ui);
    ui.passwordAnswers = {QStringLiteral("para-el-nuevo")};
    // Reads the withheld password once more; this time the recorded answer is given.
    const QString typed = column == QLatin1String("Pass") ? engine::listPassword(listRow, TListContext::fromDataModule(*dm))
                          : column == QLatin1String("SMTPPassword") ? TMailAccount::fromRecord(accountRow, dm->Passwords()).SMTPPassword
                                                                    : TMailAccount::fromRecord(accountRow, dm->Passwords()).POP3Password;
    QCOMPARE(typed, QStringLiteral("para-el-nuevo"));
    // The typed password replaces the old entry under the same name.
    QCOMPARE(m_keyring->read(id + entry).value, QStringLiteral("para-el-nuevo"));
}

// Entries saved before passwords were bound to their row are bound at start-up
// to the rows of the database they were saved with; after a restore they are
// bound to nothing, so a copy cannot claim them for other servers.
void TestSecretMigration::entriesFromBeforeBindingAreBoundAtStartOnly()
{
    TTempAppFolder folder;
    fillPasswords(folder.dbFile());
    TRecordingUserInterface ui;
    auto dm = start(folder, ui);
    const QString id = dm->secrets()->databaseId();
    const QString smtp = id + QStringLiteral("/ACCOUNTS/1/SMTPPassword");
    // Start-up writes a #servidor entry beside each password, holding its binding.
    QVERIFY(m_keyring->read(smtp + QStringLiteral("#servidor")).ok());
    dm.reset();
    // Removes the binding of each of the four entries, leaving them unbound like entries saved
    // before binding existed.
    const auto forgetBindings = [&] {
        for (const QString &entry : {QStringLiteral("/ACCOUNTS/1/SMTPPassword"), QStringLiteral("/ACCOUNTS/1/POP3Password"),
                                     QStringLiteral("/ACCOUNTS/2/SMTPPassword"), QStringLiteral("/MAILLISTS/1/Pass")})
            QVERIFY(m_keyring->remove(id + entry + QStringLiteral("#servidor")).ok());
    };
    forgetBindings();
    dm = start(folder, ui);
    // Start-up binds them again to the rows of its own database, and the password is read without
    // a question.
    QVERIFY(m_keyring->read(smtp + QStringLiteral("#servidor")).ok());
    QCOMPARE(TMailAccount::fromRecord(row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")), dm->Passwords()).SMTPPassword, kSmtp);
    QVERIFY(ui.passwordQuestions.isEmpty());

    // Unbound once more, and a copy naming another server restored.
    forgetBindings();
    store::restoreDatabase(*dm, tamperedBackup(folder, *dm, QStringLiteral("UPDATE ACCOUNTS SET SMTPServer = 'smtp.ajeno.example'")));
    // The restore leaves the old entries unbound instead of binding them to the copy's rows.
    QCOMPARE(m_keyring->read(smtp + QStringLiteral("#servidor")).status, TSecretResult::NotFound);
    QString onWorker = QStringLiteral("unset");
    const QSqlRecord accountRow = row(*dm, QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1"));
    std::unique_ptr<QThread> worker(QThread::create([&] { onWorker = TMailAccount::fromRecord(accountRow, dm->Passwords()).SMTPPassword; }));
    worker->start();
    QVERIFY(worker->wait(30000));
    // Unbound and read on a worker, the entry gives no password, so the copy's other server does
    // not get it.
    QCOMPARE(onWorker, QString());
}

QTEST_GUILESS_MAIN(TestSecretMigration)
#include "tst_secretmigration.moc"
