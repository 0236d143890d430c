#pragma once

#include <QString>
#include <functional>
#include <memory>

class QSqlTableModel;
class QWidget;

// The row the campaign editor works on. The main window puts it in insert or
// edit mode before the editor opens and cancels afterwards whatever the editor
// did not post.
//
// row holds exactly one row (row 0) of MAILINGS in manual-submit mode. The editor
// binds its inputs to it (a QDataWidgetMapper), and saves by posting:
// row->submitAll(). Only the columns it changed are written, so counters a
// running worker updates are never overwritten with stale values.
struct TCampaignEditContext
{
    QSqlTableModel *row = nullptr;
    QString caption;      // "Crear" or "Modificar"
    bool isNew = false;   // insert mode (a new campaign, or a copy)
    // A new row copied from another campaign, every column included: the editor
    // treats it as a copy (" copia" after a non-empty CampaignName, ScheduleStart
    // and ModifiedDate emptied, RecNo, Completed, Failed, Pause, Finished and
    // Start set to 0).
    bool isCopy = false;
};

// The campaign editor window, as the main window opens it. The editor library
// registers its factory at start-up; the main window never depends on it.
class TCampaignEditor
{
public:
    virtual ~TCampaignEditor() = default;

    // Opens the editor modally over parent and returns when it has closed.
    virtual void Execute(QWidget *parent, TCampaignEditContext &context) = 0;

    using Factory = std::function<std::unique_ptr<TCampaignEditor>()>;
    static void RegisterFactory(Factory factory);
    // A new editor, or null when none has been registered.
    static std::unique_ptr<TCampaignEditor> Create();
};
