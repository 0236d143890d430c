/*
 * Converts between a column's stored value and what a check box or drop-down list shows. The check
 * box keeps the loaded value, so a box the user never touched hands that value back unchanged.
 */
#include "qdbcontrols.h"

#include <QLineEdit>

TQDBCheckBox::TQDBCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent)
{
    setProperty("dataField", true);
    connect(this, &QCheckBox::toggled, this, [this] {
        // Only the user's changes count; the setChecked inside setDbValue runs while m_loading is
        // set.
        if (!m_loading)
            m_touched = true;
    });
}

QVariant TQDBCheckBox::dbValue() const
{
    if (!m_touched && !m_loaded.isNull() && !m_loaded.toString().isEmpty())
        return m_loaded;
    return isChecked() ? 1 : 0;
}

void TQDBCheckBox::setDbValue(const QVariant &value)
{
    m_loading = true;
    m_loaded = value;
    m_touched = false;
    setChecked(value.isNull() || value.toString() != QLatin1String("0"));
    m_loading = false;
}

TQDBComboBox::TQDBComboBox(QWidget *parent) : QComboBox(parent) {}

void TQDBComboBox::setDbText(const QString &text)
{
    if (isEditable()) {
        setEditText(text);
        return;
    }
    // When no item matches, the index is -1, which leaves no item selected.
    setCurrentIndex(findText(text, Qt::MatchExactly));
}

QString TQDBComboBox::dbText() const
{
    // The empty item stores the empty text, not NULL.
    const QString text = currentText();
    return text.isNull() ? QStringLiteral("") : text;
}
