#include "secretstore.h"

#include "datamodule.h"
#include "userinterface.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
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

const QList<TSecretColumn> &qSecretColumns()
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
    return QStringLiteral("%1/%2/%3/%4").arg(databaseId, table).arg(id).arg(column);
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
        static KeychainThread *instance = new KeychainThread;
        return instance->m_context;
    }

private:
    KeychainThread()
    {
        m_thread.setObjectName(QStringLiteral("secret store"));
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.start();
        // Stopped with the application, so no thread outlives it.
        s_thread = &m_thread;
        qAddPostRoutine([] {
            s_thread->quit();
            s_thread->wait();
        });
    }
    static inline QThread *s_thread = nullptr;
    QThread m_thread;
    QObject *m_context;
};

// What a request hands back across threads.
struct Pending
{
    QSemaphore done;
    TSecretResult result;
};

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
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return done.tryAcquire(1, timeoutMs);
    QDeadlineTimer deadline(timeoutMs);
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
    if (qEnvironmentVariable("PELLIMORE_SECRET_STORE").compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return no(QStringLiteral("el almacén de contraseñas está desactivado (PELLIMORE_SECRET_STORE=none)"));
#ifdef PELLIMORE_SECRET_SERVICE
    // Never let the bus library start a bus (autolaunch) or the bus start a store
    // (activation): a store that is not running now counts as none.
    const QString runtimeBus = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
        && (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || !QFileInfo::exists(runtimeBus)))
        return no(QStringLiteral("no hay una sesión de escritorio (bus D-Bus de sesión)"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return no(QStringLiteral("no se puede conectar con el bus D-Bus de la sesión (%1)").arg(bus.lastError().message()));
    QDBusConnectionInterface *names = bus.interface();
    for (const char *service : {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6"}) {
        const QDBusReply<bool> running = names->isServiceRegistered(QString::fromLatin1(service));
        if (running.isValid() && running.value())
            return true;
    }
    return no(QStringLiteral("no está en marcha ningún almacén de contraseñas del escritorio"));
#else
    return true;
#endif
}

TSecretResult TKeychainSecretStore::run(Op op, const QString &entry, const QString &secret)
{
    auto pending = std::make_shared<Pending>();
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
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(entry);
            QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job *finished) {
                pending->result = fromJob(finished);
                pending->done.release();
            });
            job->start();
        },
        Qt::QueuedConnection);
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
    r.status = it == m_entries.constEnd() ? TSecretResult::NotFound : TSecretResult::Ok;
    if (it != m_entries.constEnd())
        r.value = *it;
    return r;
}

TSecretResult TMemorySecretStore::write(const QString &entry, const QString &secret)
{
    QMutexLocker locker(&m_lock);
    m_entries.insert(entry, secret);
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
    QMutexLocker locker(&m_lock);
    const auto it = m_known.constFind(key);
    if (it == m_known.constEnd())
        return std::nullopt;
    return *it;
}

void TSecrets::setKnown(const TSecretKey &key, const QString &value)
{
    QMutexLocker locker(&m_lock);
    m_known.insert(key, value);
    m_declined.remove(key);
}

TSecretResult TSecrets::read(const TSecretKey &key)
{
    if (!m_store)
        return {TSecretResult::Unavailable, {}, m_reason};
    TSecretResult r = m_store->read(key.entryName(m_databaseId));
    if (r.ok())
        setKnown(key, r.value);
    else if (r.status == TSecretResult::NotFound) {
        QMutexLocker locker(&m_lock);
        m_known.remove(key);
    }
    return r;
}

TSecretResult TSecrets::write(const TSecretKey &key, const QString &value)
{
    if (!m_store)
        return {TSecretResult::Unavailable, {}, m_reason};
    TSecretResult r = m_store->write(key.entryName(m_databaseId), value);
    if (r.ok())
        setKnown(key, value);
    return r;
}

TSecretResult TSecrets::remove(const TSecretKey &key)
{
    if (!m_store)
        return {TSecretResult::Unavailable, {}, m_reason};
    TSecretResult r = m_store->remove(key.entryName(m_databaseId));
    if (r.ok()) {
        QMutexLocker locker(&m_lock);
        m_known.remove(key);
        m_declined.remove(key);
    }
    return r;
}

void TSecrets::removeRow(const QString &table, qint64 id)
{
    for (const TSecretColumn &c : qSecretColumns())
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
    return QStringLiteral("La contraseña no está en el almacén de contraseñas del escritorio.\n") + what.arg(rowName);
}

QString TSecrets::password(const TSecretKey &key, const QString &value, const QString &user, const QString &rowName,
                           TUserInterface *ui)
{
    if (!value.isEmpty() || !m_store)
        return value;
    if (const std::optional<QString> stored = known(key))
        return *stored;
    if (user.isEmpty() || !inStore())
        return {};  // no login, no password; or nothing to ask the store to keep
    QCoreApplication *app = QCoreApplication::instance();
    if (!ui || !app || QThread::currentThread() != app->thread())
        return {};
    {
        QMutexLocker locker(&m_lock);
        if (m_declined.contains(key))
            return {};
    }
    QString answer;
    if (!ui->AskPassword(question(key, rowName), answer)) {
        QMutexLocker locker(&m_lock);
        m_declined.insert(key);
        return {};
    }
    TSecretResult written;
    qRunAway([&] { written = write(key, answer); });
    if (!written.ok()) {
        // Used for this run all the same; asked again in the next.
        setKnown(key, answer);
        ui->MessageBox(TMsgKind::Warning,
                       QStringLiteral("La contraseña no se ha podido guardar en el almacén de contraseñas: %1")
                           .arg(written.error));
    }
    return answer;
}

void qRunAway(const std::function<void()> &fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        fn();
        return;
    }
    std::exception_ptr error;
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

QString qRowPassword(const QSqlRecord &row, const QString &table, const QString &column, TUserInterface *ui)
{
    const QString value = row.value(column).toString();
    TDataModuleMain *dm = DataModuleMain();
    if (!dm || !dm->secrets())
        return value;
    for (const TSecretColumn &c : qSecretColumns()) {
        if (c.table != table || c.column != column)
            continue;
        const QVariant id = row.value(c.keyField);
        if (id.isNull())
            return value;
        return dm->secrets()->password({table, column, id.toLongLong()}, value, row.value(c.userField).toString(),
                                       row.value(c.nameField).toString(), ui);
    }
    return value;
}
