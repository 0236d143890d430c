#pragma once

#include <QString>
#include <memory>

class QSqlTableModel;
class TDataModuleMain;

// What the main window does to campaign rows, on the data module's connection.

namespace ui {
// Key of a new campaign: one above the highest of MAILINGS.ID_MAILINGS and
// MAILINGS_LOG.ID_MAILINGS, so a deleted campaign's kept log rows never show up
// in a new campaign's statistics. Empty when there is neither a campaign nor a
// campaign log row (the engine then assigns the key).
QString nextCampaignKey(TDataModuleMain &dm);

// One-row models for the campaign editor (see TCampaignEditContext).
// A new row: key assigned; SendVia "TO", or "SMS" with IsPlainText 1 for an SMS
// campaign; the account (e-mail only) and the list chosen when there is only one.
std::unique_ptr<QSqlTableModel> insertCampaignRow(TDataModuleMain &dm, bool sms);
// A new row holding every column of the stored campaign sourceId, with a new key.
std::unique_ptr<QSqlTableModel> copyCampaignRow(TDataModuleMain &dm, int sourceId);
// The stored row of campaign id, for editing.
std::unique_ptr<QSqlTableModel> editCampaignRow(TDataModuleMain &dm, int id);
// The key the row holds (or got from the engine once posted); 0 when unknown.
int campaignRowKey(const QSqlTableModel &row);

// Deletes a campaign; its log rows are kept.
void deleteCampaign(TDataModuleMain &dm, int id);
} // namespace ui
