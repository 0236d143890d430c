// The sending-account windows: bindings of every kind of input, the marks, and
// "Verificar cuenta..." against the real Dovecot and SMTP test servers.
#include "core/datamodule.h"
#include "framework/qdbcontrols.h"
#include "framework/qmemorytable.h"
#include "framework/windowsetup.h"
#include "support/mail/mailtestservers.h"
#include "support/mail/testbrowser.h"
#include "mail/oauth/oauthtokens.h"
#include "core/secretstore.h"
#include "store/maintenance.h"
#include "support/testapp.h"
#include "mail/orvelemail.h"
#include "ui/accounts/accountsform.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTextDocument>
#include <QtTest>

namespace {
// Credentials the test servers are started with. Rows that carry other passwords represent wrong
// logins.
const QString kBoxUser = QStringLiteral("buzon");
const QString kBoxPassword = QStringLiteral("clave-buzón");
const QString kSmtpUser = QStringLiteral("remitente");
const QString kSmtpPassword = QStringLiteral("S3creto-SMTP");
} // namespace

// Drives the accounts list and its edit window through clicks and signals. It then reads what was
// saved straight from the ACCOUNTS table, so it checks what was stored, not what the window shows.
class TestAccountsForm : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void checkBoxShowsTheStoredFlag_data();
    void checkBoxShowsTheStoredFlag();
    void inputsStoreWhatTheUserChose();
    void newAccountShowsCrossAndListShowsItAtOnce();
    void newAccountHasUsualDefaultsSavedAsShown();
    void usualPortFollowsTheEncryption_data();
    void usualPortFollowsTheEncryption();
    void verification_data();
    void verification();
    void verificationCanBeCancelled();
    void deletingAnAccountInUseSaysHowManyCampaigns();
    void secretsAreNeitherInTheGridNorSearched();
    void passwordKeptInTheDatabaseIsToldWhenSaved_data();
    void passwordKeptInTheDatabaseIsToldWhenSaved();
    void signInWithOAuthThenVerify();
    void choosingAProviderProposesItsServers();

private:
    void exec(const QString &sql);
    QVariant stored(const QString &column, int id = 1);
    void insertAccount(const QString &extraColumns = {}, const QString &extraValues = {});
    QPushButton *dialogButton(const char *name);
    void click(const char *action);

    // The servers are shared by every test function: they start once in initTestCase and run for
    // the whole test case. m_app and m_list are made again for each function.
    TTestCertificates m_certs;
    TSmtpTestServer m_smtp;
    TSmtpTestServer m_untrusted;
    TSmtpTestServer m_silent;
    TDovecotServer m_dovecot;
    std::unique_ptr<TTestApp> m_app;
    std::unique_ptr<TQDBFormListAccounts> m_list;
    TQDBFormAccounts *m_form = nullptr;
};

// Starts four servers once. They are an SMTP server taking the login below, the same with the
// untrusted certificate, one that never answers (used for cancelling), and Dovecot with one
// mailbox user.
void TestAccountsForm::initTestCase()
{
    QVERIFY2(m_certs.createTrusted(), qPrintable(m_certs.errorString()));
    auto o = TSmtpTestServer::Options::login(kSmtpUser, kSmtpPassword);
    QVERIFY2(m_smtp.start(m_certs, o), qPrintable(m_smtp.errorString()));
    TSmtpTestServer::Options untrusted = o;
    untrusted.cert = TTestCertificates::Untrusted;
    QVERIFY2(m_untrusted.start(m_certs, untrusted), qPrintable(m_untrusted.errorString()));
    const auto silent = TSmtpTestServer::Options::neverAnswering();
    QVERIFY2(m_silent.start(m_certs, silent), qPrintable(m_silent.errorString()));
    QVERIFY2(m_dovecot.start(m_certs, {{kBoxUser, kBoxPassword}}), qPrintable(m_dovecot.errorString()));
}

void TestAccountsForm::init()
{
    // A fresh folder and database for each test function, so rows inserted by one function never
    // reach the next.
    m_app = std::make_unique<TTestApp>();
}

void TestAccountsForm::cleanup()
{
    // The list goes before the app, so its window is destroyed while the data module it works with
    // still exists.
    m_list.reset();
    m_app.reset();
}

void TestAccountsForm::exec(const QString &sql)
{
    QSqlQuery q(m_app->dm->Connection());
    // On failure the test is marked failed with the driver's error text followed by the statement.
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text() + u' ' + sql));
}

QVariant TestAccountsForm::stored(const QString &column, int id)
{
    QSqlQuery q(m_app->dm->Connection());
    // column is pasted into the SQL as it stands. Callers can therefore pass expressions such as
    // quote(X) or typeof(X) to see how a value is stored rather than its converted form.
    q.exec(QStringLiteral("SELECT %1 FROM ACCOUNTS WHERE ID_ACCOUNTS = %2").arg(column).arg(id));
    // A missing row reads as the text <no row>, which the delete test compares against.
    return q.next() ? q.value(0) : QVariant(QStringLiteral("<no row>"));
}

void TestAccountsForm::insertAccount(const QString &extraColumns, const QString &extraValues)
{
    // Always inserts account 1, named Ventas, of type IMAP. Extra columns and values are added
    // after a comma only when given. For example, ("Email", "'a@b'") gives "...AccountType,Email)
    // VALUES (1, 'Ventas', 'IMAP','a@b')".
    exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType%1) VALUES (1, 'Ventas', 'IMAP'%2)")
             .arg(extraColumns.isEmpty() ? QString() : u',' + extraColumns,
                  extraValues.isEmpty() ? QString() : u',' + extraValues));
    // The list is built after the insert so that it loads the row. The edit window is found among
    // its children.
    m_list = std::make_unique<TQDBFormListAccounts>();
    m_list->show();
    m_form = m_list->findChild<TQDBFormAccounts *>();
    QVERIFY(m_form);
}

QPushButton *TestAccountsForm::dialogButton(const char *name)
{
    return m_form->findChild<QPushButton *>(QLatin1String(name));
}

void TestAccountsForm::click(const char *action)
{
    // Toolbar buttons are named Button followed by the action. For example, click("DataSetEdit1")
    // presses ButtonDataSetEdit1.
    QTest::mouseClick(m_list->findChild<QToolButton *>(QStringLiteral("Button") + QLatin1String(action)), Qt::LeftButton);
}

void TestAccountsForm::checkBoxShowsTheStoredFlag_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("0 unticked") << "0" << false;
    QTest::newRow("1 ticked") << "1" << true;
    // NULL goes into the insert unquoted, so the column is really empty rather than holding the
    // text NULL.
    QTest::newRow("empty column ticked") << "NULL" << true;
}

void TestAccountsForm::checkBoxShowsTheStoredFlag()
{
    QFETCH(QString, value);
    QFETCH(bool, ticked);
    insertAccount(QStringLiteral("POP3UseSSL, LeaveMessage"), value + QStringLiteral(", 0"));
    click("DataSetEdit1");
    auto *ssl = m_form->findChild<QCheckBox *>(QStringLiteral("CheckPOP3UseSSL"));
    QCOMPARE(ssl->isChecked(), ticked);
    auto *leave = m_form->findChild<QCheckBox *>(QStringLiteral("CheckLeaveMessage"));
    // Clicks at x 5, on the indicator, rather than in the middle of the widget. On a wide check
    // box the middle may fall outside the part that toggles.
    QTest::mouseClick(leave, Qt::LeftButton, {}, QPoint(5, leave->height() / 2));
    QVERIFY(leave->isChecked());
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    // Saved untouched, a flag keeps what it held; an empty one is stored as it
    // was shown (ticked), never read as 0 afterwards.
    QCOMPARE(stored(QStringLiteral("quote(POP3UseSSL)")).toString(), value == QLatin1String("NULL") ? QStringLiteral("1") : value);
    QCOMPARE(stored(QStringLiteral("LeaveMessage")).toInt(), 1);
}

void TestAccountsForm::inputsStoreWhatTheUserChose()
{
    // Starts from TLS on port 25, so the encryption combo and the port input both hold values that
    // the test then changes.
    insertAccount(QStringLiteral("SMTPUseSSL, SMTPPort"), QStringLiteral("'TLS', 25"));
    click("DataSetEdit1");
    // Both password inputs hide the characters typed into them.
    for (const char *name : {"EditPOP3Password", "EditSMTPPassword"})
        QCOMPARE(m_form->findChild<QLineEdit *>(QLatin1String(name))->echoMode(), QLineEdit::Password);
    QCOMPARE(m_form->findChild<QTabWidget *>(QStringLiteral("PageControl"))->currentIndex(), 0);
    QCOMPARE(m_form->findChild<QTabWidget *>(QStringLiteral("PageControl"))->tabText(0), QStringLiteral("Servidor de salida"));

    auto *type = m_form->findChild<QComboBox *>(QStringLiteral("ComboAccountType"));
    QCOMPARE(type->currentText(), QStringLiteral("IMAP"));
    type->setCurrentIndex(type->findText(QStringLiteral("Microsoft Exchange")));
    // setCurrentIndex does not emit activated, which Qt sends only on a user's choice. The test
    // emits it itself so the window's handler runs.
    emit type->activated(type->currentIndex());
    auto *ssl = m_form->findChild<QComboBox *>(QStringLiteral("ComboSMTPUseSSL"));
    QCOMPARE(ssl->currentText(), QStringLiteral("TLS"));
    // Index 0 is the empty choice. The quote() check below shows it is stored as '' rather than
    // NULL.
    ssl->setCurrentIndex(0);
    emit ssl->activated(0);
    auto *port = m_form->findChild<QLineEdit *>(QStringLiteral("EditSMTPPort"));
    QCOMPARE(port->text(), QStringLiteral("25"));
    port->setFocus();
    port->selectAll();
    // With the text selected, the typed keys replace 25.
    QTest::keyClicks(port, QStringLiteral("587"));
    auto *name = m_form->findChild<QLineEdit *>(QStringLiteral("EditEmailName"));
    name->setFocus();  // leaving the port writes it
    name->insert(QStringLiteral("Ana Núñez"));
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);

    QCOMPARE(stored(QStringLiteral("AccountType")).toString(), QStringLiteral("Microsoft Exchange"));
    QCOMPARE(stored(QStringLiteral("quote(SMTPUseSSL)")).toString(), QStringLiteral("''"));
    // typeof proves the port was stored as an integer, not as the typed text.
    QCOMPARE(stored(QStringLiteral("typeof(SMTPPort)")).toString(), QStringLiteral("integer"));
    QCOMPARE(stored(QStringLiteral("SMTPPort")).toInt(), 587);
    QCOMPARE(stored(QStringLiteral("EmailName")).toString(), QStringLiteral("Ana Núñez"));
    // Columns the window does not edit keep their values.
    QCOMPARE(stored(QStringLiteral("AccountName")).toString(), QStringLiteral("Ventas"));
    // The list's row model shows the new type as soon as the window is saved, without the test
    // reloading it.
    QCOMPARE(m_list->listRows()->value(0, QStringLiteral("AccountType")).toString(), QStringLiteral("Microsoft Exchange"));
}

void TestAccountsForm::newAccountShowsCrossAndListShowsItAtOnce()
{
    // No row is inserted, so the list starts empty and the new account is its only row.
    m_list = std::make_unique<TQDBFormListAccounts>();
    m_list->show();
    m_form = m_list->findChild<TQDBFormAccounts *>();
    QCOMPARE(m_list->windowTitle(), QStringLiteral("Cuentas de correo"));
    // DataSetInsert1 opens the window for a new account. A new account has not been verified, so
    // the cross shows and the tick does not.
    click("DataSetInsert1");
    QVERIFY(m_form->isVisible());
    QVERIFY(m_form->findChild<QLabel *>(QStringLiteral("ImageNotVerified"))->isVisible());
    QVERIFY(!m_form->findChild<QLabel *>(QStringLiteral("ImageVerified"))->isVisible());
    auto *name = m_form->findChild<QLineEdit *>(QStringLiteral("EditAccountName"));
    name->setFocus();
    name->insert(QStringLiteral("Boletín"));
    auto *type = m_form->findChild<QComboBox *>(QStringLiteral("ComboAccountType"));
    type->setCurrentIndex(type->findText(QStringLiteral("POP3")));
    emit type->activated(type->currentIndex());
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);

    QCOMPARE(stored(QStringLiteral("AccountName")).toString(), QStringLiteral("Boletín"));
    QCOMPARE(m_list->listRows()->rowCount(), 1);
    QCOMPARE(m_list->listRows()->value(0, QStringLiteral("AccountName")).toString(), QStringLiteral("Boletín"));
    QCOMPARE(m_list->listRows()->value(0, QStringLiteral("AccountType")).toString(), QStringLiteral("POP3"));
    // The grid shows the AccountName column under the heading Nombre.
    QCOMPARE(m_list->listRows()->headerData(m_list->listRows()->fieldIndex(QStringLiteral("AccountName")), Qt::Horizontal).toString(),
             QStringLiteral("Nombre"));
    // The shared account dataset sees the new account.
    QCOMPARE(m_app->dm->QueryAccounts->rowCount(), 1);
}

void TestAccountsForm::newAccountHasUsualDefaultsSavedAsShown()
{
    m_list = std::make_unique<TQDBFormListAccounts>();
    m_list->show();
    m_form = m_list->findChild<TQDBFormAccounts *>();
    click("DataSetInsert1");
    QVERIFY(m_form->isVisible());
    // The heading's line, word for word.
    QTextDocument heading;
    // The label holds rich text. QTextDocument turns it into plain text so its last line can be
    // compared exactly.
    heading.setHtml(m_form->findChild<QLabel *>(QStringLiteral("LabelHeading"))->text());
    QVERIFY2(heading.toPlainText().endsWith(QStringLiteral("\nValores necesarios para la cuenta de correo funcione.")),
             qPrintable(heading.toPlainText()));
    // What most providers expect, on the first page.
    QCOMPARE(m_form->findChild<QComboBox *>(QStringLiteral("ComboAccountType"))->currentText(), QStringLiteral("IMAP"));
    auto *smtpPort = m_form->findChild<QLineEdit *>(QStringLiteral("EditSMTPPort"));
    QVERIFY(smtpPort->isVisible());
    QCOMPARE(smtpPort->text(), QStringLiteral("587"));
    QVERIFY(m_form->findChild<QComboBox *>(QStringLiteral("ComboSMTPUseSSL"))->isVisible());
    QCOMPARE(m_form->findChild<QComboBox *>(QStringLiteral("ComboSMTPUseSSL"))->currentText(), QStringLiteral("TLS"));
    QCOMPARE(m_form->findChild<QLineEdit *>(QStringLiteral("EditPOP3Port"))->text(), QStringLiteral("993"));
    QCOMPARE(m_form->findChild<QComboBox *>(QStringLiteral("ComboAuthMethod"))->currentText(), QStringLiteral("Contraseña"));
    // The tick each check box should have on a new account. The same list is checked again after
    // the account is reopened.
    const QList<std::pair<const char *, bool>> boxes{
        {"CheckSMTPAut", true}, {"CheckPOP3UseSSL", true}, {"CheckPOP3SPA", false}, {"CheckLeaveMessage", true}};
    for (const auto &[name, ticked] : boxes)
        QVERIFY2(m_form->findChild<QCheckBox *>(QLatin1String(name))->isChecked() == ticked, name);
    auto *name = m_form->findChild<QLineEdit *>(QStringLiteral("EditAccountName"));
    name->setFocus();
    name->insert(QStringLiteral("Boletín"));
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);

    // Stored as shown...
    QCOMPARE(stored(QStringLiteral("AccountType")).toString(), QStringLiteral("IMAP"));
    QCOMPARE(stored(QStringLiteral("SMTPPort")).toInt(), 587);
    QCOMPARE(stored(QStringLiteral("SMTPUseSSL")).toString(), QStringLiteral("TLS"));
    QCOMPARE(stored(QStringLiteral("POP3Port")).toInt(), 993);
    QCOMPARE(stored(QStringLiteral("SMTPAut")).toInt(), 1);
    QCOMPARE(stored(QStringLiteral("POP3UseSSL")).toInt(), 1);
    QCOMPARE(stored(QStringLiteral("POP3SPA")).toInt(), 0);
    QCOMPARE(stored(QStringLiteral("LeaveMessage")).toInt(), 1);
    QCOMPARE(stored(QStringLiteral("AuthMethod")).toString(), QStringLiteral("Contraseña"));
    // ...and shown the same when opened again.
    click("DataSetEdit1");
    for (const auto &[name, ticked] : boxes)
        QVERIFY2(m_form->findChild<QCheckBox *>(QLatin1String(name))->isChecked() == ticked, name);
}

void TestAccountsForm::usualPortFollowsTheEncryption_data()
{
    QTest::addColumn<QString>("smtpPort");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("proposedSmtp");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("boxSsl");
    QTest::addColumn<QString>("proposedBox");
    // Each row gives the stored SMTP port, the encryption chosen, the SMTP port expected after
    // that, the account type chosen, the wanted mailbox SSL tick, and the mailbox port expected. A
    // usual port follows the encryption: 587 with SSL becomes 465.
    QTest::newRow("SSL: 465, IMAP 993") << "587" << "SSL" << "465" << "IMAP" << true << "993";
    QTest::newRow("TLS: 587, POP3 995") << "465" << "TLS" << "587" << "POP3" << true << "995";
    QTest::newRow("none: 25, POP3 110") << "587" << "" << "25" << "POP3" << false << "110";
    // An empty stored SMTP port gets the port for TLS. IMAP with SSL unticked gets 143.
    QTest::newRow("IMAP clear 143") << "" << "TLS" << "587" << "IMAP" << false << "143";
    // 2525 is not a usual port, so changing the encryption leaves it as typed.
    QTest::newRow("a port the user typed stays") << "2525" << "SSL" << "2525" << "IMAP" << true << "993";
}

void TestAccountsForm::usualPortFollowsTheEncryption()
{
    QFETCH(QString, smtpPort);
    QFETCH(QString, security);
    QFETCH(QString, proposedSmtp);
    QFETCH(QString, type);
    QFETCH(bool, boxSsl);
    QFETCH(QString, proposedBox);
    insertAccount(QStringLiteral("SMTPPort, SMTPUseSSL, POP3Port, POP3UseSSL"),
                  QStringLiteral("%1, 'TLS', 993, 1").arg(smtpPort.isEmpty() ? QStringLiteral("NULL") : smtpPort));
    click("DataSetEdit1");
    auto *ssl = m_form->findChild<QComboBox *>(QStringLiteral("ComboSMTPUseSSL"));
    ssl->setCurrentIndex(ssl->findText(security));
    emit ssl->activated(ssl->currentIndex());
    auto *typeBox = m_form->findChild<QComboBox *>(QStringLiteral("ComboAccountType"));
    typeBox->setCurrentIndex(typeBox->findText(type));
    emit typeBox->activated(typeBox->currentIndex());
    auto *boxSslCheck = m_form->findChild<QCheckBox *>(QStringLiteral("CheckPOP3UseSSL"));
    // The box is clicked only when its state differs from what the row wants. The second tab is
    // shown first so that the box can receive the click.
    if (boxSslCheck->isChecked() != boxSsl) {
        m_form->findChild<QTabWidget *>(QStringLiteral("PageControl"))->setCurrentIndex(1);
        QTest::mouseClick(boxSslCheck, Qt::LeftButton, {}, QPoint(5, boxSslCheck->height() / 2));
    }
    QCOMPARE(m_form->findChild<QLineEdit *>(QStringLiteral("EditSMTPPort"))->text(), proposedSmtp);
    QCOMPARE(m_form->findChild<QLineEdit *>(QStringLiteral("EditPOP3Port"))->text(), proposedBox);
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    // Both proposed ports are what gets saved, compared as text.
    QCOMPARE(stored(QStringLiteral("SMTPPort")).toString(), proposedSmtp);
    QCOMPARE(stored(QStringLiteral("POP3Port")).toString(), proposedBox);
}

void TestAccountsForm::verification_data()
{
    QTest::addColumn<QString>("smtpPassword");
    QTest::addColumn<bool>("untrusted");
    QTest::addColumn<QString>("boxServer");
    QTest::addColumn<QString>("boxPassword");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorPart");
    QTest::addColumn<bool>("untick");  // "Mi servidor de salida (SMTP) requiere autenticación" unticked in the window
    QTest::newRow("success") << kSmtpPassword << false << "127.0.0.1" << kBoxPassword << true << QString() << false;
    QTest::newRow("refused login") << "mala" << false << "127.0.0.1" << kBoxPassword << false
                                   << "rechazó el usuario o la contraseña" << false;
    // errorPart is matched without regard to case, so a fragment such as certific matches any
    // wording built on it.
    QTest::newRow("untrusted certificate") << kSmtpPassword << true << "127.0.0.1" << kBoxPassword << false << "certific"
                                           << false;
    // The mailbox counts: the monitor reads it.
    QTest::newRow("wrong mailbox password") << kSmtpPassword << false << "127.0.0.1" << "mala" << false
                                            << "Buzón IMAP: " << false;
    // A send-only account is verified on its SMTP server; the user hears that no
    // mailbox was checked.
    QTest::newRow("no incoming server") << kSmtpPassword << false << "" << kBoxPassword << true << QString() << false;
    // The box decides, not the user name left in its input: no login is tried.
    QTest::newRow("authentication unticked: no login") << "mala" << false << "127.0.0.1" << kBoxPassword << true
                                                       << QString() << true;
}

void TestAccountsForm::verification()
{
    QFETCH(QString, smtpPassword);
    QFETCH(bool, untrusted);
    QFETCH(QString, boxServer);
    QFETCH(QString, boxPassword);
    QFETCH(bool, ok);
    QFETCH(QString, errorPart);
    QFETCH(bool, untick);
    // Whether the IMAP check should succeed: a mailbox server must be named and the password must
    // be the one Dovecot knows.
    const bool boxOk = !boxServer.isEmpty() && boxPassword == kBoxPassword;
    // The untrusted row sends its SMTP session to the server with the untrusted certificate. The
    // mailbox is still the trusted Dovecot.
    const quint16 smtpPort = untrusted ? m_untrusted.port() : m_smtp.port();
    // Placeholders are filled in order of the arg calls: %1 is the IMAPS port, %2 and %3 the
    // mailbox user and password, %4 the SMTP port, %5 the mailbox server (empty for the send-only
    // row), and %6 and %7 the SMTP user and password. Verified starts at 0.
    insertAccount(QStringLiteral("POP3Server, POP3Port, POP3UseSSL, POP3UserName, POP3Password, SMTPServer, SMTPPort, "
                                 "SMTPUseSSL, SMTPAut, SMTPUserName, SMTPPassword, Email, Verified"),
                  QStringLiteral("'%5', %1, 1, '%2', '%3', 'localhost', %4, 'TLS', 1, '%6', '%7', 'cuenta@pellimore.test', 0")
                      .arg(m_dovecot.imapsPort())
                      .arg(kBoxUser, boxPassword)
                      .arg(smtpPort)
                      .arg(boxServer, kSmtpUser, smtpPassword));
    click("DataSetEdit1");
    auto *tick = m_form->findChild<QLabel *>(QStringLiteral("ImageVerified"));
    auto *cross = m_form->findChild<QLabel *>(QStringLiteral("ImageNotVerified"));
    // With Verified stored as 0, the cross shows before any check runs.
    QVERIFY(cross->isVisible());
    auto *login = m_form->findChild<QCheckBox *>(QStringLiteral("CheckSMTPAut"));
    QVERIFY(login->isChecked());
    // click() toggles the box and emits its signals as a user's click would, unticking
    // authentication.
    if (untick)
        login->click();
    // Empties the server's list of received mail, so waitForMessages(1) waits for this row's test
    // message and not one from an earlier row.
    m_smtp.clearMessages();
    // The spy is made before the click so that a verification that finishes quickly is not missed.
    QSignalSpy done(m_form, &TQDBFormAccounts::verificationFinished);
    QTest::mouseClick(m_form->findChild<QPushButton *>(QStringLiteral("Button1")), Qt::LeftButton);
    // The sessions run off the window's thread: the window shows it is busy meanwhile.
    QVERIFY(m_form->findChild<QProgressBar *>(QStringLiteral("ProgressVerify"))->isVisible());
    QVERIFY(m_form->findChild<QPushButton *>(QStringLiteral("ButtonCancelVerify"))->isVisible());
    QVERIFY(!m_form->findChild<QPushButton *>(QStringLiteral("Button1"))->isEnabled());
    // Waits up to 40 s, since both servers are checked in the background.
    QVERIFY(done.wait(40000));
    // The signal's first argument is the overall result.
    QCOMPARE(done.first().first().toBool(), ok);
    QVERIFY(!m_form->findChild<QProgressBar *>(QStringLiteral("ProgressVerify"))->isVisible());
    QCOMPARE(tick->isVisible(), ok);
    QCOMPARE(cross->isVisible(), !ok);
    const QStringList texts = m_app->ui.texts();
    QCOMPARE(texts.contains(QStringLiteral("Configuración IMAP correcta.")), boxOk);
    // The text saying that no mailbox was checked appears only for the row with no incoming
    // server.
    QCOMPARE(texts.contains(mail::noMailboxCheckedText()), boxServer.isEmpty());
    if (ok) {
        QVERIFY2(texts.contains(QStringLiteral("Configuración SMTP correcta.")), qPrintable(texts.join(u'|')));
        QVERIFY(m_smtp.waitForMessages(1));
        QCOMPARE(m_smtp.messages().last().header(QStringLiteral("Subject")), QStringLiteral("Mensaje de prueba"));
        // The server records who logged in. With authentication unticked the message arrives with
        // no user, even though a wrong password is stored.
        QCOMPARE(m_smtp.messages().last().authUser, untick ? QString() : kSmtpUser);
    } else {
        QCOMPARE(m_app->ui.messages.last().kind, TMsgKind::Error);
        const QString error = m_app->ui.messages.last().text;
        QVERIFY2(error.startsWith(QStringLiteral("No se ha podido verificar la cuenta:\n")), qPrintable(error));
        QVERIFY2(error.contains(errorPart, Qt::CaseInsensitive), qPrintable(error));
        // Neither password may appear in the error, not even the wrong one.
        QVERIFY2(!error.contains(smtpPassword), qPrintable(error));
        QVERIFY2(!error.contains(boxPassword), qPrintable(error));
        QCOMPARE(m_form->findChild<QLabel *>(QStringLiteral("LabelVerifyStatus"))->text(),
                 QStringLiteral("La cuenta no se ha podido verificar."));
    }

    // The result belongs to the copy: "Cancelar" keeps what the table held.
    QTest::mouseClick(dialogButton("ButtonCancelar"), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("Verified")).toInt(), 0);
    // Failed rows stop here. Successful rows verify again and save, to show the result reaching
    // the table.
    if (!ok)
        return;
    click("DataSetEdit1");
    QVERIFY(cross->isVisible());
    QCOMPARE(login->isChecked(), true);  // the untick was cancelled with the rest
    if (untick)
        login->click();
    QTest::mouseClick(m_form->findChild<QPushButton *>(QStringLiteral("Button1")), Qt::LeftButton);
    QVERIFY(done.wait(40000));
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    // Saved with Aceptar, the verification reaches the table together with the untick made before
    // it.
    QCOMPARE(stored(QStringLiteral("Verified")).toInt(), 1);
    QCOMPARE(stored(QStringLiteral("SMTPAut")).toInt(), untick ? 0 : 1);
    // Shown ticked when opened again.
    click("DataSetEdit1");
    QVERIFY(tick->isVisible());
    QVERIFY(!cross->isVisible());
}

void TestAccountsForm::verificationCanBeCancelled()
{
    // The silent server never answers, so the check waits until it is cancelled. Verified starts
    // at 1 so the test can show that leaving with Cancelar keeps it.
    insertAccount(QStringLiteral("POP3Server, POP3Port, SMTPServer, SMTPPort, Email, Verified"),
                  QStringLiteral("'127.0.0.1', 1, '127.0.0.1', %1, 'cuenta@pellimore.test', 1").arg(m_silent.port()));
    click("DataSetEdit1");
    QSignalSpy done(m_form, &TQDBFormAccounts::verificationFinished);
    QTest::mouseClick(m_form->findChild<QPushButton *>(QStringLiteral("Button1")), Qt::LeftButton);
    QVERIFY(m_form->isVerifying());
    QTest::qWait(300);  // the window keeps working while the server says nothing
    // Cancelling takes effect at once: isVerifying is false right after the click, with no event
    // loop run in between.
    QTest::mouseClick(m_form->findChild<QPushButton *>(QStringLiteral("ButtonCancelVerify")), Qt::LeftButton);
    QVERIFY(!m_form->isVerifying());
    QVERIFY(!m_form->findChild<QProgressBar *>(QStringLiteral("ProgressVerify"))->isVisible());
    QVERIFY(m_form->findChild<QPushButton *>(QStringLiteral("Button1"))->isEnabled());
    QCOMPARE(m_form->findChild<QLabel *>(QStringLiteral("LabelVerifyStatus"))->text(), QStringLiteral("Verificación cancelada."));
    // Verification started by setting Verified to 0: the cross shows.
    QVERIFY(m_form->findChild<QLabel *>(QStringLiteral("ImageNotVerified"))->isVisible());
    QTest::mouseClick(dialogButton("ButtonCancelar"), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("Verified")).toInt(), 1);
    // Cancelling shows no message and never emits verificationFinished.
    QVERIFY(m_app->ui.messages.isEmpty());
    QCOMPARE(done.count(), 0);
}

void TestAccountsForm::deletingAnAccountInUseSaysHowManyCampaigns()
{
    insertAccount();
    // Two campaigns use account 1, so the delete confirmation must name 2 campañas.
    exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, ID_ACCOUNTS) VALUES (1, 'Uno', 1)"));
    exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, ID_ACCOUNTS) VALUES (2, 'Dos', 1)"));
    // The first confirmation is answered No: the edit window stays closed and nothing is deleted.
    m_app->ui.answers << TMsgResult::No;
    click("DataSetDelete1");
    QCOMPARE(m_app->ui.messages.size(), 1);
    QCOMPARE(m_app->ui.messages.first().kind, TMsgKind::Confirmation);
    QVERIFY2(m_app->ui.messages.first().text.contains(QStringLiteral("2 campañas")), qPrintable(m_app->ui.messages.first().text));
    QVERIFY(!m_form->isVisible());
    // Yes this time: the window opens in delete mode with its inputs disabled, and Aceptar removes
    // the row.
    m_app->ui.answers << TMsgResult::Yes;
    click("DataSetDelete1");
    QVERIFY(m_form->isVisible());
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Cuentas de correo » Eliminar"));
    QVERIFY(!m_form->findChild<QLineEdit *>(QStringLiteral("EditAccountName"))->isEnabled());
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("AccountName")).toString(), QStringLiteral("<no row>"));
    QCOMPARE(m_list->listRows()->rowCount(), 0);
    // The shared account dataset (the campaigns' "Debe asignar una cuenta..."
    // check) forgets it at once.
    QCOMPARE(m_app->dm->QueryAccounts->rowCount(), 0);
}

void TestAccountsForm::secretsAreNeitherInTheGridNorSearched()
{
    // The passwords are the server constants, so the checks below can look for them in any cell.
    insertAccount(QStringLiteral("POP3Password, SMTPPassword, Email"),
                  QStringLiteral("'%1', '%2', 'ventas@pellimore.test'").arg(kBoxPassword, kSmtpPassword));
    QAbstractItemModel *rows = m_list->findChild<QTableView *>()->model();
    // Goes over every column of the grid's model, not only the visible ones. No field name may
    // contain Password, and no cell may hold either password.
    for (int c = 0; c < rows->columnCount(); ++c) {
        const QString field = framework::columnFieldName(rows, c);
        QVERIFY2(!field.contains(QStringLiteral("Password"), Qt::CaseInsensitive), qPrintable(field));
        for (int r = 0; r < rows->rowCount(); ++r) {
            const QString text = rows->index(r, c).data().toString();
            QVERIFY2(!text.contains(kSmtpPassword) && !text.contains(kBoxPassword), qPrintable(text));
        }
    }
    auto *search = m_list->findChild<QLineEdit *>(QStringLiteral("wwSearchBox"));
    const auto find = [&](const QString &text) {
        search->setText(text);
        // The delay timer is stopped so it cannot run the search a second time later. timeout is
        // then invoked directly to search at once.
        m_list->findChild<QTimer *>(QStringLiteral("TimerDelaySearch"))->stop();
        // What the search timer does when it fires.
        if (!QMetaObject::invokeMethod(m_list->findChild<QTimer *>(QStringLiteral("TimerDelaySearch")), "timeout",
                                       Qt::DirectConnection))
            return -1;
        return m_list->listRows()->rowCount();
    };
    QCOMPARE(find(QStringLiteral("Vent")), 1);
    // Five characters from inside the SMTP password find nothing.
    QCOMPARE(find(kSmtpPassword.mid(2, 5)), 0);
    // clave is the start of the mailbox password.
    QCOMPARE(find(QStringLiteral("clave")), 0);
    // The e-mail column is still searched.
    QCOMPARE(find(QStringLiteral("pellimore.test")), 1);
    // The edit window still has the whole row.
    search->clear();
    click("DataSetEdit1");
    // The password reaches the edit window even though the grid leaves it out.
    QCOMPARE(m_form->findChild<QLineEdit *>(QStringLiteral("EditSMTPPassword"))->text(), kSmtpPassword);
}

void TestAccountsForm::passwordKeptInTheDatabaseIsToldWhenSaved_data()
{
    QTest::addColumn<QString>("typed");  // into "Contraseña:" of the outgoing server
    QTest::addColumn<bool>("told");
    QTest::newRow("a password typed") << QStringLiteral("nueva-clave") << true;
    QTest::newRow("nothing typed") << QString() << false;
}

// Without a password store (the tests run without one) a password saved with an
// account goes to the database unencrypted: the user hears it then, in plain words
// with what to install, not at some later start.
void TestAccountsForm::passwordKeptInTheDatabaseIsToldWhenSaved()
{
    QFETCH(QString, typed);
    QFETCH(bool, told);
    // The tests run with no password store, so secrets fall back to the database.
    QVERIFY(!m_app->dm->secrets()->inStore());
    insertAccount();
    click("DataSetEdit1");
    auto *password = m_form->findChild<QLineEdit *>(QStringLiteral("EditSMTPPassword"));
    password->setFocus();
    // keyClicks with an empty string types nothing, which gives the "nothing typed" row.
    QTest::keyClicks(password, typed);
    // Moving the focus away writes the typed password into the record before Aceptar is pressed.
    m_form->findChild<QLineEdit *>(QStringLiteral("EditEmailName"))->setFocus();
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("SMTPPassword")).toString(), typed);
    const QString text = TDataModuleMain::SecretsUnencryptedText(m_app->dm->secrets()->reason());
    // The text is shown exactly once, and only when a password was typed.
    QCOMPARE(m_app->ui.texts(), told ? QStringList{text} : QStringList{});
    QVERIFY(text.contains(QStringLiteral("sin cifrar")));
    QVERIFY(text.contains(QStringLiteral("GNOME Keyring")) && text.contains(QStringLiteral("KWallet")));
    QVERIFY(!text.contains(QStringLiteral("Secret Service")));
    // Saved again unchanged: nothing more to say.
    m_app->ui.messages.clear();
    click("DataSetEdit1");
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    QVERIFY(m_app->ui.messages.isEmpty());
}

QTEST_MAIN(TestAccountsForm)
#include "tst_accountsform.moc"

// "Iniciar sesión..." opens the provider's page in the browser; once the user
// agrees, the window says who is signed in, and "Verificar cuenta..." logs in to
// the mailbox and the SMTP server with the token. No token reaches the database.
void TestAccountsForm::signInWithOAuthThenVerify()
{
    const QString user = QStringLiteral("ana@pellimore.test");
    // This test runs its own SMTP server and Dovecot, which check tokens at this server's
    // introspection address. The servers started in initTestCase take passwords.
    TOAuthTestServer oauth;
    QVERIFY2(oauth.start(user, 20), qPrintable(oauth.errorString()));
    TSmtpTestServer smtp;
    TSmtpTestServer::Options o;
    o.oauthIntrospect = oauth.url(QStringLiteral("/introspect"));
    o.requireAuth = true;
    QVERIFY2(smtp.start(m_certs, o), qPrintable(smtp.errorString()));
    TDovecotServer dovecot;
    dovecot.oauthIntrospectUrl = oauth.url(QStringLiteral("/introspect"));
    QVERIFY2(dovecot.start(m_certs, {{user, QStringLiteral("sin-uso")}}), qPrintable(dovecot.errorString()));

    // The same user name is the mailbox login, the SMTP login and the address (%2 three times).
    // The scope and client id match those the token request below uses.
    insertAccount(QStringLiteral("POP3Server, POP3Port, POP3UseSSL, POP3UserName, SMTPServer, SMTPPort, SMTPUseSSL, "
                                 "SMTPAut, SMTPUserName, Email, AuthMethod, OAuthProvider, OAuthAuthorizeUrl, "
                                 "OAuthTokenUrl, OAuthScope, OAuthClientId"),
                  QStringLiteral("'localhost', %1, 1, '%2', 'localhost', %3, 'TLS', 1, '%2', '%2', 'OAuth 2.0', "
                                 "'Otro', '%4', '%5', 'mail offline_access', 'pellimore-test'")
                      .arg(dovecot.imapsPort())
                      .arg(user)
                      .arg(smtp.port())
                      .arg(oauth.url(QStringLiteral("/authorize")), oauth.url(QStringLiteral("/token"))));
    click("DataSetEdit1");
    QCOMPARE(m_form->findChild<QLabel *>(QStringLiteral("LabelSignIn"))->text(),
             QStringLiteral("No hay ninguna sesión iniciada."));
    TTestBrowser browser;
    // openBrowser is replaced for the whole class, so the test browser follows the provider's page
    // in place of a real one. It is cleared at the end of the test.
    TQDBFormAccounts::openBrowser = [&browser](const QUrl &url) { browser.open(url); };
    QSignalSpy signedIn(m_form, &TQDBFormAccounts::signInFinished);
    QTest::mouseClick(m_form->findChild<QPushButton *>(QStringLiteral("ButtonSignIn")), Qt::LeftButton);
    QVERIFY(signedIn.wait(20000));
    QCOMPARE(signedIn.first().first().toBool(), true);
    // Exactly one page is opened for the sign-in.
    QCOMPARE(browser.opened.size(), 1);
    QCOMPARE(m_form->findChild<QLabel *>(QStringLiteral("LabelSignIn"))->text(),
             QStringLiteral("Sesión iniciada como ") + user);

    QSignalSpy done(m_form, &TQDBFormAccounts::verificationFinished);
    QTest::mouseClick(m_form->findChild<QPushButton *>(QStringLiteral("Button1")), Qt::LeftButton);
    QVERIFY(done.wait(40000));
    QVERIFY2(done.first().first().toBool(), qPrintable(m_app->ui.texts().join(u'|')));
    QVERIFY(m_app->ui.texts().contains(QStringLiteral("Configuración IMAP correcta.")));
    QVERIFY(smtp.waitForMessages(1));
    // The SMTP server saw the signed-in user log in with the token.
    QCOMPARE(smtp.messages().last().authUser, user);
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("Verified")).toInt(), 1);

    // The tokens: the refresh token where the passwords go, the access token in
    // memory; neither in the database file nor in its write-ahead log.
    const TSecretKey key{QStringLiteral("ACCOUNTS"), QStringLiteral("OAuthRefreshToken"), 1};
    const std::optional<QString> refresh = m_app->dm->secrets()->known(key);
    // This token server issues refresh tokens starting with "rt.".
    QVERIFY(refresh && refresh->startsWith(QLatin1String("rt.")));
    TOAuthAccount account;
    account.provider.tokenUrl = oauth.url(QStringLiteral("/token"));
    account.provider.clientId = QStringLiteral("pellimore-test");
    account.user = user;
    // Asks for an access token from the stored refresh token, so the loop below also has an access
    // token to look for.
    const TOAuthResult access = mail::oauthAccessToken(*m_app->dm->secrets(), 1, account);
    QVERIFY2(access.ok(), qPrintable(access.error));
    // A backup copy is made as well, so the check covers what a backup of the database would
    // contain.
    store::backupDatabase(m_app->dm->databaseFile(), m_app->dm->sPath + QStringLiteral("copia.sqlite"));
    for (const QString &name : {QStringLiteral("DB.sqlite"), QStringLiteral("DB.sqlite-wal"), QStringLiteral("copia.sqlite"),
                                QStringLiteral("error.txt")}) {
        QFile f(m_app->dm->sPath + name);
        // A file that cannot be opened, for example one that does not exist, is skipped.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        // Each token is searched for as UTF-8 bytes in the raw file.
        for (const QString &token : {*refresh, access.tokens.accessToken, access.tokens.refreshToken})
            QVERIFY2(!bytes.contains(token.toUtf8()), qPrintable(name));
    }
    TQDBFormAccounts::openBrowser = {};
}

// Choosing Microsoft or Google fills in the endpoints, the scope and the servers.
void TestAccountsForm::choosingAProviderProposesItsServers()
{
    // The account has an address, so the provider's SMTP user name can be taken from it.
    insertAccount(QStringLiteral("Email"), QStringLiteral("'ana@example.com'"));
    click("DataSetEdit1");
    auto *provider = m_form->findChild<QComboBox *>(QStringLiteral("ComboOAuthProvider"));
    QVERIFY(provider);
    // Index 1 of the provider list is the Google entry, as the stored OAuthProvider shows.
    provider->setCurrentIndex(1);
    emit provider->activated(1);
    QTest::mouseClick(dialogButton("ButtonAceptar"), Qt::LeftButton);
    QCOMPARE(stored(QStringLiteral("AuthMethod")).toString(), QStringLiteral("OAuth 2.0"));
    QCOMPARE(stored(QStringLiteral("OAuthProvider")).toString(), QStringLiteral("Google (Gmail / Workspace)"));
    QCOMPARE(stored(QStringLiteral("OAuthTokenUrl")).toString(), QStringLiteral("https://oauth2.googleapis.com/token"));
    QCOMPARE(stored(QStringLiteral("SMTPServer")).toString(), QStringLiteral("smtp.gmail.com"));
    QCOMPARE(stored(QStringLiteral("SMTPPort")).toInt(), 587);
    QCOMPARE(stored(QStringLiteral("SMTPUseSSL")).toString(), QStringLiteral("TLS"));
    QCOMPARE(stored(QStringLiteral("POP3Server")).toString(), QStringLiteral("imap.gmail.com"));
    QCOMPARE(stored(QStringLiteral("POP3Port")).toInt(), 993);
    // The SMTP user name is copied from the account's e-mail address.
    QCOMPARE(stored(QStringLiteral("SMTPUserName")).toString(), QStringLiteral("ana@example.com"));
}
