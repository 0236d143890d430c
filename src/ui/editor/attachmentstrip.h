#pragma once

#include <QComboBox>
#include <QListWidget>

// The attachments of a campaign: each item holds a file's full path and shows its
// name. The same file may be listed twice. Delete removes the selected items.
class TAttachmentStrip : public QListWidget
{
    Q_OBJECT
public:
    explicit TAttachmentStrip(QWidget *parent = nullptr);

    void AddAttachment(const QString &sFile);
    void setPaths(const QStringList &paths);
    QStringList paths() const;
    // Removes the selected items; returns how many.
    int removeSelected();

signals:
    void countChanged(int count);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// A look-up box over the rows of a data-module model: shows one column and holds
// the key column of the chosen row (its "key" property, null when none chosen).
class TLookupCombo : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant key READ key WRITE setKey USER true)
public:
    explicit TLookupCombo(QWidget *parent = nullptr);

    // Fills the box from rows of a model; an empty first entry stands for none.
    void fill(const QAbstractItemModel *model, const QString &keyColumn, const QString &textColumn);
    QVariant key() const;
    void setKey(const QVariant &key);
};
