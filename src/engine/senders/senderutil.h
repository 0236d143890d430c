#pragma once

#include <QSqlRecord>

class TDataModuleMain;

// Reads one row by key through the data module's connection (user-interface
// thread). Throws EPellimoreError when there is none.
QSqlRecord qReadRow(TDataModuleMain &dm, const QString &table, const QString &keyColumn,
                    const QVariant &key, const QString &missingText);
// The campaign row of that key ("La campaña <key> no existe." when there is none).
QSqlRecord qReadCampaignRecord(TDataModuleMain &dm, int idMailings);
