/*
 * Edits the single settings row of a QSqlTableModel through a modal dialog. Each input carrying a
 * dataField property is mapped by a QDataWidgetMapper to its column. TSettingsDelegate converts
 * between the stored value and the input, and with AutoSubmit its writes reach the model as each
 * input is left. Edit opens the window and, once the window has been destroyed, FinishEdit either
 * sends every change to the database or reverts them all, so the form itself never saves.
 */
#include "formconfiguracion.h"
#include "ui_formconfiguracion.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/safecall.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>
#include <QSqlError>
#include <QSqlTableModel>
#include <QStyledItemDelegate>

namespace {

// Keyword lists are kept one per line with Windows line ends.
QString toEditorText(const QVariant &value)
{
    // A stored "a\r\nb" shows as the two lines "a\nb" in the editor.
    return value.toString().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Puts the settings row's values into the window's inputs and back. A column is
// written only when its input shows something other than the row holds, so
// confirming the window never rewrites what the user did not touch (a stored
// DisableLog of 2 stays 2).
class TSettingsDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        const QVariant value = index.data(Qt::EditRole);
        if (auto *check = qobject_cast<QCheckBox *>(editor))
            // As the senders read it: anything but 0 switches the log off.
            check->setChecked(value.toInt() != 0);
        else if (auto *memo = qobject_cast<QPlainTextEdit *>(editor))
            memo->setPlainText(toEditorText(value));
        else if (auto *edit = qobject_cast<QLineEdit *>(editor))
            edit->setText(value.toString());
        else if (auto *combo = qobject_cast<QComboBox *>(editor))
            combo->setCurrentText(value.toString());
        else
            QStyledItemDelegate::setEditorData(editor, index);
    }

    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override
    {
        const QVariant current = index.data(Qt::EditRole);
        QVariant value;
        if (auto *check = qobject_cast<QCheckBox *>(editor)) {
            // The box is compared the way setEditorData read it, so an untouched box is never
            // written.
            if (check->isChecked() == (current.toInt() != 0))
                return;
            value = check->isChecked() ? 1 : 0;
        } else if (auto *memo = qobject_cast<QPlainTextEdit *>(editor)) {
            const QString text = memo->toPlainText();
            // The comparison uses the same conversion as the display, so a stored text with
            // Windows line ends counts as unchanged.
            if (text == toEditorText(current))
                return;
            // The text is stored with Windows line ends again, so "a\nb" is written as "a\r\nb".
            value = QString(text).replace(u'\n', QStringLiteral("\r\n"));
        } else if (auto *edit = qobject_cast<QLineEdit *>(editor)) {
            const QString text = edit->text();
            if (text == current.toString())
                return;
            // The constructor's validator takes at most nine digits, so toInt cannot overflow
            // (999999999 is below 2147483647). An empty input is stored as a null integer, and
            // "15" as 15.
            if (edit->validator())  // a number, or nothing
                value = text.isEmpty() ? QVariant(QMetaType(QMetaType::Int)) : QVariant(text.toInt());
            else
                value = text;
        } else if (auto *combo = qobject_cast<QComboBox *>(editor)) {
            if (combo->currentText() == current.toString())
                return;
            value = combo->currentText();
        } else {
            // Any other widget gets the default write, with no check for a change.
            QStyledItemDelegate::setModelData(editor, model, index);
            return;
        }
        model->setData(index, value, Qt::EditRole);
    }
};

} // namespace

TFormConfiguracion::TFormConfiguracion(QSqlTableModel *settings, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TFormConfiguracion>()), m_mapper(new QDataWidgetMapper(this))
{
    ui->setupUi(this);
    setModal(true);

    // The counts and intervals take digits only.
    for (QLineEdit *edit : {ui->EditCheckBounceTime, ui->EditDelayMobile, ui->EditPauseMessagesMobile,
                            ui->EditPauseTimeMobile})
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,9}")), edit));

    m_mapper->setModel(settings);
    m_mapper->setItemDelegate(new TSettingsDelegate(m_mapper));
    m_mapper->setSubmitPolicy(QDataWidgetMapper::AutoSubmit);
    for (QWidget *input : findChildren<QWidget *>()) {
        const QString field = input->property("dataField").toString();
        if (field.isEmpty())
            continue;
        const int column = settings->fieldIndex(field);
        // fieldIndex gives -1 for a column the table lacks.
        if (column >= 0)
            m_mapper->addMapping(input, column);
        else
            input->setEnabled(false);  // a database without this setting
    }
    m_mapper->toFirst();

    connect(ui->ButtonAceptar, &QPushButton::clicked, this, [this] { framework::safeCall([this] { ButtonAceptarClick(); }); });
    // Rejecting leaves the model's pending values for FinishEdit to revert.
    connect(ui->ButtonCancelar, &QPushButton::clicked, this, &QDialog::reject);
}

TFormConfiguracion::~TFormConfiguracion() = default;

void TFormConfiguracion::ButtonAceptarClick()
{
    // The input being edited has not been left yet: take its value too.
    m_mapper->submit();
    // accept() follows submit(), so the last value is already in the model when exec returns
    // Accepted.
    accept();
}

bool TFormConfiguracion::FinishEdit(QSqlTableModel *settings, int result)
{
    // Any result but Accepted, including closing the window, drops every cached change.
    if (result != QDialog::Accepted) {
        settings->revertAll();
        return false;
    }
    if (!settings->submitAll()) {
        // The error text is taken before revertAll and travels in the exception after the row is
        // restored.
        const QString error = settings->lastError().text();
        settings->revertAll();
        throw EPellimoreError(QStringLiteral("No se han podido guardar los ajustes: %1").arg(error));
    }
    return true;
}

bool TFormConfiguracion::Edit(TDataModuleMain *dm, QWidget *parent)
{
    QSqlTableModel *settings = dm->QueryConfiguracion;
    if (!settings || settings->rowCount() == 0)
        throw EPellimoreError(QStringLiteral("No se encuentran los ajustes en la base de datos."));
    int result = QDialog::Rejected;
    {
        // The form lives in its own block, so the form and its mapper are destroyed before the row
        // is saved or reverted.
        TFormConfiguracion form(settings, parent);
        result = form.exec();
    }
    return FinishEdit(settings, result);
}
