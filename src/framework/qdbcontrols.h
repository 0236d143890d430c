#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QVariant>

// A check box bound to a flag column: shown ticked exactly when the column's value,
// read as text, is not "0" (so an empty column shows ticked). A change by the user
// writes the column: 1 when ticked, 0 when not; an untouched box gives back the value
// it was shown with, except an empty column, which is stored as shown (1): what the
// user saw ticked is never read as 0 afterwards.
class TQDBCheckBox : public QCheckBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant dbValue READ dbValue WRITE setDbValue USER true)
public:
    explicit TQDBCheckBox(const QString &text, QWidget *parent = nullptr);

    QVariant dbValue() const;
    void setDbValue(const QVariant &value);

private:
    QVariant m_loaded;
    bool m_touched = false;
    bool m_loading = false;
};

// A drop-down list bound to a text column: it stores the chosen item's text and shows
// the item whose text is the column's value (none when no item matches).
class TQDBComboBox : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QString dbText READ dbText WRITE setDbText USER true)
public:
    explicit TQDBComboBox(QWidget *parent = nullptr);

    QString dbText() const;
    void setDbText(const QString &text);
};
