#include "campaignrows.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "engine/senders/senderutil.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>

namespace {

std::unique_ptr<QSqlTableModel> rowModel(TDataModuleMain &dm, const QString &filter)
{
    auto model = std::make_unique<QSqlTableModel>(nullptr, dm.Connection());
    model->setEditStrategy(QSqlTableModel::OnManualSubmit);
    model->setTable(QStringLiteral("MAILINGS"));
    model->setFilter(filter);
    if (!model->select())
        throw EPellimoreError(model->lastError().text());
    return model;
}

void setValue(QSqlTableModel &model, const QString &column, const QVariant &value)
{
    if (!model.setData(model.index(0, model.fieldIndex(column)), value))
        throw EPellimoreError(model.lastError().text());
}

// A model with one inserted row under the given key (empty: the engine's).
std::unique_ptr<QSqlTableModel> insertModel(TDataModuleMain &dm, const QString &key)
{
    // With a key the row is found again by it once posted; without one it is the
    // highest key after the engine assigned it.
    auto model = rowModel(dm, key.isEmpty() ? QStringLiteral("ID_MAILINGS = (SELECT MAX(ID_MAILINGS) FROM MAILINGS)")
                                            : QStringLiteral("ID_MAILINGS = ") + QString::number(key.toLongLong()));
    if (!model->insertRow(0))
        throw EPellimoreError(model->lastError().text());
    return model;
}

// The key of the only row of a table; null when there are none or several.
QVariant onlyKey(TDataModuleMain &dm, const QString &table, const QString &key)
{
    QSqlQuery q(dm.Connection());
    if (!q.exec(QStringLiteral("SELECT MIN(%2), COUNT(*) FROM %1").arg(table, key)))
        throw EPellimoreError(q.lastError().text());
    if (!q.next() || q.value(1).toInt() != 1)
        return {};
    return q.value(0);
}

} // namespace

QString ui::nextCampaignKey(TDataModuleMain &dm)
{
    const QString key = dm.qGetNextDataBaseId(QStringLiteral("MAILINGS"), QStringLiteral("ID_MAILINGS"));
    QSqlQuery q(dm.Connection());
    if (!q.exec(QStringLiteral("SELECT MAX(ID_MAILINGS) FROM MAILINGS_LOG")))
        throw EPellimoreError(q.lastError().text());
    const qint64 logged = q.next() && !q.value(0).isNull() ? q.value(0).toLongLong() : 0;
    if (logged <= 0)
        return key;
    return QString::number(qMax(key.toLongLong(), logged + 1));
}

std::unique_ptr<QSqlTableModel> ui::insertCampaignRow(TDataModuleMain &dm, bool sms)
{
    const QString key = nextCampaignKey(dm);
    auto model = insertModel(dm, key);
    if (!key.isEmpty())
        setValue(*model, QStringLiteral("ID_MAILINGS"), key.toLongLong());
    // Stored as the editor shows it: "TO" unless it is an SMS campaign.
    if (sms) {
        setValue(*model, QStringLiteral("SendVia"), QStringLiteral("SMS"));
        setValue(*model, QStringLiteral("IsPlainText"), 1);
    } else {
        setValue(*model, QStringLiteral("SendVia"), QStringLiteral("TO"));
    }
    // With exactly one account (for an e-mail campaign) and one list there is
    // nothing to choose: they are chosen.
    if (!sms) {
        const QVariant account = onlyKey(dm, QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"));
        if (!account.isNull())
            setValue(*model, QStringLiteral("ID_ACCOUNTS"), account);
    }
    const QVariant list = onlyKey(dm, QStringLiteral("MAILLISTS"), QStringLiteral("ID_MAILLISTS"));
    if (!list.isNull())
        setValue(*model, QStringLiteral("ID_MAILLISTS"), list);
    return model;
}

std::unique_ptr<QSqlTableModel> ui::copyCampaignRow(TDataModuleMain &dm, int sourceId)
{
    const QSqlRecord source = engine::readRow(dm, QStringLiteral("MAILINGS"), QStringLiteral("ID_MAILINGS"), sourceId,
                                              QStringLiteral("La campaña que desea copiar ya no existe."));
    const QString key = nextCampaignKey(dm);
    auto model = insertModel(dm, key);
    // Column by column in stored order: the copy holds every value of the original.
    for (int i = 0; i < source.count() && i < model->columnCount(); ++i)
        if (!model->setData(model->index(0, i), source.value(i)))
            throw EPellimoreError(model->lastError().text());
    setValue(*model, QStringLiteral("ID_MAILINGS"), key.toLongLong());
    return model;
}

std::unique_ptr<QSqlTableModel> ui::editCampaignRow(TDataModuleMain &dm, int id)
{
    auto model = rowModel(dm, QStringLiteral("ID_MAILINGS = ") + QString::number(id));
    if (model->rowCount() != 1)
        throw EPellimoreError(QStringLiteral("La campaña ya no existe."));
    return model;
}

int ui::campaignRowKey(const QSqlTableModel &row)
{
    if (row.rowCount() < 1)
        return 0;
    return row.data(row.index(0, row.fieldIndex(QStringLiteral("ID_MAILINGS")))).toInt();
}

void ui::deleteCampaign(TDataModuleMain &dm, int id)
{
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("DELETE FROM MAILINGS WHERE ID_MAILINGS = ?"));
    q.addBindValue(id);
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
}
