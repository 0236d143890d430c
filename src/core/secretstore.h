#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class QSqlRecord;
class TUserInterface;

// The passwords of the application's rows: a sending account's SMTP and mailbox
// passwords and a server list's password. They live in the desktop's password
// store, one entry per row and column, named after the database they belong to;
// the database columns stay empty. Without a store they stay in the columns.

// One secret column: its table, the table's key, the column and the inputs that
// say whether a password is needed at all (a user name) and how the row is called.
struct TSecretColumn
{
    QString table;
    QString keyField;
    QString column;
    QString userField;
    QString nameField;
};
namespace core {
// ACCOUNTS.SMTPPassword, ACCOUNTS.POP3Password, MAILLISTS.Pass.
const QList<TSecretColumn> &secretColumns();
} // namespace core

// The secret of one row.
struct TSecretKey
{
    QString table;
    QString column;
    qint64 id = 0;

    // The entry's name in the store: "<database id>/<table>/<id>/<column>".
    QString entryName(const QString &databaseId) const;
    bool operator==(const TSecretKey &o) const { return table == o.table && column == o.column && id == o.id; }
};
inline size_t qHash(const TSecretKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.table, key.column, key.id);
}

// What a password was saved for: the server and the user of its row (and how
// the connection to it is secured). A row whose binding differs from its
// entry's gets no password from the store: a database file (a restored backup)
// that keeps the entries' names but points a row at another server must not
// send it the password saved for the first one.
struct TSecretBinding
{
    QString text;    // as kept in the store; empty when the row names no server
    QString server;  // "host:port", as the question names it

    // The binding of a secret column of a row of ACCOUNTS (the SMTP or the
    // incoming server's host, port, user and encryption) or MAILLISTS (the
    // connection string's provider, server, port and user).
    static TSecretBinding of(const QSqlRecord &row, const QString &table, const QString &column);
};

// The outcome of a store request. error is a Spanish text (never the secret).
struct TSecretResult
{
    enum Status { Ok, NotFound, Unavailable, Failed };
    Status status = Failed;
    QString value;
    QString error;

    bool ok() const { return status == Ok; }
};

// A password store. The calls block until the store answers (or a time-out) and may
// be made from any thread; on the user-interface thread the window keeps painting
// while it waits, but user input waits too, so windows prefer a thread of their own.
class TSecretStore
{
public:
    virtual ~TSecretStore() = default;
    virtual TSecretResult read(const QString &entry) = 0;
    virtual TSecretResult write(const QString &entry, const QString &secret) = 0;
    virtual TSecretResult remove(const QString &entry) = 0;
};

// The desktop's store through QtKeychain: the Secret Service (GNOME Keyring,
// KWallet) on Linux, the Credential Manager on Windows, the Keychain on macOS.
// Entries belong to the service "Pellimore"; no clear-text fallback file is ever
// written. Every request runs on one thread of the process's own, as QtKeychain
// requires.
class TKeychainSecretStore : public TSecretStore
{
public:
    explicit TKeychainSecretStore(const QString &service = QStringLiteral("Pellimore"), int timeoutMs = 30000);

    // Whether a store is there to ask, without starting one: on Linux a session
    // bus on which a Secret Service or KWallet already runs. The environment
    // variable PELLIMORE_SECRET_STORE=none turns the store off. reason says, in
    // Spanish, why there is none.
    static bool probe(QString *reason = nullptr);

    TSecretResult read(const QString &entry) override;
    TSecretResult write(const QString &entry, const QString &secret) override;
    TSecretResult remove(const QString &entry) override;

private:
    enum class Op { Read, Write, Remove };
    TSecretResult run(Op op, const QString &entry, const QString &secret);

    QString m_service;
    int m_timeoutMs;
};

// A store in memory (tests, and tools that must not touch the desktop's store).
class TMemorySecretStore : public TSecretStore
{
public:
    TSecretResult read(const QString &entry) override;
    TSecretResult write(const QString &entry, const QString &secret) override;
    TSecretResult remove(const QString &entry) override;
    QHash<QString, QString> entries() const;

private:
    mutable QMutex m_lock;
    QHash<QString, QString> m_entries;
};

// The passwords of one database for one run of the application: whether they are in
// a store (and which), the database's identifier, what was read from the store at
// start-up or written since, and the questions the user declined. Thread-safe.
class TSecrets
{
public:
    // store null: no store available, for the reason given; the passwords stay in
    // the database.
    TSecrets(std::shared_ptr<TSecretStore> store, const QString &databaseId, const QString &reason = {});

    // Whether passwords go to the store in this run (a store answered at start-up).
    bool inStore() const { return m_store && m_reason.isEmpty(); }
    // The store stopped answering at start-up: the passwords not moved stay in the
    // database for this run; what was read from the store is still used. Called
    // before the object is shared.
    void setUnavailable(const QString &reason) { m_reason = reason; }
    QString reason() const { return m_reason; }
    QString databaseId() const { return m_databaseId; }
    TSecretStore *store() const { return m_store.get(); }

    // What the store holds for the row, as far as this run knows (read at start-up,
    // written or asked since): nothing when it has no entry.
    std::optional<QString> known(const TSecretKey &key) const;
    // The same, only when the entry was saved for that binding.
    std::optional<QString> knownFor(const TSecretKey &key, const TSecretBinding &binding) const;
    void setKnown(const TSecretKey &key, const QString &value, const QString &binding = {});

    // Store requests for the row's entry and the binding kept beside it (the
    // entry's name with "#servidor"); a success updates what is known. An entry
    // written without a binding (or from before bindings) is bound to nothing.
    TSecretResult read(const TSecretKey &key);
    TSecretResult write(const TSecretKey &key, const QString &value, const QString &binding = {});
    TSecretResult remove(const TSecretKey &key);
    // Binds a known entry that has no binding (one saved before entries were
    // bound, or just moved out of its row) to the binding given, for this run and
    // in the store; one that has a binding keeps it. Only for rows the entries
    // were saved with: never for those of a restored copy.
    TSecretResult bindUnbound(const TSecretKey &key, const QString &binding, bool keepInStore = true);
    // Removes the entries of every secret column of a row of table.
    void removeRow(const QString &table, qint64 id);

    // The password a row needs now. value is the column's content (a password not
    // yet moved, or a database without a store); user says whether one is needed.
    // Otherwise what the store holds for the row's binding; an entry missing from
    // it, or saved for another server or user, is asked for (on the user-interface
    // thread, when ui is given and the user has not declined it in this run), with
    // rowName and the row's server in the question, and kept in the store bound to
    // the row. Empty when nothing is known.
    QString password(const TSecretKey &key, const QString &value, const QString &user, const QString &rowName,
                     TUserInterface *ui, const TSecretBinding &binding);

    // The question for a password missing from the store.
    static QString question(const TSecretKey &key, const QString &rowName);
    // The question for a password the store keeps for another server or user.
    static QString question(const TSecretKey &key, const QString &rowName, const TSecretBinding &binding);

private:
    std::shared_ptr<TSecretStore> m_store;
    QString m_databaseId;
    QString m_reason;
    mutable QMutex m_lock;
    QHash<TSecretKey, QString> m_known;
    QHash<TSecretKey, QString> m_bindings;  // of the known entries (none: bound to nothing)
    QSet<TSecretKey> m_declined;
};

namespace core {
// Runs fn and waits for it: on the user-interface thread on a thread of its own
// while the window keeps painting (user input waits), elsewhere at once.
void runAway(const std::function<void()> &fn);
} // namespace core

// Gives the password of a column of a row read from ACCOUNTS or MAILLISTS, as
// TSecrets::password gives it: with the secrets of a database, what its store keeps
// for the row (one missing is asked for through ui, when given); without, the
// column itself. The caller says whose secrets (TDataModuleMain::Passwords()).
class TPasswordResolver
{
public:
    TPasswordResolver() = default;
    TPasswordResolver(std::shared_ptr<TSecrets> secrets, TUserInterface *ui)
        : m_secrets(std::move(secrets)), m_ui(ui)
    {
    }

    QString password(const QSqlRecord &row, const QString &table, const QString &column) const;

private:
    std::shared_ptr<TSecrets> m_secrets;
    TUserInterface *m_ui = nullptr;
};
