// The merge rule, the SMS and preview merges and the ";" lists.
#include "mail/compose/campaignmessage.h"
#include "mail/compose/mergefields.h"
#include "core/errors.h"

#include <QSqlField>
#include <QSqlRecord>
#include <QTest>

class TestMergeFields : public QObject
{
    Q_OBJECT

private slots:
    void merge_data();
    void merge();
    void recordFromDatabaseRow();
    void composeSms();
    void preview();
    void splitList_data();
    void splitList();
    void composeNeedsTheEmailColumn();
};

void TestMergeFields::merge_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const QStringList nombre{"Nombre"};
    QTest::newRow("simple") << nombre << QStringList{"Ana"} << "Hola [[Nombre]]" << "Hola Ana";
    // The rows fit a merge that goes column by column in order and replaces only a tag spelled
    // exactly as the column name, so "[[nombre]]" and "[[ Nombre ]]" stay.
    QTest::newRow("other case stays") << nombre << QStringList{"Ana"} << "Hola [[nombre]]" << "Hola [[nombre]]";
    QTest::newRow("blanks inside stay") << nombre << QStringList{"Ana"} << "Hola [[ Nombre ]]" << "Hola [[ Nombre ]]";
    QTest::newRow("repeated") << nombre << QStringList{"Ana"} << "[[Nombre]], [[Nombre]]!" << "Ana, Ana!";
    // A null value merges as empty text.
    QTest::newRow("null is empty") << QStringList{"Empresa"} << QStringList{QString()} << "<[[Empresa]]>" << "<>";
    QTest::newRow("unknown tag stays") << nombre << QStringList{"Ana"} << "[[Cargo]] [[Nombre]]" << "[[Cargo]] Ana";
    // Column A is merged first and inserts "x[[B]]", which column B then turns into "y". In the
    // next row B goes first, so the inserted tag survives.
    QTest::newRow("A then B: value re-merged") << QStringList{"A", "B"} << QStringList{"x[[B]]", "y"} << "[[A]]" << "xy";
    QTest::newRow("B then A: value kept") << QStringList{"B", "A"} << QStringList{"y", "x[[B]]"} << "[[A]]" << "x[[B]]";
    QTest::newRow("verbatim markup") << nombre << QStringList{"<b>Ana & Co</b>"} << "<p>[[Nombre]]</p>"
                                     << "<p><b>Ana & Co</b></p>";
    QTest::newRow("single brackets, open tags") << nombre << QStringList{"Ana"} << "[Nombre] [[Nombre [[Nombre]"
                                                << "[Nombre] [[Nombre [[Nombre]";
    // Replaced text is not scanned again. "[[N]]" becomes "]]", and together with the following
    // "N]]" it does not form a new tag.
    QTest::newRow("non-overlapping") << QStringList{"N"} << QStringList{"]]"} << "[[N]]N]]" << "]]N]]";
    // Both tags get Ana, so the value for each tag comes from the first column whose name matches
    // ignoring case, while the tag itself is still matched exactly.
    QTest::newRow("first column by name without case") << QStringList{"Nombre", "NOMBRE"} << QStringList{"Ana", "Luis"}
                                                       << "[[Nombre]] [[NOMBRE]]" << "Ana Ana";
    QTest::newRow("Spanish text") << QStringList{"Ciudad"} << QStringList{"Logroño"} << "Envío a [[Ciudad]]"
                                  << "Envío a Logroño";
    QTest::newRow("no columns") << QStringList{} << QStringList{} << "[[Nombre]]" << "[[Nombre]]";
}

void TestMergeFields::merge()
{
    QFETCH(QStringList, fields);
    QFETCH(QStringList, values);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // TMergeRecord pairs the fields with the values by position.
    QCOMPARE(mail::merge(text, TMergeRecord(fields, values)), expected);
}

void TestMergeFields::recordFromDatabaseRow()
{
    QSqlRecord r;
    r.append(QSqlField(QStringLiteral("Nombre"), QMetaType(QMetaType::QString)));
    r.append(QSqlField(QStringLiteral("Edad"), QMetaType(QMetaType::Int)));
    r.append(QSqlField(QStringLiteral("Empresa"), QMetaType(QMetaType::QString)));
    r.setValue(0, QStringLiteral("Ana"));
    r.setValue(1, 42);
    // The null Empresa merges as empty and the integer Edad as "42", as the expected "Ana (42) ."
    // shows.
    r.setNull(2);
    const TMergeRecord m = TMergeRecord::fromSqlRecord(r);
    QCOMPARE(m.fields, (QStringList{"Nombre", "Edad", "Empresa"}));
    QCOMPARE(mail::merge("[[Nombre]] ([[Edad]]) [[Empresa]].", m), QStringLiteral("Ana (42) ."));
}

void TestMergeFields::composeSms()
{
    const TMergeRecord r({"Movil", "Nombre"}, {"600000000", "Ana"});
    // The SMS follows the same merge rule, so [[Dia]], which has no column, is left in place.
    QCOMPARE(mail::composeSMS("Hola [[Nombre]], cita el [[Dia]]", r), QStringLiteral("Hola Ana, cita el [[Dia]]"));
}

void TestMergeFields::preview()
{
    const TMergeRecord r({"Nombre"}, {"Ana"});
    QString subject = QStringLiteral("Para [[Nombre]]");
    QString body = QStringLiteral("<p>[[Nombre]]</p>");
    // A null record leaves the subject and body exactly as they were.
    mail::previewData(nullptr, subject, body);  // no record: nothing merged
    QCOMPARE(subject, QStringLiteral("Para [[Nombre]]"));
    QCOMPARE(body, QStringLiteral("<p>[[Nombre]]</p>"));
    mail::previewData(&r, subject, body);
    QCOMPARE(subject, QStringLiteral("Para Ana"));
    QCOMPARE(body, QStringLiteral("<p>Ana</p>"));
}

void TestMergeFields::splitList_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    // Pieces are trimmed and empty ones are dropped.
    QTest::newRow("blanks, empty piece") << " a.pdf ;; b.doc " << QStringList{"a.pdf", "b.doc"};
    QTest::newRow("trailing ;") << "uno@x.test; dos@x.test;" << QStringList{"uno@x.test", "dos@x.test"};
    QTest::newRow("empty") << "" << QStringList{};
    // Blanks and separators alone give an empty list.
    QTest::newRow("only separators") << " ; ;" << QStringList{};
}

void TestMergeFields::splitList()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(mail::splitList(text), expected);
}

// A list without the e-mail column is an error outside the send.
void TestMergeFields::composeNeedsTheEmailColumn()
{
    TCampaignMail c;
    c.Subject = QStringLiteral("x");
    c.Message = QStringLiteral("<p>x</p>");
    TMailAccount a;
    a.Email = QStringLiteral("envios@pellimore.test");
    TCampaignMessage message(c, a, QString(), QString());
    // The record has no Email column in any letter case, so composing throws EPellimoreError.
    QVERIFY_THROWS_EXCEPTION(EPellimoreError,
                             message.ComposeForRecipient(TMergeRecord({"Nombre"}, {"Ana"}), QStringLiteral("Email")));
    // The column is found whatever its letter case, as the dataset does.
    message.ComposeForRecipient(TMergeRecord({"EMAIL"}, {"ana@pellimore.test"}), QStringLiteral("Email"));
    // The address read from the EMAIL column becomes the only recipient.
    QCOMPARE(message.recipients(), QStringList{"ana@pellimore.test"});
}

QTEST_GUILESS_MAIN(TestMergeFields)
#include "tst_mergefields.moc"
