#pragma once

// For the tests of the windows only (they link the windows library).

#include "core/datamodule.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/main/campaigneditor.h"
#include "ui/main/campaignrows.h"

#include <QSqlTableModel>
#include <QTest>
#include <memory>

// The campaign editor window on one campaign row, shown, as the main window opens
// it. The members go in reverse order: the window first, then the context and the
// row it points to.
struct TEditorWindow
{
    std::unique_ptr<QSqlTableModel> row;
    TCampaignEditContext context;
    std::unique_ptr<TFormHTML> form;

    // The window on campaignRow; caption, isNew and isCopy go into its context.
    explicit TEditorWindow(std::unique_ptr<QSqlTableModel> campaignRow, const QString &caption = {},
                           bool isNew = false, bool isCopy = false)
        : row(std::move(campaignRow))
    {
        context.row = row.get();
        context.caption = caption;
        context.isNew = isNew;
        context.isCopy = isCopy;
        form = std::make_unique<TFormHTML>(context);
        form->show();
    }
    // The window on the stored campaign idMailings, after the lists and accounts
    // it offers were read again.
    TEditorWindow(TDataModuleMain &dm, int idMailings, const QString &caption = {})
        : TEditorWindow(storedRow(dm, idMailings), caption)
    {
    }
    TEditorWindow(const TEditorWindow &) = delete;
    TEditorWindow &operator=(const TEditorWindow &) = delete;

    // Shown, with its HTML page loaded.
    bool ready(int timeoutMs = 30000)
    {
        return QTest::qWaitForWindowExposed(form.get())
               && QTest::qWaitFor([this] { return form->htmlEditor()->isReady(); }, timeoutMs);
    }

private:
    static std::unique_ptr<QSqlTableModel> storedRow(TDataModuleMain &dm, int idMailings)
    {
        dm.QueryMaillists->select();
        dm.QueryAccounts->select();
        return ui::editCampaignRow(dm, idMailings);
    }
};
