// Data-access operations of the shared data module: query set-up, the search box
// filter and key numbering.
#include "datamodule.h"
#include "errors.h"
#include "transaction.h"

#include <QSqlDriver>
#include <QSqlRecord>
#include <QUuid>
#include <utility>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QScopeGuard>

TQuery *TDataModuleMain::SetQuery(TQuery *&query, const QString &sSQL, QObject *pParent,
                                  const QSqlRecord &DS, bool)
{
    if (!query)
        query = new TQuery(Connection(), pParent);
    query->master = DS;
    query->sSQL = sSQL;
    return query;
}

QString TDataModuleMain::ParseQuery(const QString &text)
{
    QString quoted = text;
    return quoted.replace(u'\'', QLatin1String("''"));
}

void TDataModuleMain::qSearchSQL(TQuery *QueryMaster, const QString &sSQL, const QString &sText,
                                 const QString &)
{
    // Keep the order the list is shown in.
    const qsizetype orderAt = QueryMaster->sSQL.indexOf(QLatin1String("ORDER BY "));
    const QString tail = orderAt >= 0 ? u' ' + QueryMaster->sSQL.mid(orderAt) : QString();

    // The search text is a bound value, never part of the statement.
    for (auto it = QueryMaster->params.begin(); it != QueryMaster->params.end();)
        it = it.key().startsWith(QLatin1String("qSearch")) ? QueryMaster->params.erase(it) : std::next(it);

    QString statement = sSQL;
    const QSqlDriver *driver = QueryMaster->database().driver();
    const QSqlRecord fields = QueryMaster->record();
    for (int i = 0; i < fields.count(); ++i) {
        const QSqlField field = fields.field(i);
        if (!field.isGenerated() || field.metaType().id() != QMetaType::QString)
            continue;
        const QString name = QStringLiteral("qSearch%1").arg(i);
        const QString clause = u' ' + driver->escapeIdentifier(field.name(), QSqlDriver::FieldName)
                               + QStringLiteral(" LIKE :") + name + u' ';
        statement += (statement.contains(QLatin1String(" WHERE ")) ? QStringLiteral(" OR ")
                                                                   : QStringLiteral(" WHERE "))
                     + clause;
        QueryMaster->params.insert(name, QString(u'%' + sText + u'%'));
    }
    QueryMaster->sSQL = statement + tail;
    QueryMaster->Open();
}

QString TDataModuleMain::qGetNextDataBaseId(const QString &sTable, const QString &sField,
                                            const QString &sContains)
{
    QSqlDatabase db = Connection();
    const QSqlDriver *driver = db.driver();
    const QString table = driver->escapeIdentifier(sTable, QSqlDriver::TableName);
    const QString field = driver->escapeIdentifier(sField, QSqlDriver::FieldName);
    const QString like = sContains.isEmpty() ? QString() : field + QStringLiteral(" LIKE :pattern");

    auto run = [&](const QString &sql, const QVariant &length) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.prepare(sql))
            throw EPellimoreError(q.lastError().text());
        if (!sContains.isEmpty())
            q.bindValue(QStringLiteral(":pattern"), sContains);
        if (length.isValid())
            q.bindValue(QStringLiteral(":length"), length);
        if (!q.exec())
            throw EPellimoreError(q.lastError().text());
        return q.next() ? q.value(0) : QVariant();
    };

    // Only the longest keys take part, so text keys of equal length compare correctly.
    const QVariant longest = run(QStringLiteral("SELECT MAX(Length(%1)) AS L FROM %2 %3")
                                     .arg(field, table, like.isEmpty() ? QString() : QStringLiteral("WHERE ") + like),
                                 {});
    if (longest.isNull() || longest.toString().isEmpty())
        return {};
    const QVariant highest = run(QStringLiteral("SELECT MAX(%1) AS Numero FROM %2 WHERE Length(%1) = :length %3")
                                     .arg(field, table, like.isEmpty() ? QString() : QStringLiteral("AND ") + like),
                                 longest);
    return core::incrementKey(highest.toString());
}

namespace {
// Adds one to a run of decimal digits, as text, so that runs of any length count
// correctly; the result keeps the run's width (0099 gives 0100) and grows by one
// digit only when every digit was 9.
QString incrementDigits(QString digits)
{
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
        if (digits.at(i) != u'9') {
            digits[i] = QChar(digits.at(i).unicode() + 1);
            return digits;
        }
        digits[i] = u'0';
    }
    return u'1' + digits;
}
} // namespace

QString core::incrementKey(const QString &key)
{
    if (key.isEmpty())
        return {};
    QString digits;
    for (QChar c : key)
        if (c >= u'0' && c <= u'9')
            digits += c;
    if (digits.isEmpty())
        return {};
    if (digits.size() == key.size())
        return incrementDigits(key);

    // Mixed key: the digits go back into their own positions, right-aligned, so
    // A-0099 gives A-0100. A run that grows gets its extra leading digits
    // before the first digit position rather than losing one.
    const QString next = incrementDigits(digits);
    const qsizetype extra = next.size() - digits.size();
    QString result;
    qsizetype d = extra;
    bool placedExtra = false;
    for (QChar c : key) {
        if (c >= u'0' && c <= u'9') {
            if (!placedExtra) {
                result += next.left(extra);
                placedExtra = true;
            }
            result += next.at(d++);
        } else {
            result += c;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Passwords

namespace {

struct MoveOutcome
{
    QString failure;      // the store stopped answering (empty: it did not)
    int moved = 0;        // passwords moved out of the database in this run
    int left = 0;         // passwords still in the database afterwards
};

QString settingsText(QSqlDatabase &db, const QString &column)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT %1 FROM SETTINGS").arg(column)))
        core::raiseSqlError(q.lastError());
    return q.next() ? q.value(0).toString() : QString();
}

void setSettingsText(QSqlDatabase &db, const QString &column, const QString &value)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("UPDATE SETTINGS SET %1 = ?").arg(column)))
        core::raiseSqlError(q.lastError());
    q.addBindValue(value.isEmpty() ? QVariant() : QVariant(value));
    core::execQuery(q);
}

// Moves the passwords of the database file into the store, on a connection of its
// own. One password at a time: written, read back and compared, and only then its
// column emptied (if it still holds the same text); the entries of passwords moved
// before are read, so that the run knows them. Then each password moved is bound
// to the server and user of its row, and so is every entry found without a
// binding when bindUnbound says the rows are the ones it was saved with. (A
// binding that cannot be written leaves its password unbound: asked for when it
// is used.)
MoveOutcome movePasswords(const QString &databaseFile, TSecrets &secrets, bool useStore, bool bindUnbound)
{
    MoveOutcome outcome;
    QList<QPair<TSecretKey, QString>> toBind;
    const QString name = QStringLiteral("pellimore_secrets");
    {
        QSqlDatabase db = TDataModuleMain::OpenConnection(databaseFile, name);
        const auto close = qScopeGuard([&] { db.close(); });
        // Emptied text is overwritten in the file, not merely marked free.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA secure_delete = ON"));
        const QSqlDriver *driver = db.driver();
        for (const TSecretColumn &c : core::secretColumns()) {
            const QString table = driver->escapeIdentifier(c.table, QSqlDriver::TableName);
            const QString key = driver->escapeIdentifier(c.keyField, QSqlDriver::FieldName);
            const QString column = driver->escapeIdentifier(c.column, QSqlDriver::FieldName);
            QSqlQuery rows(db);
            rows.setForwardOnly(true);
            if (!rows.exec(QStringLiteral("SELECT * FROM %2 WHERE %1 IS NOT NULL").arg(key, table)))
                core::raiseSqlError(rows.lastError());
            // Each password is bound to the server and user of its row.
            QList<std::tuple<qint64, QString, QString, QString>> found;
            while (rows.next())
                found.append({rows.value(c.keyField).toLongLong(), rows.value(c.column).toString(),
                              rows.value(c.userField).toString(),
                              TSecretBinding::of(rows.record(), c.table, c.column).text});
            rows.finish();
            for (const auto &[id, value, login, binding] : found) {
                const TSecretKey secret{c.table, c.column, id};
                if (!useStore || !outcome.failure.isEmpty()) {
                    outcome.left += value.isEmpty() ? 0 : 1;
                    continue;
                }
                if (value.isEmpty()) {
                    if (login.isEmpty())
                        continue;
                    const TSecretResult r = secrets.read(secret);
                    if (r.ok() && bindUnbound)
                        toBind.append({secret, binding});
                    if (r.status == TSecretResult::Unavailable || r.status == TSecretResult::Failed)
                        outcome.failure = r.error;
                    continue;
                }
                TSecretResult r = secrets.write(secret, value);
                if (r.ok()) {
                    r = secrets.read(secret);
                    if (r.ok() && r.value != value) {
                        r.status = TSecretResult::Failed;
                        r.error = QStringLiteral("el almacén de contraseñas no devuelve la contraseña guardada");
                    }
                }
                if (!r.ok()) {
                    outcome.failure = r.error;
                    outcome.left += 1;
                    continue;
                }
                QSqlQuery blank(db);
                if (!blank.prepare(QStringLiteral("UPDATE %1 SET %2 = NULL WHERE %3 = ? AND %2 = ?").arg(table, column, key)))
                    core::raiseSqlError(blank.lastError());
                blank.addBindValue(id);
                blank.addBindValue(value);
                core::execQuery(blank);
                ++outcome.moved;
                toBind.append({secret, binding});
            }
        }
        // Once the store stops answering, the rest are bound for this run only.
        bool answering = outcome.failure.isEmpty();
        for (const auto &[secret, binding] : std::as_const(toBind))
            answering = secrets.bindUnbound(secret, binding, answering).ok() && answering;
        if (outcome.moved > 0) {
            // The former pages with the passwords leave the write-ahead file too.
            QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
    }
    QSqlDatabase::removeDatabase(name);
    return outcome;
}

} // namespace

QString TDataModuleMain::SecretsUnencryptedText(const QString &reason)
{
    return QStringLiteral("Las contraseñas se guardan sin cifrar en la base de datos de Pellimore: %1. Para "
                          "guardarlas cifradas, instale e inicie el llavero de GNOME (GNOME Keyring; en Debian: "
                          "«apt install gnome-keyring») o KWallet, y vuelva a abrir Pellimore: las trasladará allí.")
        .arg(reason);
}

QString TDataModuleMain::SecretsInDatabaseText(const QString &reason)
{
    return QStringLiteral("El almacén de contraseñas no ha guardado las contraseñas (%1), así que se guardan sin "
                          "cifrar en la base de datos de Pellimore. Se trasladarán al almacén la próxima vez que "
                          "abra Pellimore con el almacén en marcha.")
        .arg(reason);
}

void TDataModuleMain::Notify(const QString &text)
{
    if (onNotice)
        onNotice(text);
    else
        m_notices << text;
}

QStringList TDataModuleMain::TakeNotices()
{
    return std::exchange(m_notices, {});
}

void TDataModuleMain::qMoveSecretsToStore(bool restored)
{
    try {
        moveSecrets(restored);
    } catch (const EPellimoreError &e) {
        // The database cannot say which entries are its own (its upgrade failed):
        // the passwords stay where they are for this run.
        m_secrets = std::make_shared<TSecrets>(nullptr, QString(), e.message());
    }
}

void TDataModuleMain::moveSecrets(bool restored)
{
    QSqlDatabase db = Connection();
    // The database's own name for its entries, made once.
    QString id = settingsText(db, QStringLiteral("SecretsId"));
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        setSettingsText(db, QStringLiteral("SecretsId"), id);
    }

    QString reason;
    std::shared_ptr<TSecretStore> store;
    if (secretStoreFactory)
        store = secretStoreFactory(&reason);
    else if (TKeychainSecretStore::probe(&reason))
        store = std::make_shared<TKeychainSecretStore>();
    if (!store && reason.isEmpty())
        reason = QStringLiteral("no hay ningún almacén de contraseñas");
    auto secrets = std::make_shared<TSecrets>(store, id, store ? QString() : reason);

    MoveOutcome outcome;
    const QString file = databaseFile();
    core::runAway([&] { outcome = movePasswords(file, *secrets, bool(store), !restored); });
    if (!outcome.failure.isEmpty()) {
        reason = outcome.failure;
        secrets->setUnavailable(reason);
    }
    m_secrets = secrets;

    // Told once for each reason; forgotten when the store works again.
    const QString told = settingsText(db, QStringLiteral("SecretsNotice"));
    if (outcome.left == 0 || secrets->inStore()) {
        if (!told.isEmpty())
            setSettingsText(db, QStringLiteral("SecretsNotice"), {});
        return;
    }
    if (told == reason)
        return;
    setSettingsText(db, QStringLiteral("SecretsNotice"), reason);
    // Said without waiting for an answer: at start-up nothing (a campaign due at
    // night, say) may wait for someone to read it.
    Notify(store ? SecretsInDatabaseText(reason) : SecretsUnencryptedText(reason));
}
