/*
 * Registers a factory that opens the campaign editor as a modal TFormHTML dialog, and starts the
 * HTML editor's engine early on request.
 */
#include "registereditor.h"

#include "formhtml.h"
#include "htmleditorview.h"

namespace {

class TFormHTMLEditor : public TCampaignEditor
{
public:
    void Execute(QWidget *parent, TCampaignEditContext &context) override
    {
        TFormHTML form(context, parent);
        form.exec();
    }
};

} // namespace

void ui::registerCampaignEditor()
{
    TCampaignEditor::RegisterFactory([] { return std::make_unique<TFormHTMLEditor>(); });
}

void ui::prepareCampaignEditor()
{
    THtmlEditorView::prepare();
}
