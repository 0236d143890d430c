/*
 * Provides the glue between vmime and this program: a host name fit for EHLO, the TLS settings, a
 * certificate check done by GnuTLS against the system or SSL_CERT_FILE roots, and time-out, cancel
 * and size limits for each command. Sockets are wrapped so that writes pile up and go out in one
 * send just before the next read, and each first write after an answer restarts the per-command
 * deadline and byte budget in TTimeoutHandler. A tracer records the server's last refusal line in
 * a shared ServerReplies, which errorText later turns, together with the caught exception, into
 * one Spanish sentence for the user.
 */
#include "mailplatform.h"

#include "core/errors.h"
#include "linereader.h"

#include <QByteArrayList>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QtGlobal>

#include <vmime/net/smtp/SMTPExceptions.hpp>
#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/security/cert/certificateExpiredException.hpp>
#include <vmime/security/cert/certificateIssuerVerificationException.hpp>
#include <vmime/security/cert/certificateNotTrustedException.hpp>
#include <vmime/security/cert/certificateNotYetValidException.hpp>
#include <vmime/security/cert/serverIdentityException.hpp>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <unistd.h>

namespace mail::mailplatform {

namespace {

// Prefers the local name when it already holds a dot, then the resolver's canonical name for it,
// and only then a fixed fallback, so EHLO is never sent with a bare single-label name.
std::string computeHostName()
{
    // Zero-filled, and gethostname may use at most 255 bytes, so the last byte stays a NUL even
    // when the name is cut.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) == 0 && std::strchr(name, '.'))
        return name;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo *info = nullptr;
    std::string result;
    // An empty name (gethostname failed) skips the lookup and falls through to the fallback.
    if (name[0] && ::getaddrinfo(name, nullptr, &hints, &info) == 0) {
        // A canonical name without a dot is no better than the short one, so it is dropped as
        // well.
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
    // Computed once, when the handler is built in init(), so no later call repeats the name
    // lookups.
    PlatformHandler() : m_hostName(computeHostName()) {}
    const vmime::string getHostName() const override { return m_hostName; }

private:
    std::string m_hostName;
};

// Holds everything vmime writes until a read, a wait or a disconnect needs the answer, then sends
// it in one sendRaw; this lets pipelined commands go out in one packet. Received bytes are
// reported to the TTimeoutHandler, when there is one, to keep each command's byte budget.
class CoalescingSocket : public vmime::net::socket
{
public:
    // The handler is kept only when it is a TTimeoutHandler; otherwise m_handler is null and no
    // command starts or bytes are counted here.
    explicit CoalescingSocket(vmime::shared_ptr<vmime::net::socket> inner,
                              vmime::shared_ptr<vmime::net::timeoutHandler> handler = nullptr)
        : m_inner(std::move(inner)), m_handler(vmime::dynamicCast<TTimeoutHandler>(handler))
    {
    }
    ~CoalescingSocket() override = default;

    // Data queued for an earlier connection must not reach the new peer.
    void connect(const vmime::string &address, const vmime::port_t port) override
    {
        m_pending.clear();
        m_inner->connect(address, port);
    }
    void disconnect() override
    {
        // Queued commands such as a logout still go out if the peer is listening; a failure here
        // must not keep the inner socket from being closed.
        try {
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
        // The server cannot answer what it has not yet been sent, so every wait and read first
        // sends the queue; without this a read would hang until the time-out.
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
        counted(buffer.size());
    }
    size_t receiveRaw(vmime::byte_t *buffer, const size_t count) override
    {
        flush();
        return counted(m_inner->receiveRaw(buffer, count));
    }
    void send(const vmime::string &buffer) override { queue(buffer.data(), buffer.size()); }
    void send(const char *str) override { queue(str, std::strlen(str)); }
    void sendRaw(const vmime::byte_t *buffer, const size_t count) override
    {
        queue(reinterpret_cast<const char *>(buffer), count);
    }
    // Reports every byte as taken, because queuing never blocks; the real send happens in flush.
    size_t sendRawNonBlocking(const vmime::byte_t *buffer, const size_t count) override
    {
        queue(reinterpret_cast<const char *>(buffer), count);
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
    // Any non-empty read marks the command as answered, so the next queued write counts as a new
    // command.
    size_t counted(size_t bytes)
    {
        if (bytes > 0) {
            m_answered = true;
            if (m_handler)
                m_handler->received(bytes);
        }
        return bytes;
    }
    void queue(const char *data, size_t count)
    {
        // The first write after an answer starts a new command.
        if (m_answered && m_handler)
            m_handler->startCommand();
        m_answered = false;
        m_pending.append(data, count);
        // A large queue (256 KiB, for example many pipelined commands) is sent at once instead of
        // growing without end.
        if (m_pending.size() >= kMaxPending)
            flush();
    }
    void flush()
    {
        if (m_pending.empty())
            return;
        std::string data;
        // The queue is emptied before sending, so if sendRaw throws nothing stale is left to go
        // out with the next flush.
        data.swap(m_pending);
        m_inner->sendRaw(reinterpret_cast<const vmime::byte_t *>(data.data()), data.size());
    }

    static constexpr size_t kMaxPending = 256 * 1024;
    vmime::shared_ptr<vmime::net::socket> m_inner;
    vmime::shared_ptr<TTimeoutHandler> m_handler;
    std::string m_pending;
    // Starts false, so the first write after connecting does not restart the command already begun
    // in the handler's constructor.
    bool m_answered = false;  // something came since the last write
};

// No trusted roots could be read: no certificate can be checked.
class TrustStoreError : public vmime::security::cert::certificateException
{
public:
    explicit TrustStoreError(const QString &message) : certificateException(message.toStdString()) {}
    vmime::exception *clone() const override { return new TrustStoreError(*this); }
    const char *name() const noexcept override { return "TrustStoreError"; }
};

// The trusted roots as a GnuTLS trust list: the file named by SSL_CERT_FILE, or
// else the system's store. Read when a certificate is first checked, and again
// when the file changes.
struct TrustStore
{
    // Guards every field; roots() and the verification that uses its list are done while holding
    // it.
    QMutex lock;
    QString source;  // the file read, or empty for the system store
    // The file's modification time when read; stays a null QDateTime for the system store.
    QDateTime modified;
    gnutls_x509_trust_list_t list = nullptr;

    ~TrustStore() { clear(); }
    void clear()
    {
        if (list)
            gnutls_x509_trust_list_deinit(list, 1);
        list = nullptr;
    }

    // Called with lock held. Throws TrustStoreError.
    gnutls_x509_trust_list_t roots()
    {
        // The environment is read on every call, so a change of SSL_CERT_FILE or of the file's
        // time reloads the roots; the system store, with an empty path and null stamp, is read
        // once and kept.
        const QString path = qEnvironmentVariable("SSL_CERT_FILE");
        const QDateTime stamp = path.isEmpty() ? QDateTime() : QFileInfo(path).lastModified();
        if (list && source == path && modified == stamp)
            return list;
        clear();
        // A named but unreadable file is an error, not a silent fall-back to the system store.
        if (!path.isEmpty() && !QFileInfo(path).isReadable())
            throw TrustStoreError(
                QStringLiteral("No se puede leer el archivo de certificados de confianza \"%1\".").arg(path));
        if (gnutls_x509_trust_list_init(&list, 0) < 0) {
            list = nullptr;
            throw TrustStoreError(QStringLiteral("No se pueden preparar los certificados de confianza."));
        }
        // Both GnuTLS calls return how many roots were added, or a negative error code, so one
        // check below covers an empty store and a failed read.
        const int count = path.isEmpty()
            ? gnutls_x509_trust_list_add_system_trust(list, 0, 0)
            : gnutls_x509_trust_list_add_trust_file(list, QFile::encodeName(path).constData(), nullptr,
                                                    GNUTLS_X509_FMT_PEM, 0, 0);
        if (count <= 0) {
            // The half-filled list is freed so that the next call starts over instead of reusing
            // it.
            clear();
            throw TrustStoreError(
                path.isEmpty()
                    ? QStringLiteral("El sistema no tiene certificados de confianza instalados.")
                    : QStringLiteral("El archivo de certificados de confianza \"%1\" no contiene ninguno.").arg(path));
        }
        source = path;
        modified = stamp;
        return list;
    }
};

TrustStore &trustStore()
{
    // One store for the whole process, built on first use; a function-local static is built safely
    // even if several threads get here at once.
    static TrustStore store;
    return store;
}

// Owns the GnuTLS copies of the certificates a server sent.
struct CertificateList
{
    // Certificates are freed by the destructor, also when verify throws half way through the
    // chain.
    std::vector<gnutls_x509_crt_t> certs;
    ~CertificateList()
    {
        for (gnutls_x509_crt_t c : certs)
            gnutls_x509_crt_deinit(c);
    }
};

// Checks the whole chain a server sent with GnuTLS: each signature up to a
// trusted root, validity dates, CA constraints and key usage of the issuers,
// the server purpose and the host name on the server's own certificate.
// (vmime's default verifier compares only issuer names between the links and
// checks one signature, against the roots: a leaf signed by anyone but naming
// a real intermediate as its issuer would pass.)
class TrustListVerifier : public vmime::security::cert::certificateVerifier
{
public:
    void verify(vmime::shared_ptr<vmime::security::cert::certificateChain> chain,
                const vmime::string &hostname) override
    {
        namespace cert = vmime::security::cert;
        // No certificate at all is treated as untrusted.
        if (!chain || chain->getCount() == 0)
            throw cert::certificateNotTrustedException();
        CertificateList list;
        for (size_t i = 0; i < chain->getCount(); ++i) {
            const auto c = chain->getAt(i);
            if (c->getType() != "X.509")
                throw cert::unsupportedCertificateTypeException(c->getType());
            const vmime::byteArray der = c->getEncoded();
            gnutls_x509_crt_t crt = nullptr;
            if (gnutls_x509_crt_init(&crt) < 0)
                throw cert::certificateNotTrustedException();
            // Added before the import, so a certificate whose import fails is still freed by the
            // list's destructor.
            list.certs.push_back(crt);
            const gnutls_datum_t data{const_cast<unsigned char *>(der.data()), unsigned(der.size())};
            if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_DER) < 0)
                throw cert::certificateNotTrustedException();
        }
        // The host name goes only to the first certificate's check, and the TLS server purpose to
        // the chain, as GnuTLS applies these typed checks.
        gnutls_typed_vdata_st checks[2] = {};
        checks[0].type = GNUTLS_DT_DNS_HOSTNAME;
        checks[0].data = reinterpret_cast<unsigned char *>(const_cast<char *>(hostname.c_str()));
        checks[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
        checks[1].data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_SERVER));
        unsigned status = 0;
        int rc;
        {
            TrustStore &store = trustStore();
            // The lock is held through the verification, since another thread's roots() could
            // otherwise free the list while it is in use.
            QMutexLocker locker(&store.lock);
            rc = gnutls_x509_trust_list_verify_crt2(store.roots(), list.certs.data(), unsigned(list.certs.size()),
                                                    checks, 2, 0, &status, nullptr);
        }
        // A negative rc means the check itself could not run; its GnuTLS text goes in the error.
        if (rc < 0)
            throw cert::certificateException(gnutls_strerror(rc));
        if (status == 0)
            return;
        // The most serious finding first: a chain that does not lead to a trusted
        // root says nothing about dates or names.
        constexpr unsigned untrusted = GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNATURE_FAILURE
            | GNUTLS_CERT_SIGNER_NOT_CA | GNUTLS_CERT_INSECURE_ALGORITHM | GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE
            | GNUTLS_CERT_REVOKED | GNUTLS_CERT_PURPOSE_MISMATCH;
        // The untrusted case is tested first; with status set to SIGNER_NOT_FOUND and EXPIRED, for
        // example, the user is told the certificate is not trusted, not that it expired.
        if (status & untrusted)
            throw cert::certificateNotTrustedException();
        if (status & GNUTLS_CERT_EXPIRED)
            throw cert::certificateExpiredException();
        if (status & GNUTLS_CERT_NOT_ACTIVATED)
            throw cert::certificateNotYetValidException();
        if (status & GNUTLS_CERT_UNEXPECTED_OWNER)
            throw cert::serverIdentityException();
        // Any other flag left in status still fails the check.
        throw cert::certificateNotTrustedException();
    }
};

}  // namespace

void init()
{
    static std::once_flag once;
    // Installing the handler twice would drop the first one, which calls made earlier may still
    // use; call_once makes every caller see the same handler.
    std::call_once(once, [] { vmime::platform::setHandler<PlatformHandler>(); });
}

QString hostName()
{
    // Ensures the name comes from PlatformHandler and not from vmime's default handler.
    init();
    return QString::fromStdString(vmime::platform::getHandler()->getHostName());
}

vmime::shared_ptr<vmime::security::cert::certificateVerifier> certificateVerifier()
{
    return vmime::make_shared<TrustListVerifier>();
}

vmime::shared_ptr<vmime::net::tls::TLSProperties> tlsProperties()
{
    auto props = vmime::make_shared<vmime::net::tls::TLSProperties>();
    // A GnuTLS priority string: its usual defaults, with SSL 3.0, TLS 1.0 and TLS 1.1 taken out.
    props->setCipherSuite("NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1");
    return props;
}

TTimeoutHandler::TTimeoutHandler(int timeoutMs, const std::atomic_bool *cancel)
    : m_timeoutMs(timeoutMs), m_cancel(cancel)
{
    // Both deadlines must be set before the first isTimeOut; startCommand also opens the first
    // command, which covers connecting and the greeting.
    resetTimeOut();
    startCommand();  // connecting, and the greeting
}

bool TTimeoutHandler::isTimeOut()
{
    // Once abandoned, every wait ends at once, whatever the deadlines.
    if (m_abandoned)
        return true;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A cancel is not seen at once: the grace period is counted from the first check that notices
    // it, and a grace of zero or less stops at once. With a grace of 2000 ms, a cancel noticed at
    // time T ends the wait at T+2000 at the latest, earlier if a deadline comes first.
    if (isCancelled()) {
        if (m_stopGraceMs <= 0)
            return true;
        // Zero means the cancel has not been noticed yet.
        if (m_stopSeenAt == 0)
            m_stopSeenAt = now;
        if (now >= m_stopSeenAt + m_stopGraceMs)
            return true;
    }
    // A wait fails on whichever comes first: too long a silence, or too long a command in all.
    return now >= qMin(m_idleDeadline, m_commandDeadline);
}

void TTimeoutHandler::resetTimeOut()
{
    // Called whenever data arrives: it moves the wait for the next piece, never
    // the command's own deadline.
    m_idleDeadline = QDateTime::currentMSecsSinceEpoch() + m_timeoutMs;
}

void TTimeoutHandler::startCommand()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A command may take several time-outs in all, as long as data keeps coming, but never more
    // than kCommandFactor of them.
    m_commandDeadline = now + qint64(m_timeoutMs) * kCommandFactor;
    m_idleDeadline = now + m_timeoutMs;
    // Each command gets the default budget again; a larger one, when allowed, must be set after
    // this call.
    m_budget = kDefaultBudget;
    m_received = 0;
}

void TTimeoutHandler::received(size_t bytes)
{
    m_received += qint64(bytes);
    // The count covers all the bytes since the command began, so a reply of budget plus one byte
    // throws, even if each piece was small.
    if (m_received > m_budget)
        throw EMailProtocolError(QStringLiteral("ha enviado más de %1 bytes en respuesta a una sola orden")
                                     .arg(m_budget));
}

TTimeoutHandler *timeoutHandlerOf(const vmime::shared_ptr<vmime::net::socket> &socket)
{
    // Null when there is no socket or when its handler is not a TTimeoutHandler, for example a
    // socket from wrapCoalescing.
    return socket ? dynamic_cast<TTimeoutHandler *>(socket->getTimeoutHandler().get()) : nullptr;
}

vmime::shared_ptr<vmime::net::timeoutHandler> TTimeoutHandlerFactory::create()
{
    return vmime::make_shared<TTimeoutHandler>(m_timeoutMs, m_cancel);
}

vmime::shared_ptr<vmime::net::socket> TCoalescingSocketFactory::create()
{
    init();
    // Without a time-out handler the wrapper counts nothing and never starts commands.
    return vmime::make_shared<CoalescingSocket>(vmime::platform::getHandler()->getSocketFactory()->create());
}

vmime::shared_ptr<vmime::net::socket>
TCoalescingSocketFactory::create(vmime::shared_ptr<vmime::net::timeoutHandler> th)
{
    init();
    // The same handler goes to the inner socket, for its waits, and to the wrapper, for commands
    // and byte counts.
    return vmime::make_shared<CoalescingSocket>(vmime::platform::getHandler()->getSocketFactory()->create(th), th);
}

vmime::shared_ptr<vmime::net::socket> wrapCoalescing(vmime::shared_ptr<vmime::net::socket> inner)
{
    // Wraps an existing socket without a handler: writes are coalesced, but no budget is kept.
    return vmime::make_shared<CoalescingSocket>(std::move(inner));
}

QString decodeText(const vmime::text &text)
{
    QString result;
    const vmime::charset utf8Charset("utf-8");
    for (size_t i = 0; i < text.getWordCount(); ++i) {
        const auto word = text.getWordAt(i);
        const std::string &buffer = word->getBuffer();
        bool ascii = true;
        for (char c : buffer)
            ascii = ascii && uchar(c) < 0x80;
        // A word labelled US-ASCII that still holds 8-bit bytes, such as a header sent unencoded,
        // is read as UTF-8, since converting it from ASCII would damage those bytes.
        if (!ascii && word->getCharset() == vmime::charset(vmime::charsets::US_ASCII))
            result += QString::fromUtf8(buffer.data(), qsizetype(buffer.size()));
        else
            result += QString::fromStdString(word->getConvertedText(utf8Charset));
    }
    return result;
}

namespace {

// One line as shown: control characters blanked, trimmed, capped.
std::string shownLine(const std::string &line)
{
    // Capped in bytes before anything else, so a huge line costs at most 1024 bytes to keep.
    constexpr size_t kMax = 1024;
    std::string out = line.substr(0, kMax);
    for (char &c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = ' ';
    const size_t first = out.find_first_not_of(' ');
    const size_t last = out.find_last_not_of(' ');
    // A line that is all blanks or control characters gives an empty string.
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

bool isRefusal(TMailProtocol protocol, const std::string &line)
{
    switch (protocol) {
    case TMailProtocol::Smtp:
        // Three characters whose first is 4 or 5 and whose next two are digits, e.g. "550 ..." or
        // "421-...".
        return line.size() >= 3 && (line[0] == '4' || line[0] == '5') && std::isdigit((unsigned char)line[1])
            && std::isdigit((unsigned char)line[2]);
    case TMailProtocol::Pop3:
        return line.compare(0, 4, "-ERR") == 0;
    case TMailProtocol::Imap: {
        // "tag NO ...", "* BYE ..."
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            return false;
        std::string status = line.substr(space + 1, 4);
        for (char &c : status)
            c = char(std::toupper((unsigned char)c));
        // The short forms match a line that ends right after the status, such as "* BYE".
        return status.compare(0, 3, "NO ") == 0 || status == "BAD " || status == "BYE " || status == "NO"
            || status == "BAD" || status == "BYE";
    }
    }
    return false;
}

class ReplyTracer : public vmime::net::tracer
{
public:
    explicit ReplyTracer(std::shared_ptr<ServerReplies> replies) : m_replies(std::move(replies)) {}
    // What the client sends is never looked at.
    void traceSend(const vmime::string &) override {}
    void traceReceive(const vmime::string &line) override
    {
        // Each refusal replaces the one before, so after a failure the field holds the last
        // refusal the server sent.
        if (isRefusal(m_replies->protocol, line))
            m_replies->lastRefusal = shownLine(line);
    }

private:
    std::shared_ptr<ServerReplies> m_replies;
};

class ReplyTracerFactory : public vmime::net::tracerFactory
{
public:
    explicit ReplyTracerFactory(std::shared_ptr<ServerReplies> replies) : m_replies(std::move(replies)) {}
    vmime::shared_ptr<vmime::net::tracer> create(vmime::shared_ptr<vmime::net::service>, const int) override
    {
        // Every connection built through this factory writes into the same ServerReplies.
        return vmime::make_shared<ReplyTracer>(m_replies);
    }

private:
    std::shared_ptr<ServerReplies> m_replies;
};

// What an error says, from the innermost one that says something of its own: a
// command error gives the server's response, never its what(), which names the
// command that was sent.
QString detailOf(const vmime::exception &e)
{
    const vmime::exception *p = &e;
    // The innermost cause is the one that says what really happened; the outer ones only wrap it.
    while (p->other())
        p = p->other();
    if (dynamic_cast<const vmime::exceptions::command_error *>(p)
        || dynamic_cast<const vmime::exceptions::invalid_response *>(p)
        || dynamic_cast<const vmime::exceptions::authentication_error *>(p))
        return serverResponse(*p);
    return QString::fromUtf8(p->what());
}

QString oneLine(QString text)
{
    // A CRLF turns into one space, not the two that blanking each control character would give.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    return text.trimmed();
}

}  // namespace

vmime::shared_ptr<vmime::net::tracerFactory> replyRecorder(std::shared_ptr<ServerReplies> replies)
{
    return vmime::make_shared<ReplyTracerFactory>(std::move(replies));
}

QString serverResponse(const std::exception &e)
{
    // Checked before the general kinds so that the SMTP status code is kept, e.g. 550 with
    // "mailbox unavailable" gives "550 mailbox unavailable"; a code of zero or less adds nothing.
    if (auto s = dynamic_cast<const vmime::net::smtp::SMTPCommandError *>(&e)) {
        const QString text = oneLine(QString::fromStdString(s->response()));
        return s->statusCode() > 0 ? QString::number(s->statusCode()) + u' ' + text : text;
    }
    if (auto c = dynamic_cast<const vmime::exceptions::command_error *>(&e))
        return oneLine(QString::fromStdString(c->response()));
    if (auto i = dynamic_cast<const vmime::exceptions::invalid_response *>(&e))
        return oneLine(QString::fromStdString(i->response()));
    if (auto a = dynamic_cast<const vmime::exceptions::authentication_error *>(&e))
        return oneLine(QString::fromStdString(a->response()));
    // Empty for any error that carries no server response.
    return {};
}

QString errorText(const std::exception &e, const QString &server, TMailProtocol protocol,
                  const ServerReplies *replies)
{
    namespace cert = vmime::security::cert;
    namespace ex = vmime::exceptions;
    // A wait that ran out may come wrapped in another error (a failed login...).
    const vmime::exception *innermost = dynamic_cast<const vmime::exception *>(&e);
    // Only the time-out and protocol-error checks below look at the innermost cause; the others
    // look at e itself.
    while (innermost && innermost->other())
        innermost = innermost->other();
    const QString refusal =
        replies ? QString::fromUtf8(replies->lastRefusal.data(), qsizetype(replies->lastRefusal.size())) : QString();
    // This program's own errors already hold a finished sentence, so they are shown as they are.
    if (auto p = dynamic_cast<const EPellimoreError *>(&e))
        return p->message();
    if (auto m = dynamic_cast<const EMailProtocolError *>(innermost ? innermost : &e))
        return QStringLiteral("El servidor %1 no respeta el protocolo de correo: %2. Se ha cortado la conexión.")
            .arg(server, m->message());
    if (auto t = dynamic_cast<const TrustStoreError *>(&e))
        return QString::fromUtf8(t->what());
    if (dynamic_cast<const ex::operation_timed_out *>(&e) || dynamic_cast<const ex::operation_timed_out *>(innermost))
        return QStringLiteral("El servidor %1 no responde: se agotó el tiempo de espera.").arg(server);
    if (dynamic_cast<const ex::operation_cancelled *>(&e))
        return QStringLiteral("Operación cancelada.");
    if (dynamic_cast<const cert::serverIdentityException *>(&e))
        return QStringLiteral("El certificado del servidor %1 no corresponde a ese nombre de servidor.").arg(server);
    if (dynamic_cast<const cert::certificateExpiredException *>(&e)
        || dynamic_cast<const cert::certificateNotYetValidException *>(&e))
        return QStringLiteral("El certificado del servidor %1 está caducado o aún no es válido.").arg(server);
    if (dynamic_cast<const cert::certificateNotTrustedException *>(&e)
        || dynamic_cast<const cert::certificateIssuerVerificationException *>(&e))
        return QStringLiteral("El certificado del servidor %1 no es de confianza.").arg(server);
    if (auto c = dynamic_cast<const cert::certificateException *>(&e))
        return QStringLiteral("El certificado del servidor %1 no es válido: %2").arg(server, QString::fromUtf8(c->what()));
    if (auto t = dynamic_cast<const ex::tls_exception *>(&e))
        return QStringLiteral("No se pudo establecer la conexión cifrada con %1: %2").arg(server, detailOf(*t));
    if (auto a = dynamic_cast<const ex::authentication_error *>(&e)) {
        // vmime's words when no mechanism is left to try; the server's otherwise
        // (its response, or for a SASL exchange the refusal it last sent).
        const QString response = serverResponse(*a);
        // Without a recorded refusal, these words come from vmime itself, not from the server, and
        // mean that no login method was left to try.
        if (refusal.isEmpty()
            && (response.contains(QLatin1String("No SASL mechanism"), Qt::CaseInsensitive)
                || response.contains(QLatin1String("No AUTH mechanism"), Qt::CaseInsensitive)
                || response.contains(QLatin1String("not supported"), Qt::CaseInsensitive)))
            return QStringLiteral("El servidor %1 no ofrece ningún método de autenticación en esta conexión "
                                  "(puede que lo exija cifrada: elija TLS en la cuenta).")
                .arg(server);
        // A recorded refusal wins; for SMTP the error's own response is not used, so without a
        // refusal the plain "rejected" sentence is shown.
        const QString said = !refusal.isEmpty() ? refusal : protocol == TMailProtocol::Smtp ? QString() : response;
        if (said.isEmpty())
            return QStringLiteral("El servidor %1 rechazó el usuario o la contraseña.").arg(server);
        if (serverReplySentence(protocol, said, TReplyStep::Login).isEmpty())
            return QStringLiteral("El servidor %1 rechazó el usuario o la contraseña. Respuesta: %2").arg(server, said);
        return serverReplyText(protocol, said, TReplyStep::Login, server);
    }
    if (auto c = dynamic_cast<const ex::connection_error *>(&e)) {
        const QString detail = detailOf(*c);
        // Matched on the words of the innermost cause, which is all that tells a failed name
        // lookup from a refused or failed connection.
        if (detail.contains(QLatin1String("getaddrinfo")) || detail.contains(QLatin1String("resolve")))
            return QStringLiteral("No se encuentra el servidor %1: %2").arg(server, detail);
        if (detail.contains(QLatin1String("refused"), Qt::CaseInsensitive))
            return QStringLiteral("El servidor %1 rechazó la conexión.").arg(server);
        return QStringLiteral("No se pudo conectar con el servidor %1: %2").arg(server, detail);
    }
    if (auto g = dynamic_cast<const ex::connection_greeting_error *>(&e)) {
        const QString greeting = oneLine(QString::fromStdString(g->response()));
        // With no sentence known for the greeting, the greeting itself is quoted.
        const QString sentence = serverReplySentence(protocol, greeting);
        return sentence.isEmpty() ? QStringLiteral("El servidor %1 rechazó la conexión: %2").arg(server, greeting)
                                  : serverReplyText(protocol, greeting, TReplyStep::Command, server);
    }
    if (dynamic_cast<const ex::not_connected *>(&e) || dynamic_cast<const ex::socket_exception *>(&e))
        return QStringLiteral("Se perdió la conexión con el servidor %1.").arg(server);
    if (dynamic_cast<const ex::command_error *>(&e) || dynamic_cast<const ex::invalid_response *>(&e)) {
        const QString said = serverResponse(e);
        // Only the command's name tells the step (its text is never shown).
        TReplyStep step = TReplyStep::Command;
        // A refused SELECT or EXAMINE is reported as a folder problem, so the folder can be named
        // as the cause rather than the command.
        if (auto c = dynamic_cast<const ex::command_error *>(&e))
            if (c->command() == "SELECT" || c->command() == "EXAMINE")
                step = TReplyStep::Folder;
        if (!serverReplySentence(protocol, said, step).isEmpty())
            return serverReplyText(protocol, said, step, server);
        return QStringLiteral("El servidor %1 respondió: %2").arg(server, said);
    }
    // Any other vmime error shows the words of its innermost cause.
    if (auto v = dynamic_cast<const vmime::exception *>(&e))
        return QStringLiteral("Error de correo con el servidor %1: %2").arg(server, detailOf(*v));
    return QStringLiteral("Error de correo con el servidor %1: %2").arg(server, QString::fromUtf8(e.what()));
}

QString currentErrorText(const QString &server, TMailProtocol protocol, const ServerReplies *replies)
{
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block;
        // with none active, the rethrow ends the program.
        throw;
    } catch (const std::exception &e) {
        return errorText(e, server, protocol, replies);
    } catch (...) {
        // Exceptions that are not std::exception carry no text, so only the server is named.
        return QStringLiteral("Error desconocido con el servidor %1.").arg(server);
    }
}

}  // namespace mailplatform
