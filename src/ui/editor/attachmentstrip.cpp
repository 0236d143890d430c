/*
 * Lists a campaign's attachments as a wrapping strip of file names. Each item keeps the full path
 * under Qt::UserRole, so paths() hands back exactly what was added, in order, and countChanged
 * follows each change. TLookupCombo fills itself from two columns of a model, found by field name,
 * and maps the chosen entry to its key.
 */
#include "attachmentstrip.h"

#include "framework/windowsetup.h"

#include <QFileInfo>
#include <QKeyEvent>

TAttachmentStrip::TAttachmentStrip(QWidget *parent) : QListWidget(parent)
{
    setObjectName(QStringLiteral("ListAttachments"));
    setAccessibleName(QStringLiteral("Adjuntos"));
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Leaves room for two lines of text plus a margin of 8 pixels.
    setFixedHeight(fontMetrics().height() * 2 + 8);
}

void TAttachmentStrip::AddAttachment(const QString &sFile)
{
    // Backslashes become slashes only for the shown name, so C:\docs\a.pdf shows a.pdf on any
    // platform; the item's data keeps the path as given.
    auto *item = new QListWidgetItem(QFileInfo(QString(sFile).replace(u'\\', u'/')).fileName(), this);
    item->setData(Qt::UserRole, sFile);
    item->setToolTip(sFile);
    emit countChanged(count());
}

void TAttachmentStrip::setPaths(const QStringList &paths)
{
    clear();
    for (const QString &path : paths)
        AddAttachment(path);
    // Emitted once more after the loop, so an empty list also reports 0 after clear().
    emit countChanged(count());
}

QStringList TAttachmentStrip::paths() const
{
    QStringList result;
    for (int i = 0; i < count(); ++i)
        result << item(i)->data(Qt::UserRole).toString();
    return result;
}

int TAttachmentStrip::removeSelected()
{
    const QList<QListWidgetItem *> selected = selectedItems();
    // Deleting a QListWidgetItem takes it out of the list.
    qDeleteAll(selected);
    if (!selected.isEmpty())
        emit countChanged(count());
    return int(selected.size());
}

void TAttachmentStrip::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        removeSelected();
        return;
    }
    QListWidget::keyPressEvent(event);
}

TLookupCombo::TLookupCombo(QWidget *parent) : QComboBox(parent)
{
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(20);
}

void TLookupCombo::fill(const QAbstractItemModel *model, const QString &keyColumn, const QString &textColumn)
{
    clear();
    addItem(QString(), QVariant());
    if (!model)
        return;
    int keyCol = -1, textCol = -1;
    for (int c = 0; c < model->columnCount(); ++c) {
        const QString name = framework::columnFieldName(model, c);
        // Field names match whatever their case; if either column is missing, only the empty entry
        // is left.
        if (name.compare(keyColumn, Qt::CaseInsensitive) == 0)
            keyCol = c;
        if (name.compare(textColumn, Qt::CaseInsensitive) == 0)
            textCol = c;
    }
    if (keyCol < 0 || textCol < 0)
        return;
    for (int r = 0; r < model->rowCount(); ++r)
        addItem(model->index(r, textCol).data().toString(), model->index(r, keyCol).data());
}

QVariant TLookupCombo::key() const
{
    return currentData();
}

void TLookupCombo::setKey(const QVariant &key)
{
    int at = 0;
    // A null or empty key picks the empty entry. Otherwise keys compare as text, the last matching
    // row wins, and no match also falls back to the empty entry.
    if (!key.isNull() && key.toString() != QString())
        for (int i = 1; i < count(); ++i)
            if (itemData(i).toString() == key.toString())
                at = i;
    setCurrentIndex(at);
}
