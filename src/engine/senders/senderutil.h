#pragma once

#include <QSqlRecord>

class TDataModuleMain;

namespace engine {
// Reads one row by key through the data module's connection (user-interface
// thread). Throws EPellimoreError when there is none.
QSqlRecord readRow(TDataModuleMain &dm, const QString &table, const QString &keyColumn,
                   const QVariant &key, const QString &missingText);
// The campaign row of that key ("La campaña <key> no existe." when there is none).
QSqlRecord readCampaignRecord(TDataModuleMain &dm, int idMailings);
} // namespace engine
