/*
 * Keeps one process-wide editor factory in a function-local static; Create returns null until one
 * is registered.
 */
#include "campaigneditor.h"

namespace {
TCampaignEditor::Factory &factory()
{
    static TCampaignEditor::Factory instance;
    return instance;
}
} // namespace

void TCampaignEditor::RegisterFactory(Factory f)
{
    factory() = std::move(f);
}

std::unique_ptr<TCampaignEditor> TCampaignEditor::Create()
{
    return factory() ? factory()() : nullptr;
}
