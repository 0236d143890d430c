#pragma once

#include <QHash>
#include <QStyledItemDelegate>

// Shows a grid's values with per-column display formats: dates day first, and
// numbers through a QString::arg-style pattern when a column has one.
class TDisplayFormatDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QHash<int, QString> columnFormats;  // column -> format; empty: the value as it is
    QString dateFormat;

    QString displayText(const QVariant &value, const QLocale &locale) const override;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};
