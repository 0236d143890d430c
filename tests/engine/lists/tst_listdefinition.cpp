/*
 * Checks the helpers that describe where a contact list comes from: connection strings for file
 * sources and the path read back from them, server connection text written and parsed, ODBC
 * strings, the default query for each list type, guesses of the e-mail and mobile columns from
 * headers and one sample row, and field lists as text. Each check is data-driven: a _data slot
 * declares columns and adds named rows, and the matching slot reads each row with QFETCH and
 * compares. The Q_DECLARE_METATYPE line lets TServerConnection be used as a row column.
 */
#include "core/errors.h"
#include "engine/lists/listdefinition.h"

#include <QtTest>

Q_DECLARE_METATYPE(TServerConnection)

class TestListDefinition : public QObject
{
    Q_OBJECT
private slots:
    void types();
    void accessConnectionString_data();
    void accessConnectionString();
    void excelConnectionString_data();
    void excelConnectionString();
    void dataSource_data();
    void dataSource();
    void serverConnectionRoundTrip_data();
    void serverConnectionRoundTrip();
    void serverConnectionFromInputs();
    void badServerConnectionStrings_data();
    void badServerConnectionStrings();
    void odbcConnectionString_data();
    void odbcConnectionString();
    void defaultQuery_data();
    void defaultQuery();
    void emailProposal_data();
    void emailProposal();
    void mobileProposal_data();
    void mobileProposal();
    void fieldList();
};

void TestListDefinition::types()
{
    // The types must come back in exactly this order.
    QCOMPARE(engine::ListType::all(), QStringList({"Access", "Excel", "Outlook", "CSV", "SQLite", "SQL Server", "MySQL"}));
}

// The 12.0 provider is picked whenever the path contains "accdb" anywhere, even in a folder name,
// so "/x.accdb.d/c.mdb" gets it although the file itself ends in .mdb.
void TestListDefinition::accessConnectionString_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("accdb") << "C:\\datos\\clientes.accdb"
                           << "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=C:\\datos\\clientes.accdb;Persist Security Info=False";
    QTest::newRow("mdb") << "/home/ana/clientes.mdb"
                         << "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/home/ana/clientes.mdb;Persist Security Info=False";
    // The test is a case-sensitive substring test.
    QTest::newRow("ACCDB upper case") << "/x/C.ACCDB"
                                      << "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/x/C.ACCDB;Persist Security Info=False";
    QTest::newRow("accdb in folder name") << "/x.accdb.d/c.mdb"
                                          << "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=/x.accdb.d/c.mdb;Persist Security Info=False";
}

// Reading the data source back from each built string must give the path again, so building and
// reading stay inverse.
void TestListDefinition::accessConnectionString()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(engine::accessConnectionString(path), expected);
    QCOMPARE(engine::connectionStringDataSource(expected), path);
}

void TestListDefinition::excelConnectionString_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("xls") << "/d/l.xls"
                         << "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/d/l.xls;Extended Properties=\"Excel 8.0;HDR=YES\"";
    QTest::newRow("xlsx") << "/d/l.xlsx"
                          << "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=/d/l.xlsx;Extended Properties=\"Excel 12.0;HDR=YES\"";
    QTest::newRow("XLSX upper case") << "/d/L.XLSX"
                                     << "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/d/L.XLSX;Extended Properties=\"Excel 8.0;HDR=YES\"";
}

void TestListDefinition::excelConnectionString()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(engine::excelConnectionString(path), expected);
    QCOMPARE(engine::connectionStringDataSource(expected), path);
}

// Keys match whatever their case; a double-quoted value keeps semicolons inside it, and a trailing
// semicolon is ignored. A string without a data source key, or an empty string, gives an empty
// path. The first row needs the builder's output for a path holding a semicolon to read back
// whole.
void TestListDefinition::dataSource_data()
{
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("path");
    QTest::newRow("semicolon in path") << engine::accessConnectionString("/d/a;b.mdb") << "/d/a;b.mdb";
    QTest::newRow("blanks in path") << engine::excelConnectionString("/mis datos/l.xlsx") << "/mis datos/l.xlsx";
    QTest::newRow("key case") << "provider=x;data source=/a.mdb" << "/a.mdb";
    QTest::newRow("quoted") << "Provider=x;Data Source=\"/a;b.mdb\";Mode=Read" << "/a;b.mdb";
    QTest::newRow("last key") << "Provider=x;Data Source=/a.mdb" << "/a.mdb";
    QTest::newRow("trailing semicolon") << "Provider=x;Data Source=/a.mdb;" << "/a.mdb";
    QTest::newRow("none") << "Provider=x" << "";
    QTest::newRow("empty") << "" << "";
}

void TestListDefinition::dataSource()
{
    QFETCH(QString, connection);
    QFETCH(QString, path);
    QCOMPARE(engine::connectionStringDataSource(connection), path);
}

// Keys come in a fixed order: Provider, then Driver only when a driver path is set, Server and
// User even when empty, Port only when not 0, then Database. A value with a semicolon, an equals
// sign, edge blanks or a double quote is wrapped in double quotes with inner quotes doubled, so
// o"k is written as "o""k".
void TestListDefinition::serverConnectionRoundTrip_data()
{
    QTest::addColumn<TServerConnection>("connection");
    QTest::addColumn<QString>("text");
    QTest::newRow("mysql") << TServerConnection{"MySQL", "db.example.com", 3306, "ana", "ventas", {}}
                           << "Provider=MySQL;Server=db.example.com;Port=3306;User=ana;Database=ventas";
    QTest::newRow("no port") << TServerConnection{"SQL Server", "srv\\SQLEXPRESS", 0, "sa", "crm", {}}
                             << "Provider=SQL Server;Server=srv\\SQLEXPRESS;User=sa;Database=crm";
    QTest::newRow("odbc driver") << TServerConnection{"SQL Server", "", 0, "", "/tmp/a.db", "/usr/lib/x.so"}
                                 << "Provider=SQL Server;Driver=/usr/lib/x.so;Server=;User=;Database=/tmp/a.db";
    QTest::newRow("sqlite file with semicolon") << TServerConnection{"SQLite", "", 0, "", "/d/a;b=c.sqlite", {}}
                                                << "Provider=SQLite;Server=;User=;Database=\"/d/a;b=c.sqlite\"";
    QTest::newRow("quotes and blanks") << TServerConnection{"MySQL", " h ", 1, "o\"k", "d", {}}
                                       << "Provider=MySQL;Server=\" h \";Port=1;User=\"o\"\"k\";Database=d";
}

void TestListDefinition::serverConnectionRoundTrip()
{
    QFETCH(TServerConnection, connection);
    QFETCH(QString, text);
    QCOMPARE(core::serverConnectionString(connection), text);
    // Parsing the text must rebuild an equal connection, so every field survives the trip.
    QVERIFY(core::parseServerConnectionString(text) == connection);
}

// The port arrives as typed text: blanks round it are trimmed, so " 3307 " gives 3307; an empty
// port gives 0; any other character, such as the letter in "33o6", throws.
void TestListDefinition::serverConnectionFromInputs()
{
    const TServerConnection c = core::serverConnection("MySQL", "127.0.0.1", " 3307 ", "ana", "ventas");
    QCOMPARE(c.port, 3307);
    QCOMPARE(core::serverConnection("MySQL", "h", "", "u", "d").port, 0);
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, core::serverConnection("MySQL", "h", "33o6", "u", "d"));
    // Never a password in the stored text, and a password key of an older string is ignored.
    const TServerConnection old = core::parseServerConnectionString("Provider=MySQL;Server=h;Password=x;User=u;Database=d");
    QCOMPARE(old.user, QString("u"));
    QVERIFY(!core::serverConnectionString(old).contains("x"));
    QVERIFY(!core::serverConnectionString(old).contains("Password", Qt::CaseInsensitive));
}

// Every row must be refused: an empty text, a pair without an equals sign, an unclosed quote, text
// after a closing quote, a port that is not a number or lies outside the port range, and a pair
// with an empty key.
void TestListDefinition::badServerConnectionStrings_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("no equals") << "Provider=MySQL;Server";
    QTest::newRow("unclosed quote") << "Provider=MySQL;Server=\"abc";
    QTest::newRow("text after quote") << "Provider=MySQL;Server=\"abc\"x;User=u";
    QTest::newRow("bad port") << "Provider=MySQL;Port=http";
    QTest::newRow("port range") << "Provider=MySQL;Port=70000";
    QTest::newRow("no key") << "=MySQL";
}

void TestListDefinition::badServerConnectionStrings()
{
    QFETCH(QString, text);
    try {
        core::parseServerConnectionString(text);
        QFAIL("accepted");
    } catch (const EPellimoreError &e) {
        // Each refusal must carry the same message prefix, whatever the fault was.
        QVERIFY(e.message().startsWith("La cadena de conexión"));
    }
}

// Without a driver path, a fixed driver name in braces is used, followed by SERVER, PORT only when
// not 0, DATABASE, UID, PWD only for a non-empty password, the charset, and Timeout only when the
// time-out is not 0. A value holding a semicolon, an equals sign, a closing brace or edge blanks
// is put in braces with each closing brace doubled, so p;w}d becomes {p;w}}d}. In the driver-path
// row only DRIVER and DATABASE appear, and its time-out of 90 adds nothing.
void TestListDefinition::odbcConnectionString_data()
{
    QTest::addColumn<TServerConnection>("connection");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("timeout");
    QTest::newRow("freetds") << TServerConnection{"SQL Server", "sql.example.com", 1433, "sa", "crm", {}} << "p;w}d"
                             << "DRIVER={FreeTDS};SERVER=sql.example.com;PORT=1433;DATABASE=crm;UID=sa;PWD={p;w}}d};ClientCharset=UTF-8" << 0;
    QTest::newRow("freetds query time-out") << TServerConnection{"SQL Server", "h", 0, "sa", "crm", {}} << ""
                                            << "DRIVER={FreeTDS};SERVER=h;DATABASE=crm;UID=sa;ClientCharset=UTF-8;Timeout=90" << 90;
    QTest::newRow("instance, no port, no password")
        << TServerConnection{"SQL Server", "srv\\SQLEXPRESS", 0, "sa", "crm", {}} << ""
        << "DRIVER={FreeTDS};SERVER=srv\\SQLEXPRESS;DATABASE=crm;UID=sa;ClientCharset=UTF-8" << 0;
    QTest::newRow("blanks and equals") << TServerConnection{"SQL Server", "h", 0, " u ", "d", {}} << "a=b"
                                       << "DRIVER={FreeTDS};SERVER=h;DATABASE=d;UID={ u };PWD={a=b};ClientCharset=UTF-8" << 0;
    QTest::newRow("other driver") << TServerConnection{"SQL Server", "", 0, "", "/tmp/a.db", "/usr/lib/o.so"} << ""
                                  << "DRIVER=/usr/lib/o.so;DATABASE=/tmp/a.db" << 90;
}

void TestListDefinition::odbcConnectionString()
{
    QFETCH(TServerConnection, connection);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QFETCH(int, timeout);
    QCOMPARE(engine::odbcConnectionString(connection, password, timeout), expected);
}

// One type quotes with backquotes; the file types, SQLite and an empty or unknown type use square
// brackets. For the server types a name with a dot, read as schema and table, is written bare. A
// closing bracket or a backquote inside a quoted name is doubled.
void TestListDefinition::defaultQuery_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("expected");
    QTest::newRow("mysql") << "Clientes" << "MySQL" << "SELECT * FROM `Clientes`";
    QTest::newRow("access") << "Clientes" << "Access" << "SELECT * FROM [Clientes]";
    QTest::newRow("excel sheet") << "Hoja1$" << "Excel" << "SELECT * FROM [Hoja1$]";
    QTest::newRow("sql server schema") << "dbo.Clientes" << "SQL Server" << "SELECT * FROM dbo.Clientes";
    QTest::newRow("mysql schema") << "ventas.Clientes" << "MySQL" << "SELECT * FROM ventas.Clientes";
    QTest::newRow("sqlite") << "CUSTOM_VIP" << "SQLite" << "SELECT * FROM [CUSTOM_VIP]";
    QTest::newRow("unknown type") << "t" << "" << "SELECT * FROM [t]";
    QTest::newRow("closing bracket doubled") << "a]b" << "Access" << "SELECT * FROM [a]]b]";
    QTest::newRow("backquote doubled") << "a`b" << "MySQL" << "SELECT * FROM `a``b`";
}

void TestListDefinition::defaultQuery()
{
    QFETCH(QString, table);
    QFETCH(QString, type);
    QFETCH(QString, expected);
    QCOMPARE(engine::defaultListQuery(table, type), expected);
}

// The proposal is the last field whose sample value looks like an address (every matching value
// here holds an at sign): with "a@x" and "c@y", C wins over A. When no value matches, the current
// choice is kept. A row with fewer values than fields is checked only as far as it goes.
void TestListDefinition::emailProposal_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("expected");
    QTest::newRow("second column") << QStringList{"Nombre", "Correo"} << QStringList{"Ana", "ana@example.com"} << "" << "Correo";
    QTest::newRow("last wins") << QStringList{"A", "B", "C"} << QStringList{"a@x", "-", "c@y"} << "X" << "C";
    QTest::newRow("none keeps") << QStringList{"A", "B"} << QStringList{"1", "2"} << "Email" << "Email";
    QTest::newRow("short row") << QStringList{"A", "B"} << QStringList{"a@x"} << "" << "A";
}

void TestListDefinition::emailProposal()
{
    QFETCH(QStringList, fields);
    QFETCH(QStringList, values);
    QFETCH(QString, current);
    QFETCH(QString, expected);
    QCOMPARE(engine::proposeEmailField(fields, values, current), expected);
}

// Header names win first, with accents and case ignored and no sample row needed, so "Celular" is
// picked although "Fijo" holds a number. Failing a name, a value made of digits with blanks, plus,
// dash or dot counts as a phone, as "+34 600-12.34.56" does; a letter or 16 digits rules a value
// out. A current choice that is among the fields stays, one the fields lack gives way to a match,
// and with no match it is kept.
void TestListDefinition::mobileProposal_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Movil, no rows yet") << QStringList{"Email", "Nombre", "Movil"} << QStringList{} << "" << "Movil";
    QTest::newRow("accent and case") << QStringList{"Nombre", "TELÉFONO MÓVIL"} << QStringList{"Ana", "600"} << ""
                                     << "TELÉFONO MÓVIL";
    QTest::newRow("English") << QStringList{"Name", "Mobile phone"} << QStringList{"Ann", "x"} << "" << "Mobile phone";
    QTest::newRow("SMS") << QStringList{"Nombre", "sms"} << QStringList{"Ana", "x"} << "" << "sms";
    QTest::newRow("name before number") << QStringList{"Fijo", "Celular"} << QStringList{"912 345 678", ""} << ""
                                        << "Celular";
    QTest::newRow("a phone number") << QStringList{"Nombre", "CP", "Tel"} << QStringList{"Ana", "28001", "+34 600-12.34.56"}
                                    << "" << "Tel";
    QTest::newRow("too many digits is no phone") << QStringList{"Nombre", "Cuenta"}
                                                 << QStringList{"Ana", "1234567890123456"} << "" << "";
    QTest::newRow("letters are no phone") << QStringList{"Nombre", "Ref"} << QStringList{"Ana", "600 12 34 5a"} << "" << "";
    QTest::newRow("the user's choice stays") << QStringList{"Movil", "Otro"} << QStringList{"600123456", "611222333"}
                                             << "Otro" << "Otro";
    QTest::newRow("a choice the list lacks is replaced") << QStringList{"Nombre", "Movil"} << QStringList{} << "Telefono"
                                                         << "Movil";
    QTest::newRow("nothing: kept") << QStringList{"A", "B"} << QStringList{"1", "2"} << "Telefono" << "Telefono";
}

void TestListDefinition::mobileProposal()
{
    QFETCH(QStringList, fields);
    QFETCH(QStringList, values);
    QFETCH(QString, current);
    QFETCH(QString, expected);
    QCOMPARE(engine::proposeMobileField(fields, values, current), expected);
}

// Each field is followed by a newline, and an empty list gives an empty string. textLines splits
// on CRLF, LF or CR alone and drops only the empty piece after a final line break, so blanks and
// an empty field inside survive the round trip, and empty text gives no lines.
void TestListDefinition::fieldList()
{
    QCOMPARE(engine::fieldListText({"Id", "Email", "Nombre", "Movil"}), QString("Id\nEmail\nNombre\nMovil\n"));
    QCOMPARE(engine::fieldListText({}), QString());
    QCOMPARE(engine::textLines("Id\r\nEmail\nNombre\rMovil\r\n"), QStringList({"Id", "Email", "Nombre", "Movil"}));
    QCOMPARE(engine::textLines(engine::fieldListText({"a b ", ""})), QStringList({"a b ", ""}));
    QCOMPARE(engine::textLines(""), QStringList());
}

QTEST_GUILESS_MAIN(TestListDefinition)
#include "tst_listdefinition.moc"
