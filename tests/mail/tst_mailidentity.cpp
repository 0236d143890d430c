// The identification that every campaign message carries: what it names, that
// nothing in it can be changed without the secret, where it goes in a message,
// and where it is found again in returned mail.
#include "mail/mailidentity.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QTest>

class TestMailIdentity : public QObject
{
    Q_OBJECT
private slots:
    void namesCampaignAndRecipient();
    void everyOneCharacterChangeFails();
    void anotherDatabaseSecretFails();
    void malformed_data();
    void malformed();
    void foundInReturnedText();
    void stampReplacesTheMessageId();
    void secretIsMadeOnceAndKept();

private:
    // The secret shared by the tests that build identities; it is 32 bytes, the same length that
    // mailIdentitySecret is expected to produce in secretIsMadeOnceAndKept.
    const QByteArray m_secret = QByteArray(32, 'k');
};

void TestMailIdentity::namesCampaignAndRecipient()
{
    const TMailIdentity identity(m_secret);
    const QString id = identity.make(42, QStringLiteral("Ana.Pérez@Example.ES"));
    // The pattern requires five dot-separated parts: "pm1", the campaign number in decimal, eight
    // base32 letters, a base32 run of any length, and 24 base32 letters. The id is passed as the
    // failure text so that a mismatch shows it.
    QVERIFY2(QRegularExpression(QStringLiteral("^pm1\\.42\\.[a-z2-7]{8}\\.[a-z2-7]+\\.[a-z2-7]{24}$")).match(id).hasMatch(),
             qPrintable(id));
    TMailIdentity::TNamed named;
    QVERIFY(identity.verify(id, &named));
    QCOMPARE(named.campaign, 42);
    // The recipient comes back lower-cased, including the non-ASCII é, so differently cased
    // spellings of one address name the same recipient.
    QCOMPARE(named.recipient, QStringLiteral("ana.pérez@example.es"));
    // Upper case (a relay that shouts) reads the same.
    QVERIFY(identity.verify(id.toUpper()));
    // Two messages to the same recipient carry different identifications.
    QVERIFY(identity.make(42, QStringLiteral("ana@x.es")) != identity.make(42, QStringLiteral("ana@x.es")));
}

void TestMailIdentity::everyOneCharacterChangeFails()
{
    const TMailIdentity identity(m_secret);
    const QString id = identity.make(7, QStringLiteral("eva@x.es"));
    // Counts each single-character substitution that verify still accepts; any count above zero
    // fails the test.
    int accepted = 0;
    for (int i = 0; i < id.size(); ++i) {
        // The substitutes mix base32 letters and digits, the separator, and a digit outside
        // base32, so changes reach both the alphabet and the part structure.
        for (const QChar c : QStringLiteral("ab27.9")) {
            // A substitute equal to the original once case is ignored is skipped, because verify
            // accepts upper case and would count it as accepted.
            if (id.at(i).toLower() == c)
                continue;
            QString changed = id;
            changed[i] = c;
            if (identity.verify(changed))
                ++accepted;
        }
    }
    QCOMPARE(accepted, 0);
    // Another recipient put in the place of the original one.
    const QString other = identity.make(7, QStringLiteral("ana@x.es"));
    // Keeps parts 0 to 2 and part 4 of the id and takes part 3 from an id made for another
    // recipient. Every part is well formed on its own, so the rejection has to come from the parts
    // no longer belonging together.
    QString swapped = id.section(u'.', 0, 2) + u'.' + other.section(u'.', 3, 3) + u'.' + id.section(u'.', 4, 4);
    QVERIFY(!identity.verify(swapped));
}

void TestMailIdentity::anotherDatabaseSecretFails()
{
    const QString id = TMailIdentity(m_secret).make(1, QStringLiteral("ana@x.es"));
    QVERIFY(!TMailIdentity(QByteArray(32, 'j')).verify(id));
    // With an empty secret, even an identity made with that same empty secret must not verify.
    QVERIFY(!TMailIdentity(QByteArray()).verify(TMailIdentity(QByteArray()).make(1, QStringLiteral("ana@x.es"))));
}

void TestMailIdentity::malformed_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("prefix only") << "pm1.";
    QTest::newRow("no seal") << "pm1.1.aaaaaaaa.mfrgg.";
    // The campaign part has eleven digits.
    QTest::newRow("campaign too long") << "pm1.12345678901.aaaaaaaa.mfrgg.aaaaaaaaaaaaaaaaaaaaaaaa";
    QTest::newRow("short nonce") << "pm1.1.aaaa.mfrgg.aaaaaaaaaaaaaaaaaaaaaaaa";
    QTest::newRow("trailing text") << "pm1.1.aaaaaaaa.mfrgg.aaaaaaaaaaaaaaaaaaaaaaaa.x";
    // The character 8 lies outside the a-z, 2-7 alphabet.
    QTest::newRow("not base32") << "pm1.1.aaaaaaaa.mfr8g.aaaaaaaaaaaaaaaaaaaaaaaa";
}

void TestMailIdentity::malformed()
{
    QFETCH(QString, text);
    QVERIFY(!TMailIdentity(m_secret).verify(text));
    // findIn over the same text must also find nothing, so the scanner rejects what verify
    // rejects.
    QVERIFY(TMailIdentity(m_secret).findIn(text.toLatin1()).isEmpty());
}

void TestMailIdentity::foundInReturnedText()
{
    const TMailIdentity identity(m_secret);
    const QString ana = identity.make(3, QStringLiteral("ana@x.es"));
    const QString luis = identity.make(3, QStringLiteral("luis@x.es"));
    QString forged = luis;
    // Flips the last character between a and b so that the forged id differs from luis's id in
    // exactly one place.
    forged[forged.size() - 1] = forged.at(forged.size() - 1) == u'a' ? u'b' : u'a';
    // Ana's id appears twice, once in Message-ID and once upper-cased in X-Pellimore-ID. The
    // forged id sits in In-Reply-To. Luis's id loses its "pm1." through mid(4) and gets "xpm1." in
    // its place, so its prefix is glued to a letter.
    const QByteArray text = "Final-Recipient: rfc822; ana@x.es\n\n--- returned ---\nMessage-ID: <" + ana.toLatin1()
        + "@example.com>\nX-Pellimore-ID: " + ana.toUpper().toLatin1() + "\nIn-Reply-To: <" + forged.toLatin1()
        + "@example.com>\nxpm1." + luis.mid(4).toLatin1() + "\n";
    const QList<TMailIdentity::TNamed> found = identity.findIn(text);
    // Once, however often it is quoted; the altered one and the one glued to a word are not.
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().recipient, QStringLiteral("ana@x.es"));
    QCOMPARE(found.first().campaign, 3);

    // Half a megabyte of near misses is read once (no rescans).
    QByteArray junk;
    // Each chunk is 325 bytes: 15 bytes of prefix, campaign and eight letters, then 300 letters,
    // then ".pm1.pm1.9". After the long run no 24-letter final part follows, only fresh "pm1"
    // starts that fail at once. About 1,614 chunks pass 512 KiB.
    while (junk.size() < 512 * 1024)
        junk += "pm1.1.aaaaaaaa." + QByteArray(300, 'a') + ".pm1.pm1.9";
    // Only the real id after the space is counted.
    QCOMPARE(identity.findIn(junk + " " + ana.toLatin1()).size(), 1);
}

void TestMailIdentity::stampReplacesTheMessageId()
{
    // The Message-ID value is folded onto a continuation line, an old X-Pellimore-ID is present,
    // and a Message-ID line stands after the blank line, in the body.
    const QByteArray raw = "From: a@b.es\r\nMessage-ID:\r\n <old@host>\r\nSubject: Hola\r\nX-Pellimore-ID: viejo\r\n"
                           "\r\nMessage-ID: <in-the-body@host>\r\n";
    const QByteArray out = TMailIdentity::stamp(raw, QStringLiteral("pm1.x"), QStringLiteral("Example.COM"));
    // Both fields go first, Message-ID before X-Pellimore-ID, and the domain is lower-cased. The
    // old fields and the folded line are dropped, and the body is left as it was.
    QCOMPARE(out, QByteArray("Message-ID: <pm1.x@example.com>\r\nX-Pellimore-ID: pm1.x\r\nFrom: a@b.es\r\n"
                             "Subject: Hola\r\n\r\nMessage-ID: <in-the-body@host>\r\n"));
    // A domain that would break the field is not used.
    QVERIFY(TMailIdentity::stamp(raw, QStringLiteral("pm1.x"), QStringLiteral("a> b")).startsWith(
        "Message-ID: <pm1.x@localhost.localdomain>\r\n"));
}

void TestMailIdentity::secretIsMadeOnceAndKept()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("secret"));
    db.setDatabaseName(QStringLiteral(":memory:"));
    QVERIFY(db.open());
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("CREATE TABLE SETTINGS (DBVersion INTEGER, MailIdSecret TEXT)")));
    // The single row starts with MailIdSecret null, so the first call has to create the secret.
    QVERIFY(q.exec(QStringLiteral("INSERT INTO SETTINGS (DBVersion) VALUES (7)")));
    const QByteArray first = mail::mailIdentitySecret(db);
    QCOMPARE(first.size(), 32);
    // A second call returns the stored secret instead of making a new one.
    QCOMPARE(mail::mailIdentitySecret(db), first);
    QVERIFY(q.exec(QStringLiteral("SELECT MailIdSecret FROM SETTINGS")) && q.next());
    // The column holds the secret as base64 text.
    QCOMPARE(QByteArray::fromBase64(q.value(0).toByteArray()), first);
    // The query and the connection handle are released before removeDatabase, which otherwise
    // warns that the connection is still in use.
    q = QSqlQuery();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("secret"));
}

QTEST_GUILESS_MAIN(TestMailIdentity)
#include "tst_mailidentity.moc"
