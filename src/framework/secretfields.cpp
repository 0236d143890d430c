/*
 * Moves the password columns of a list window's edit window between its one-row copy and the
 * password store. The constructor hooks three moments. A non-spontaneous Show runs load, which
 * fills the copy from the store. The window's onClosed runs takeOut before the list window's own
 * handler writes the copy. The list's updatesApplied signal runs applied, which writes or removes
 * the store entries. m_taken carries the passwords from takeOut to applied, and a non-empty
 * m_taken at load means the window opened again after a refused write.
 */
#include "secretfields.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/secretstore.h"
#include "qdbform.h"
#include "qdbformlist.h"
#include "qmemorytable.h"
#include "safecall.h"

#include <QEvent>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

TSecretFields *TSecretFields::attach(TQDBFormList *list, const QStringList &columns)
{
    return new TSecretFields(list, columns);
}

TSecretFields::TSecretFields(TQDBFormList *list, const QStringList &columns)
    : QObject(list), m_list(list), m_columns(columns)
{
    // Without an edit window nothing is hooked, and the object only lives on as a child of the
    // list.
    TQDBForm *form = list->pFormEdit;
    if (!form)
        return;
    form->installEventFilter(this);
    // Before the list window writes the copy.
    std::function<void()> write = form->onClosed;
    // The previous onClosed is captured and called after takeOut, so the passwords are already
    // blank in the copy when it is written.
    form->onClosed = [this, write] {
        framework::safeCall([this] { takeOut(); });
        if (write)
            write();
    };
    connect(list, &TQDBFormList::updatesApplied, this, [this](bool written) { framework::safeCall([&] { applied(written); }); });
}

bool TSecretFields::active() const
{
    TDataModuleMain *dm = core::dataModuleMain();
    return dm && dm->secrets() && dm->secrets()->inStore() && m_list->pFormEdit;
}

bool TSecretFields::eventFilter(QObject *watched, QEvent *event)
{
    // Spontaneous shows, which the window system sends, are ignored; only a show the program
    // causes loads the passwords.
    if (watched == m_list->pFormEdit && event->type() == QEvent::Show && !event->spontaneous())
        framework::safeCall([this] { load(); });
    return QObject::eventFilter(watched, event);
}

void TSecretFields::load()
{
    m_loaded.clear();
    m_shownInDatabase.clear();
    if (!active()) {
        // No store: the inputs show the columns; what they held is kept to tell a
        // password typed now, which goes to the database as it is.
        TQDBForm *form = m_list->pFormEdit;
        for (const QString &column : m_columns)
            m_shownInDatabase.insert(column, form->masterModel()->value(form->masterRow(), column));
        return;
    }
    TQDBForm *form = m_list->pFormEdit;
    TQMemoryTable *copy = form->masterModel();
    const int row = form->masterRow();
    // A window opened again after the database refused the row keeps what the user
    // typed.
    const bool again = !m_taken.isEmpty();
    // A copy shows the passwords of the row it was copied from.
    const qint64 id = form->Tag == 1 ? form->sOldKeyValue.toLongLong() : copy->value(row, m_list->sClave).toLongLong();
    const std::shared_ptr<TSecrets> secrets = core::dataModuleMain()->secrets();
    m_loadedBindings.clear();
    for (const QString &column : m_columns) {
        QVariant value = copy->value(row, column);
        // A password the store keeps for another server or user is not shown.
        const TSecretBinding binding = TSecretBinding::of(copy->record(row), m_list->sTabla, column);
        if (again) {
            value = m_taken.value(column);
        } else if (value.toString().isEmpty() && id != 0) {
            if (const std::optional<QString> stored = secrets->knownFor({m_list->sTabla, column, id}, binding))
                value = *stored;
        }
        // setValue does not count as a user change; m_loaded and m_loadedBindings keep what was
        // shown, so applied can tell an edit from an untouched value.
        copy->setValue(row, column, value);
        m_loaded.insert(column, value);
        m_loadedBindings.insert(column, binding.text);
    }
    m_taken.clear();
}

void TSecretFields::takeOut()
{
    m_taken.clear();
    // An empty m_loaded means load ran without a store; the copy then keeps its passwords and they
    // are written to the database.
    if (!active() || m_loaded.isEmpty())
        return;
    TQDBForm *form = m_list->pFormEdit;
    TQMemoryTable *copy = form->masterModel();
    const int row = form->masterRow();
    if (row < 0)
        return;
    for (const QString &column : m_columns) {
        m_taken.insert(column, copy->value(row, column));
        // Blanking the column in the copy is what keeps the password out of the written row;
        // m_taken holds it for applied.
        copy->setValue(row, column, QVariant());
    }
}

void TSecretFields::tellWhenKeptInDatabase()
{
    TQDBForm *form = m_list->pFormEdit;
    TDataModuleMain *dm = core::dataModuleMain();
    const QHash<QString, QVariant> shown = std::exchange(m_shownInDatabase, {});
    // Tag 3 marks a deletion, for which there is nothing to warn about.
    if (!form || !dm || form->Tag == 3 || form->masterRow() < 0)
        return;
    for (const QString &column : m_columns) {
        const QString value = form->masterModel()->value(form->masterRow(), column).toString();
        // Only a non-empty value that differs as text from what the window showed counts as typed
        // now, and a single warning covers all columns.
        if (!value.isEmpty() && value != shown.value(column).toString()) {
            // Said as the password is saved, not at some later start.
            const QString reason = dm->secrets() ? dm->secrets()->reason() : QString();
            dm->ShowMessage(TMsgKind::Warning, TDataModuleMain::SecretsUnencryptedText(
                                                   reason.isEmpty() ? QStringLiteral("no hay ningún almacén de contraseñas")
                                                                    : reason));
            return;
        }
    }
}

void TSecretFields::applied(bool written)
{
    TQDBForm *form = m_list->pFormEdit;
    if (!written) {
        // Opened again with what the user entered: the passwords go back in.
        if (!m_taken.isEmpty() && form->isVisible()) {
            TQMemoryTable *copy = form->masterModel();
            for (auto it = m_taken.constBegin(); it != m_taken.constEnd(); ++it)
                copy->setValue(form->masterRow(), it.key(), it.value());
        }
        // Once the window is hidden the taken passwords are dropped; while it is visible they stay
        // in m_taken for load, which reads them when the window is shown again.
        if (!form->isVisible())
            m_taken.clear();
        return;
    }
    if (m_taken.isEmpty() || !active()) {
        m_taken.clear();
        if (written && !active())
            tellWhenKeptInDatabase();
        return;
    }
    const QHash<QString, QVariant> taken = std::exchange(m_taken, {});
    TDataModuleMain *dm = core::dataModuleMain();
    const std::shared_ptr<TSecrets> secrets = dm->secrets();
    const qint64 id = form->fieldValue(m_list->sClave).toLongLong();
    const QString table = m_list->sTabla;
    const bool deleted = form->Tag == 3;
    const bool created = form->Tag == 1;
    QString failure;
    QHash<QString, QString> kept;
    const QSqlRecord saved = form->masterModel()->record(form->masterRow());
    core::runAway([&] {
        for (const QString &column : m_columns) {
            const TSecretKey key{table, column, id};
            if (deleted) {
                const TSecretResult r = secrets->remove(key);
                if (!r.ok() && failure.isEmpty())
                    failure = r.error;
                continue;
            }
            const QString value = taken.value(column).toString();
            const QString loaded = m_loaded.value(column).toString();
            // The password goes with the row's server and user as the user left
            // them in the window, where it was shown.
            const QString binding = TSecretBinding::of(saved, table, column).text;
            const bool rebound = binding != m_loadedBindings.value(column);
            // A new row (Tag 1) is always written. Other rows skip a column whose value and
            // binding both match what load showed: "abc" loaded and "abc" left is skipped, but a
            // changed server or user rewrites it.
            if (!created && value == loaded && !rebound)
                continue;  // unchanged
            if (value.isEmpty() && (loaded.isEmpty() || !secrets->known(key)))
                continue;  // none given: asked for when the row is used
            const TSecretResult r = secrets->write(key, value, binding);
            if (!r.ok()) {
                // A refused password is remembered in kept so that it can be written to the
                // database row below.
                kept.insert(column, value);
                if (failure.isEmpty())
                    failure = r.error;
            }
        }
    });
    m_loaded.clear();
    m_loadedBindings.clear();
    if (failure.isEmpty())
        return;
    if (deleted) {
        dm->ShowMessage(TMsgKind::Warning,
                        QStringLiteral("Las contraseñas del registro eliminado no se han podido borrar del almacén de "
                                       "contraseñas: %1")
                            .arg(failure));
        return;
    }
    // Not lost: kept in the database, moved at the next start.
    for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
        QSqlQuery q(dm->Connection());
        q.prepare(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3 = ?").arg(table, it.key(), m_list->sClave));
        q.addBindValue(it.value());
        q.addBindValue(id);
        // The throw leaves applied, and the safeCall around it in the constructor's connection
        // shows the error.
        if (!q.exec())
            throw EPellimoreError(q.lastError().text());
    }
    dm->ShowMessage(TMsgKind::Warning, TDataModuleMain::SecretsInDatabaseText(failure));
}
