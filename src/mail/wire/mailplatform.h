#pragma once

// vmime plumbing shared by the mail sessions (not part of the public interface):
// the platform handler, the trusted roots, time-outs with a cancel flag, the
// write-coalescing socket factory and the Spanish texts of mail errors.

#include "serverreply.h"

#include <QString>

#include <vmime/vmime.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

namespace mail::mailplatform {

// Installs the platform handler once per process (thread-safe).
void init();

// The name this machine gives in EHLO: its fully qualified name when it has
// one, else "localhost.localdomain" (never a bare short name).
QString hostName();

// A verifier that checks the whole chain, its dates, the issuers' CA
// constraints and the host name, with GnuTLS, against the roots of the file
// named by SSL_CERT_FILE, or else the system's store. The roots are read when a
// server's certificate is first checked, so a connection without TLS needs none;
// when none can be read, every certificate is refused with a text that says so.
vmime::shared_ptr<vmime::security::cert::certificateVerifier> certificateVerifier();

// TLS 1.2 or later, the library's default ciphers.
vmime::shared_ptr<vmime::net::tls::TLSProperties> tlsProperties();

// The waits of one connection. A command (what the client sends before it reads
// again) must be answered within the command deadline, however the answer
// trickles in; between two pieces of it no more than timeoutMs may pass. cancel
// (may be null) ends a wait at once. Each command may also receive no more than
// its budget of bytes (1 MB unless the session sets more for a command it sends),
// so no answer can fill the memory, whoever reads it.
class TTimeoutHandler : public vmime::net::timeoutHandler
{
public:
    static constexpr int kCommandFactor = 3;           // the command deadline: this many time-outs
    static constexpr qint64 kDefaultBudget = 1 << 20;  // bytes per command

    TTimeoutHandler(int timeoutMs, const std::atomic_bool *cancel);
    bool isTimeOut() override;
    void resetTimeOut() override;
    bool handleTimeOut() override { return false; }

    bool isCancelled() const { return m_cancel && m_cancel->load(); }
    // While a reply that decides whether something was delivered is awaited, a
    // stop still waits up to graceMs for it (0: a stop ends every wait at once).
    void setStopGrace(int graceMs)
    {
        m_stopGraceMs = graceMs;
        m_stopSeenAt = 0;
    }
    // The connection is given up (the server broke the protocol or stopped
    // answering): every further wait on it ends at once.
    void abandon() { m_abandoned = true; }
    // A new command goes out: its deadline and its budget start.
    void startCommand();
    // The budget of the command under way.
    void setBudget(qint64 bytes) { m_budget = bytes; }
    // Counts what arrived; throws EMailProtocolError past the budget.
    void received(size_t bytes);

private:
    qint64 m_idleDeadline = 0;
    qint64 m_commandDeadline = 0;
    int m_timeoutMs;
    const std::atomic_bool *m_cancel;
    qint64 m_budget = kDefaultBudget;
    qint64 m_received = 0;
    bool m_abandoned = false;
    int m_stopGraceMs = 0;
    qint64 m_stopSeenAt = 0;
};

// The connection's own handler behind a socket (null when it has none of ours).
TTimeoutHandler *timeoutHandlerOf(const vmime::shared_ptr<vmime::net::socket> &socket);

class TTimeoutHandlerFactory : public vmime::net::timeoutHandlerFactory
{
public:
    TTimeoutHandlerFactory(int timeoutMs, const std::atomic_bool *cancel)
        : m_timeoutMs(timeoutMs), m_cancel(cancel) {}
    vmime::shared_ptr<vmime::net::timeoutHandler> create() override;

private:
    int m_timeoutMs;
    const std::atomic_bool *m_cancel;
};

// Sockets that keep what is written until the next read, so that a command and
// its data leave in one segment instead of waiting for a delayed ACK.
class TCoalescingSocketFactory : public vmime::net::socketFactory
{
public:
    vmime::shared_ptr<vmime::net::socket> create() override;
    vmime::shared_ptr<vmime::net::socket> create(vmime::shared_ptr<vmime::net::timeoutHandler> th) override;
};

// The coalescing layer over any socket.
vmime::shared_ptr<vmime::net::socket> wrapCoalescing(vmime::shared_ptr<vmime::net::socket> inner);

// The last refusal a server sent on a connection, as vmime read it (an SMTP
// 4xx/5xx line, a POP3 "-ERR" line, an IMAP NO, BAD or BYE line): the server's
// own words for what vmime reports in words of its own (a failed SASL login).
// Only what the server sent is kept; nothing the client sends passes here.
struct ServerReplies
{
    TMailProtocol protocol = TMailProtocol::Smtp;
    std::string lastRefusal;
};
// Records the refusals of every connection of a service into replies (which
// must outlive the service's connections).
vmime::shared_ptr<vmime::net::tracerFactory> replyRecorder(std::shared_ptr<ServerReplies> replies);

// What went wrong, in words a user can act on, made only of texts of our own and
// of what the server replied (never of a command that was sent, which may hold
// the password). server names the peer ("smtp.example.com:587"); replies, when
// given, the connection's recorded refusals.
QString errorText(const std::exception &e, const QString &server, TMailProtocol protocol,
                  const ServerReplies *replies = nullptr);
// Same for anything caught with catch (...) from the current exception.
QString currentErrorText(const QString &server, TMailProtocol protocol, const ServerReplies *replies = nullptr);

// Decoded header text. Unencoded 8-bit words (raw UTF-8 headers, RFC 6532, or
// our own UTF-8 input) are taken as UTF-8 rather than turned into "?".
QString decodeText(const vmime::text &text);

// The server's own words from a command error (its response: for SMTP with its
// status codes), else nothing. Never the command itself.
QString serverResponse(const std::exception &e);

}  // namespace mailplatform
