#pragma once

#include "engine/lists/recipientsource.h"

#include <QSqlRecord>
#include <memory>

class TDataModuleMain;

// Reads one row by key through the data module's connection (user-interface
// thread). Throws EPellimoreError when there is none.
QSqlRecord qReadRow(TDataModuleMain &dm, const QString &table, const QString &keyColumn,
                    const QVariant &key, const QString &missingText);

// Opens a campaign's recipients at the row where its run resumes: the only row of
// a one-row list, otherwise row RecNo + 1 (past the end when nothing is left).
std::unique_ptr<TRecipientSource> qOpenRecipientsAt(const QSqlRecord &list, const TListContext &ctx,
                                                    int recNo);
