/*
 * Formats a grid's cells in the view's locale. Dates and date-times use dateFormat when it is set.
 * A column with a format shows its numbers with as many decimals as the format has characters
 * after its first '.'. Every other value keeps the base delegate's text.
 */
#include "displayformatdelegate.h"

#include <QDate>
#include <QDateTime>

QString TDisplayFormatDelegate::displayText(const QVariant &value, const QLocale &locale) const
{
    if (!dateFormat.isEmpty()) {
        if (value.typeId() == QMetaType::QDate)
            return value.toDate().toString(dateFormat);
        if (value.typeId() == QMetaType::QDateTime)
            return value.toDateTime().toString(dateFormat);
    }
    return QStyledItemDelegate::displayText(value, locale);
}

void TDisplayFormatDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const QString format = columnFormats.value(index.column());
    if (!format.isEmpty() && (option->features & QStyleOptionViewItem::HasDisplay)) {
        bool ok = false;
        const double number = index.data().toDouble(&ok);
        if (ok)
            option->text = option->locale.toString(number, 'f', int(format.contains(u'.') ? format.section(u'.', 1).size() : 0));
    }
}
