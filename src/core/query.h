#pragma once

#include <QSqlDatabase>
#include <QSqlQueryModel>
#include <QSqlRecord>
#include <QVariantMap>

// A read-only query dataset: a statement with named parameters (":name") whose
// values come from explicit bindings or from the same-named columns of a master row.
// Open() runs it and fetches every row.
class TQuery : public QSqlQueryModel
{
    Q_OBJECT
public:
    explicit TQuery(const QSqlDatabase &db, QObject *parent = nullptr);

    QString sSQL;              // statement text
    QSqlRecord master;         // current row of the master dataset; empty: none
    QVariantMap params;        // explicit bindings, by name without the colon

    // Runs the statement. Throws EPellimoreError with the engine's text on failure.
    void Open();
    void Close();
    bool isActive() const { return m_active; }
    QSqlDatabase database() const { return m_db; }

private:
    QSqlDatabase m_db;
    bool m_active = false;
};
