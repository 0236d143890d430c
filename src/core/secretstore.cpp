/*
 * Keeps row passwords in a password store instead of the database. TSecretKey names one entry per
 * database, table, row and column. TSecretBinding records the server and user a password was saved
 * for. TSecrets caches what a TSecretStore holds, checks bindings and asks the user for missing
 * passwords. TKeychainSecretStore hands each request to one worker thread where the QtKeychain
 * jobs run, and blocks the caller on a semaphore; TMemorySecretStore keeps entries in a hash.
 * TPasswordResolver maps a database row to its key and binding and leaves the decision to
 * TSecrets::password.
 */
#include "secretstore.h"

#include "errors.h"
#include "serverconnection.h"
#include "userinterface.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSqlRecord>
#include <QThread>
#include <exception>

#include <qt6keychain/keychain.h>

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#define PELLIMORE_SECRET_SERVICE 1
#endif

// Each item gives the table, its key field, the secret column, the user field that says whether a
// password is needed, and the field that names the row. removeRow() and TPasswordResolver walk
// this list.
const QList<TSecretColumn> &core::secretColumns()
{
    static const QList<TSecretColumn> columns = {
        {QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"), QStringLiteral("SMTPPassword"),
         QStringLiteral("SMTPUserName"), QStringLiteral("AccountName")},
        {QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"), QStringLiteral("POP3Password"),
         QStringLiteral("POP3UserName"), QStringLiteral("AccountName")},
        {QStringLiteral("MAILLISTS"), QStringLiteral("ID_MAILLISTS"), QStringLiteral("Pass"),
         QStringLiteral("UserName"), QStringLiteral("ListName")},
    };
    return columns;
}

QString TSecretKey::entryName(const QString &databaseId) const
{
    // For example, database id "db1", table ACCOUNTS, id 7 and column SMTPPassword give
    // "db1/ACCOUNTS/7/SMTPPassword".
    return QStringLiteral("%1/%2/%3/%4").arg(databaseId, table).arg(id).arg(column);
}

namespace {

// The name of the entry that keeps an entry's binding.
QString bindingEntry(const QString &entry)
{
    // The binding is a sibling entry in the same store, so it is read, written and removed
    // alongside the password entry.
    return entry + QStringLiteral("#servidor");
}

QString rowText(const QSqlRecord &row, const char *name)
{
    const QVariant v = row.value(QLatin1String(name));
    // A SQL NULL gives an empty string, never whatever text the variant might convert to.
    return v.isNull() ? QString() : v.toString();
}

} // namespace

TSecretBinding TSecretBinding::of(const QSqlRecord &row, const QString &table, const QString &column)
{
    // Kept as a JSON array, so that no choice of the parts can give another
    // row's text.
    QString kind, host, user, security, port;
    if (table == QLatin1String("ACCOUNTS") && column == QLatin1String("SMTPPassword")) {
        kind = QStringLiteral("smtp");
        host = rowText(row, "SMTPServer");
        // toInt() gives 0 for a NULL or non-numeric port. A port of "0" later leaves server as the
        // bare host.
        port = QString::number(row.value(QStringLiteral("SMTPPort")).toInt());
        user = rowText(row, "SMTPUserName");
        security = rowText(row, "SMTPUseSSL").trimmed();
    } else if (table == QLatin1String("ACCOUNTS") && column == QLatin1String("POP3Password")) {
        // Any AccountType other than "POP3" is treated as IMAP.
        kind = rowText(row, "AccountType") == QLatin1String("POP3") ? QStringLiteral("pop3") : QStringLiteral("imap");
        host = rowText(row, "POP3Server");
        port = QString::number(row.value(QStringLiteral("POP3Port")).toInt());
        user = rowText(row, "POP3UserName");
        // Unlike SMTP's text column, this security column is a number: nonzero gives "ssl", and
        // zero or NULL gives an empty part.
        security = row.value(QStringLiteral("POP3UseSSL")).toInt() != 0 ? QStringLiteral("ssl") : QString();
    } else if (table == QLatin1String("MAILLISTS") && column == QLatin1String("Pass")) {
        // Where the list connects: its connection string (the other columns only
        // show it in the list window).
        const QString connection = rowText(row, "DBConnectionString");
        try {
            const TServerConnection c = core::parseServerConnectionString(connection);
            kind = c.provider;
            host = c.server;
            port = QString::number(c.port);
            user = c.user;
            security = c.driver;
        } catch (const EPellimoreError &) {
            // An unparsable connection string still gets a binding: kind "?" with the raw string
            // as host. Rows with the same text then match, and rows with different text do not.
            kind = QStringLiteral("?");
            host = connection;
        }
    } else {
        // Any other column gets an empty binding, which knownFor() never matches.
        return {};
    }
    // Every branch ends here, so "SMTP.Host " and "smtp.host" produce the same binding.
    host = host.trimmed().toLower();
    TSecretBinding b;
    // For example, smtp, smtp.host, 587, user1, tls gives
    // ["smtp","smtp.host","587","user1","tls"].
    b.text = QString::fromUtf8(
        QJsonDocument(QJsonArray{kind, host, port, user, security}).toJson(QJsonDocument::Compact));
    // For example, host smtp.host with port 587 gives "smtp.host:587"; with port 0 it gives just
    // "smtp.host".
    b.server = port == QLatin1String("0") ? host : host + u':' + port;
    return b;
}

// ---------------------------------------------------------------------------
// QtKeychain

namespace {

// QtKeychain queues its jobs in one object of the process that is not safe to use
// from several threads: every job is created, started and finished on this thread.
class KeychainThread
{
public:
    static QObject *context()
    {
        // Created once, on the first request, and never deleted; the post routine stops its
        // thread.
        static KeychainThread *instance = new KeychainThread;
        return instance->m_context;
    }

private:
    KeychainThread()
    {
        m_thread.setObjectName(QStringLiteral("secret store"));
        // moveToThread needs an object without a parent. Queued calls sent to m_context then run
        // on m_thread.
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.start();
        // Stopped with the application, so no thread outlives it.
        s_thread = &m_thread;
        // Post routines run while QCoreApplication is destroyed. Quitting and waiting here means
        // no keychain job is still running after the application object is gone.
        qAddPostRoutine([] {
            s_thread->quit();
            s_thread->wait();
        });
    }
    // Static because qAddPostRoutine takes a plain function, so its lambda cannot capture
    // anything.
    static inline QThread *s_thread = nullptr;
    QThread m_thread;
    QObject *m_context;
};

// What a request hands back across threads.
struct Pending
{
    // Released once by the job's finished handler and acquired by the waiting caller.
    QSemaphore done;
    // Written on the keychain thread before the release, so the semaphore orders this write before
    // the caller reads it.
    TSecretResult result;
};

// Maps QtKeychain error codes to the four statuses. A read job's text is copied only on success.
// CouldNotDeleteEntry, OtherError and any code not listed fall through to Failed.
TSecretResult fromJob(QKeychain::Job *job)
{
    TSecretResult r;
    const QString detail = job->errorString();
    switch (job->error()) {
    case QKeychain::NoError:
        r.status = TSecretResult::Ok;
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job))
            r.value = read->textData();
        return r;
    case QKeychain::EntryNotFound:
        r.status = TSecretResult::NotFound;
        r.error = QStringLiteral("La contraseña no está en el almacén de contraseñas.");
        return r;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        r.status = TSecretResult::Unavailable;
        r.error = QStringLiteral("No hay ningún almacén de contraseñas disponible (%1).").arg(detail);
        return r;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        r.status = TSecretResult::Unavailable;
        r.error = QStringLiteral("El almacén de contraseñas ha denegado el acceso (%1).").arg(detail);
        return r;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError:
        break;
    }
    r.status = TSecretResult::Failed;
    r.error = QStringLiteral("Error del almacén de contraseñas: %1").arg(detail);
    return r;
}

// Waits for a request; on the user-interface thread the application keeps
// painting meanwhile.
bool waitFor(QSemaphore &done, int timeoutMs)
{
    // With no application, or off the user-interface thread, the wait simply blocks for up to
    // timeoutMs.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return done.tryAcquire(1, timeoutMs);
    QDeadlineTimer deadline(timeoutMs);
    // Polls every 10 ms and processes non-input events between polls: painting and timers continue
    // while clicks and keys wait. The deadline is checked only after a failed poll.
    while (!done.tryAcquire(1, 10)) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    return true;
}

} // namespace

TKeychainSecretStore::TKeychainSecretStore(const QString &service, int timeoutMs)
    : m_service(service), m_timeoutMs(timeoutMs)
{
}

bool TKeychainSecretStore::probe(QString *reason)
{
    auto no = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    // Checked first, so the setting turns the store off on every platform.
    if (qEnvironmentVariable("PELLIMORE_SECRET_STORE").compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return no(QStringLiteral("el almacén de contraseñas está desactivado (PELLIMORE_SECRET_STORE=none)"));
#ifdef PELLIMORE_SECRET_SERVICE
    // Never let the bus library start a bus (autolaunch) or the bus start a store
    // (activation): a store that is not running now counts as none.
    const QString runtimeBus = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    // Without an explicit bus address, the bus socket under XDG_RUNTIME_DIR must already exist
    // before sessionBus() is touched.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
        && (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || !QFileInfo::exists(runtimeBus)))
        return no(QStringLiteral("no hay una sesión de escritorio (bus D-Bus de sesión)"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return no(QStringLiteral("no se puede conectar con el bus D-Bus de la sesión (%1)").arg(bus.lastError().message()));
    QDBusConnectionInterface *names = bus.interface();
    // Asks only whether a name is registered, which starts no service. The first running Secret
    // Service or KWallet name is enough.
    for (const char *service : {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6"}) {
        const QDBusReply<bool> running = names->isServiceRegistered(QString::fromLatin1(service));
        // A failed reply counts as not running.
        if (running.isValid() && running.value())
            return true;
    }
    return no(QStringLiteral("no está en marcha ningún almacén de contraseñas del escritorio"));
#else
    // On other platforms probe answers true unless the environment variable turned the store off.
    return true;
#endif
}

TSecretResult TKeychainSecretStore::run(Op op, const QString &entry, const QString &secret)
{
    // Shared so the result outlives a timed-out wait: the job's handler still holds it and writes
    // into it after run() has returned.
    auto pending = std::make_shared<Pending>();
    // The lambda captures copies and not this, so a job that finishes late touches nothing of the
    // store object.
    const QString service = m_service;
    QMetaObject::invokeMethod(
        KeychainThread::context(),
        [pending, op, entry, secret, service] {
            QKeychain::Job *job = nullptr;
            switch (op) {
            case Op::Read: job = new QKeychain::ReadPasswordJob(service); break;
            case Op::Write: {
                auto *write = new QKeychain::WritePasswordJob(service);
                write->setTextData(secret);
                job = write;
                break;
            }
            case Op::Remove: job = new QKeychain::DeletePasswordJob(service); break;
            }
            // setAutoDelete(true) lets QtKeychain delete each job once it has finished.
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(entry);
            // The job itself is the handler's context, so the handler runs on the keychain thread
            // and is disconnected when the job is deleted.
            QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job *finished) {
                pending->result = fromJob(finished);
                pending->done.release();
            });
            job->start();
        },
        Qt::QueuedConnection);
    // After a time-out the caller gets Unavailable. A job that finishes later writes only into the
    // Pending this call no longer reads.
    if (!waitFor(pending->done, m_timeoutMs)) {
        TSecretResult late;
        late.status = TSecretResult::Unavailable;
        late.error = QStringLiteral("El almacén de contraseñas no responde.");
        return late;
    }
    return pending->result;
}

TSecretResult TKeychainSecretStore::read(const QString &entry)
{
    return run(Op::Read, entry, {});
}

TSecretResult TKeychainSecretStore::write(const QString &entry, const QString &secret)
{
    return run(Op::Write, entry, secret);
}

TSecretResult TKeychainSecretStore::remove(const QString &entry)
{
    TSecretResult r = run(Op::Remove, entry, {});
    if (r.status == TSecretResult::NotFound)
        r.status = TSecretResult::Ok;  // nothing to remove is what was asked for
    return r;
}

// ---------------------------------------------------------------------------
// In memory

TSecretResult TMemorySecretStore::read(const QString &entry)
{
    QMutexLocker locker(&m_lock);
    TSecretResult r;
    const auto it = m_entries.constFind(entry);
    // An entry that holds an empty string is still Ok, distinct from NotFound.
    r.status = it == m_entries.constEnd() ? TSecretResult::NotFound : TSecretResult::Ok;
    if (it != m_entries.constEnd())
        r.value = *it;
    return r;
}

TSecretResult TMemorySecretStore::write(const QString &entry, const QString &secret)
{
    QMutexLocker locker(&m_lock);
    m_entries.insert(entry, secret);
    // Writes and removes in memory cannot fail; removing a missing entry also returns Ok.
    return {TSecretResult::Ok, {}, {}};
}

TSecretResult TMemorySecretStore::remove(const QString &entry)
{
    QMutexLocker locker(&m_lock);
    m_entries.remove(entry);
    return {TSecretResult::Ok, {}, {}};
}

QHash<QString, QString> TMemorySecretStore::entries() const
{
    QMutexLocker locker(&m_lock);
    // Returns a copy made under the lock, so the caller iterates without holding it.
    return m_entries;
}

// ---------------------------------------------------------------------------
// The passwords of one database

TSecrets::TSecrets(std::shared_ptr<TSecretStore> store, const QString &databaseId, const QString &reason)
    : m_store(std::move(store)), m_databaseId(databaseId), m_reason(reason)
{
}

std::optional<QString> TSecrets::known(const TSecretKey &key) const
{
    // Answers from the cache of this run only; no store request is made.
    QMutexLocker locker(&m_lock);
    const auto it = m_known.constFind(key);
    if (it == m_known.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QString> TSecrets::knownFor(const TSecretKey &key, const TSecretBinding &binding) const
{
    QMutexLocker locker(&m_lock);
    const auto it = m_known.constFind(key);
    // An entry with no recorded binding gives an empty value(), which never equals a non-empty
    // binding. Such entries are never returned here, only through known().
    if (it == m_known.constEnd() || binding.text.isEmpty() || m_bindings.value(key) != binding.text)
        return std::nullopt;
    return *it;
}

void TSecrets::setKnown(const TSecretKey &key, const QString &value, const QString &binding)
{
    QMutexLocker locker(&m_lock);
    m_known.insert(key, value);
    // An empty binding drops any old one, so the entry is bound to nothing. Caching a value also
    // clears a decline for the key.
    if (binding.isEmpty())
        m_bindings.remove(key);
    else
        m_bindings.insert(key, binding);
    m_declined.remove(key);
}

TSecretResult TSecrets::read(const TSecretKey &key)
{
    // Without a store, the reason given at construction comes back as the error.
    if (!m_store)
        return {TSecretResult::Unavailable, {}, m_reason};
    TSecretResult r = m_store->read(key.entryName(m_databaseId));
    if (r.ok()) {
        // A NotFound for the binding means "bound to nothing". Any other failure fails the whole
        // read with the value cleared, so no password is cached without its binding being known.
        const TSecretResult bound = m_store->read(bindingEntry(key.entryName(m_databaseId)));
        if (!bound.ok() && bound.status != TSecretResult::NotFound) {
            r = bound;
            r.value.clear();
            return r;
        }
        setKnown(key, r.value, bound.ok() ? bound.value : QString());
    } else if (r.status == TSecretResult::NotFound) {
        QMutexLocker locker(&m_lock);
        m_known.remove(key);
        m_bindings.remove(key);
    }
    return r;
}

TSecretResult TSecrets::write(const TSecretKey &key, const QString &value, const QString &binding)
{
    if (!m_store)
        return {TSecretResult::Unavailable, {}, m_reason};
    const QString entry = key.entryName(m_databaseId);
    // The old binding goes first: a password is never left bound to a server it
    // was not saved for.
    TSecretResult r = m_store->remove(bindingEntry(entry));
    // Each step runs only if the previous one succeeded. If the last step fails, the store keeps
    // the new password with no binding, and knownFor() never gives that out.
    if (r.ok())
        r = m_store->write(entry, value);
    if (r.ok() && !binding.isEmpty())
        r = m_store->write(bindingEntry(entry), binding);
    if (r.ok()) {
        setKnown(key, value, binding);
    } else {
        QMutexLocker locker(&m_lock);
        // Dropping the cached binding keeps knownFor() from handing out the cached value after a
        // failed write.
        m_bindings.remove(key);
    }
    return r;
}

TSecretResult TSecrets::bindUnbound(const TSecretKey &key, const QString &binding, bool keepInStore)
{
    if (!m_store)
        return {TSecretResult::Unavailable, {}, m_reason};
    {
        // Bound for this run at once; the store keeps it for the next ones.
        QMutexLocker locker(&m_lock);
        // Returns Ok without doing anything when the entry is unknown, already bound, or the
        // binding is empty. An existing binding is never replaced here.
        if (!m_known.contains(key) || m_bindings.contains(key) || binding.isEmpty())
            return {TSecretResult::Ok, {}, {}};
        // The lock is released before the blocking store write, so other callers are not held up
        // by it.
        m_bindings.insert(key, binding);
    }
    if (!keepInStore)
        return {TSecretResult::Ok, {}, {}};
    // If this write fails, the binding set above still holds for this run; only the stored copy is
    // missing.
    return m_store->write(bindingEntry(key.entryName(m_databaseId)), binding);
}

TSecretResult TSecrets::remove(const TSecretKey &key)
{
    if (!m_store)
        return {TSecretResult::Unavailable, {}, m_reason};
    TSecretResult r = m_store->remove(key.entryName(m_databaseId));
    if (r.ok())
        r = m_store->remove(bindingEntry(key.entryName(m_databaseId)));
    if (r.ok()) {
        QMutexLocker locker(&m_lock);
        m_known.remove(key);
        m_bindings.remove(key);
        // Forgetting the decline lets a later password() call ask again.
        m_declined.remove(key);
    }
    return r;
}

void TSecrets::removeRow(const QString &table, qint64 id)
{
    // For ACCOUNTS this removes both the SMTP and the incoming-server entries; MAILLISTS has one.
    for (const TSecretColumn &c : core::secretColumns())
        if (c.table == table)
            remove({c.table, c.column, id});
}

QString TSecrets::question(const TSecretKey &key, const QString &rowName)
{
    QString what;
    if (key.column == QLatin1String("SMTPPassword"))
        what = QStringLiteral("Escriba la contraseña del servidor de salida (SMTP) de la cuenta \"%1\":");
    else if (key.column == QLatin1String("POP3Password"))
        what = QStringLiteral("Escriba la contraseña del servidor de correo entrante de la cuenta \"%1\":");
    else
        what = QStringLiteral("Escriba la contraseña de la lista de contactos \"%1\":");
    // The row name fills %1, so account "Ventas" appears quoted in the question.
    return QStringLiteral("La contraseña no está en el almacén de contraseñas del escritorio.\n") + what.arg(rowName);
}

QString TSecrets::question(const TSecretKey &key, const QString &rowName, const TSecretBinding &binding)
{
    QString what;
    if (key.column == QLatin1String("SMTPPassword"))
        what = QStringLiteral("Escriba la contraseña del servidor de salida (SMTP) %1 de la cuenta \"%2\":");
    else if (key.column == QLatin1String("POP3Password"))
        what = QStringLiteral("Escriba la contraseña del servidor de correo entrante %1 de la cuenta \"%2\":");
    else
        what = QStringLiteral("Escriba la contraseña del servidor %1 de la lista de contactos \"%2\":");
    // A row that names no server has an empty server, shown as "(sin nombre)".
    return QStringLiteral("La contraseña guardada en el almacén de contraseñas es de otro servidor o de otro usuario: "
                          "no se envía a este.\n")
        + what.arg(binding.server.isEmpty() ? QStringLiteral("(sin nombre)") : binding.server, rowName);
}

QString TSecrets::password(const TSecretKey &key, const QString &value, const QString &user, const QString &rowName,
                           TUserInterface *ui, const TSecretBinding &binding)
{
    // A password still in the column, or having no store at all, wins over the store; the column
    // value is returned as it is, empty included.
    if (!value.isEmpty() || !m_store)
        return value;
    if (const std::optional<QString> stored = knownFor(key, binding))
        return *stored;
    // An entry saved for another server or user (or for none) is not given out.
    const bool elsewhere = known(key).has_value();
    // An empty user name means the row needs no password. When inStore() is false, an answer could
    // not be kept, so nothing is asked.
    if (user.isEmpty() || !inStore())
        return {};  // no login, no password; or nothing to ask the store to keep
    QCoreApplication *app = QCoreApplication::instance();
    // Only the user-interface thread may show a dialog; other threads get an empty password.
    if (!ui || !app || QThread::currentThread() != app->thread())
        return {};
    {
        QMutexLocker locker(&m_lock);
        // A decline holds until a later setKnown() or remove() clears it, so repeated uses of the
        // row do not ask again.
        if (m_declined.contains(key))
            return {};
    }
    QString answer;
    if (!ui->AskPassword(elsewhere ? question(key, rowName, binding) : question(key, rowName), answer)) {
        QMutexLocker locker(&m_lock);
        m_declined.insert(key);
        return {};
    }
    TSecretResult written;
    // runAway keeps the window painting while the store request waits. On success, write() caches
    // the answer with the row's binding itself.
    core::runAway([&] { written = write(key, answer, binding.text); });
    if (!written.ok()) {
        // Used for this run all the same; asked again in the next.
        setKnown(key, answer, binding.text);
        ui->MessageBox(TMsgKind::Warning,
                       QStringLiteral("La contraseña no se ha podido guardar en el almacén de contraseñas: %1")
                           .arg(written.error));
    }
    return answer;
}

// Called off the user-interface thread, or with no application, fn runs in place. Otherwise it
// runs on a temporary thread polled every 10 ms with non-input events processed, and any exception
// from fn is caught there and rethrown on the caller's thread.
void core::runAway(const std::function<void()> &fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        fn();
        return;
    }
    std::exception_ptr error;
    // fn and error are captured by reference, which holds because this function returns only after
    // the thread has finished.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    }));
    thread->start();
    while (!thread->wait(10))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (error)
        std::rethrow_exception(error);
}

QString TPasswordResolver::password(const QSqlRecord &row, const QString &table, const QString &column) const
{
    // A missing TSecrets, a column not listed in secretColumns(), or a NULL key field all return
    // this column value as it is.
    const QString value = row.value(column).toString();
    if (!m_secrets)
        return value;
    for (const TSecretColumn &c : core::secretColumns()) {
        if (c.table != table || c.column != column)
            continue;
        const QVariant id = row.value(c.keyField);
        if (id.isNull())
            return value;
        // The user field only has to be non-empty for a password to be needed; the name field
        // fills the question.
        return m_secrets->password({table, column, id.toLongLong()}, value, row.value(c.userField).toString(),
                                   row.value(c.nameField).toString(), m_ui, TSecretBinding::of(row, table, column));
    }
    return value;
}
