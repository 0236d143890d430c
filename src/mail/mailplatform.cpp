/*
 * Adapts vmime's networking for the mail sessions: a platform handler with a host name fit for
 * EHLO, sockets that gather writes, a cached set of trusted root certificates, TLS settings,
 * cancellable time-outs, and Spanish error texts with secrets masked. init installs the handler,
 * and every entry point here that needs it calls init first; std::call_once makes repeated calls
 * harmless. The socket factories wrap the platform socket in CoalescingSocket, so commands written
 * back to back leave in one send when a reply is awaited. errorText turns a caught exception into
 * a message and passes it through scrub, which replaces the given secrets and their base64 forms.
 */
#include "mailplatform.h"

#include "core/errors.h"

#include <QByteArrayList>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QtGlobal>

#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/security/cert/certificateExpiredException.hpp>
#include <vmime/security/cert/certificateIssuerVerificationException.hpp>
#include <vmime/security/cert/certificateNotTrustedException.hpp>
#include <vmime/security/cert/certificateNotYetValidException.hpp>
#include <vmime/security/cert/defaultCertificateVerifier.hpp>
#include <vmime/security/cert/serverIdentityException.hpp>

#include <mutex>
#include <netdb.h>
#include <unistd.h>

namespace mailplatform {

namespace {

// Prefers a host name that already contains a dot. Otherwise it asks getaddrinfo for the canonical
// name of the short one, and it falls back to localhost.localdomain when neither is qualified. The
// last byte of the buffer stays zero because gethostname need not terminate a truncated name.
std::string computeHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) == 0 && std::strchr(name, '.'))
        return name;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo *info = nullptr;
    std::string result;
    // name[0] is zero when gethostname failed and left the buffer as it was, so no lookup of an
    // empty name is made.
    if (name[0] && ::getaddrinfo(name, nullptr, &hints, &info) == 0) {
        if (info && info->ai_canonname && std::strchr(info->ai_canonname, '.'))
            result = info->ai_canonname;
        ::freeaddrinfo(info);
    }
    return result.empty() ? std::string("localhost.localdomain") : result;
}

// The POSIX handler with a host name fit for EHLO.
class PlatformHandler : public vmime::platforms::posix::posixHandler
{
public:
    // The name is computed once, when init installs the handler; each getHostName returns that
    // stored value.
    PlatformHandler() : m_hostName(computeHostName()) {}
    const vmime::string getHostName() const override { return m_hostName; }

private:
    std::string m_hostName;
};

// Every send variant only appends to m_pending. The bytes reach the inner socket in one sendRaw
// when a read or wait needs the peer, when 256 KiB have gathered, or at disconnect. Waiting for a
// reply before flushing would wait on a command that was never sent.
class CoalescingSocket : public vmime::net::socket
{
public:
    explicit CoalescingSocket(vmime::shared_ptr<vmime::net::socket> inner) : m_inner(std::move(inner)) {}
    ~CoalescingSocket() override = default;

    void connect(const vmime::string &address, const vmime::port_t port) override
    {
        // Bytes queued for an earlier connection are dropped rather than sent to the new peer.
        m_pending.clear();
        m_inner->connect(address, port);
    }
    void disconnect() override
    {
        try {
            // Queued bytes go out before the close, and a failing peer must not stop the inner
            // disconnect that follows.
            flush();
        } catch (...) {
            // the peer is gone: nothing left to say to it
        }
        m_pending.clear();
        m_inner->disconnect();
    }
    bool isConnected() const override { return m_inner->isConnected(); }
    bool waitForRead(const int msecs) override
    {
        flush();
        return m_inner->waitForRead(msecs);
    }
    bool waitForWrite(const int msecs) override
    {
        flush();
        return m_inner->waitForWrite(msecs);
    }
    void receive(vmime::string &buffer) override
    {
        flush();
        m_inner->receive(buffer);
    }
    size_t receiveRaw(vmime::byte_t *buffer, const size_t count) override
    {
        flush();
        return m_inner->receiveRaw(buffer, count);
    }
    void send(const vmime::string &buffer) override { queue(buffer.data(), buffer.size()); }
    void send(const char *str) override { queue(str, std::strlen(str)); }
    void sendRaw(const vmime::byte_t *buffer, const size_t count) override
    {
        queue(reinterpret_cast<const char *>(buffer), count);
    }
    size_t sendRawNonBlocking(const vmime::byte_t *buffer, const size_t count) override
    {
        queue(reinterpret_cast<const char *>(buffer), count);
        // Every byte is reported as taken because it is only queued; a send error surfaces later,
        // at the flush.
        return count;
    }
    size_t getBlockSize() const override { return m_inner->getBlockSize(); }
    unsigned int getStatus() const override { return m_inner->getStatus(); }
    const vmime::string getPeerName() const override { return m_inner->getPeerName(); }
    const vmime::string getPeerAddress() const override { return m_inner->getPeerAddress(); }
    vmime::shared_ptr<vmime::net::timeoutHandler> getTimeoutHandler() override
    {
        return m_inner->getTimeoutHandler();
    }
    void setTracer(vmime::shared_ptr<vmime::net::tracer> tracer) override { m_inner->setTracer(tracer); }
    vmime::shared_ptr<vmime::net::tracer> getTracer() override { return m_inner->getTracer(); }

private:
    void queue(const char *data, size_t count)
    {
        m_pending.append(data, count);
        // The threshold caps how much memory a long message can hold in the queue before it is
        // written.
        if (m_pending.size() >= kMaxPending)
            flush();
    }
    void flush()
    {
        if (m_pending.empty())
            return;
        std::string data;
        // Swapping first empties m_pending before the send, so if sendRaw throws, no bytes remain
        // to be sent twice.
        data.swap(m_pending);
        m_inner->sendRaw(reinterpret_cast<const vmime::byte_t *>(data.data()), data.size());
    }

    static constexpr size_t kMaxPending = 256 * 1024;
    vmime::shared_ptr<vmime::net::socket> m_inner;
    std::string m_pending;
};

// The root certificates parsed from one bundle file, with the path and modification time they came
// from. lock is held while they are compared, read or replaced.
struct TrustStore
{
    QMutex lock;
    QString path;
    QDateTime modified;
    std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> roots;
};

TrustStore &trustStore()
{
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe.
    static TrustStore store;
    return store;
}

// Follows the chain of other() to its last exception, whose what() names the most specific cause.
QString innermostWhat(const vmime::exception &e)
{
    const vmime::exception *p = &e;
    while (p->other())
        p = p->other();
    return QString::fromUtf8(p->what());
}

}  // namespace

void init()
{
    static std::once_flag once;
    // The handler is installed once per process, even when several threads connect at the same
    // time.
    std::call_once(once, [] { vmime::platform::setHandler<PlatformHandler>(); });
}

QString hostName()
{
    init();
    return QString::fromStdString(vmime::platform::getHandler()->getHostName());
}

vmime::shared_ptr<vmime::security::cert::certificateVerifier> certificateVerifier()
{
    init();
    // SSL_CERT_FILE, when set, chooses the bundle; otherwise a fixed system path is used.
    QString path = qEnvironmentVariable("SSL_CERT_FILE");
    if (path.isEmpty())
        path = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
    TrustStore &store = trustStore();
    QMutexLocker locker(&store.lock);
    const QDateTime modified = QFileInfo(path).lastModified();
    // The bundle is parsed again when the path or its modification time changes, or when nothing
    // is loaded, so a replaced bundle takes effect without a restart; otherwise the cached roots
    // are reused.
    if (store.path != path || store.modified != modified || store.roots.empty()) {
        store.roots.clear();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw EPellimoreError(
                QStringLiteral("No se puede leer el archivo de certificados de confianza \"%1\".").arg(path));
        const QByteArray all = file.readAll();
        // import() reads only the first certificate of a bundle: split it here.
        static const QByteArray begin("-----BEGIN CERTIFICATE-----");
        static const QByteArray end("-----END CERTIFICATE-----");
        // Each search resumes one byte after the previous BEGIN. A BEGIN with no END after it
        // stops the loop and keeps what was already read.
        for (qsizetype from = all.indexOf(begin); from >= 0; from = all.indexOf(begin, from + 1)) {
            const qsizetype to = all.indexOf(end, from);
            if (to < 0)
                break;
            // Each block runs from BEGIN through END, plus a newline, and is imported on its own;
            // a block that import cannot parse gives a null result and is skipped.
            const QByteArray pem = all.mid(from, to + end.size() - from) + '\n';
            auto cert = vmime::security::cert::X509Certificate::import(
                reinterpret_cast<const vmime::byte_t *>(pem.constData()), size_t(pem.size()));
            if (cert)
                store.roots.push_back(cert);
        }
        // Path and time are recorded even when no certificate was found, but roots stay empty, so
        // the next call reads the file again and throws again.
        store.path = path;
        store.modified = modified;
        if (store.roots.empty())
            throw EPellimoreError(
                QStringLiteral("El archivo de certificados de confianza \"%1\" no contiene ninguno.").arg(path));
    }
    // Each call returns a new verifier loaded with the current roots.
    auto verifier = vmime::make_shared<vmime::security::cert::defaultCertificateVerifier>();
    verifier->setX509RootCAs(store.roots);
    return verifier;
}

vmime::shared_ptr<vmime::net::tls::TLSProperties> tlsProperties()
{
    auto props = vmime::make_shared<vmime::net::tls::TLSProperties>();
    // Keeps the library's normal set but removes SSL 3.0, TLS 1.0 and TLS 1.1.
    props->setCipherSuite("NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1");
    return props;
}

TimeoutHandler::TimeoutHandler(int timeoutMs, const std::atomic_bool *cancel)
    : m_timeoutMs(timeoutMs), m_cancel(cancel)
{
    // The deadline starts at construction, so the first wait is measured from when the handler is
    // created.
    resetTimeOut();
}

bool TimeoutHandler::isTimeOut()
{
    // A stop raised on the shared flag counts as a time-out, ending the wait at its next check; a
    // null m_cancel means no stop can be asked.
    if (m_cancel && m_cancel->load())
        return true;
    return QDateTime::currentMSecsSinceEpoch() >= m_deadline;
}

void TimeoutHandler::resetTimeOut()
{
    // The deadline is counted from each reset, so timeoutMs bounds the time since the last reset
    // rather than a whole transfer.
    m_deadline = QDateTime::currentMSecsSinceEpoch() + m_timeoutMs;
}

vmime::shared_ptr<vmime::net::timeoutHandler> TimeoutHandlerFactory::create()
{
    // Each socket gets its own handler with the same time-out and stop flag.
    return vmime::make_shared<TimeoutHandler>(m_timeoutMs, m_cancel);
}

vmime::shared_ptr<vmime::net::socket> CoalescingSocketFactory::create()
{
    init();
    // init comes first because the platform handler supplies the socket factory whose socket is
    // wrapped.
    return vmime::make_shared<CoalescingSocket>(vmime::platform::getHandler()->getSocketFactory()->create());
}

vmime::shared_ptr<vmime::net::socket>
CoalescingSocketFactory::create(vmime::shared_ptr<vmime::net::timeoutHandler> th)
{
    init();
    return vmime::make_shared<CoalescingSocket>(vmime::platform::getHandler()->getSocketFactory()->create(th));
}

vmime::shared_ptr<vmime::net::socket> wrapCoalescing(vmime::shared_ptr<vmime::net::socket> inner)
{
    return vmime::make_shared<CoalescingSocket>(std::move(inner));
}

// Each non-empty secret is replaced wherever it appears, and so is its base64 form, since a login
// may be shown in that encoding.
QString scrub(QString text, const QStringList &secrets)
{
    for (const QString &s : secrets) {
        if (s.isEmpty())
            continue;
        text.replace(s, QStringLiteral("********"));
        const QString b64 = QString::fromLatin1(s.toUtf8().toBase64());
        if (b64.size() > 3)
            text.replace(b64, QStringLiteral("********"));
    }
    return text;
}

QString serverResponse(const std::exception &e)
{
    // A command error carries the server's own reply; its lines are joined into one with spaces,
    // and an empty reply falls back to what().
    if (auto c = dynamic_cast<const vmime::exceptions::command_error *>(&e)) {
        QString r = QString::fromStdString(c->response()).trimmed();
        r.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        r.replace(u'\n', u' ');
        if (!r.isEmpty())
            return r;
    }
    return QString::fromUtf8(e.what());
}

QString errorText(const std::exception &e, const QString &server, const QStringList &secrets)
{
    namespace cert = vmime::security::cert;
    namespace ex = vmime::exceptions;
    // A wait that ran out may come wrapped in another error (a failed login...).
    const vmime::exception *innermost = dynamic_cast<const vmime::exception *>(&e);
    while (innermost && innermost->other())
        innermost = innermost->other();
    QString text;
    // The tests run from specific to general: each certificate subclass before
    // certificateException, and every vmime class before the plain std::exception fallback.
    if (auto p = dynamic_cast<const EPellimoreError *>(&e))
        text = p->message();
    else if (dynamic_cast<const ex::operation_timed_out *>(&e)
             || dynamic_cast<const ex::operation_timed_out *>(innermost))
        text = QStringLiteral("El servidor %1 no responde: se agotó el tiempo de espera.").arg(server);
    else if (dynamic_cast<const ex::operation_cancelled *>(&e))
        text = QStringLiteral("Operación cancelada.");
    else if (dynamic_cast<const cert::serverIdentityException *>(&e))
        text = QStringLiteral("El certificado del servidor %1 no corresponde a ese nombre de servidor.").arg(server);
    else if (dynamic_cast<const cert::certificateExpiredException *>(&e)
             || dynamic_cast<const cert::certificateNotYetValidException *>(&e))
        text = QStringLiteral("El certificado del servidor %1 está caducado o aún no es válido.").arg(server);
    else if (dynamic_cast<const cert::certificateNotTrustedException *>(&e)
             || dynamic_cast<const cert::certificateIssuerVerificationException *>(&e))
        text = QStringLiteral("El certificado del servidor %1 no es de confianza.").arg(server);
    else if (auto c = dynamic_cast<const cert::certificateException *>(&e))
        text = QStringLiteral("El certificado del servidor %1 no es válido: %2").arg(server, QString::fromUtf8(c->what()));
    else if (auto t = dynamic_cast<const ex::tls_exception *>(&e))
        text = QStringLiteral("No se pudo establecer la conexión cifrada con %1: %2").arg(server, innermostWhat(*t));
    else if (auto a = dynamic_cast<const ex::authentication_error *>(&e)) {
        const QString response = QString::fromStdString(a->response()).trimmed();
        // A reply saying that no SASL mechanism is offered, or that one is not supported, means
        // nothing was offered to log in with; any other refusal is reported as a wrong user or
        // password.
        if (response.contains(QLatin1String("No SASL mechanism"), Qt::CaseInsensitive)
            || response.contains(QLatin1String("not supported"), Qt::CaseInsensitive))
            text = QStringLiteral("El servidor %1 no ofrece ningún método de autenticación en esta conexión "
                                  "(puede que lo exija cifrada: elija TLS en la cuenta).")
                       .arg(server);
        else
            text = QStringLiteral("El servidor %1 rechazó el usuario o la contraseña: %2").arg(server, response);
    }
    else if (auto c = dynamic_cast<const ex::connection_error *>(&e)) {
        const QString detail = innermostWhat(*c);
        // The innermost cause is matched by its words: a name lookup mentions getaddrinfo or
        // resolve, and a refused connect says "refused"; anything else is shown with its detail.
        if (detail.contains(QLatin1String("getaddrinfo")) || detail.contains(QLatin1String("resolve")))
            text = QStringLiteral("No se encuentra el servidor %1: %2").arg(server, detail);
        else if (detail.contains(QLatin1String("refused"), Qt::CaseInsensitive))
            text = QStringLiteral("El servidor %1 rechazó la conexión.").arg(server);
        else
            text = QStringLiteral("No se pudo conectar con el servidor %1: %2").arg(server, detail);
    } else if (auto g = dynamic_cast<const ex::connection_greeting_error *>(&e))
        text = QStringLiteral("El servidor %1 rechazó la conexión: %2")
                   .arg(server, QString::fromStdString(g->response()).trimmed());
    else if (dynamic_cast<const ex::not_connected *>(&e) || dynamic_cast<const ex::socket_exception *>(&e))
        text = QStringLiteral("Se perdió la conexión con el servidor %1.").arg(server);
    else if (auto c = dynamic_cast<const ex::command_error *>(&e))
        text = QStringLiteral("El servidor %1 respondió: %2").arg(server, serverResponse(*c));
    else if (auto v = dynamic_cast<const vmime::exception *>(&e))
        text = QStringLiteral("Error de correo con el servidor %1: %2").arg(server, innermostWhat(*v));
    else
        text = QStringLiteral("Error de correo con el servidor %1: %2").arg(server, QString::fromUtf8(e.what()));
    // Every branch, EPellimoreError messages included, passes through scrub before it is returned.
    return scrub(text, secrets);
}

QString currentErrorText(const QString &server, const QStringList &secrets)
{
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block;
        // with none active, throw; calls std::terminate.
        throw;
    } catch (const std::exception &e) {
        return errorText(e, server, secrets);
    } catch (...) {
        // Anything not derived from std::exception gets a generic text, also scrubbed.
        return scrub(QStringLiteral("Error desconocido con el servidor %1.").arg(server), secrets);
    }
}

}  // namespace mailplatform
