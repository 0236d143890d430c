// Data-access operations of the shared data module: query set-up, the search box
// filter and key numbering.
#include "datamodule.h"
#include "errors.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>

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
    return qIncrementKey(highest.toString());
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

QString qIncrementKey(const QString &key)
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
