/*
 * Checks the vCard address book reader at three levels: engine::parseVCards turns the bytes of one
 * file into contacts, engine::readAddressBook gathers the card files of a folder, and
 * engine::openRecipients with DBType "Outlook" serves that folder as a recipient source whose
 * columns are the lines of TListContext::outlookFields. Parse cases compare each TContact, taken
 * as a list of ten strings, with an expected row or with a fragment of the Spanish error text.
 * Folder cases write files into a QTemporaryDir and fill a fresh TListContext before each
 * openRecipients call. Only defaultFolder changes XDG_DATA_HOME, and it puts the variable back
 * with a scope guard.
 */
#include "core/errors.h"
#include "engine/lists/addressbook.h"
#include "engine/lists/recipientsource.h"
#include "listrow.h"
#include "support/recordingui.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// "Outlook" lists: the desktop address book, read from vCard files.
class TestAddressBook : public QObject
{
    Q_OBJECT
private slots:
    void cards_data();
    void cards();
    void damagedCards_data();
    void damagedCards();
    void outlookColumns();
    void noAddressBook();
    void defaultFolder();
    void fuzzedCards();
    void oversizedCardsAreRefused();

private:
    static void write(const QString &path, const QByteArray &bytes);
};

static const QByteArray kCard30 =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "N:Garc\xc3\xad""a;Ana;;;\r\n"
    "FN:Ana Garc\xc3\xad""a\r\n"
    "ORG:Ejemplo\\, S.A.;Ventas\r\n"
    "EMAIL;TYPE=INTERNET,WORK:ana.trabajo@example.com\r\n"
    "EMAIL;TYPE=INTERNET,HOME,PREF:ana@example.com\r\n"
    "item1.EMAIL:ana.otra@example.org\r\n"
    "EMAIL:cuarta@example.net\r\n"
    "ADR;TYPE=HOME:;;Calle Casa 1;Sevilla;;41001;Espa\xc3\xb1""a\r\n"
    "ADR;TYPE=WORK:;Planta 3;Gran V\xc3\xad""a 1\\, bajo;Madrid;;28013;Espa\xc3\xb1""a\r\n"
    "NOTE:Primera l\xc3\xadnea\\nsegunda con una l\xc3\xadnea muy larga que se\r\n"
    "  dobla\r\n"
    "END:VCARD\r\n";

// Creates any missing parent folders first, because several cases place cards in subfolders. A
// failed or short write ends the whole run with qFatal, so no case ever reads a half-written card.
void TestAddressBook::write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

void TestAddressBook::cards_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<QStringList>>("contacts");
    // As the expected rows show, the ten columns are: given name, first ORG component, full name,
    // the PREF email and then the next two emails in file order, street, postal code and city of
    // the WORK address, and the note. The fourth email, the HOME address and the extended address
    // part are dropped. Unfolding removes the CR LF and one of the two blanks before "dobla",
    // which gives "se dobla".
    QTest::newRow("vCard 3.0, every property")
        << kCard30
        << QList<QStringList>{{"Ana", "Ejemplo, S.A.", QString::fromUtf8("Ana García"), "ana@example.com",
                               "ana.trabajo@example.com", "ana.otra@example.org", QString::fromUtf8("Gran Vía 1, bajo"),
                               "28013", "Madrid", QString::fromUtf8("Primera línea\nsegunda con una línea muy larga que se dobla")}};
    // The name bytes are not valid UTF-8, yet they still come back as José Núñez. The bare WORK
    // type marks the address. The soft break "=" at the end of a line joins "Plaza Mayor ñ " to
    // "2". The encoded CR LF in the note becomes a single \n.
    QTest::newRow("vCard 2.1, quoted-printable, bare types")
        << QByteArray("BEGIN:VCARD\nVERSION:2.1\nN:N\xfa\xf1""ez;Jos\xe9\nEMAIL;INTERNET;PREF:jose@example.org\n"
                      "ADR;WORK;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:;;Plaza Mayor =C3=B1 =\n2;Le=C3=B3n;;24001\n"
                      "NOTE;QUOTED-PRINTABLE:L=C3=ADnea 1=0D=0AL=C3=ADnea 2\nEND:VCARD\n")
        << QList<QStringList>{{QString::fromUtf8("José"), "", QString::fromUtf8("José Núñez"), "jose@example.org", "", "",
                               QString::fromUtf8("Plaza Mayor ñ 2"), "24001", QString::fromUtf8("León"),
                               QString::fromUtf8("Línea 1\nLínea 2")}};
    // An untyped ADR fills the address columns when the card has no WORK address. A blank line
    // between cards is allowed. A KIND:group card still gives a row that holds only its FN.
    QTest::newRow("vCard 4.0, two cards, no work address, group card")
        << QByteArray("BEGIN:VCARD\nVERSION:4.0\nFN:Zo\xc3\xab M\xc3\xbcller\nEMAIL;PREF=1:zoe@example.net\n"
                      "ADR:;;Hauptstr. 5;Berlin;;10115;DE\nEND:VCARD\n\n"
                      "BEGIN:VCARD\nVERSION:4.0\nKIND:group\nFN:Amigos\nEND:VCARD\n")
        << QList<QStringList>{{"", "", QString::fromUtf8("Zoë Müller"), "zoe@example.net", "", "", "Hauptstr. 5", "10115", "Berlin", ""},
                              {"", "", "Amigos", "", "", "", "", "", "", ""}};
    // Without FN, the full name is the given name, a blank, then the family name from N, so
    // N:Sol;Luz gives "Luz Sol". Neither a VERSION line nor a final line break is needed.
    QTest::newRow("no FN: full name from N") << QByteArray("BEGIN:VCARD\nN:Sol;Luz\nEND:VCARD")
                                             << QList<QStringList>{{"Luz", "", "Luz Sol", "", "", "", "", "", "", ""}};
    // An empty file gives zero contacts, not an error.
    QTest::newRow("empty file") << QByteArray("") << QList<QStringList>{};
}

void TestAddressBook::cards()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<QStringList>, contacts);
    // TContact converts to QStringList, so the vector is compared with the expected list row by
    // row.
    const std::vector<TContact> got = engine::parseVCards(text, "a.vcf");
    QCOMPARE(QList<QStringList>(got.begin(), got.end()), contacts);
}

void TestAddressBook::damagedCards_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    // Each expected text is only a fragment; damagedCards also checks the common opening that
    // quotes the file name. Line numbers count from 1. For a card that never ends, the number
    // points at its BEGIN line; otherwise it points at the offending line.
    QTest::newRow("not a vCard") << QByteArray("hola\nadi\xc3\xb3s\n") << "(línea 1): no es un archivo vCard";
    QTest::newRow("no END") << QByteArray("BEGIN:VCARD\nFN:A\n") << "(línea 1): falta END:VCARD";
    QTest::newRow("END without BEGIN") << QByteArray("END:VCARD\n") << "END:VCARD sin BEGIN:VCARD";
    QTest::newRow("line without colon") << QByteArray("BEGIN:VCARD\nFN Ana\nEND:VCARD\n") << "(línea 2): la línea no tiene la forma";
    QTest::newRow("data outside a card") << QByteArray("BEGIN:VCARD\nEND:VCARD\nFN:x\n") << "fuera de BEGIN:VCARD";
}

void TestAddressBook::damagedCards()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    try {
        engine::parseVCards(text, "/libreta/a.vcf");
        QFAIL("accepted");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().startsWith("La tarjeta de contacto \"/libreta/a.vcf\" está dañada"), qPrintable(e.message()));
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
}

void TestAddressBook::outlookColumns()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Every *.vcf under the folder, in path order; other files are left alone.
    write(dir.filePath("b/ana.vcf"), kCard30);
    // z.VCF under a/ comes first despite its capital extension: the extension match ignores case,
    // and order follows the folder path.
    write(dir.filePath("a/z.VCF"), "BEGIN:VCARD\nFN:Primero\nEMAIL:primero@example.com\nEND:VCARD\n");
    write(dir.filePath("a/notas.txt"), "no es una tarjeta");
    // The FN is 300 characters long and is expected back cut to 255.
    write(dir.filePath("c/largo.vcf"), "BEGIN:VCARD\nFN:" + QByteArray(300, 'L') + "\nEND:VCARD\n");

    TRecordingUserInterface ui;
    TListContext ctx;
    ctx.ui = &ui;
    ctx.addressBookFolder = dir.path();
    // Email1Address gets the PREF email, and "fullname" matches FullName whatever its case.
    // Telefono and the name with a leading blank match nothing, so their values are empty.
    ctx.outlookFields = "Email1Address\r\nTelefono\r\n\r\nfullname\r\n FullName\r\n";
    auto source = engine::openRecipients(listRow({{"DBType", "Outlook"}}), ctx);
    // Whole lines are names, blanks included; empty lines are left out.
    QCOMPARE(source->fields(), QStringList({"Email1Address", "Telefono", "fullname", " FullName"}));
    QList<QStringList> rows;
    for (; !source->eof(); source->next())
        rows << source->values();
    QCOMPARE(rows, (QList<QStringList>{{"primero@example.com", "", "Primero", ""},
                                       {"ana@example.com", "", QString::fromUtf8("Ana García"), ""},
                                       {"", "", QString(255, u'L'), ""}}));
    // A folder that exists and reads cleanly shows the user no message.
    QVERIFY(ui.messages.isEmpty());

    // A damaged card anywhere in the book stops the list from opening.
    write(dir.filePath("d/roto.vcf"), "BEGIN:VCARD\nFN:x\n");
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, engine::openRecipients(listRow({{"DBType", "Outlook"}}), ctx));
}

void TestAddressBook::noAddressBook()
{
    TRecordingUserInterface ui;
    TListContext ctx;
    ctx.ui = &ui;
    ctx.addressBookFolder = "/nonexistent/contacts";
    ctx.outlookFields = "Email1Address\nTelefono";
    auto source = engine::openRecipients(listRow({{"DBType", "Outlook"}}), ctx);
    // A missing folder is not an error. The user is told once through ctx.ui, and the source keeps
    // the configured columns but has no rows.
    QCOMPARE(ui.texts(), QStringList{QString::fromUtf8("Microsoft Outlook no instalado. Outlook Express no está soportado.")});
    QCOMPARE(source->fields(), QStringList({"Email1Address", "Telefono"}));
    QVERIFY(source->eof());

    // A worker opening the list again passes no user interface: no message.
    ctx.ui = nullptr;
    QVERIFY(engine::openRecipients(listRow({{"DBType", "Outlook"}}), ctx)->eof());
    // The sender asks for its address column, which the configured columns lack.
    ctx.requiredField = "Email2Address";
    QVERIFY_THROWS_EXCEPTION(EPellimoreError, engine::openRecipients(listRow({{"DBType", "Outlook"}}), ctx));
}

void TestAddressBook::defaultFolder()
{
    QTemporaryDir dir;
    write(dir.filePath("contacts/default/x.vcf"), "BEGIN:VCARD\nEMAIL:x@example.com\nEND:VCARD\n");
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    // Puts the variable back on any exit, including a failed QCOMPARE that returns early.
    auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", old); });
    QCOMPARE(engine::defaultAddressBookFolder(), dir.path() + "/contacts");
    TListContext ctx;
    ctx.outlookFields = "Email1Address";
    // ctx sets no addressBookFolder, so the default folder is read, and the card two levels down
    // at contacts/default/x.vcf is still found.
    QCOMPARE(engine::openRecipients(listRow({{"DBType", "Outlook"}}), ctx)->value(0), QString("x@example.com"));
    // An empty XDG_DATA_HOME counts as unset, so the folder falls back to .local/share/contacts
    // under the home folder.
    qputenv("XDG_DATA_HOME", "");
    QCOMPARE(engine::defaultAddressBookFolder(), QDir::homePath() + "/.local/share/contacts");
}

void TestAddressBook::fuzzedCards()
{
    // A fixed seed makes every run build the same 500 damaged inputs.
    QRandomGenerator rng(7);
    int parsed = 0, refused = 0;
    for (int round = 0; round < 500; ++round) {
        QByteArray bytes = kCard30 + kCard30;
        // Odd rounds also cut the two-card text at a random length.
        if (round % 2)
            bytes.truncate(qsizetype(rng.bounded(quint32(bytes.size()))));
        const int changes = int(rng.bounded(8));
        for (int k = 0; k < changes; ++k)
            bytes[qsizetype(rng.bounded(quint32(bytes.size())))] = "\r\n:;=,\\ \"\xc3"[rng.bounded(11)];
        try {
            const auto contacts = engine::parseVCards(bytes, "f.vcf");
            for (const TContact &c : contacts)
                QCOMPARE(c.size(), 10);
            ++parsed;
        } catch (const EPellimoreError &) {
            ++refused;
        }
    }
    // Both outcomes must occur, so the damage reaches the accepting paths as well as the refusing
    // ones.
    QVERIFY(parsed > 0 && refused > 0);
}

void TestAddressBook::oversizedCardsAreRefused()
{
    // Card files are read whole: one over 64 MB, or more than 256 MB in all, is an
    // error before anything is read (the files here are sparse: no disk is spent).
    QTemporaryDir dir;
    auto sparse = [&](const QString &name, qint64 size) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // resize lengthens the file without writing its bytes.
        QVERIFY(f.resize(size));
    };
    write(dir.filePath("a.vcf"), "BEGIN:VCARD\nVERSION:3.0\nFN:Ana\nEMAIL:ana@x.es\nEND:VCARD\n");
    QCOMPARE(engine::readAddressBook(dir.path()).size(), size_t(1));
    // This file is one byte over 64 MB and must be refused with its name in the message.
    sparse("b.vcf", 64 * 1024 * 1024 + 1);
    try {
        engine::readAddressBook(dir.path());
        QFAIL("a card file of over 64 MB was read");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QString::fromUtf8("b.vcf\" ocupa más de 64 MB")), qPrintable(e.message()));
    }
    // Removing b.vcf leaves only the total limit able to trip. Five files of 60 MB each pass the
    // per-file limit but together make 300 MB.
    QVERIFY(QFile::remove(dir.filePath("b.vcf")));
    for (const char *name : {"c.vcf", "d.vcf", "e.vcf", "f.vcf", "g.vcf"})
        sparse(name, 60 * 1024 * 1024);
    try {
        engine::readAddressBook(dir.path());
        QFAIL("300 MB of card files were read");
    } catch (const EPellimoreError &e) {
        QVERIFY2(e.message().contains(QString::fromUtf8("ocupan más de 256 MB")), qPrintable(e.message()));
    }
}

QTEST_GUILESS_MAIN(TestAddressBook)
#include "tst_addressbook.moc"
