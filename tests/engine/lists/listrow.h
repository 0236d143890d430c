#pragma once

#include <QSqlField>
#include <QSqlRecord>
#include <QStringList>
#include <QVariantMap>

// A MAILLISTS row as the data module's dataset gives it: every column, text values.
inline QSqlRecord listRow(const QVariantMap &values)
{
    static const QStringList columns = {"ID_MAILLISTS", "ListName", "DBType", "ServerName", "DBName",
                                        "UserName", "ServerPort", "Pass", "DBConnectionString",
                                        "TableName", "EmailField", "SQLText", "FieldList", "MobileField"};
    QSqlRecord rec;
    for (const QString &c : columns) {
        QSqlField f(c, QMetaType(QMetaType::QString));
        f.setValue(values.value(c));
        rec.append(f);
    }
    return rec;
}
