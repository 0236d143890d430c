// The account window's limits of recipients per minute, hour and day: what is
// typed is stored, empty is no limit, and a provider that publishes its limits
// has them proposed.
#include "support/testapp.h"
#include "ui/accounts/accountsform.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QToolButton>
#include <QtTest>

// Fixture for the account window's send limits: each data row gets a fresh test app from init and
// a new account list, which cleanup destroys in reverse order of creation.
class TestSendLimitsBox : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void limitsAreStoredAndProposed_data();
    void limitsAreStoredAndProposed();

private:
    // Reads one column of account 1 through the app's connection; the "<no row>" text keeps a
    // missing row from matching any expected value.
    QVariant stored(const QString &column);
    std::unique_ptr<TTestApp> m_app;
    std::unique_ptr<TQDBFormListAccounts> m_list;
};

void TestSendLimitsBox::init() { m_app = std::make_unique<TTestApp>(); }

void TestSendLimitsBox::cleanup()
{
    // The list was created after the app and on its database, so it is released first.
    m_list.reset();
    m_app.reset();
}

QVariant TestSendLimitsBox::stored(const QString &column)
{
    QSqlQuery q(m_app->dm->Connection());
    q.exec(QStringLiteral("SELECT %1 FROM ACCOUNTS WHERE ID_ACCOUNTS = 1").arg(column));
    return q.next() ? q.value(0) : QVariant(QStringLiteral("<no row>"));
}

void TestSendLimitsBox::limitsAreStoredAndProposed_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("proposal");   // the label's text, empty when none is shown
    // Each row lists per minute, hour and day, so Microsoft 365's proposal becomes {"30", "NULL",
    // "10000"}, and the 7 stored per minute is replaced by NULL wherever the proposal has nothing
    // for it.
    QTest::addColumn<QStringList>("stored");  // per minute, hour, day after "Usar estos límites" (or typing)
    QTest::newRow("Gmail") << "smtp.gmail.com" << "ana@gmail.com"
                           << "Límites publicados por Gmail: 500 por día." << QStringList{"NULL", "NULL", "500"};
    QTest::newRow("Microsoft 365") << "smtp.office365.com" << "ana@asociacion.es"
                                   << "Límites publicados por Microsoft 365: 30 por minuto, 10000 por día."
                                   << QStringList{"30", "NULL", "10000"};
    QTest::newRow("IONOS") << "smtp.ionos.es" << "ana@asociacion.es" << "Límites publicados por IONOS: 50 por hora."
                           << QStringList{"NULL", "50", "NULL"};
    QTest::newRow("own server, typed by hand") << "mail.asociacion.es" << "ana@asociacion.es" << ""
                                               << QStringList{"NULL", "20", "NULL"};
}

void TestSendLimitsBox::limitsAreStoredAndProposed()
{
    QFETCH(QString, server);
    QFETCH(QString, email);
    QFETCH(QString, proposal);
    QFETCH(QStringList, stored);
    QSqlQuery q(m_app->dm->Connection());
    // The account starts with 7 per minute so that each row must overwrite an existing limit, not
    // just fill empty columns.
    QVERIFY2(q.exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, AccountType, SMTPServer, Email, "
                                   "MaxPerMinute) VALUES (1, 'Ventas', 'IMAP', '%1', '%2', 7)")
                        .arg(server, email)),
             qPrintable(q.lastError().text()));
    m_list = std::make_unique<TQDBFormListAccounts>();
    m_list->show();
    auto *form = m_list->findChild<TQDBFormAccounts *>();
    QVERIFY(form);
    // The edit button puts the form into editing before its fields are read or changed.
    QTest::mouseClick(m_list->findChild<QToolButton *>(QStringLiteral("ButtonDataSetEdit1")), Qt::LeftButton);
    auto *perMinute = form->findChild<QLineEdit *>(QStringLiteral("EditMaxPerMinute"));
    QCOMPARE(perMinute->text(), QStringLiteral("7"));
    auto *label = form->findChild<QLabel *>(QStringLiteral("LabelProposedLimits"));
    auto *use = form->findChild<QPushButton *>(QStringLiteral("ButtonUseProposedLimits"));
    // The label and its button are shown together, and only for a provider that has a proposal.
    QCOMPARE(label->isVisibleTo(form), !proposal.isEmpty());
    QCOMPARE(use->isVisibleTo(form), !proposal.isEmpty());
    if (!proposal.isEmpty()) {
        QCOMPARE(label->text(), proposal);
        use->click();
    } else {
        // Emptied: no limit; typed: that limit.
        perMinute->setFocus();
        perMinute->clear();
        auto *perHour = form->findChild<QLineEdit *>(QStringLiteral("EditMaxPerHour"));
        perHour->setFocus();
        // Typing "20x" into the hourly field must leave it reading 20.
        QTest::keyClicks(perHour, QStringLiteral("20x"));  // only digits are taken
        form->findChild<QLineEdit *>(QStringLiteral("EditMaxPerDay"))->setFocus();
    }
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("ButtonAceptar")), Qt::LeftButton);
    const QStringList columns{"MaxPerMinute", "MaxPerHour", "MaxPerDay"};
    for (int i = 0; i < 3; ++i) {
        // quote() returns each value as an SQL literal: an integer 500 reads "500", NULL reads
        // "NULL" and an empty string reads "''", which tells a number apart from text.
        const QString value = this->stored(QStringLiteral("quote(%1)").arg(columns.at(i))).toString();
        // An empty input is no limit, whether stored as NULL or as nothing.
        QVERIFY2(value == stored.at(i) || (stored.at(i) == QLatin1String("NULL") && value == QLatin1String("''")),
                 qPrintable(columns.at(i) + QStringLiteral(": ") + value));
    }
}

// QTEST_MAIN runs each slot once per data row, with init before it and cleanup after it.
QTEST_MAIN(TestSendLimitsBox)
#include "tst_sendlimitsbox.moc"
