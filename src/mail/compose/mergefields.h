#pragma once

#include <QString>
#include <QStringList>

class QSqlRecord;

// One recipient as the merge sees it: column names in the list's order and each
// column's value already converted to text (a null value is the empty text).
struct TMergeRecord
{
    QStringList fields;
    QStringList values;

    TMergeRecord() = default;
    TMergeRecord(QStringList names, QStringList texts)
        : fields(std::move(names)), values(std::move(texts)) {}

    // Columns of a database row, in its order, by the dataset's text conversion.
    static TMergeRecord fromSqlRecord(const QSqlRecord &record);

    int count() const { return int(fields.size()); }
    // The value of the first column whose name equals name without regard to
    // letter case; empty when there is none.
    QString value(const QString &name) const;
    // The value for a column found by its exact name; null QString when missing.
    QString exactValue(const QString &name) const;
};

namespace mail {
// The merge rule: for each column in order, every "[[" + name + "]]" (exact,
// case-sensitive) is replaced by the column's value, verbatim. Unknown tags stay.
QString merge(const QString &text, const TMergeRecord &record);

// The same rule over several texts in one pass of the columns (for each column:
// the first text, then the second, ...), as the campaign composition does it.
void mergeTexts(const TMergeRecord &record, QList<QString *> texts);

// The SMS sender's step: its merged text for one recipient.
QString composeSMS(const QString &sTemplateBodyText, const TMergeRecord &record);

// The merge half of the editor's preview. Without a record nothing changes.
// Otherwise sSubject and sBody are each merged when they contain "[[".
void previewData(const TMergeRecord *record, QString &sSubject, QString &sBody);

// A ";" separated list (addresses, attachment paths): pieces trimmed, empty
// pieces dropped, order kept.
QStringList splitList(const QString &text);
} // namespace mail
