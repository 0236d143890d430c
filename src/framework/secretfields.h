#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariant>

class TQDBFormList;

// Keeps the password inputs of a record window out of the database when the
// passwords live in the desktop's password store. The inputs stay bound to their
// columns of the window's one-row copy, which only ever holds them in memory: when
// the edit window opens, the copy receives what the store holds for the row (read
// at start-up, off the user-interface thread); before the list window writes the
// copy the passwords are taken out of it, and once the row is written they go to
// the store (a deleted row's entries are removed). A password the store refuses
// stays in the database, and the user is told why. Without a store nothing changes:
// the columns are written as before.
class TSecretFields : public QObject
{
    Q_OBJECT
public:
    // columns: the password columns of the list window's table.
    static TSecretFields *attach(TQDBFormList *list, const QStringList &columns);

private:
    TSecretFields(TQDBFormList *list, const QStringList &columns);
    bool active() const;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void load();
    void takeOut();
    void applied(bool written);
    void tellWhenKeptInDatabase();

    TQDBFormList *m_list;
    QStringList m_columns;
    QHash<QString, QVariant> m_loaded;  // what the copy received when the window opened
    QHash<QString, QString> m_loadedBindings;  // the row's server and user then, by column
    QHash<QString, QVariant> m_taken;   // what the user left in the inputs
    QHash<QString, QVariant> m_shownInDatabase;  // without a store: what the inputs showed when the window opened
};
