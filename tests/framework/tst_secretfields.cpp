// The password inputs of the account and contact-list windows when the passwords
// live in a real GNOME Keyring (private bus): shown from the store, written to it on
// "Aceptar", never to DB.sqlite; deleting a row deletes its entries.
#include "core/datamodule.h"
#include "framework/qmemorytable.h"
#include "framework/widgetsui.h"
#include "mail/mailaccount.h"
#include "support/keyringsession.h"
#include "support/mail/mailtestservers.h"
#include "support/testapp.h"
#include "ui/accounts/accountsform.h"
#include "ui/lists/maillistsform.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QSignalSpy>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QToolButton>
#include <QtTest>

// Each test starts from a fresh TTestApp seeded with one account and one list, both with ID 1 and
// with passwords in their columns. init restarts the app so the passwords move into the store
// before the test runs. The helpers read SQL directly, read store entries through a separate
// TKeychainSecretStore, and press form buttons by object name. Each test therefore drives the
// windows as a user would and then checks both the table and the store.
class TestSecretFields : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void accountWindowShowsAndSavesThroughTheStore();
    void newAccountAndCopyGetTheirOwnEntries();
    void passwordGoesWithItsServer();
    void deletingAnAccountDeletesItsEntries();
    void listWindowShowsAndSavesThroughTheStore();
    void withoutStoreTheColumnsAreWrittenAsBefore();
    void verificationUsesTheStoredPasswords();
    void passwordQuestionIsMaskedAndPlain_data();
    void passwordQuestionIsMaskedAndPlain();

private:
    void exec(const QString &sql);
    QVariant stored(const QString &sql);
    QString entry(const QString &table, const QString &column, int id);
    void click(QWidget *list, const char *action);
    QLineEdit *input(QWidget *form, const char *name);
    void accept(QWidget *form);
    void restartWithoutStore();

    // Owns the keyring started once in initTestCase; it outlives every m_app.
    TKeyringSession m_session;
    // Recreated in init and dropped in cleanup, so no window or database state crosses from one
    // test to the next.
    std::unique_ptr<TTestApp> m_app;
};

void TestSecretFields::initTestCase()
{
    // Without a running keyring no test can run, so a failure here stops the whole case and shows
    // the session's reason.
    QVERIFY2(m_session.startKeyring(), qPrintable(m_session.errorString()));
}

void TestSecretFields::cleanupTestCase()
{
    m_session.stop();
}

void TestSecretFields::init()
{
    m_app = std::make_unique<TTestApp>();
    // The IDs are fixed at 1 because store entries are keyed by table, column and row ID, and
    // entry() looks them up by exactly those keys.
    exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, SMTPUserName, SMTPPassword, "
                        "POP3UserName, POP3Password) VALUES (1, 'Ventas', 'IMAP', 'ana', 'smtp-vieja', 'buzon', 'buzon-vieja')"));
    exec(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType, ServerName, UserName, Pass) "
                        "VALUES (1, 'Clientes', 'MySQL', '127.0.0.1', 'lector', 'lista-vieja')"));
    // The next start moves the passwords into the store.
    m_app->restart();
    // This guard holds for every test: the store is active and the move cleared the column. A
    // later NULL check therefore proves that the forms never wrote the password back.
    QVERIFY(m_app->dm->secrets()->inStore());
    QVERIFY(stored(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS")).isNull());
}

void TestSecretFields::cleanup()
{
    m_app.reset();
}

// Replaces only the data module of the running app. The factory returns an empty pointer along
// with a reason, so DataModuleCreate finds no store and secrets()->inStore() is false. The old
// module is destroyed first, then the new one is built on the same folder.
void TestSecretFields::restartWithoutStore()
{
    m_app->dm.reset();
    m_app->dm = std::make_unique<TDataModuleMain>(&m_app->ui, m_app->folder.path());
    m_app->dm->secretStoreFactory = [](QString *reason) {
        *reason = QStringLiteral("sin almacén");
        return std::shared_ptr<TSecretStore>();
    };
    m_app->dm->DataModuleCreate();
}

void TestSecretFields::exec(const QString &sql)
{
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text() + u' ' + sql));
}

QVariant TestSecretFields::stored(const QString &sql)
{
    QSqlQuery q(m_app->dm->Connection());
    // Returns the first column of the first row. A failed query or an empty result gives the text
    // "<no row>", which is not NULL, so an isNull() check passes only when a row exists and holds
    // NULL.
    return q.exec(sql) && q.next() ? q.value(0) : QVariant(QStringLiteral("<no row>"));
}

QString TestSecretFields::entry(const QString &table, const QString &column, int id)
{
    const TSecretResult r = TKeychainSecretStore().read(
        TSecretKey{table, column, id}.entryName(m_app->dm->secrets()->databaseId()));
    return r.ok() ? r.value : QStringLiteral("<none>");
}

void TestSecretFields::click(QWidget *list, const char *action)
{
    // Tool buttons are found by the prefix "Button" plus the action, e.g. "DataSetEdit1" finds
    // "ButtonDataSetEdit1".
    QTest::mouseClick(list->findChild<QToolButton *>(QStringLiteral("Button") + QLatin1String(action)), Qt::LeftButton);
}

QLineEdit *TestSecretFields::input(QWidget *form, const char *name)
{
    return form->findChild<QLineEdit *>(QLatin1String(name));
}

void TestSecretFields::accept(QWidget *form)
{
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
}

void TestSecretFields::accountWindowShowsAndSavesThroughTheStore()
{
    TQDBFormListAccounts list;
    list.show();
    // The edit form is a child of the list window; it is found once and reused each time the list
    // opens it.
    auto *form = list.findChild<TQDBFormAccounts *>();
    click(&list, "DataSetEdit1");
    QVERIFY(form->isVisible());
    QCOMPARE(input(form, "EditSMTPPassword")->text(), QStringLiteral("smtp-vieja"));
    QCOMPARE(input(form, "EditPOP3Password")->text(), QStringLiteral("buzon-vieja"));

    QLineEdit *smtp = input(form, "EditSMTPPassword");
    smtp->setFocus();
    smtp->selectAll();
    // keyClicks replaces the selected old text with "nueva-", and insert then appends a non-ASCII
    // character, giving "nueva-ñ".
    QTest::keyClicks(smtp, QStringLiteral("nueva-"));
    smtp->insert(QStringLiteral("ñ"));
    input(form, "EditEmailName")->setFocus();  // leaving the input writes it
    accept(form);

    // The changed SMTP password is in the store and the untouched POP3 password keeps its old
    // entry. Neither the table columns nor the list's model row carry a password.
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1), QStringLiteral("nueva-ñ"));
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("POP3Password"), 1), QStringLiteral("buzon-vieja"));
    QVERIFY(stored(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS")).isNull());
    QVERIFY(stored(QStringLiteral("SELECT POP3Password FROM ACCOUNTS")).isNull());
    QVERIFY(list.listRows()->value(0, QStringLiteral("SMTPPassword")).isNull());
    // Saving through the store must not raise any message.
    QVERIFY(m_app->ui.messages.isEmpty());

    // Opened again: what the store holds now.
    click(&list, "DataSetEdit1");
    QCOMPARE(input(form, "EditSMTPPassword")->text(), QStringLiteral("nueva-ñ"));
    // Cancelling after reopening must leave the store entry as it was.
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonCancelar")), Qt::LeftButton);
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1), QStringLiteral("nueva-ñ"));
}

// A row that names another server than its password was saved for (as a
// restored copy may) shows no password; the user's own change of server in the
// window, with the password shown, takes the password along to the new server.
void TestSecretFields::passwordGoesWithItsServer()
{
    exec(QStringLiteral("UPDATE ACCOUNTS SET SMTPServer = 'smtp.ajeno.example' WHERE ID_ACCOUNTS = 1"));
    {
        TQDBFormListAccounts list;
        list.show();
        auto *form = list.findChild<TQDBFormAccounts *>();
        click(&list, "DataSetEdit1");
        QVERIFY(form->isVisible());
        QVERIFY(input(form, "EditSMTPPassword")->text().isEmpty());
        QCOMPARE(input(form, "EditPOP3Password")->text(), QStringLiteral("buzon-vieja"));
        QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonCancelar")), Qt::LeftButton);
    }
    // Cancelling the window that showed an empty SMTP input leaves the stored entry intact.
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1), QStringLiteral("smtp-vieja"));

    // With no server in the row the saved password shows again. Setting a new server and
    // submitting must then keep that password with the row.
    exec(QStringLiteral("UPDATE ACCOUNTS SET SMTPServer = NULL WHERE ID_ACCOUNTS = 1"));
    TQDBFormListAccounts list;
    list.show();
    auto *form = list.findChild<TQDBFormAccounts *>();
    click(&list, "DataSetEdit1");
    QCOMPARE(input(form, "EditSMTPPassword")->text(), QStringLiteral("smtp-vieja"));
    input(form, "EditSMTPServer")->setText(QStringLiteral("smtp.nuevo.es"));
    // submitInputs writes the inputs into the row, with no focus change needed, before accept
    // saves it.
    form->submitInputs();
    accept(form);
    QCOMPARE(stored(QStringLiteral("SELECT SMTPServer FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")).toString(),
             QStringLiteral("smtp.nuevo.es"));
    QSqlQuery q(m_app->dm->Connection());
    QVERIFY(q.exec(QStringLiteral("SELECT * FROM ACCOUNTS WHERE ID_ACCOUNTS = 1")) && q.next());
    // Reads the row back the way the mail code does, through Passwords(). The password must
    // resolve for the new server.
    QCOMPARE(TMailAccount::fromRecord(q.record(), m_app->dm->Passwords()).SMTPPassword, QStringLiteral("smtp-vieja"));
    // Moving the password to the new server must not prompt the user for it.
    QVERIFY(m_app->ui.passwordQuestions.isEmpty());
}

void TestSecretFields::newAccountAndCopyGetTheirOwnEntries()
{
    TQDBFormListAccounts list;
    list.show();
    auto *form = list.findChild<TQDBFormAccounts *>();
    click(&list, "DataSetInsert1");
    QVERIFY(form->isVisible());
    // A new row has no entry yet, so the input starts empty. Only the SMTP password is set below.
    QVERIFY(input(form, "EditSMTPPassword")->text().isEmpty());
    input(form, "EditAccountName")->setText(QStringLiteral("Avisos"));
    input(form, "EditSMTPPassword")->setText(QStringLiteral("clave-avisos"));
    form->submitInputs();
    accept(form);
    const int id = stored(QStringLiteral("SELECT ID_ACCOUNTS FROM ACCOUNTS WHERE AccountName = 'Avisos'")).toInt();
    // The new ID is read back from the table and must lie above the seeded 1.
    QVERIFY(id > 1);
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), id), QStringLiteral("clave-avisos"));
    // The POP3 password was never typed, so no entry exists for it.
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("POP3Password"), id), QStringLiteral("<none>"));
    QVERIFY(stored(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS WHERE ID_ACCOUNTS = %1").arg(id)).isNull());

    // A copy of the first account takes its passwords along under its own key.
    list.setCurrentRow(0);
    // The source ID is read from the list's current row rather than assumed, since the list's
    // order decides which account is first.
    const int source = list.qGetCurrentValue(QStringLiteral("ID_ACCOUNTS")).toInt();
    click(&list, "DataSetCopy");
    QVERIFY(form->isVisible());
    input(form, "EditAccountName")->setText(QStringLiteral("Copia"));
    form->submitInputs();
    accept(form);
    const int copy = stored(QStringLiteral("SELECT ID_ACCOUNTS FROM ACCOUNTS WHERE AccountName = 'Copia'")).toInt();
    QVERIFY(copy > id);
    // The copy's entry must equal the source's, whatever the source holds.
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), copy),
             entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), source));
    // No row may hold a non-empty password text. A NULL column makes "<> ''" unknown, so NULL
    // columns are not counted.
    QCOMPARE(stored(QStringLiteral("SELECT count(*) FROM ACCOUNTS WHERE SMTPPassword <> '' OR POP3Password <> ''")).toInt(), 0);
}

void TestSecretFields::deletingAnAccountDeletesItsEntries()
{
    TQDBFormListAccounts list;
    list.show();
    auto *form = list.findChild<TQDBFormAccounts *>();
    // Delete opens the form for confirmation. Accepting it removes the only account and both of
    // its entries, while the list's entry under MAILLISTS stays.
    click(&list, "DataSetDelete1");
    QVERIFY(form->isVisible());
    accept(form);
    // With the table empty, stored() returns its "<no row>" marker.
    QCOMPARE(stored(QStringLiteral("SELECT AccountName FROM ACCOUNTS")).toString(), QStringLiteral("<no row>"));
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1), QStringLiteral("<none>"));
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("POP3Password"), 1), QStringLiteral("<none>"));
    QCOMPARE(entry(QStringLiteral("MAILLISTS"), QStringLiteral("Pass"), 1), QStringLiteral("lista-vieja"));
}

void TestSecretFields::listWindowShowsAndSavesThroughTheStore()
{
    TQDBFormListMaillists list;
    list.show();
    auto *form = list.findChild<TQDBFormMailLists *>();
    click(&list, "DataSetEdit1");
    QVERIFY(form->isVisible());
    QLineEdit *password = input(form, "EditPassword");
    // The list window's password input must mask what is typed.
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->text(), QStringLiteral("lista-vieja"));
    password->setText(QStringLiteral("lista-nueva"));
    form->submitInputs();
    accept(form);
    QCOMPARE(entry(QStringLiteral("MAILLISTS"), QStringLiteral("Pass"), 1), QStringLiteral("lista-nueva"));
    QVERIFY(stored(QStringLiteral("SELECT Pass FROM MAILLISTS")).isNull());

    // The form may hide only after pending events run. QTRY_VERIFY spins the event loop until it
    // is hidden, so the delete opens it afresh.
    QTRY_VERIFY(!form->isVisible());
    click(&list, "DataSetDelete1");
    QVERIFY(form->isVisible());
    accept(form);
    QCOMPARE(stored(QStringLiteral("SELECT count(*) FROM MAILLISTS")).toInt(), 0);
    QCOMPARE(entry(QStringLiteral("MAILLISTS"), QStringLiteral("Pass"), 1), QStringLiteral("<none>"));
}

void TestSecretFields::withoutStoreTheColumnsAreWrittenAsBefore()
{
    restartWithoutStore();
    // With no store, the typed password is written into the table column itself.
    QVERIFY(!m_app->dm->secrets()->inStore());
    TQDBFormListAccounts list;
    list.show();
    auto *form = list.findChild<TQDBFormAccounts *>();
    click(&list, "DataSetEdit1");
    input(form, "EditSMTPPassword")->setText(QStringLiteral("en-la-base"));
    form->submitInputs();
    accept(form);
    QCOMPARE(stored(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS")).toString(), QStringLiteral("en-la-base"));
    // The entry in the store is not touched (it moves at the next start with a store).
    QCOMPARE(entry(QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1), QStringLiteral("smtp-vieja"));
}

void TestSecretFields::verificationUsesTheStoredPasswords()
{
    TTestCertificates certs;
    // Both servers run locally over TLS with certificates the test trusts. The SMTP server demands
    // a login, so verification can succeed only if the stored SMTP password is sent.
    QVERIFY2(certs.createTrusted(), qPrintable(certs.errorString()));
    TSmtpTestServer smtp;
    auto o = TSmtpTestServer::Options::login(QStringLiteral("remitente"), QStringLiteral("S3creto-SMTP"));
    o.requireAuth = true;
    QVERIFY2(smtp.start(certs, o), qPrintable(smtp.errorString()));
    TDovecotServer dovecot;
    QVERIFY2(dovecot.start(certs, {{QStringLiteral("buzon"), QStringLiteral("clave-buzón")}}), qPrintable(dovecot.errorString()));
    QSqlQuery q(m_app->dm->Connection());
    // Writes the real passwords into the columns. The restart below moves them into the store and
    // empties the columns, so verification can only find them in the store.
    q.prepare(QStringLiteral("UPDATE ACCOUNTS SET POP3Server = '127.0.0.1', POP3Port = ?, POP3UseSSL = 1, "
                             "POP3UserName = 'buzon', POP3Password = 'clave-buzón', SMTPServer = 'localhost', "
                             "SMTPPort = ?, SMTPUseSSL = 'TLS', SMTPAut = 1, SMTPUserName = 'remitente', SMTPPassword = 'S3creto-SMTP', "
                             "Email = 'cuenta@pellimore.test'"));
    q.addBindValue(dovecot.imapsPort());
    q.addBindValue(smtp.port());
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    m_app->restart();  // the passwords move to the store
    QVERIFY(stored(QStringLiteral("SELECT POP3Password FROM ACCOUNTS")).isNull());

    TQDBFormListAccounts list;
    list.show();
    auto *form = list.findChild<TQDBFormAccounts *>();
    click(&list, "DataSetEdit1");
    // The spy is attached before the click so the finished signal cannot be missed. Its first
    // argument is the outcome, and the UI's collected texts explain a failure.
    QSignalSpy done(form, &TQDBFormAccounts::verificationFinished);
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("Button1")), Qt::LeftButton);
    // Verification contacts both servers, hence the long 40 s wait.
    QVERIFY(done.wait(40000));
    QVERIFY2(done.first().first().toBool(), qPrintable(m_app->ui.texts().join(u'|')));
    QVERIFY(smtp.waitForMessages(1));
    // The SMTP server saw a login with the stored user name.
    QCOMPARE(smtp.messages().last().authUser, QStringLiteral("remitente"));
    QVERIFY(m_app->ui.passwordQuestions.isEmpty());
    accept(form);
    // Accepting saves the verified flag while the password column stays empty.
    QCOMPARE(stored(QStringLiteral("SELECT Verified FROM ACCOUNTS")).toInt(), 1);
    QVERIFY(stored(QStringLiteral("SELECT SMTPPassword FROM ACCOUNTS")).isNull());
}

void TestSecretFields::passwordQuestionIsMaskedAndPlain_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("accepted") << true;
    QTest::newRow("cancelled") << false;
}

void TestSecretFields::passwordQuestionIsMaskedAndPlain()
{
    QFETCH(bool, accept);
    // The question includes markup, a link and an ampersand, which the dialog must show exactly as
    // written.
    const QString question = TSecrets::question({QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 1},
                                                QStringLiteral("<b>Ventas</b> & <a href=\"http://x\">más</a>"));
    bool seen = false;
    QTimer watcher;
    watcher.setInterval(20);
    // AskPassword blocks in a modal loop, so the dialog is inspected and answered from this
    // polling slot.
    connect(&watcher, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        watcher.stop();
        bool plain = false;
        // Only a label whose text equals the question decides plain. If rendering changed the
        // text, no label matches and plain stays false.
        for (QLabel *label : dialog->findChildren<QLabel *>())
            if (label->text() == question)
                plain = label->textFormat() == Qt::PlainText;
        // Both conditions must hold: the question is shown as plain text and the input is masked.
        seen = plain && dialog->textEchoMode() == QLineEdit::Password;
        // The same text is typed in both rows, so a cancel must discard it.
        dialog->setTextValue(QStringLiteral("tecleada"));
        if (accept)
            dialog->accept();
        else
            dialog->reject();
    });
    watcher.start();
    TWidgetsUserInterface ui;
    QString answer;
    QCOMPARE(ui.AskPassword(question, answer), accept);
    QVERIFY(seen);
    // On cancel the answer is an empty QString, not the typed text.
    QCOMPARE(answer, accept ? QStringLiteral("tecleada") : QString());
}

QTEST_MAIN(TestSecretFields)
#include "tst_secretfields.moc"
