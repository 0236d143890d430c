// An account's passwords come from the resolver its caller hands over: the
// columns, or the password store of the secrets given (asking through the user
// interface given for one it does not keep). No data module exists here.
#include "core/datamodule.h"
#include "mail/mailaccount.h"
#include "support/recordingui.h"

#include <QSqlField>
#include <QSqlRecord>
#include <QtTest>

namespace {

// Builds a row shaped like an ACCOUNTS record with ID 7. Only the SMTP server and SMTPPassword
// vary. POP3UserName is empty, which the last check of the test relies on.
QSqlRecord accountRow(const QString &smtpServer, const QString &smtpPassword)
{
    QSqlRecord row;
    const auto add = [&row](const char *name, const QVariant &value) {
        // Each field takes the QVariant's own type, so SMTPPort and POP3UseSSL are ints and the
        // rest are strings.
        QSqlField field(QLatin1String(name), value.metaType());
        field.setValue(value);
        row.append(field);
    };
    add("ID_ACCOUNTS", 7);
    add("AccountName", QStringLiteral("Boletín"));
    add("AccountType", QStringLiteral("IMAP"));
    add("SMTPServer", smtpServer);
    add("SMTPPort", 587);
    add("SMTPUserName", QStringLiteral("boletin"));
    add("SMTPUseSSL", QStringLiteral("TLS"));
    add("SMTPPassword", smtpPassword);
    add("POP3Server", QStringLiteral("imap.example.com"));
    add("POP3Port", 993);
    add("POP3UserName", QString());
    add("POP3UseSSL", 1);
    add("POP3Password", QString());
    return row;
}

} // namespace

class TestMailAccount : public QObject
{
    Q_OBJECT
private slots:
    void passwordsComeFromTheResolverGiven_data();
    void passwordsComeFromTheResolverGiven();
};

void TestMailAccount::passwordsComeFromTheResolverGiven_data()
{
    QTest::addColumn<bool>("withSecrets");
    QTest::addColumn<QString>("column");       // the row's SMTPPassword
    QTest::addColumn<QString>("storedFor");    // the server the store's entry was saved for ("": none)
    QTest::addColumn<bool>("withUi");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("questions");

    // An empty storedFor means nothing is written to the store, as in the "missing" rows.
    QTest::newRow("no secrets: the column") << false << QStringLiteral("en-la-fila") << QStringLiteral("") << true << QStringLiteral("en-la-fila") << 0;
    QTest::newRow("not moved yet: the column") << true << QStringLiteral("en-la-fila") << QStringLiteral("smtp.example.com") << true << QStringLiteral("en-la-fila")
                                               << 0;
    QTest::newRow("kept for this server") << true << QStringLiteral("") << QStringLiteral("smtp.example.com") << true << QStringLiteral("guardada") << 0;
    QTest::newRow("kept for another server: asked") << true << QStringLiteral("") << QStringLiteral("otro.example.com") << true << QStringLiteral("respuesta") << 1;
    QTest::newRow("missing: asked") << true << QStringLiteral("") << QStringLiteral("") << true << QStringLiteral("respuesta") << 1;
    QTest::newRow("missing, nobody to ask") << true << QStringLiteral("") << QStringLiteral("") << false << QStringLiteral("") << 0;
}

void TestMailAccount::passwordsComeFromTheResolverGiven()
{
    QFETCH(bool, withSecrets);
    QFETCH(QString, column);
    QFETCH(QString, storedFor);
    QFETCH(bool, withUi);
    QFETCH(QString, expected);
    QFETCH(int, questions);
    // The resolver must work with no global data module, so the test first checks that none
    // exists.
    QVERIFY(!core::dataModuleMain());

    const QSqlRecord row = accountRow(QStringLiteral("smtp.example.com"), column);
    TRecordingUserInterface ui;
    // Only one answer is queued, since no row expects more than one question.
    ui.passwordAnswers << QStringLiteral("respuesta");
    std::shared_ptr<TSecrets> secrets;
    if (withSecrets) {
        secrets = std::make_shared<TSecrets>(std::make_shared<TMemorySecretStore>(), QStringLiteral("base-de-prueba"));
        if (!storedFor.isEmpty()) {
            // The key's table, column and ID 7 match the row's ID_ACCOUNTS, so fromRecord looks up
            // this entry.
            const TSecretKey key{QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"), 7};
            // The binding comes from a row naming storedFor as the server. For "otro.example.com"
            // it differs from the real row's binding, so the kept value is not used and the user
            // is asked instead.
            const TSecretBinding binding =
                TSecretBinding::of(accountRow(storedFor, {}), QStringLiteral("ACCOUNTS"), QStringLiteral("SMTPPassword"));
            secrets->setKnown(key, QStringLiteral("guardada"), binding.text);
        }
    }
    const TMailAccount account =
        TMailAccount::fromRecord(row, TPasswordResolver(secrets, withUi ? &ui : nullptr));
    QCOMPARE(account.SMTPPassword, expected);
    QCOMPARE(account.SMTPServer, QStringLiteral("smtp.example.com"));
    QCOMPARE(int(ui.passwordQuestions.size()), questions);
    if (questions)
        QVERIFY2(ui.passwordQuestions.first().contains(QStringLiteral("Boletín")), qPrintable(ui.passwordQuestions.first()));
    // No mailbox user: no mailbox password, and nothing asked for it.
    QVERIFY(account.POP3Password.isEmpty());
}

QTEST_GUILESS_MAIN(TestMailAccount)
#include "tst_mailaccount.moc"
