/*
 * Reads the campaigns from MAILINGS, with the account and list names joined in, into a vector of
 * rows served as a ten-column table. Sorting is done in SQL: sort stores the column and order, and
 * every read adds them through orderBy. refresh re-reads every row and resets the model only when
 * the sequence of keys changed; otherwise it signals just the rows whose values differ, while
 * refreshRows and refreshRunning re-read only the given keys. The state column comes from a
 * space-padded code computed in the query, and the waiting-for-phone set swaps the scheduled icon
 * for another. Until refresh has run once, sort only stores the order and refreshRows reads
 * nothing.
 */
#include "campaignlistmodel.h"

#include "core/errors.h"
#include "core/formats.h"
#include "mainicons.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// The four state codes differ only in their number of spaces. They must equal the literals of the
// CASE in read() exactly, because data() tells the states apart by comparing estado with these
// constants.
const QString kFinished = QStringLiteral("   ");
const QString kRunning = QStringLiteral("  ");
const QString kScheduled = QStringLiteral("    ");
const QString kIdle = QStringLiteral(" ");

// The statement's expression of each grid column, for sorting.
const char *const kSortExpressions[] = {
    "m.ID_MAILINGS",
    "m.CampaignName COLLATE qCollation",
    "Estado",
    "m.CampaignSize",
    "m.ModifiedDate",
    "m.ScheduleStart",
    "a.AccountName COLLATE qCollation",
    "l.ListName COLLATE qCollation",
    "m.Completed",
    "m.Failed",
};

// Indexed by column like the sort expressions; headerData returns them under Qt::UserRole.
// "Estado" is the alias the query gives to the computed state.
const char *const kFieldNames[] = {"ID_MAILINGS", "CampaignName", "Estado", "CampaignSize", "ModifiedDate",
                                   "ScheduleStart", "AccountName", "ListName", "Completed", "Failed"};

} // namespace

// Every field read from the database is compared, so refresh and refreshRows signal a row only
// when one of its values actually changed.
bool TCampaignListRow::operator==(const TCampaignListRow &o) const
{
    return id == o.id && campaignName == o.campaignName && estado == o.estado && campaignSize == o.campaignSize
           && modifiedDate == o.modifiedDate && scheduleStart == o.scheduleStart && accountName == o.accountName
           && listName == o.listName && completed == o.completed && failed == o.failed && start == o.start
           && pause == o.pause && finished == o.finished && sendVia == o.sendVia;
}

// The icon order (finished, running, scheduled) matches the index data() derives from estado. The
// waiting icon falls back from the theme's "smartphone" to "phone" and then to the scheduled icon.
TCampaignListModel::TCampaignListModel(const QSqlDatabase &db, QObject *parent)
    : QAbstractTableModel(parent), m_db(db)
{
    m_icons[0] = ui::finishedIcon();
    m_icons[1] = ui::runningIcon();
    m_icons[2] = ui::scheduledIcon();
    m_waitingIcon = QIcon::fromTheme(QStringLiteral("smartphone"), QIcon::fromTheme(QStringLiteral("phone"), m_icons[2]));
}

// Later tests override earlier ones, so finished beats running, and running beats scheduled, in
// the same order as the CASE in read(); for example, start and finished both set give kFinished.
QString TCampaignListModel::qEstado(bool start, bool finished, const QString &scheduleStart)
{
    QString code = kIdle;
    if (!scheduleStart.isEmpty())
        code = kScheduled;
    if (start)
        code = kRunning;
    if (finished)
        code = kFinished;
    return code;
}

QString TCampaignListModel::qFormatSize(double size, const QLocale &locale)
{
    // "#0.## Kb": up to two decimals, none when they are zero, and no thousands
    // separator; zero shows nothing.
    if (size == 0)
        return {};
    QLocale plain = locale;
    plain.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    // With a point locale, 1234.5 becomes "1234.50", then "1234.5 Kb", and 3 becomes "3.00", then
    // "3.", then "3 Kb". The locale's own decimal point is the one stripped.
    QString number = plain.toString(size, 'f', 2);
    const QChar point = locale.decimalPoint().at(0);
    if (number.contains(point)) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(point))
            number.chop(1);
    }
    return number + QStringLiteral(" Kb");
}

// The key order, newest first, always comes last, so it breaks ties and is the whole order when no
// column is chosen. For example, column 3 descending gives " ORDER BY m.CampaignSize DESC,
// m.ID_MAILINGS DESC".
QString TCampaignListModel::orderBy() const
{
    QString order;
    if (m_sortColumn >= 0 && m_sortColumn < ColumnCount)
        order = QString::fromLatin1(kSortExpressions[m_sortColumn])
                + (m_sortOrder == Qt::AscendingOrder ? QStringLiteral(" ASC, ") : QStringLiteral(" DESC, "));
    return QStringLiteral(" ORDER BY ") + order + QStringLiteral("m.ID_MAILINGS DESC");
}

// where is appended after the fixed "m.ID_MAILINGS <> 0" condition, so it must begin with " AND";
// values are bound by position to its placeholders. Rows with key 0 are never read. A failed
// prepare or exec throws EPellimoreError.
QVector<TCampaignListRow> TCampaignListModel::read(const QString &where, const QVariantList &values) const
{
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // The CASE checks Finished, then Start, then a non-empty schedule, in the same order as
    // qEstado; IFNULL makes a NULL schedule count as empty.
    const QString sql =
        QStringLiteral("SELECT m.ID_MAILINGS, m.CampaignName, "
                       "CASE WHEN m.Finished <> 0 THEN '   ' WHEN m.Start <> 0 THEN '  ' "
                       "WHEN IFNULL(m.ScheduleStart, '') <> '' THEN '    ' ELSE ' ' END AS Estado, "
                       "m.CampaignSize, m.ModifiedDate, m.ScheduleStart, a.AccountName, l.ListName, "
                       "m.Completed, m.Failed, m.Start, m.Pause, m.Finished, m.SendVia "
                       "FROM MAILINGS m LEFT JOIN ACCOUNTS a ON a.ID_ACCOUNTS = m.ID_ACCOUNTS "
                       "LEFT JOIN MAILLISTS l ON l.ID_MAILLISTS = m.ID_MAILLISTS "
                       "WHERE m.ID_MAILINGS <> 0")
        + where + orderBy();
    if (!q.prepare(sql))
        throw EPellimoreError(q.lastError().text());
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        throw EPellimoreError(q.lastError().text());
    QVector<TCampaignListRow> rows;
    while (q.next()) {
        TCampaignListRow r;
        // Column indexes follow the order of the SELECT list.
        r.id = q.value(0).toInt();
        r.campaignName = q.value(1).toString();
        r.estado = q.value(2).toString();
        r.campaignSize = q.value(3).toDouble();
        r.modifiedDate = q.value(4).toString();
        r.scheduleStart = q.value(5).toString();
        r.accountName = q.value(6).toString();
        r.listName = q.value(7).toString();
        r.completed = q.value(8).toLongLong();
        r.failed = q.value(9).toLongLong();
        r.start = q.value(10).toInt() != 0;
        r.pause = q.value(11).toInt() != 0;
        r.finished = q.value(12).toInt() != 0;
        r.sendVia = q.value(13).toString();
        rows.append(r);
    }
    return rows;
}

// For example, a campaign added or deleted changes the key sequence and forces a reset, which also
// clears the views' current index; a changed Completed count in one campaign emits a single
// dataChanged covering that row.
void TCampaignListModel::refresh()
{
    QVector<TCampaignListRow> rows = read({}, {});
    m_open = true;
    bool sameKeys = rows.size() == m_rows.size();
    for (int i = 0; sameKeys && i < rows.size(); ++i)
        sameKeys = rows[i].id == m_rows[i].id;
    if (!sameKeys) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        return;
    }
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i] == m_rows[i])
            continue;
        m_rows[i] = rows[i];
        emit dataChanged(index(i, 0), index(i, ColumnCount - 1));
    }
}

// Only campaigns whose cached Start flag is set are re-read, so a campaign started since the last
// full refresh is not picked up here.
void TCampaignListModel::refreshRunning()
{
    QList<int> keys;
    for (const TCampaignListRow &r : std::as_const(m_rows))
        if (r.start)
            keys << r.id;
    refreshRows(keys);
}

// One placeholder is built per key: keys {4, 9} give " AND m.ID_MAILINGS IN (?, ?)". Returned keys
// not in the cache are ignored, and a campaign deleted from the database stays in the cache until
// the next refresh.
void TCampaignListModel::refreshRows(const QList<int> &keys)
{
    if (keys.isEmpty() || !m_open)
        return;
    QVariantList values;
    QString marks;
    for (int key : keys) {
        values << key;
        marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
    }
    const QVector<TCampaignListRow> rows = read(QStringLiteral(" AND m.ID_MAILINGS IN (") + marks + u')', values);
    for (const TCampaignListRow &fresh : rows) {
        const int i = rowOfKey(fresh.id);
        if (i < 0 || m_rows[i] == fresh)
            continue;
        m_rows[i] = fresh;
        emit dataChanged(index(i, 0), index(i, ColumnCount - 1));
    }
}

// The union of the old and new sets covers every key that entered or left the set, so each of
// those state cells is repainted; keys not in the list are skipped.
void TCampaignListModel::setWaitingForPhone(const QSet<int> &keys)
{
    if (keys == m_waitingForPhone)
        return;
    QSet<int> changed = keys;
    changed.unite(m_waitingForPhone);
    m_waitingForPhone = keys;
    for (int key : std::as_const(changed)) {
        const int row = rowOfKey(key);
        if (row >= 0)
            emit dataChanged(index(row, ColEstado), index(row, ColEstado));
    }
}

// The pointer refers into m_rows and is only valid until refresh, refreshRows or sort replaces the
// rows.
const TCampaignListRow *TCampaignListModel::rowAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? &m_rows[row] : nullptr;
}

// A linear search; -1 when the key is not in the list.
int TCampaignListModel::rowOfKey(int key) const
{
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].id == key)
            return i;
    return -1;
}

int TCampaignListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TCampaignListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// KeyRole answers for any column with the campaign's key, which the grid reads from the current
// cell.
QVariant TCampaignListModel::data(const QModelIndex &index, int role) const
{
    const TCampaignListRow *r = rowAt(index.row());
    if (!r || !index.isValid())
        return {};
    if (role == KeyRole)
        return r->id;
    const int column = index.column();
    if (role == Qt::TextAlignmentRole) {
        const bool centre = column == ColId || column == ColEstado || column == ColCompleted || column == ColFailed;
        return int((centre ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
    }
    if (column == ColEstado) {
        // Index 0, 1 or 2 selects the finished, running or scheduled icon and name; -1 is the idle
        // state. The waiting text and icon replace only the scheduled state.
        const int icon = r->estado == kFinished ? 0 : r->estado == kRunning ? 1 : r->estado == kScheduled ? 2 : -1;
        if (role == Qt::DecorationRole) {
            if (icon == 2 && m_waitingForPhone.contains(r->id))
                return m_waitingIcon;
            return icon >= 0 ? QVariant(m_icons[icon]) : QVariant();
        }
        if (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
            if (icon == 2 && m_waitingForPhone.contains(r->id))
                return QStringLiteral("Programada: espera a que se empareje un teléfono móvil");
            static const char *const names[] = {"Finalizada", "Enviando", "Programada"};
            return icon >= 0 ? QString::fromUtf8(names[icon]) : QStringLiteral("Inactiva");
        }
        // The state cell has no display text; its EditRole gives the raw code.
        if (role == Qt::EditRole)
            return r->estado;
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    switch (column) {
    case ColId: return r->id;
    case ColCampaignName: return r->campaignName;
    case ColCampaignSize:
        // EditRole gives the raw number, and display gives the formatted size: 2.5 shows as "2.5
        // Kb", and 0 shows nothing.
        return role == Qt::EditRole ? QVariant(r->campaignSize) : QVariant(qFormatSize(r->campaignSize, QLocale()));
    case ColModifiedDate: {
        // Only the first ten characters are parsed with Formats::Date; when they do not parse, and
        // always for EditRole, the stored text is returned unchanged.
        const QDate date = QDate::fromString(r->modifiedDate.left(10), Formats::Date);
        return date.isValid() && role == Qt::DisplayRole ? date.toString(Formats::DisplayDate) : r->modifiedDate;
    }
    case ColScheduleStart: {
        // The whole value is parsed with Formats::DateTime and shown as the display date with
        // hours and minutes; otherwise the stored text is returned.
        const QDateTime when = QDateTime::fromString(r->scheduleStart, Formats::DateTime);
        return when.isValid() && role == Qt::DisplayRole
                   ? when.toString(Formats::DisplayDate + QStringLiteral(" HH:mm"))
                   : r->scheduleStart;
    }
    case ColAccountName: return r->accountName;
    case ColListName: return r->listName;
    case ColCompleted: return r->completed;
    case ColFailed: return r->failed;
    }
    return {};
}

QVariant TCampaignListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    if (role == Qt::UserRole)
        return QString::fromLatin1(kFieldNames[section]);
    if (role != Qt::DisplayRole)
        return {};
    static const char *const titles[] = {"Código", "Campaña", "Estado", "Tamaño", "Fecha",
                                         "Enviar", "De", "Para", "Completados", "Errores"};
    return QString::fromUtf8(titles[section]);
}

// The order is stored before the m_open check, so a later refresh already uses it. The rows are
// read before layoutAboutToBeChanged, so a failing read leaves the rows and persistent indexes
// untouched.
void TCampaignListModel::sort(int column, Qt::SortOrder order)
{
    m_sortColumn = column;
    m_sortOrder = order;
    if (!m_open)
        return;
    QVector<TCampaignListRow> rows = read({}, {});
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Persistent indexes are matched to the new rows by key and keep their column; one whose
    // campaign is no longer read becomes invalid.
    const QModelIndexList before = persistentIndexList();
    QVector<int> keys;
    for (const QModelIndex &i : before)
        keys << (rowAt(i.row()) ? rowAt(i.row())->id : -1);
    m_rows = std::move(rows);
    QModelIndexList after;
    for (int i = 0; i < before.size(); ++i) {
        const int row = rowOfKey(keys[i]);
        after << (row >= 0 ? index(row, before[i].column()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
