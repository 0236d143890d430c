#pragma once

#include <QVariant>
#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QSqlTableModel;
class QTableView;
class QTimer;
class QToolBar;
class TQDBForm;
class TQMemoryTable;
class TQuery;

namespace framework {
// Columns that hold a secret (a password): never read into a list window's grid,
// never searched. "Pass" and every column whose name ends in "Password".
bool isSecretColumn(const QString &field);
} // namespace framework

// The record list window: every row of one table in a grid, a search box, and the
// actions "Crear", "Modificar", "Eliminar", "Copiar" and "Refrescar". It never edits a
// row in the grid: an action loads the row into a one-row copy (ClientDataSetMaster)
// and shows the edit window (pFormEdit) on it, without blocking. When the edit window
// closes with "Aceptar", qApplyUpdates writes the copy by key in one transaction,
// updates the grid's row in memory (the table is not read again) and reopens
// pDataSetToUpdate. A change the database refuses is shown; the grid then stays as it
// was and the edit window opens again with what the user entered.
//
// A derived window sets sTabla, sClave, sFirstID, the statements of QueryMaster and
// QMaster, pFormEdit (and may set sClave2, pDataSetToUpdate, grid columns and an
// index), calls SetDataSources() and then FormCreate(). UseTable sets the usual
// case at once.
class TQDBFormList : public QWidget
{
    Q_OBJECT
public:
    explicit TQDBFormList(QWidget *parent = nullptr);
    ~TQDBFormList() override;

    // Set by the derived window.
    QString sTabla;
    QString sClave;
    QString sClave2;
    QString sFirstID;
    QSqlTableModel *pDataSetToUpdate = nullptr;
    TQDBForm *pFormEdit = nullptr;

    // Kept by the base.
    QString sSQL;
    QString sSQLEdit;
    QString sOldKeyValue;
    bool bEnabledActions = false;
    int Tag = 0;  // 0 none, 1 create or copy, 2 modify, 3 delete

    TQuery *QueryMaster;                  // the list statement; read into the grid's rows
    TQuery *QMaster;                      // the edit statement, one row by key
    TQMemoryTable *ClientDataSetMaster;   // the one-row copy the edit window shows

    // The grid's rows (changes to them stay in memory).
    TQMemoryTable *listRows() const { return m_rows; }
    QTableView *grid() const { return wwDataGrid; }
    int currentRow() const;
    void setCurrentRow(int row);

    // Every row of table with key as its key (first key "001"), edited in editForm
    // (its TagString names it), with dataSetToUpdate reopened after each change.
    void UseTable(const QString &table, const QString &key, TQDBForm *editForm, const QString &editFormTag,
                  QSqlTableModel *dataSetToUpdate);
    // Designed grid columns, in order; columns not named are hidden. None: all shown.
    void addGridColumn(const QString &field, const QString &title, int width);
    // The rows ordered by a column whenever the statement gives no order.
    void setMasterIndex(const QString &field, bool descending);

    void SetDataSources();
    void FormCreate();
    // "INSERT", "UPDATE", "DELETE" or "COPY".
    bool DataSetAction(const QString &sAction);
    void AvoidKeyViolation();
    bool qApplyUpdates();
    QVariant qGetCurrentValue(const QString &sFieldName) const;
    // Re-reads the list statement into the grid.
    void openList();

    QAction *DataSetInsert1;
    QAction *DataSetEdit1;
    QAction *DataSetDelete1;
    QAction *DataSetCopy;
    QAction *ActionRefrescar;
    QTimer *TimerDelaySearch;

signals:
    // After qApplyUpdates: whether something was written.
    void updatesApplied(bool written);

protected:
    virtual void DataSetInsert1Execute();
    virtual void DataSetEdit1Execute();
    virtual void DataSetDelete1Execute();
    virtual void DataSetCopyExecute();
    virtual void ActionRefrescarExecute();
    // A new record (not a copy) was added to the one-row copy at row, its key
    // set: a window puts its defaults there before the edit window shows it.
    virtual void NewRecord(TQMemoryTable *copy, int row) { Q_UNUSED(copy) Q_UNUSED(row) }
    void TimerDelaySearchTimer();
    void wwDataGridCanSort(const QString &fieldName, bool descending);
    void updateActions();
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

    QWidget *m_content;  // toolbar, search box and grid
    QToolBar *m_toolBar;
    QLineEdit *wwSearchBox;
    QTableView *wwDataGrid;
    QLabel *m_logoLabel;

private:
    void loadRows();
    void applyDesign();
    bool writeCopy(QString &error, bool &gone);
    void transferFields(int listRow, int copyRow);
    void reopenShared();
    void saveLayout();

    TQMemoryTable *m_rows;
    struct Column { QString field, title; int width; };
    QList<Column> m_columns;
    QString m_indexField;
    bool m_indexDescending = false;
    int m_actionRow = -1;
    bool m_layoutSaved = false;
    QByteArray m_headerState;
};
