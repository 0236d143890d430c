#pragma once

#include <QDialog>
#include <functional>

class QDataWidgetMapper;
class QPushButton;
class TQMemoryTable;

// Base of the windows that edit one record for a record list window (TQDBFormList).
// The list window points BindSourceDBMaster at its one-row copy, sets Tag (1 create or
// copy, 2 modify, 3 delete), the caption and sOldKeyValue, and shows the window. It is
// not modal: it behaves as a dialog whose buttons set a result (1 "Aceptar",
// 2 "Cancelar"; Escape leaves 0) and closes at once; closing stores the layout of its
// grids under TagString and then hands the outcome to the list window.
//
// Inputs are bound with bindField(); a text input writes its column when it loses
// focus (QDataWidgetMapper, AutoSubmit). Enter moves to the next input; a "." typed in
// an input that has a "displayFormat" property becomes ",". For a deletion every input
// is disabled while the dialog buttons stay usable.
class TQDBForm : public QDialog
{
    Q_OBJECT
public:
    explicit TQDBForm(QWidget *parent = nullptr);
    ~TQDBForm() override;

    int Tag = 0;
    QString TagString;
    QString sOldKeyValue;
    QDataWidgetMapper *BindSourceDBMaster;

    // Binds an input to a column of the one-row copy, through its user property or
    // the given one.
    void bindField(QWidget *input, const QString &field, const QByteArray &property = {});
    // Called by the list window's SetDataSources: the copy the inputs show.
    void setMasterModel(TQMemoryTable *model);
    TQMemoryTable *masterModel() const { return m_master; }
    // The copy's current row (the row of the action).
    int masterRow() const;
    // Reads the inputs from the copy's current row.
    void showRow(int row);
    // Writes every input into the copy now (what leaving each input would do).
    void submitInputs();
    // The value of a column of the copy's current row.
    QVariant fieldValue(const QString &field) const;
    void setFieldValue(const QString &field, const QVariant &value);

    int ModalResult() const { return m_modalResult; }
    // Sets the dialog result; a result other than 0 closes the window.
    void setModalResult(int result);
    // Buttons with a dialog result carry it in the "modalResult" property.
    QPushButton *addResultButton(const QString &text, int result, const QString &objectName);

    // Called once each time the window closes, after the layout was stored (the list
    // window's qApplyUpdates).
    std::function<void()> onClosed;

protected:
    virtual void FormShow();
    virtual void FormClose() {}
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void reject() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void finish();

    TQMemoryTable *m_master = nullptr;
    QList<std::tuple<QWidget *, QString, QByteArray>> m_bindings;
    int m_modalResult = 0;
    bool m_open = false;
    bool m_configured = false;
};
