/*
 * Checks the monitor's stored key-word lists against the installed ones, in a new database and
 * after the schema upgrade. A test checks that everyday subjects match no list and that typical
 * requests and bounce subjects are sorted into the right kind. Another checks that no subscription
 * phrase is contained in an unsubscription phrase. A data-driven test sets the lists and DBVersion
 * 5, reruns the upgrade, and checks that only untouched former lists are replaced. Each test gets
 * its own temporary folder and connection from init, and cleanup releases both.
 */
#include "core/datamodule.h"
#include "core/upgrade.h"
#include "engine/senders/rules.h"
#include "support/tempappfolder.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

// The monitor's key-word lists as installed: whole phrases that recognise real
// requests and returned mail without catching everyday subjects, in a new
// database and in one installed with the former lists.
class TestMonitorWords : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void baseDatabaseHoldsTheInstalledLists();
    void everydaySubjectsMatchNoList_data();
    void everydaySubjectsMatchNoList();
    void requestsAreRecognised_data();
    void requestsAreRecognised();
    void noSubscriptionPhraseIsPartOfAnUnsubscriptionPhrase();
    void upgradeReplacesOnlyUntouchedFormerLists_data();
    void upgradeReplacesOnlyUntouchedFormerLists();

private:
    QSqlDatabase &db() { return m_db; }
    void exec(const QString &sql, const QVariantList &values = {});
    QStringList storedLists();
    static QString joined(const QStringList &lines) { return lines.join(QStringLiteral("\r\n")); }
    // The monitor's order: subscription, unsubscription, returned mail.
    static QString classify(const QString &subject, const QStringList &lists);

    std::unique_ptr<TTempAppFolder> m_folder;
    QSqlDatabase m_db;
};

void TestMonitorWords::init()
{
    m_folder = std::make_unique<TTempAppFolder>();
    // The connection name "words" must match the one removed in cleanup, or the next init would
    // reuse a stale connection.
    m_db = TDataModuleMain::OpenConnection(m_folder->dbFile(), QStringLiteral("words"));
}

void TestMonitorWords::cleanup()
{
    m_db.close();
    // The handle is dropped before removeDatabase because Qt warns and keeps the connection while
    // any QSqlDatabase still refers to it.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("words"));
    // The folder goes last, after the connection to its database file is closed.
    m_folder.reset();
}

void TestMonitorWords::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(m_db);
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    // QVERIFY2 returns only from this helper, so the calling test records the failure and goes on
    // to its next check.
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
}

QStringList TestMonitorWords::storedLists()
{
    QSqlQuery q(m_db);
    // On failure the one-element list holds the error text, so the caller's QCOMPARE fails and
    // shows the reason instead of comparing empty strings.
    if (!q.exec(QStringLiteral("SELECT SubscribeText, UnSubscribeText, BounceFailed FROM SETTINGS")) || !q.next())
        return {q.lastError().text()};
    return {q.value(0).toString(), q.value(1).toString(), q.value(2).toString()};
}

QString TestMonitorWords::classify(const QString &subject, const QStringList &lists)
{
    static const QStringList kinds{QStringLiteral("Subscribe"), QStringLiteral("UnSubscribe"),
                                   QStringLiteral("BouncedFailed")};
    // The first list that matches decides the kind, so a subject matching both the subscription
    // and the unsubscription lists counts as "Subscribe"; no match gives an empty string.
    for (int i = 0; i < 3; ++i)
        if (engine::containsAnyWord(subject, lists.at(i)))
            return kinds.at(i);
    return QString();
}

void TestMonitorWords::baseDatabaseHoldsTheInstalledLists()
{
    const TMonitorWords &words = core::installedMonitorWords();
    const QStringList installed{joined(words.subscribe), joined(words.unsubscribe), joined(words.bounce)};
    // This read happens before any upgrade, so it checks the lists a freshly opened database
    // already holds; the second comparison checks that the upgrade leaves them unchanged.
    QCOMPARE(storedLists(), installed);  // schema.sql and the upgrade agree
    core::upgradeSchema(m_db);
    QCOMPARE(storedLists(), installed);
}

void TestMonitorWords::everydaySubjectsMatchNoList_data()
{
    QTest::addColumn<QString>("subject");
    // Each subject is also the row's data tag, so subjects must be unique within this list.
    for (const char *subject :
         {"Rebajas de enero: hasta un 50 %", "Re: Oferta de trabajo", "Bajada de precios en toda la tienda",
          "Trabajo pendiente para el lunes", "Baja médica de Juan", "Baja por maternidad",
          "Dar de baja la línea fija", "Alta calidad al mejor precio", "Altavoces inalámbricos en oferta",
          "Dar de alta al nuevo proveedor", "Falta en la lista de invitados", "Resalta tu marca",
          "Confirmación de tu suscripción", "Su suscripción a la revista se renueva", "Tu pedido ha sido entregado",
          "No se puede entregar el paquete hoy", "Error de entrega de su pedido", "Entrega prevista el martes",
          "Re: Job offer", "Summer sale: prices drop", "Weekly team update", "Subscribe to our podcast",
          "Sign up for the workshop", "Your order has been delivered", "Delivery failure on order 1234",
          "Returned mail policy", "Can you remove me from the meeting invite?", "Please remove the attachment",
          "Factura de octubre"})
        QTest::newRow(subject) << QString::fromUtf8(subject);
}

void TestMonitorWords::everydaySubjectsMatchNoList()
{
    QFETCH(QString, subject);
    // Upgrading first makes the lists read back the current ones, whatever the opened database
    // started with.
    core::upgradeSchema(m_db);
    const QStringList lists = storedLists();
    QCOMPARE(classify(subject, lists), QString());
    // The same in capitals, as many mail programs write them.
    QCOMPARE(classify(subject.toUpper(), lists), QString());
}

void TestMonitorWords::requestsAreRecognised_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("kind");
    const QString sub = QStringLiteral("Subscribe"), unsub = QStringLiteral("UnSubscribe"),
                  bounce = QStringLiteral("BouncedFailed");
    const QList<QPair<const char *, QString>> rows{
        {"Quiero suscribirme al boletín", sub},
        {"Deseo suscribirme", sub},
        {"Por favor, darme de alta", sub},
        {"Me gustaría suscribirme a las novedades", sub},
        {"Sign me up!", sub},
        {"Please add me to your mailing list", sub},
        {"Darme de baja", unsub},
        {"Por favor, DARME DE BAJA", unsub},
        {"Baja de la lista, señor", unsub},
        {"Solicito la baja del boletín", unsub},
        {"Desuscribirme", unsub},
        {"Quiero desuscribirme del boletín", unsub},
        {"Cancelar suscripción", unsub},
        {"Quiero anular mi suscripción", unsub},
        {"No quiero recibir más correos", unsub},
        {"Unsubscribe", unsub},
        {"RE: Novedades de otoño - UNSUBSCRIBE", unsub},
        {"Please remove me from your mailing list", unsub},
        {"Undelivered Mail Returned to Sender", bounce},
        {"Delivery Status Notification (Failure)", bounce},
        {"Mail delivery failed: returning message to sender", bounce},
        {"Undeliverable: Novedades de otoño", bounce},
        {"failure notice", bounce},
        {"Returned mail: see transcript for details", bounce},
        {"No se puede entregar: Novedades de otoño", bounce},
        {"Mensaje no entregado", bounce},
    };
    // As above, the subject doubles as the data tag, so two rows may not share one.
    for (const auto &[subject, kind] : rows)
        QTest::newRow(subject) << QString::fromUtf8(subject) << kind;
}

void TestMonitorWords::requestsAreRecognised()
{
    QFETCH(QString, subject);
    QFETCH(QString, kind);
    core::upgradeSchema(m_db);
    // One upgrade, then the kind found by the monitor's order must equal the expected one; for
    // example "Cancelar suscripción" must come out as "UnSubscribe", not "Subscribe".
    QCOMPARE(classify(subject, storedLists()), kind);
}

void TestMonitorWords::noSubscriptionPhraseIsPartOfAnUnsubscriptionPhrase()
{
    // Subscriptions are recognised first: such a phrase would turn every
    // unsubscription that uses the longer phrase into a subscription.
    const TMonitorWords &words = core::installedMonitorWords();
    for (const QString &phrase : words.unsubscribe)
        QVERIFY2(!engine::containsAnyWord(phrase, joined(words.subscribe)), qPrintable(phrase));
}

void TestMonitorWords::upgradeReplacesOnlyUntouchedFormerLists_data()
{
    const TMonitorWords &former = core::formerMonitorWords();
    const TMonitorWords &current = core::installedMonitorWords();
    QTest::addColumn<QStringList>("before");  // SubscribeText, UnSubscribeText, BounceFailed
    QTest::addColumn<QStringList>("after");

    // Lists are stored joined with CRLF, in the column order subscription, unsubscription, bounce.
    const QStringList formerLists{joined(former.subscribe), joined(former.unsubscribe), joined(former.bounce)};
    const QStringList currentLists{joined(current.subscribe), joined(current.unsubscribe), joined(current.bounce)};
    QTest::newRow("former lists") << formerLists << currentLists;
    QStringList lf = formerLists;
    // The same former lists with bare LF line ends must still be recognised as untouched and
    // replaced.
    for (QString &list : lf)
        list.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTest::newRow("former lists with LF line ends") << lf << currentLists;

    // An edited list survives while the other two untouched columns are still replaced, so the
    // replacement is decided column by column.
    const QString mine = QStringLiteral("baja\r\nmi palabra");
    QTest::newRow("edited unsubscription list")
        << QStringList{formerLists.at(0), mine, formerLists.at(2)}
        << QStringList{currentLists.at(0), mine, currentLists.at(2)};
    // One extra line is enough for the bounce list to count as edited and be kept as it is.
    const QString longer = formerLists.at(2) + QStringLiteral("\r\nRebote");
    QTest::newRow("a line added to the bounce list")
        << QStringList{formerLists.at(0), formerLists.at(1), longer}
        << QStringList{currentLists.at(0), currentLists.at(1), longer};
    // Empty lists are not taken as former ones and stay empty.
    QTest::newRow("emptied lists") << QStringList{QString(), QString(), QString()}
                                   << QStringList{QString(), QString(), QString()};
}

void TestMonitorWords::upgradeReplacesOnlyUntouchedFormerLists()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    // A database installed and upgraded before the phrase lists existed.
    core::upgradeSchema(m_db);
    // Winding DBVersion back to 5 makes the next upgrade run again from script 5, as on a database
    // that had stopped there.
    exec(QStringLiteral("UPDATE SETTINGS SET DBVersion = 5, SubscribeText = ?, UnSubscribeText = ?, BounceFailed = ?"),
         {before.at(0), before.at(1), before.at(2)});

    // The word lists' script runs first (later scripts follow it).
    const QList<int> ran = core::upgradeSchema(m_db);
    // Checked before first(), which must not be called on an empty list.
    QVERIFY(!ran.isEmpty());
    QCOMPARE(ran.first(), 5);
    QCOMPARE(storedLists(), after);
}

QTEST_GUILESS_MAIN(TestMonitorWords)
#include "tst_monitorwords.moc"
