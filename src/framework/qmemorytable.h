#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <vector>

class QSqlQueryModel;

// Rows of named columns held in memory. The record list keeps its grid rows in one
// (changes to it never reach the table) and the one-row copy that an edit window
// works on is another (editable; it remembers which values the user changed).
class TQMemoryTable : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TQMemoryTable(QObject *parent = nullptr);

    // Replaces the columns (and drops every row).
    void setFields(const QStringList &fields);
    const QStringList &fields() const { return m_fields; }
    int fieldIndex(const QString &name) const;  // -1 when there is none
    bool hasField(const QString &name) const { return fieldIndex(name) >= 0; }

    // Replaces columns and rows by those of a query model that has read all its rows.
    void load(const QSqlQueryModel &source);
    void clearRows();

    int appendRow(const QVector<QVariant> &values = {});
    void removeRowAt(int row);
    QVariant value(int row, const QString &field) const;
    QVector<QVariant> rowValues(int row) const;
    // Sets a value as the program does (not counted as a change of the user's).
    void setValue(int row, const QString &field, const QVariant &value);
    // Columns of a row whose values were changed through setData since the row was loaded.
    QStringList changedFields(int row) const;
    QSqlRecord record(int row) const;
    void sortBy(const QString &field, bool descending);

    void setEditable(bool editable) { m_editable = editable; }
    void setTitle(const QString &field, const QString &title) { m_titles.insert(field, title); }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // Qt::UserRole of a horizontal section gives the column's field name.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row
    {
        QVector<QVariant> values;
        QVector<bool> changed;
    };
    QStringList m_fields;
    QHash<QString, QString> m_titles;
    std::vector<Row> m_rows;
    bool m_editable = false;
};

namespace framework {
// Two values that a grid shows alike: equal as text, with NULL and empty text alike.
bool sameText(const QVariant &a, const QVariant &b);
} // namespace framework
