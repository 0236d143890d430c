/*
 * Drives the record edit dialog from opening to closing. Inputs are bound through a
 * QDataWidgetMapper to the current row of the one-row copy, and showRow fills them from that row.
 * They write back when they lose focus, when a list item is chosen, when a check box is clicked,
 * or when the window is accepted. Each non-spontaneous show runs FormShow. Every way of closing (a
 * result button, Escape, the close box) ends in finish, which stores the grid layout, then calls
 * FormClose and then onClosed.
 */
#include "qdbform.h"

#include "qmemorytable.h"
#include "safecall.h"
#include "windowsetup.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QToolBar>

TQDBForm::TQDBForm(QWidget *parent)
    : QDialog(parent), BindSourceDBMaster(new QDataWidgetMapper(this))
{
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setModal(false);
    resize(795, 555);
    BindSourceDBMaster->setSubmitPolicy(QDataWidgetMapper::AutoSubmit);
}

TQDBForm::~TQDBForm() = default;

void TQDBForm::bindField(QWidget *input, const QString &field, const QByteArray &property)
{
    input->setProperty("dataField", field);
    // Every binding is remembered, even before a model is set, so that setMasterModel can map it
    // again.
    m_bindings.append({input, field, property});
    if (m_master) {
        const int column = m_master->fieldIndex(field);
        // A field the copy lacks is remembered but left unmapped.
        if (column >= 0) {
            // An empty property maps through the input's user property.
            if (property.isEmpty())
                BindSourceDBMaster->addMapping(input, column);
            else
                BindSourceDBMaster->addMapping(input, column, property);
        }
    }
    // A drop-down list writes its column as soon as an item is chosen.
    if (auto *combo = qobject_cast<QComboBox *>(input))
        connect(combo, &QComboBox::activated, this, [this] { submitInputs(); });
    if (auto *check = qobject_cast<QCheckBox *>(input))
        connect(check, &QCheckBox::clicked, this, [this] { submitInputs(); });
}

void TQDBForm::setMasterModel(TQMemoryTable *model)
{
    m_master = model;
    BindSourceDBMaster->clearMapping();
    BindSourceDBMaster->setModel(model);
    // The list is copied first because bindField appends to m_bindings while the loop runs over
    // it.
    const auto bindings = m_bindings;
    m_bindings.clear();
    for (const auto &[input, field, property] : bindings)
        bindField(input, field, property);
}

int TQDBForm::masterRow() const
{
    return BindSourceDBMaster->currentIndex();
}

void TQDBForm::showRow(int row)
{
    BindSourceDBMaster->setCurrentIndex(row);
    // revert re-reads every mapped input from the row.
    BindSourceDBMaster->revert();
}

void TQDBForm::submitInputs()
{
    // With no model or no current row (-1) there is nothing to write.
    if (m_master && masterRow() >= 0)
        BindSourceDBMaster->submit();
}

QVariant TQDBForm::fieldValue(const QString &field) const
{
    return m_master ? m_master->value(masterRow(), field) : QVariant();
}

void TQDBForm::setFieldValue(const QString &field, const QVariant &value)
{
    if (!m_master)
        return;
    const int column = m_master->fieldIndex(field);
    // An unknown field is ignored. The value goes straight into the copy, not through an input.
    if (column >= 0)
        m_master->setData(m_master->index(masterRow(), column), value);
}

void TQDBForm::setModalResult(int result)
{
    m_modalResult = result;
    // A result of 0 is only recorded; 1 (Aceptar) or 2 (Cancelar) closes the window through
    // finish.
    if (result != 0)
        finish();
}

QPushButton *TQDBForm::addResultButton(const QString &text, int result, const QString &objectName)
{
    auto *button = new QPushButton(text, this);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setProperty("modalResult", result);
    // The button is not auto-default, so Enter never presses a result button; the event filter
    // uses Enter to move the focus instead.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, result] { framework::safeCall([&] { setModalResult(result); }); });
    return button;
}

void TQDBForm::FormShow()
{
    // Each showing starts with no result, so a window shown again after a refused save needs a new
    // button press.
    m_modalResult = 0;
    if (auto *tabs = findChild<QTabWidget *>(QStringLiteral("TabControl"))) {
        tabs->setCurrentIndex(0);
        if (QWidget *page = tabs->currentWidget())
            page->setFocus();
    }
    // A deletion shows the record read-only: every input greyed, the dialog buttons usable.
    const bool enabled = Tag != 3;
    // Buttons with a modalResult other than 0 are left out, so Aceptar and Cancelar stay enabled
    // for a deletion.
    for (QWidget *w : findChildren<QWidget *>()) {
        const bool input = qobject_cast<QLineEdit *>(w) || qobject_cast<QCheckBox *>(w)
                           || qobject_cast<QComboBox *>(w) || qobject_cast<QPlainTextEdit *>(w)
                           || qobject_cast<QTextEdit *>(w) || qobject_cast<QLabel *>(w)
                           || qobject_cast<QTableView *>(w) || qobject_cast<QAbstractSpinBox *>(w)
                           || qobject_cast<QToolBar *>(w)
                           || (qobject_cast<QPushButton *>(w) && w->property("modalResult").toInt() == 0);
        // Parts of a composite input (a combo box's own line edit) follow their input.
        if (input && !qobject_cast<QComboBox *>(w->parentWidget()))
            w->setEnabled(enabled);
    }
}

void TQDBForm::showEvent(QShowEvent *event)
{
    // The window configuration is applied only on the first show.
    if (!m_configured) {
        m_configured = true;
        framework::setMainConfig(this);
    }
    QDialog::showEvent(event);
    // A spontaneous show, such as the desktop restoring the window, is not a new opening: it
    // leaves FormShow and m_open alone.
    if (!event->spontaneous()) {
        m_open = true;
        framework::safeCall([this] { FormShow(); });
    }
}

void TQDBForm::closeEvent(QCloseEvent *event)
{
    QDialog::closeEvent(event);
    // A close that was refused does not end the edit.
    if (event->isAccepted())
        finish();
}

void TQDBForm::reject()
{
    // Escape: closes with the dialog result left as it is (0).
    finish();
}

void TQDBForm::finish()
{
    // m_open limits finish to one run per opening. A close after a result button has already
    // closed the window, or a second Escape, finds it false and does nothing.
    if (!m_open)
        return;
    m_open = false;
    // Only Aceptar (1) writes the input still being edited into the copy. Results 2 and 0 leave
    // the copy as the inputs last submitted it.
    if (m_modalResult == 1)
        submitInputs();
    hide();
    // The layout and FormClose come before onClosed, so the list window's handler sees the window
    // already hidden and its result fixed.
    framework::safeCall([this] {
        framework::setGridLayout(this, TagString, true);
        FormClose();
    });
    if (onClosed)
        framework::safeCall(onClosed);
}

bool TQDBForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    auto *widget = qobject_cast<QWidget *>(watched);
    // While a drop-down's list is open, Escape goes to the list first. Any other Escape closes the
    // window with its current result.
    if (key->key() == Qt::Key_Escape) {
        // Escape closes the window from any input (a line edit would keep it).
        if (auto *combo = qobject_cast<QComboBox *>(watched); combo && combo->view()->isVisible())
            return QDialog::eventFilter(watched, event);
        reject();
        return true;
    }
    if (key->text() == QLatin1String(".")) {
        auto *edit = qobject_cast<QLineEdit *>(watched);
        // Only line edits with a non-empty "displayFormat" property get the comma; elsewhere '.'
        // is typed as it is.
        if (edit && !edit->property("displayFormat").toString().isEmpty()) {
            edit->insert(QStringLiteral(","));
            return true;
        }
        return QDialog::eventFilter(watched, event);
    }
    // Multi-line editors and grids keep Enter for themselves.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && widget
        && !qobject_cast<QPlainTextEdit *>(watched) && !qobject_cast<QTextEdit *>(watched)
        && !qobject_cast<QTableView *>(watched)) {
        // Enter moves to the next input; it never confirms the window.
        if (auto *combo = qobject_cast<QComboBox *>(watched); combo && combo->view()->isVisible())
            return QDialog::eventFilter(watched, event);
        focusNextChild();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
