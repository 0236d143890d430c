/*
 * Builds the three modal insert dialogs (image, table, link) with fixed object names and
 * accessible names on their widgets, and hands back what was chosen through accessors that read
 * the widgets when called. The image dialog keeps its controls consistent through updateState(),
 * which runs once at construction and again on every edit of the file or URL field and every
 * toggle of a placement radio; request() then packs the choice into a TImageRequest. The table
 * dialog only bounds its three numbers. The link dialog allows OK only while the trimmed address
 * is non-empty.
 */
#include "insertdialogs.h"

#include "core/userinterface.h"
#include "framework/safecall.h"
#include "framework/windowsetup.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// "OK" and "Cancelar", named for tests and screen readers.
QDialogButtonBox *okCancel(QDialog *dialog)
{
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->setObjectName(QStringLiteral("Buttons"));
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ButtonOK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Cancelar"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("ButtonCancelar"));
    // These connections are what make OK and Cancel close the dialog and set its result; without
    // them the buttons would do nothing.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QSpinBox *spinBox(const QString &name, const QString &label, int minimum, int maximum, int value, QWidget *parent)
{
    auto *s = new QSpinBox(parent);
    s->setObjectName(name);
    // The accessible name is the visible label without its colon, so "Ancho:" becomes "Ancho".
    s->setAccessibleName(QString(label).remove(u':'));
    s->setRange(minimum, maximum);
    s->setValue(value);
    return s;
}

QRadioButton *radio(const QString &name, const QString &text, QWidget *parent)
{
    auto *r = new QRadioButton(text, parent);
    r->setObjectName(name);
    return r;
}

} // namespace

// ---------------------------------------------------------------- image

TImageDialog::TImageDialog(TUserInterface &ui, const QStringList &blocks, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("FormImagen"));
    setWindowTitle(QStringLiteral("Insertar imagen"));

    m_file = new QLineEdit(this);
    m_file->setObjectName(QStringLiteral("EditArchivo"));
    m_file->setAccessibleName(QStringLiteral("Archivo"));
    auto *browse = new QToolButton(this);
    browse->setObjectName(QStringLiteral("ButtonArchivo"));
    browse->setText(QStringLiteral("..."));
    browse->setAccessibleName(QStringLiteral("Elegir archivo"));
    // The lambda captures ui by reference, so the interface object must outlive the dialog.
    connect(browse, &QToolButton::clicked, this, [this, &ui] {
        framework::safeCall([&] {
            const QString file = ui.GetOpenFileName(
                QStringLiteral("Insertar imagen"),
                QStringLiteral("Images (*.jpg *.jpeg *.png *.bmp *.gif);;All Files (*)"));
            // A cancelled file chooser returns an empty name, which leaves the current text as it
            // was.
            if (!file.isEmpty())
                m_file->setText(file);
        });
    });
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(m_file, 1);
    fileRow->addWidget(browse);
    m_url = new QLineEdit(this);
    m_url->setObjectName(QStringLiteral("EditURL"));
    m_url->setAccessibleName(QStringLiteral("URL"));
    m_url->setPlaceholderText(QStringLiteral("https://…"));

    auto *align = new QGroupBox(QStringLiteral("Alinear"), this);
    align->setObjectName(QStringLiteral("GroupAlinear"));
    m_atCaret = radio(QStringLiteral("RadioAlCursor"), QStringLiteral("Al cursor"), align);
    m_left = radio(QStringLiteral("RadioIzquierda"), QStringLiteral("Izquierda"), align);
    m_right = radio(QStringLiteral("RadioDerecha"), QStringLiteral("Derecha"), align);
    m_background = radio(QStringLiteral("RadioFondo"), QStringLiteral("Fondo"), align);
    m_atCaret->setChecked(true);
    m_element = new QComboBox(align);
    m_element->setObjectName(QStringLiteral("ComboElemento"));
    m_element->setAccessibleName(QStringLiteral("Elemento del fondo"));
    m_element->addItems(blocks);
    // With no blocks the combo has no selection (-1); request() clamps that to 0.
    m_element->setCurrentIndex(blocks.isEmpty() ? -1 : 0);
    auto *alignLayout = new QGridLayout(align);
    alignLayout->addWidget(m_atCaret, 0, 0);
    alignLayout->addWidget(m_left, 0, 1);
    alignLayout->addWidget(m_right, 0, 2);
    alignLayout->addWidget(m_background, 1, 0);
    alignLayout->addWidget(m_element, 1, 1, 1, 2);
    // A background needs an element to carry it.
    m_background->setEnabled(!blocks.isEmpty());

    m_embed = new QCheckBox(QStringLiteral("Incrustar imagen en el documento"), this);
    m_embed->setObjectName(QStringLiteral("CheckIncrustar"));
    m_embed->setToolTip(QStringLiteral("La imagen viaja dentro del mensaje en lugar de enlazarse"));
    m_embed->setChecked(true);
    // The minimum, 0, is the value shown as "original" by the special value text below; any size
    // from 1 to 10000 is taken as typed.
    m_width = spinBox(QStringLiteral("SpinAncho"), QStringLiteral("Ancho:"), 0, 10000, 0, this);
    m_height = spinBox(QStringLiteral("SpinAlto"), QStringLiteral("Alto:"), 0, 10000, 0, this);
    m_width->setSpecialValueText(QStringLiteral("original"));
    m_height->setSpecialValueText(QStringLiteral("original"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Archivo"), fileRow);
    form->addRow(QStringLiteral("URL"), m_url);
    auto *size = new QHBoxLayout;
    size->addWidget(framework::buddyLabel(QStringLiteral("Ancho:"), m_width, this));
    size->addWidget(m_width);
    size->addSpacing(12);
    size->addWidget(framework::buddyLabel(QStringLiteral("Alto:"), m_height, this));
    size->addWidget(m_height);
    size->addStretch(1);

    m_buttons = okCancel(this);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(align);
    layout->addWidget(m_embed);
    layout->addLayout(size);
    layout->addWidget(m_buttons);

    // These connections are made before the first updateState() call, so the initial state and
    // every later change go through the same rules.
    for (QLineEdit *edit : {m_file, m_url})
        connect(edit, &QLineEdit::textChanged, this, &TImageDialog::updateState);
    for (QRadioButton *r : {m_atCaret, m_left, m_right, m_background})
        connect(r, &QRadioButton::toggled, this, &TImageDialog::updateState);
    // At the start both fields are empty and "Al cursor" is checked, so OK, the embed box and the
    // element combo all begin disabled.
    updateState();
    resize(440, sizeHint().height());
}

void TImageDialog::updateState()
{
    const bool hasFile = !m_file->text().trimmed().isEmpty();
    // OK needs a file or a URL that is non-blank after trimming; whitespace alone does not count.
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(hasFile || !m_url->text().trimmed().isEmpty());
    // A typed file disables the URL field, and request() then drops the URL, so the file always
    // wins.
    m_url->setEnabled(!hasFile);
    m_element->setEnabled(m_background->isChecked());
    // A background is referred to by its address; an image file is embedded
    // only when it goes into the text.
    m_embed->setEnabled(hasFile && !m_background->isChecked());
    // A background uses no size, so both spin boxes are disabled while it is chosen.
    m_width->setEnabled(!m_background->isChecked());
    m_height->setEnabled(!m_background->isChecked());
}

TImageRequest TImageDialog::request() const
{
    TImageRequest r;
    r.file = m_file->text().trimmed();
    // If both fields hold text, the URL is discarded, which matches the disabled URL field.
    r.url = r.file.isEmpty() ? m_url->text().trimmed() : QString();
    // When "Al cursor" is checked, no branch runs and the request keeps the placement it was
    // constructed with.
    if (m_left->isChecked())
        r.placement = TImageRequest::Left;
    else if (m_right->isChecked())
        r.placement = TImageRequest::Right;
    else if (m_background->isChecked())
        r.placement = TImageRequest::Background;
    // This only matters for a background, and a background cannot be chosen when the list is
    // empty, so the clamped 0 is then unused.
    r.element = qMax(0, m_element->currentIndex());
    // The check box starts checked, but it counts only while enabled. For example, a URL-only
    // image or a background gives embed = false.
    r.embed = m_embed->isEnabled() && m_embed->isChecked();
    // A value of 0 means "original" and is passed on as 0.
    r.width = m_width->value();
    r.height = m_height->value();
    return r;
}

// ---------------------------------------------------------------- table

TTableDialog::TTableDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("FormTabla"));
    setWindowTitle(QStringLiteral("Insertar tabla"));
    // Columns range from 1 to 50, rows from 1 to 500 and the border from 0 to 20, starting at 3, 3
    // and 0. These labels have no colon, so the accessible name equals the label.
    m_columns = spinBox(QStringLiteral("SpinColumnas"), QStringLiteral("Columnas"), 1, 50, 3, this);
    m_rows = spinBox(QStringLiteral("SpinFilas"), QStringLiteral("Filas"), 1, 500, 3, this);
    m_border = spinBox(QStringLiteral("SpinBorde"), QStringLiteral("Borde"), 0, 20, 0, this);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Columnas"), m_columns);
    form->addRow(QStringLiteral("Filas"), m_rows);
    form->addRow(QStringLiteral("Borde"), m_border);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    // The button box is not stored. The caller learns of acceptance from the dialog's result and
    // reads the numbers through the accessors.
    layout->addWidget(okCancel(this));
}

int TTableDialog::columns() const
{
    return m_columns->value();
}

int TTableDialog::rows() const
{
    return m_rows->value();
}

int TTableDialog::border() const
{
    return m_border->value();
}

// ---------------------------------------------------------------- link

TLinkDialog::TLinkDialog(const QString &address, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("FormEnlace"));
    setWindowTitle(QStringLiteral("Insertar enlace"));
    m_address = new QLineEdit(address, this);
    m_address->setObjectName(QStringLiteral("EditLinkAddress"));
    m_address->setAccessibleName(QStringLiteral("Dirección del enlace"));
    m_address->setPlaceholderText(QStringLiteral("https://…"));
    m_address->setMinimumWidth(320);
    auto *buttons = okCancel(this);
    auto *ok = buttons->button(QDialogButtonBox::Ok);
    // The starting address sets the initial state, so a blank or all-space address opens with OK
    // disabled.
    ok->setEnabled(!address.trimmed().isEmpty());
    // The same trimmed test runs on every edit, so OK follows the field as the user types.
    connect(m_address, &QLineEdit::textChanged, ok, [ok](const QString &text) { ok->setEnabled(!text.trimmed().isEmpty()); });
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Dirección"), m_address);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

QString TLinkDialog::address() const
{
    // Trimming here matches the test that enabled OK, so an accepted dialog never returns an empty
    // address.
    return m_address->text().trimmed();
}
