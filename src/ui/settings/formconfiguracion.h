#pragma once

#include <QDialog>
#include <memory>

class QDataWidgetMapper;
class QSqlTableModel;
class TDataModuleMain;

namespace Ui {
class TFormConfiguracion;
}

// The general settings window: every input is bound to one column of the
// settings row (the data module's QueryConfiguracion) through a
// QDataWidgetMapper; an input writes its column into the row when it is left.
// Whether the row is saved is decided by the caller (Edit()).
class TFormConfiguracion : public QDialog
{
    Q_OBJECT
public:
    explicit TFormConfiguracion(QSqlTableModel *settings, QWidget *parent = nullptr);
    ~TFormConfiguracion() override;

    // The whole edit, as the "Configuración general..." action runs it: shows the
    // window modally; "Aceptar" saves the settings row, "Cancelar" or closing the
    // window restores every value. Returns true when the row was saved. Throws
    // EPellimoreError when the database refuses the change (the row is restored).
    static bool Edit(TDataModuleMain *dm, QWidget *parent = nullptr);
    // Saves (result Accepted) or restores the settings row after the window closed.
    static bool FinishEdit(QSqlTableModel *settings, int result);

private:
    void ButtonAceptarClick();

    std::unique_ptr<Ui::TFormConfiguracion> ui;
    QDataWidgetMapper *m_mapper;
};
