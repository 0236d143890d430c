// Lists kept in the application's database: table names, creation statements and
// the refusal of a name that exists.
#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/lists/internallist.h"
#include "engine/lists/listpagemodel.h"
#include "support/testapp.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

class TestInternalList : public QObject
{
    Q_OBJECT
private slots:
    void tableName_data();
    void tableName();
    void createStatement_data();
    void createStatement();
    void listQuery_data();
    void listQuery();
    void createsTablesForAnyName_data();
    void createsTablesForAnyName();
    void existingNameIsRefusedWithoutRegardToCase();
    void statementReadsTable_data();
    void statementReadsTable();
};

// Each row gives the expected table name: the prefix CUSTOM_, blanks turned into underscores,
// ASCII letters upper-cased while ñ stays as typed, and only the first 20 characters of the name
// used. "mis clientes de madrid 2019" is cut to "mis clientes de madr" before it is converted,
// which gives CUSTOM_MIS_CLIENTES_DE_MADR. Quotes pass through unchanged, so quoting is left to
// the code that builds statements.
void TestInternalList::tableName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("table");
    QTest::newRow("blanks and case") << "Clientes VIP" << "CUSTOM_CLIENTES_VIP";
    QTest::newRow("first 20 characters") << "mis clientes de madrid 2019" << "CUSTOM_MIS_CLIENTES_DE_MADR";
    QTest::newRow("non-ASCII letters keep their case") << "año 2020" << "CUSTOM_AñO_2020";
    QTest::newRow("quotes kept") << "Lista \"O'Brien\"" << "CUSTOM_LISTA_\"O'BRIEN\"";
}

void TestInternalList::tableName()
{
    QFETCH(QString, name);
    QFETCH(QString, table);
    QCOMPARE(store::internalListTableName(name), table);
}

// The statement begins with an autoincrement Id key, then one TEXT column for each non-empty entry
// in the given order, and an empty entry is skipped rather than made into an unnamed column.
// Backquotes inside table or column names are doubled, so in the last row all of the injected text
// stays one quoted column name. The exact spacing, including the two blanks before the closing
// parenthesis, is part of the comparison.
void TestInternalList::createStatement_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QString>("sql");
    QTest::newRow("defaults")
        << "CUSTOM_CLIENTES_VIP" << QStringList{"Email", "Nombre", "Movil"}
        << "CREATE TABLE `CUSTOM_CLIENTES_VIP` (`Id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT , `Email` TEXT , "
           "`Nombre` TEXT , `Movil` TEXT  ); ";
    QTest::newRow("empty cells left out") << "T" << QStringList{"Email", "", "Movil"}
                                          << "CREATE TABLE `T` (`Id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT , `Email` TEXT , `Movil` TEXT  ); ";
    QTest::newRow("backquotes doubled") << "CUSTOM_A`B" << QStringList{"x`); DROP TABLE MAILLISTS; --"}
                                        << "CREATE TABLE `CUSTOM_A``B` (`Id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT , "
                                           "`x``); DROP TABLE MAILLISTS; --` TEXT  ); ";
}

void TestInternalList::createStatement()
{
    QFETCH(QString, table);
    QFETCH(QStringList, columns);
    QFETCH(QString, sql);
    QCOMPARE(store::internalListCreateSQL(table, columns), sql);
}

// Names made only of letters, digits and underscores, non-ASCII letters included, are written
// bare. A quote or a dash makes the name backquoted, with any backquote inside it doubled.
void TestInternalList::listQuery_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("sql");
    QTest::newRow("plain") << "CUSTOM_CLIENTES_VIP" << "SELECT * FROM CUSTOM_CLIENTES_VIP";
    QTest::newRow("non-ASCII letter") << "CUSTOM_AñO_2020" << "SELECT * FROM CUSTOM_AñO_2020";
    QTest::newRow("quote") << "CUSTOM_O'BRIEN" << "SELECT * FROM `CUSTOM_O'BRIEN`";
    QTest::newRow("dash and backquote") << "CUSTOM_A-`B" << "SELECT * FROM `CUSTOM_A-``B`";
}

void TestInternalList::listQuery()
{
    QFETCH(QString, table);
    QFETCH(QString, sql);
    QCOMPARE(engine::internalListQuery(table), sql);
}

void TestInternalList::createsTablesForAnyName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("columns");
    QTest::newRow("plain") << "Clientes VIP" << QStringList{"Email", "Nombre", "Movil"};
    QTest::newRow("quotes and non-ASCII") << "Lista \"O'Brien\" ñú`x" << QStringList{"Correo \"1\"", "Año`s", "[Móvil]"};
}

// Runs against a real database from TTestApp. The table is created and then read with the same
// query the lists use, so a name that breaks the quoting fails here even when the texts checked
// above match.
void TestInternalList::createsTablesForAnyName()
{
    QFETCH(QString, name);
    QFETCH(QStringList, columns);
    TTestApp app;
    const QString table = store::internalListTableName(name);
    engine::createInternalListTable(app.dm->Connection(), table, columns);
    QSqlQuery q(app.dm->Connection());
    QVERIFY2(q.exec(engine::internalListQuery(table)), qPrintable(q.lastError().text()));
    // The columns as the database holds them (QtSql drops double quotes from names).
    QStringList names;
    QSqlQuery info(app.dm->Connection());
    info.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
    info.addBindValue(table);
    QVERIFY(info.exec());
    while (info.next())
        names << info.value(0).toString();
    // Columns must come back in order, Id first, with each given name unchanged.
    QCOMPARE(names, QStringList{QStringLiteral("Id")} + columns);
    // MAILLISTS must still exist afterwards, which shows that no part of a name was run as a
    // statement of its own.
    QVERIFY(app.dm->Connection().tables().contains(QStringLiteral("MAILLISTS")));
}

// The second call names the first table in lower case and must be refused with the fixed message,
// so the check for an existing name ignores case.
void TestInternalList::existingNameIsRefusedWithoutRegardToCase()
{
    TTestApp app;
    engine::createInternalListTable(app.dm->Connection(), store::internalListTableName(QStringLiteral("Clientes VIP")), {QStringLiteral("Email")});
    try {
        engine::createInternalListTable(app.dm->Connection(), QStringLiteral("custom_clientes_vip"), {QStringLiteral("Email")});
        QFAIL("a second table of the same name was created");
    } catch (const EPellimoreError &e) {
        QCOMPARE(e.message(), QStringLiteral("El nombre ya existe."));
    }
    // A statement the database refuses reports its reason.
    try {
        engine::createInternalListTable(app.dm->Connection(), QStringLiteral("CUSTOM_DOBLE"), {QStringLiteral("Email"), QStringLiteral("email")});
        QFAIL("a table with two equal columns was created");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("No se ha podido crear la lista de contactos: ")), qPrintable(e.message()));
        // Email and email clash in the database, and its own error text, which holds "duplicate",
        // follows the fixed prefix.
        QVERIFY(e.message().contains(QStringLiteral("duplicate"), Qt::CaseInsensitive));
    }
    // A failed creation leaves no table behind.
    QVERIFY(!app.dm->Connection().tables().contains(QStringLiteral("CUSTOM_DOBLE")));
}

// Only a bare select-all of the given table counts. Keywords may be in any case, extra blanks and
// a trailing semicolon are allowed, and the name may be bare, in backquotes or in brackets; a
// WHERE clause or a column list makes the result false.
void TestInternalList::statementReadsTable_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("reads");
    QTest::newRow("plain") << "SELECT * FROM CUSTOM_X" << true;
    QTest::newRow("lower case, semicolon") << "select *  from custom_x ;" << true;
    QTest::newRow("backquotes") << "SELECT * FROM `CUSTOM_X`" << true;
    QTest::newRow("brackets") << "SELECT * FROM [CUSTOM_X]" << true;
    QTest::newRow("condition") << "SELECT * FROM CUSTOM_X WHERE Id > 3" << false;
    QTest::newRow("columns") << "SELECT Email FROM CUSTOM_X" << false;
}

void TestInternalList::statementReadsTable()
{
    QFETCH(QString, sql);
    QFETCH(bool, reads);
    QCOMPARE(engine::statementReadsTable(sql, QStringLiteral("CUSTOM_X")), reads);
}

QTEST_GUILESS_MAIN(TestInternalList)
#include "tst_internallist.moc"
