/*
 * Tests the data module's key incrementing, next-id lookup, search filter and accent-insensitive
 * collation against a fresh application database. init gives each test function, and each data
 * row, its own TTestApp, and cleanup destroys it, so rows inserted in one case never reach the
 * next. The exec helper runs raw SQL on the module's connection and fails the test with the
 * engine's error text. The names helper reads one column of every row of a TQuery, so search
 * results can be compared as ordered lists. Each data-driven case pairs a _data table with a
 * function that fetches the row's columns and compares one call.
 */
#include "core/collation.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "support/testapp.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

// Key numbering, the search box filter and the collation.
class TestDataAccess : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void collation_data();
    void collation();
    void collationOrdersInSql();

    void incrementKey_data();
    void incrementKey();
    void nextDataBaseId_data();
    void nextDataBaseId();
    void nextDataBaseIdRaisesEngineErrors();

    void parseQuery();
    void searchKeepsOrderAndFindsQuotes();
    void searchJoinsExistingWhereWithOr();
    void searchTextIsNeverSql();

private:
    void exec(const QString &sql);
    QStringList names(TQuery *q, const QString &column);

    std::unique_ptr<TTestApp> m_app;
};

// QtTest calls this before every test function and every data row, so each row starts on a new
// database; nextDataBaseId depends on that, because it creates the CODES table again for each row.
void TestDataAccess::init()
{
    m_app = std::make_unique<TTestApp>();
}

void TestDataAccess::cleanup()
{
    // Ends the application before the next init builds a new one, so no two cases share its
    // connection.
    m_app.reset();
}

void TestDataAccess::exec(const QString &sql)
{
    QSqlQuery q(m_app->dm->Connection());
    // QVERIFY2 returns from this helper only, not from the calling test: the failure is recorded,
    // with the engine's message followed by the statement, and the caller's own checks then report
    // the damage.
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text() + u' ' + sql));
}

QStringList TestDataAccess::names(TQuery *q, const QString &column)
{
    QStringList list;
    const int c = q->record().indexOf(column);
    // Rows are read in model order, so the list keeps whatever ORDER BY the query's statement had.
    for (int r = 0; r < q->rowCount(); ++r)
        list << q->data(q->index(r, c)).toString();
    return list;
}

// sign is the exact result expected from collationCompare(a, b), so the function must return -1, 0
// or 1 and not just any negative or positive value.
void TestDataAccess::collation_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    QTest::newRow("case") << "MADRID" << "madrid" << 0;
    QTest::newRow("acute") << "José" << "jose" << 0;
    QTest::newRow("tilde") << "Núñez" << "NUNEZ" << 0;
    QTest::newRow("diaeresis") << "Müller" << "muller" << 0;
    // An accented a sorts with the plain a, ahead of B; a plain code-point compare would put á
    // after every ASCII letter.
    QTest::newRow("letters first") << "árbol" << "Barco" << -1;
    QTest::newRow("different") << "casa" << "caza" << -1;
    // The accent is ignored, and the shorter string, equal to the start of the longer one, sorts
    // first.
    QTest::newRow("prefix") << "Ana" << "Ánabel" << -1;
}

void TestDataAccess::collation()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    QCOMPARE(core::collationCompare(a, b), sign);
    // Swapping the arguments must negate the sign, which also checks that equal pairs give 0 in
    // both orders.
    QCOMPARE(core::collationCompare(b, a), -sign);
}

void TestDataAccess::collationOrdersInSql()
{
    exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (1, 'zeta'), (2, 'Álvaro'), (3, 'beta'), (4, 'alba')"));
    QSqlQuery q(m_app->dm->Connection());
    // COLLATE qCollation resolves only because the module registered a collation of that name on
    // this connection; in a byte order Álvaro would come after zeta, here it must fall between
    // alba and beta.
    QVERIFY(q.exec(QStringLiteral("SELECT AccountName FROM ACCOUNTS ORDER BY AccountName COLLATE qCollation")));
    QStringList order;
    while (q.next())
        order << q.value(0).toString();
    QCOMPARE(order, (QStringList{"alba", "Álvaro", "beta", "zeta"}));
}

// These rows define incrementKey: the last digit goes up by one and a carry moves left through
// digits only, passing over other characters (F19/999 becomes F20/000). A carry out of the
// leftmost digit turns a leading zero into 1 (0999 to 1000) or adds a new digit (A-99 to A-100). A
// key without digits, and the empty key, give an empty string.
void TestDataAccess::incrementKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("next");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("number") << "99" << "100";
    QTest::newRow("zero padded") << "0099" << "0100";
    QTest::newRow("zero padded grows") << "0999" << "1000";
    QTest::newRow("zero padded overflows width") << "09" << "10";
    QTest::newRow("all nines padded") << "099" << "100";
    QTest::newRow("prefix") << "A-0099" << "A-0100";
    QTest::newRow("digits on both sides") << "F19/007" << "F19/008";
    QTest::newRow("carry across separator") << "F19/999" << "F20/000";
    QTest::newRow("mixed grows keeps every digit") << "A-99" << "A-100";
    QTest::newRow("no digits") << "ABC" << "";
    // The largest signed 64-bit value is reached without wrapping around.
    QTest::newRow("64-bit") << "9223372036854775806" << "9223372036854775807";
    // Digit runs longer than a 64-bit integer are counted as text.
    QTest::newRow("beyond 64 bits") << "9223372036854775807" << "9223372036854775808";
    QTest::newRow("twenty nines") << "99999999999999999999" << "100000000000000000000";
    QTest::newRow("long padded run") << "000000000000000000000000001" << "000000000000000000000000002";
    QTest::newRow("long mixed key") << "INV2024-00000000000000001" << "INV2024-00000000000000002";
    // The run of nines turns to zeros and the carry goes on past the dash into the year digits, so
    // the key keeps its length.
    QTest::newRow("long mixed key carries") << "INV2024-99999999999999999" << "INV2025-00000000000000000";
}

void TestDataAccess::incrementKey()
{
    QFETCH(QString, key);
    QFETCH(QString, next);
    QCOMPARE(core::incrementKey(key), next);
}

// insert is the VALUES list for the key column, pattern a LIKE filter (empty for none), and next
// the key expected back; an empty next means no key was found.
void TestDataAccess::nextDataBaseId_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("insert");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("next");
    QTest::newRow("empty table") << "MAILINGS" << "" << "" << "";
    QTest::newRow("longest values only") << "MAILINGS" << "(7),(8),(10)" << "" << "11";
    QTest::newRow("text keys")
        << "CODES" << "('A-0099'),('A-0100'),('A-0098')" << "" << "A-0101";
    QTest::newRow("pattern picks the series")
        << "CODES" << "('A-0099'),('B-0500'),('A-0007')" << "A-%" << "A-0100";
    // In the VALUES list the quote is doubled for SQL; the pattern is given plain, and the
    // expected O'B-2 shows it is matched as text and does not end the SQL string.
    QTest::newRow("pattern with a quote")
        << "CODES" << "('O''B-1'),('X-9')" << "O'B-%" << "O'B-2";
    QTest::newRow("pattern matching nothing") << "CODES" << "('A-1')" << "Z%" << "";
}

void TestDataAccess::nextDataBaseId()
{
    QFETCH(QString, table);
    QFETCH(QString, insert);
    QFETCH(QString, pattern);
    QFETCH(QString, next);
    // MAILINGS already exists in the application database; CODES is created here with one text
    // column so that keys with letters can be stored.
    QString field = QStringLiteral("ID_MAILINGS");
    if (table == QLatin1String("CODES")) {
        exec(QStringLiteral("CREATE TABLE CODES (Code TEXT)"));
        field = QStringLiteral("Code");
    }
    // An empty insert leaves the table empty, because an INSERT with an empty VALUES list would
    // not be valid SQL.
    if (!insert.isEmpty())
        exec(QStringLiteral("INSERT INTO %1 (%2) VALUES %3").arg(table, field, insert));
    QCOMPARE(m_app->dm->qGetNextDataBaseId(table, field, pattern), next);
}

void TestDataAccess::nextDataBaseIdRaisesEngineErrors()
{
    try {
        // Called without a pattern; a missing table must raise the module's error with the table
        // name in its message, not return an empty key.
        m_app->dm->qGetNextDataBaseId(QStringLiteral("NO_SUCH_TABLE"), QStringLiteral("Id"));
        QFAIL("a missing table must raise");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QLatin1String("NO_SUCH_TABLE")), qPrintable(e.message()));
    }
}

void TestDataAccess::parseQuery()
{
    // Each single quote is doubled, which is how SQL writes a quote inside a string literal.
    QCOMPARE(TDataModuleMain::ParseQuery(QStringLiteral("O'Brien's")), QStringLiteral("O''Brien''s"));
}

void TestDataAccess::searchKeepsOrderAndFindsQuotes()
{
    exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName, Email) VALUES "
                        "(1, 'Zeta O''Brien', 'z@example.com'), (2, 'Alfa', 'obrien@example.com'), "
                        "(3, 'Beta O''Brien', NULL), (4, NULL, NULL)"));
    TQuery *q = nullptr;
    // SetQuery sets the null pointer q to a query on the statement but leaves it closed until
    // Open.
    m_app->dm->SetQuery(q, QStringLiteral("SELECT * FROM ACCOUNTS ORDER BY AccountName"), this);
    QVERIFY(!q->isActive());
    q->Open();
    QCOMPARE(q->rowCount(), 4);

    // The filter is built on the base statement given here, while the ORDER BY of the query's
    // current statement is kept, as the sSQL check shows. The quote is matched as typed, so Alfa,
    // whose email has obrien without the quote, is not found.
    m_app->dm->qSearchSQL(q, QStringLiteral("SELECT * FROM ACCOUNTS"), QStringLiteral("O'Brien"));
    QCOMPARE(names(q, QStringLiteral("AccountName")), (QStringList{"Beta O'Brien", "Zeta O'Brien"}));
    QVERIFY(q->sSQL.endsWith(QLatin1String(" ORDER BY AccountName")));

    // A second search replaces the first; an empty text leaves out rows without text.
    m_app->dm->qSearchSQL(q, QStringLiteral("SELECT * FROM ACCOUNTS"), QString());
    QCOMPARE(names(q, QStringLiteral("AccountName")), (QStringList{"Alfa", "Beta O'Brien", "Zeta O'Brien"}));

    // LIKE ignores case for ASCII letters.
    m_app->dm->qSearchSQL(q, QStringLiteral("SELECT * FROM ACCOUNTS"), QStringLiteral("OBRIEN@"));
    // Alfa is found through its Email column, so the search covers more columns than AccountName.
    QCOMPARE(names(q, QStringLiteral("AccountName")), QStringList{"Alfa"});
}

void TestDataAccess::searchJoinsExistingWhereWithOr()
{
    exec(QStringLiteral("INSERT INTO MAILLISTS (ID_MAILLISTS, ListName, DBType) VALUES "
                        "(1, 'Clientes', 'CSV'), (2, 'Socios', 'Excel'), (3, 'Prensa', 'CSV')"));
    TQuery *q = nullptr;
    m_app->dm->SetQuery(q, QStringLiteral("SELECT ID_MAILLISTS, ListName FROM MAILLISTS WHERE DBType = 'CSV'"), this);
    q->Open();
    // The clauses are joined with OR and without parentheses, as the list window expects.
    m_app->dm->qSearchSQL(q, q->sSQL, QStringLiteral("Socios"));
    QCOMPARE(names(q, QStringLiteral("ListName")), (QStringList{"Clientes", "Socios", "Prensa"}));
}

// Text that would close the string and append statements, or widen the WHERE with a true
// condition, must match only as literal text. Neither matches Uno, so each search gives no rows,
// and ACCOUNTS must still exist afterwards.
void TestDataAccess::searchTextIsNeverSql()
{
    exec(QStringLiteral("INSERT INTO ACCOUNTS (ID_ACCOUNTS, AccountName) VALUES (1, 'Uno')"));
    TQuery *q = nullptr;
    m_app->dm->SetQuery(q, QStringLiteral("SELECT * FROM ACCOUNTS"), this);
    q->Open();
    m_app->dm->qSearchSQL(q, QStringLiteral("SELECT * FROM ACCOUNTS"),
                     QStringLiteral("%' ; DROP TABLE ACCOUNTS; --"));
    QCOMPARE(q->rowCount(), 0);
    m_app->dm->qSearchSQL(q, QStringLiteral("SELECT * FROM ACCOUNTS"), QStringLiteral("' OR '1'='1"));
    QCOMPARE(q->rowCount(), 0);
    // tables() lists the tables on the connection; ACCOUNTS still being there shows the DROP in
    // the search text never ran.
    QVERIFY(m_app->dm->Connection().tables().contains(QStringLiteral("ACCOUNTS")));
}

// QTEST_GUILESS_MAIN builds the test runner on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestDataAccess)
#include "tst_dataaccess.moc"
