#pragma once

#include <QTableView>

class TLiveLogModel;

// The live log grid (wwDataGridL): date, error flag and text of the rows the
// workers write, newest first. Shown by the main window while workers run.
class TLogGrid : public QTableView
{
    Q_OBJECT
public:
    explicit TLogGrid(TLiveLogModel *model, QWidget *parent = nullptr);
};
