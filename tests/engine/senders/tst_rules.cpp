/*
 * Table-driven checks of two text rules. looksLikeEmail is expected to need only an '@' and a '.'
 * anywhere in the text, so ".@" passes and "ana@localhost" fails. containsAnyWord splits the word
 * list into CR/LF or LF lines and reports whether any non-empty line occurs in the subject,
 * ignoring case for a-z only and without trimming spaces.
 */
#include "engine/senders/rules.h"

#include <QtTest>

class TestRules : public QObject
{
    Q_OBJECT
private slots:
    void looksLikeEmail_data();
    void looksLikeEmail();
    void containsAnyWord_data();
    void containsAnyWord();
};

void TestRules::looksLikeEmail_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("plausible");
    QTest::newRow("address") << "ana@example.com" << true;
    QTest::newRow("order does not matter") << "a.b@c" << true;
    QTest::newRow("dot before at") << ".@" << true;
    QTest::newRow("two addresses") << "a@x.es;b@x.es" << true;
    QTest::newRow("no at") << "palabra.es" << false;
    QTest::newRow("no dot") << "ana@localhost" << false;
    QTest::newRow("empty") << "" << false;
}

void TestRules::looksLikeEmail()
{
    QFETCH(QString, text);
    QFETCH(bool, plausible);
    QCOMPARE(engine::looksLikeEmail(text), plausible);
}

void TestRules::containsAnyWord_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("found");
    QTest::newRow("case of a-z ignored") << "Por favor DARME de baja" << "darme de baja" << true;
    QTest::newRow("second line") << "Unsubscribe me" << "baja\r\nunsubscribe" << true;
    QTest::newRow("LF lines") << "Undeliverable: Hola" << "x\nundeliverable" << true;
    QTest::newRow("accent must match exactly") << "SUSCRIPCIÓN" << "suscripción" << false;
    QTest::newRow("accent matching") << "Anular suscripción ya" << "anular suscripción" << true;
    QTest::newRow("lines are not trimmed") << "darme de baja" << " darme de baja " << false;
    QTest::newRow("empty lines never match") << "cualquier cosa" << "\r\n\r\n" << false;
    QTest::newRow("no words") << "cualquier cosa" << "" << false;
    // Matching is by substring, so "baja" is found inside "Bajada".
    QTest::newRow("substring") << "Bajada de precios" << "baja" << true;
}

void TestRules::containsAnyWord()
{
    QFETCH(QString, subject);
    QFETCH(QString, words);
    QFETCH(bool, found);
    QCOMPARE(engine::containsAnyWord(subject, words), found);
}

QTEST_GUILESS_MAIN(TestRules)
#include "tst_rules.moc"
