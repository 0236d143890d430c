#include "mailsession.h"

#include "core/errors.h"
#include "imapreader.h"
#include "linereader.h"
#include "mailplatform.h"
#include "mimebuilder.h"
#include "smtpreply.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QScopeGuard>

#include <vmime/vmime.hpp>
#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/imap/IMAPUtils.hpp>
#include <vmime/net/pop3/POP3Connection.hpp>
#include <vmime/net/pop3/POP3Store.hpp>
#include <vmime/net/smtp/SMTPExceptions.hpp>
#include <vmime/net/smtp/SMTPTransport.hpp>
#include <vmime/net/smtp/SMTPConnection.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

namespace {

std::string utf8(const QString &s) { return s.toStdString(); }

vmime::shared_ptr<vmime::net::session> newSession()
{
    mailplatform::init();
    auto session = vmime::net::session::create();
    session->setTLSProperties(mailplatform::tlsProperties());
    return session;
}

void configure(const vmime::shared_ptr<vmime::net::service> &service, const QString &host, int port,
               const QString &user, const QString &password, const std::atomic_bool *cancel, int timeoutMs,
               const std::shared_ptr<mailplatform::ServerReplies> &replies)
{
    service->setProperty("server.address", utf8(host));
    service->setProperty("server.port", port);
    service->setProperty("auth.username", utf8(user));
    service->setProperty("auth.password", utf8(password));
    service->setCertificateVerifier(mailplatform::certificateVerifier());
    service->setTimeoutHandlerFactory(vmime::make_shared<mailplatform::TimeoutHandlerFactory>(timeoutMs, cancel));
    service->setSocketFactory(vmime::make_shared<mailplatform::CoalescingSocketFactory>());
    // The server's refusals, for the error texts: what vmime reports of a failed
    // login in words of its own, the server said in its reply.
    service->setTracerFactory(mailplatform::replyRecorder(replies));
}

// vmime reports every failed connect as "timed out"; one that failed long before
// the time-out was refused (or the host could not be reached).
QString connectErrorText(const QString &server, TMailProtocol protocol, const mailplatform::ServerReplies *replies,
                         qint64 elapsedMs, int timeoutMs)
{
    try {
        throw;
    } catch (const vmime::exceptions::connection_error &e) {
        const vmime::exception *inner = &e;
        while (inner->other())
            inner = inner->other();
        if (QString::fromUtf8(inner->what()).contains(QLatin1String("timed out"), Qt::CaseInsensitive)
            && elapsedMs < timeoutMs / 2)
            return QStringLiteral("El servidor %1 rechazó la conexión o no se puede alcanzar.").arg(server);
        return mailplatform::errorText(e, server, protocol, replies);
    } catch (...) {
        return mailplatform::currentErrorText(server, protocol, replies);
    }
}

using mailplatform::decodeText;

// The header fields that tell what a message is (sender, subject, structure,
// automatic answers, returned mail): the only ones the monitor keeps, and over
// IMAP the only ones fetched.
const std::vector<std::string> &tellingFields()
{
    static const std::vector<std::string> names{"From", "Subject", "Content-Type", "Return-Path",
                                                "X-Failed-Recipients", "Auto-Submitted", "Precedence",
                                                "X-Autoreply", "X-Autorespond", "X-Autoresponder", "X-Vacation",
                                                "In-Reply-To", "References"};
    return names;
}

// ASCII comparison without regard to letter case.
bool equalNoCase(const char *a, size_t size, const char *b)
{
    for (size_t i = 0; i < size; ++i) {
        if (!b[i])
            return false;
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return !b[size];
}

bool isTellingField(const std::string &name)
{
    for (const std::string &wanted : tellingFields())
        if (equalNoCase(name.data(), name.size(), wanted.c_str()))
            return true;
    return false;
}

// Subject, sender and X-Failed-Recipients of a parsed header.
void readFields(const vmime::header &header, TMailHeader &result)
{
    if (auto f = header.findField(vmime::fields::SUBJECT))
        if (auto t = f->getValue<vmime::text>())
            result.subject = decodeText(*t);
    if (auto f = header.findField(vmime::fields::FROM))
        if (auto mb = f->getValue<vmime::mailbox>()) {
            result.fromAddress = QString::fromStdString(mb->getEmail().toString());
            result.fromName = decodeText(mb->getName());
        }
    if (auto f = header.findField("X-Failed-Recipients")) {
        result.hasFailedRecipients = true;
        if (auto t = f->getValue<vmime::text>())
            result.failedRecipients = QString::fromStdString(t->getWholeBuffer()).trimmed();
    }
}

// Printable ASCII on one line without encoded words: vmime would give it back
// unchanged, so it needs no parsing (most headers are written so).
bool isPlainText(const std::string &value)
{
    for (const char c : value)
        if (c < 0x20 || c > 0x7e)
            return false;
    return value.find("=?") == std::string::npos;
}

// "ana@x.es" or "Ana Pérez <ana@x.es>" in plain text, without quotes, comments,
// groups or doubled spaces: its name and address as vmime would read them.
// False for anything else (vmime reads it then).
bool readPlainMailbox(const std::string &value, QString &name, QString &address)
{
    if (!isPlainText(value) || value.find_first_of("\"(),;:\\[]") != std::string::npos
        || value.find("  ") != std::string::npos)
        return false;
    const size_t open = value.find('<');
    const size_t close = value.find('>');
    std::string addr = value;
    std::string phrase;
    if (open != std::string::npos || close != std::string::npos) {
        if (open == std::string::npos || close != value.size() - 1 || open > close
            || value.find('<', open + 1) != std::string::npos)
            return false;
        addr = value.substr(open + 1, close - open - 1);
        phrase = value.substr(0, open);
        while (!phrase.empty() && phrase.back() == ' ')
            phrase.pop_back();
    }
    const size_t at = addr.find('@');
    if (at == 0 || at == std::string::npos || at + 1 >= addr.size() || addr.find('@', at + 1) != std::string::npos
        || addr.find_first_of(" <>") != std::string::npos || phrase.find('@') != std::string::npos)
        return false;
    name = QString::fromLatin1(phrase.data(), qsizetype(phrase.size()));
    address = QString::fromLatin1(addr.data(), qsizetype(addr.size()));
    return true;
}

// The same from a header block as the server keeps it, parsing only those three
// values (each exactly as vmime parses the value of its field).
void readFields(const std::string &block, TMailHeader &result)
{
    const size_t end = block.size();
    size_t pos = 0;
    while (pos < end) {
        size_t lineEnd = block.find('\n', pos);
        if (lineEnd == std::string::npos)
            lineEnd = end;
        const size_t colon = block.find(':', pos);
        if (block[pos] == ' ' || block[pos] == '\t' || colon == std::string::npos || colon > lineEnd) {
            pos = lineEnd + 1;  // a stray continuation, an empty line or no field name
            continue;
        }
        // The value runs on over the lines that start with white space.
        size_t valueEnd = lineEnd;
        while (valueEnd + 1 < end && (block[valueEnd + 1] == ' ' || block[valueEnd + 1] == '\t')) {
            valueEnd = block.find('\n', valueEnd + 1);
            if (valueEnd == std::string::npos)
                valueEnd = end;
        }
        const size_t next = valueEnd + 1;
        if (valueEnd > 0 && valueEnd <= end && block[valueEnd - 1] == '\r')
            --valueEnd;
        size_t valueStart = colon + 1;
        while (valueStart < valueEnd && (block[valueStart] == ' ' || block[valueStart] == '\t'))
            ++valueStart;
        while (valueEnd > valueStart && (block[valueEnd - 1] == ' ' || block[valueEnd - 1] == '\t'))
            --valueEnd;
        std::string name = block.substr(pos, colon - pos);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        const auto is = [&name](const char *wanted) { return equalNoCase(name.data(), name.size(), wanted); };
        const std::string value = valueStart < valueEnd ? block.substr(valueStart, valueEnd - valueStart) : std::string();
        if (is("Subject") && result.subject.isNull()) {
            if (isPlainText(value)) {
                result.subject = QString::fromLatin1(value.data(), qsizetype(value.size()));
            } else {
                vmime::text t;
                t.parse(value);
                result.subject = decodeText(t);
            }
        } else if (is("From") && result.fromAddress.isNull()) {
            if (!readPlainMailbox(value, result.fromName, result.fromAddress)) {
                vmime::mailbox mb;
                mb.parse(value);
                result.fromAddress = QString::fromStdString(mb.getEmail().toString());
                result.fromName = decodeText(mb.getName());
            }
        } else if (is("X-Failed-Recipients") && !result.hasFailedRecipients) {
            vmime::text t;
            t.parse(value);
            result.hasFailedRecipients = true;
            result.failedRecipients = QString::fromStdString(t.getWholeBuffer()).trimmed();
        }
        pos = next;
    }
}

// The telling fields of a header block, as written there (each with its line end).
QByteArray tellingFieldText(const std::string &block)
{
    QByteArray out;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        while (end != std::string::npos && end + 1 < block.size() && (block[end + 1] == ' ' || block[end + 1] == '\t'))
            end = block.find('\n', end + 1);
        end = end == std::string::npos ? block.size() : end + 1;
        const size_t colon = block.find(':', pos);
        if (colon != std::string::npos && colon < end && block[pos] != ' ' && block[pos] != '\t') {
            std::string name = block.substr(pos, colon - pos);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            if (isTellingField(name))
                out.append(block.data() + pos, qsizetype(end - pos));
        }
        pos = end;
    }
    return out;
}

void requireHostAndPort(const QString &what, const QString &host, int port)
{
    if (host.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La cuenta no indica el servidor %1.").arg(what));
    if (port <= 0 || port > 65535)
        throw EPellimoreError(QStringLiteral("La cuenta no indica un puerto válido para el servidor %1.").arg(what));
}

}  // namespace

namespace {

// Bytes of a connection's socket for the protocol readers: each wait polls the
// connection's own time-outs (the command's deadline included) and the stop flag.
class SocketSource : public TByteSource
{
public:
    explicit SocketSource(vmime::shared_ptr<vmime::net::socket> socket)
        : m_socket(std::move(socket)), m_handler(mailplatform::timeoutHandlerOf(m_socket))
    {
    }

    void receive(std::string &buffer) override
    {
        std::string received;
        for (;;) {
            if (m_handler && m_handler->isTimeOut()) {
                if (m_handler->isCancelled())
                    throw vmime::exceptions::operation_cancelled();
                throw vmime::exceptions::operation_timed_out();
            }
            m_socket->receive(received);
            if (!received.empty())
                break;
            if (!m_socket->isConnected())
                throw vmime::exceptions::not_connected();
            if (m_socket->getStatus() & vmime::net::socket::STATUS_WANT_WRITE)
                m_socket->waitForWrite(50);
            else
                m_socket->waitForRead(50);
        }
        if (m_handler)
            m_handler->resetTimeOut();
        buffer += received;
    }

    mailplatform::TimeoutHandler *handler() const { return m_handler; }

private:
    vmime::shared_ptr<vmime::net::socket> m_socket;
    mailplatform::TimeoutHandler *m_handler;
};

// A socket and the reader of what comes from it.
struct Channel
{
    explicit Channel(vmime::shared_ptr<vmime::net::socket> socket) : source(std::move(socket)), reader(source) {}
    SocketSource source;
    TLineReader reader;
};

}  // namespace

// ---------------------------------------------------------------- SMTP

namespace {

// How long a stop still waits for the reply to a message's final dot.
constexpr int kDotReplyStopGraceMs = 1000;

// The server said 421: it closes the connection.
struct SmtpClosing
{
    TSmtpReply reply;
};

bool isAscii(const QString &s)
{
    for (const QChar c : s)
        if (c.unicode() > 0x7f)
            return false;
    return true;
}

// What makes an address unusable in a command line: it would end the command
// early or add another (contact data is written by anyone).
bool isCommandSafe(const QString &address)
{
    for (const QChar c : address)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'<' || c == u'>')
            return false;
    return true;
}

QString shown(QString text)
{
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    return text;
}

constexpr size_t kSmtpMaxLine = 16 * 1024;

}  // namespace

struct TSmtpSession::Impl
{
    TMailAccount account;
    const std::atomic_bool *cancel;
    int timeoutMs;
    vmime::shared_ptr<vmime::net::session> session;
    vmime::shared_ptr<vmime::net::transport> transport;
    std::unique_ptr<Channel> channel;  // the replies to our own commands
    bool pipelining = false;
    bool smtpUtf8 = false;
    bool sizeExtension = false;
    std::optional<TOutgoingMail> pending;  // DATA accepted (354), its content not sent yet
    QString pendingRefused;                // what the server said to its refused recipients
    QStringList pendingRefusedWho;         // and who they are

    std::shared_ptr<mailplatform::ServerReplies> replies = std::make_shared<mailplatform::ServerReplies>();
    bool cancelled() const { return cancel && cancel->load(); }
    vmime::shared_ptr<vmime::net::smtp::SMTPConnection> connection() const
    {
        auto smtp = vmime::dynamicCast<vmime::net::smtp::SMTPTransport>(transport);
        return smtp ? smtp->getConnection() : nullptr;
    }
    void abandon()
    {
        try {
            auto c = connection();
            if (auto handler = mailplatform::timeoutHandlerOf(c ? c->getSocket() : nullptr))
                handler->abandon();
        } catch (...) {
        }
    }

    Channel &io()
    {
        if (!channel) {
            auto c = connection();
            if (!c || !c->getSocket())
                throw vmime::exceptions::not_connected();
            channel = std::make_unique<Channel>(c->getSocket());
            channel->reader.setMaxLine(kSmtpMaxLine);
        }
        return *channel;
    }
    void write(const std::string &bytes)
    {
        auto c = connection();
        if (!c || !c->getSocket())
            throw vmime::exceptions::not_connected();
        c->getSocket()->send(bytes);
    }
    TSmtpReply reply()
    {
        TSmtpReply r = readSmtpReply(io().reader);
        if (r.closing())
            throw SmtpClosing{r};
        return r;
    }

    QString envelopeProblem(const TOutgoingMail &m) const;
    std::vector<std::string> envelope(const TOutgoingMail &m) const;
    bool runEnvelope(const std::vector<std::string> &commands, bool written, QString &error, QString &refused,
                     QList<int> &refusedAt);
    TSendResult dotResult();
    TSendResult broken(const QString &server);
    void hardClose();
    void close();
};

QString TSmtpSession::Impl::envelopeProblem(const TOutgoingMail &m) const
{
    // What cannot be sent anywhere is this message's failure, never a lost
    // connection (which would be retried, and stop the run at the same message).
    if (m.from.trimmed().isEmpty())
        return QStringLiteral("El mensaje no tiene remitente.");
    if (m.recipients.isEmpty())
        return QStringLiteral("El mensaje no tiene ningún destinatario.");
    if (!isCommandSafe(m.from))
        return QStringLiteral("La dirección del remitente «%1» no es válida.").arg(shown(m.from));
    for (const QString &r : m.recipients)
        if (r.trimmed().isEmpty() || !isCommandSafe(r))
            return QStringLiteral("La dirección «%1» no es válida.").arg(shown(r));
    return {};
}

// MAIL FROM, one RCPT TO per recipient, DATA; each with its line end.
std::vector<std::string> TSmtpSession::Impl::envelope(const TOutgoingMail &m) const
{
    namespace smtp = vmime::net::smtp;
    bool international = !isAscii(m.from);
    for (const QString &r : m.recipients)
        international = international || !isAscii(r);
    const bool useUtf8 = international && smtpUtf8;
    std::vector<std::string> commands;
    commands.reserve(size_t(m.recipients.size()) + 2);
    const vmime::mailbox from{vmime::emailAddress(utf8(m.from))};
    commands.push_back((sizeExtension ? smtp::SMTPCommand::MAIL(from, useUtf8, size_t(m.raw.size()))
                                      : smtp::SMTPCommand::MAIL(from, useUtf8))
                           ->getText()
                       + "\r\n");
    for (const QString &r : m.recipients)
        commands.push_back(smtp::SMTPCommand::RCPT(vmime::mailbox(vmime::emailAddress(utf8(r))), useUtf8)->getText()
                           + "\r\n");
    commands.push_back("DATA\r\n");
    return commands;
}

// Reads the replies to MAIL, each RCPT and DATA (written already when written,
// else one at a time, stopping where the transaction cannot go on). True when
// the content may follow (the sender and at least one recipient accepted, DATA
// answered 354); refused then holds what was said to refused recipients, and
// refusedAt their places in the envelope. False with the reason in error: the
// transaction has been reset.
bool TSmtpSession::Impl::runEnvelope(const std::vector<std::string> &commands, bool written, QString &error,
                                     QString &refused, QList<int> &refusedAt)
{
    const size_t last = commands.size() - 1;
    bool mailAccepted = false;
    int accepted = 0;
    for (size_t i = 0; i <= last; ++i) {
        if (!written) {
            if (i > 0 && !mailAccepted)
                break;
            if (i == last && accepted == 0)
                break;
            write(commands[i]);
        }
        const TSmtpReply r = reply();
        if (i == 0) {
            mailAccepted = r.positive();
            if (!mailAccepted)
                error = r.toString();
        } else if (i < last) {
            if (r.positive()) {
                ++accepted;
            } else {
                refusedAt << int(i) - 1;
                if (refused.isEmpty())
                    refused = r.toString();
            }
        } else if (r.intermediate()) {
            if (mailAccepted && accepted > 0)
                return true;
            // DATA accepted although nothing can be delivered: an empty content
            // ends it (RFC 2920), and its reply is read like any other.
            write(".\r\n");
            reply();
        } else if (mailAccepted && accepted > 0) {
            error = r.toString();
        }
    }
    if (error.isEmpty())
        error = refused;
    write("RSET\r\n");
    reply();
    return false;
}

// The reply to the final dot of the message in progress.
TSendResult TSmtpSession::Impl::dotResult()
{
    // This reply decides whether the message was delivered: a stop asked while
    // it is awaited still waits a moment for it, so that a message the server
    // took is counted, not sent again on the next run.
    mailplatform::TimeoutHandler *handler = channel ? channel->source.handler() : nullptr;
    if (handler)
        handler->setStopGrace(kDotReplyStopGraceMs);
    const auto noGrace = qScopeGuard([handler] {
        if (handler)
            handler->setStopGrace(0);
    });
    const TSmtpReply r = reply();
    const QString refused = pendingRefused;
    const QStringList who = pendingRefusedWho;
    pending.reset();
    pendingRefused.clear();
    pendingRefusedWho.clear();
    if (!r.positive())
        return {TSendStatus::Failed, qServerReplyText(TMailProtocol::Smtp, r.toString()), {}};
    if (!refused.isEmpty())  // delivered to the others; the refused ones still failed
        return {TSendStatus::Failed, qServerReplyText(TMailProtocol::Smtp, refused), who};
    return {};
}

// Inside a catch: what broke, and the session closed without waiting for anything.
TSendResult TSmtpSession::Impl::broken(const QString &server)
{
    const bool stop = cancelled();
    QString text;
    try {
        throw;
    } catch (const SmtpClosing &c) {
        text = qServerReplyText(TMailProtocol::Smtp, c.reply.toString());
    } catch (...) {
        text = mailplatform::currentErrorText(server, TMailProtocol::Smtp, replies.get());
    }
    hardClose();
    if (stop)
        return {TSendStatus::Cancelled, QStringLiteral("Operación cancelada.")};
    return {TSendStatus::ConnectionLost, text};
}

// Closes the socket first: vmime then has nothing to say QUIT on (which, in the
// middle of a message's content, would be taken as part of it).
void TSmtpSession::Impl::hardClose()
{
    abandon();
    pending.reset();
    pendingRefused.clear();
    pendingRefusedWho.clear();
    channel.reset();
    try {
        if (auto c = connection())
            if (auto s = c->getSocket())
                s->disconnect();
    } catch (...) {
    }
    close();
}

void TSmtpSession::Impl::close()
{
    channel.reset();
    pending.reset();
    pendingRefused.clear();
    pendingRefusedWho.clear();
    if (transport) {
        try {
            if (transport->isConnected())
                transport->disconnect();
        } catch (...) {
            // a broken connection has nothing more to say
        }
    }
    transport.reset();
    session.reset();
}

TSmtpSession::TSmtpSession(const TMailAccount &account, const std::atomic_bool *cancel, int timeoutMs)
    : d(std::make_unique<Impl>())
{
    d->account = account;
    d->cancel = cancel;
    d->timeoutMs = timeoutMs;
}

TSmtpSession::~TSmtpSession() { disconnect(); }

QString TSmtpSession::server() const
{
    return QStringLiteral("%1:%2").arg(d->account.SMTPServer).arg(d->account.SMTPPort);
}

void TSmtpSession::connect()
{
    disconnect();
    const TMailAccount &a = d->account;
    requireHostAndPort(QStringLiteral("SMTP"), a.SMTPServer, a.SMTPPort);
    const TSmtpSecurity security = qSmtpSecurity(a);
    QElapsedTimer clock;
    clock.start();
    try {
        d->session = newSession();
        d->transport = d->session->getTransport(security == TSmtpSecurity::Implicit ? "smtps" : "smtp");
        d->replies->protocol = TMailProtocol::Smtp;
        d->replies->lastRefusal.clear();
        configure(d->transport, a.SMTPServer.trimmed(), a.SMTPPort, a.SMTPUserName, a.SMTPPassword, d->cancel,
                  d->timeoutMs, d->replies);
        d->transport->setProperty("connection.tls", security == TSmtpSecurity::StartTls);
        d->transport->setProperty("connection.tls.required", security == TSmtpSecurity::StartTls);
        // The account's "requiere autenticación" box decides, not the user name.
        d->transport->setProperty("options.need-authentication", a.SMTPAut);
        // vmime never sends a message here: its pipelining stops reading replies at
        // the first refusal, so the replies left unread would be taken by the next
        // message. Our own transactions read every reply (post()).
        d->transport->setProperty("options.pipelining", false);
        d->transport->connect();
        if (auto c = d->connection()) {
            d->pipelining = c->hasExtension("PIPELINING");
            d->smtpUtf8 = c->hasExtension("SMTPUTF8");
            d->sizeExtension = c->hasExtension("SIZE");
        }
        if (security == TSmtpSecurity::StartTls && !d->transport->isSecuredConnection())
            throw EPellimoreError(
                QStringLiteral("El servidor %1 no ofrece STARTTLS y la cuenta pide una conexión cifrada.")
                    .arg(server()));
    } catch (const EPellimoreError &) {
        disconnect();
        throw;
    } catch (const vmime::exceptions::command_error &e) {
        disconnect();
        if (security == TSmtpSecurity::StartTls
            && QString::fromStdString(e.command()).contains(QLatin1String("STARTTLS"), Qt::CaseInsensitive))
            throw EPellimoreError(
                QStringLiteral("El servidor %1 no ofrece STARTTLS y la cuenta pide una conexión cifrada.")
                    .arg(server()));
        throw EPellimoreError(mailplatform::errorText(e, server(), TMailProtocol::Smtp, d->replies.get()));
    } catch (...) {
        const QString text =
            connectErrorText(server(), TMailProtocol::Smtp, d->replies.get(), clock.elapsed(), d->timeoutMs);
        disconnect();
        if (d->cancelled())
            throw EPellimoreError(QStringLiteral("Operación cancelada."));
        throw EPellimoreError(text);
    }
}

bool TSmtpSession::isConnected() const
{
    try {
        return d->transport && d->transport->isConnected();
    } catch (...) {
        return false;
    }
}

bool TSmtpSession::pipelining() const { return d->pipelining; }

bool TSmtpSession::hasPending() const { return d->pending.has_value(); }

QList<TSendReport> TSmtpSession::post(const TOutgoingMail &mail)
{
    QList<TSendReport> reports;
    const QString problem = d->envelopeProblem(mail);
    if (!problem.isEmpty()) {
        reports = finish();
        reports << TSendReport{mail.tag, {TSendStatus::Failed, problem}};
        return reports;
    }
    if (!isConnected()) {
        const TSendResult lost{TSendStatus::ConnectionLost, QStringLiteral("No hay conexión con el servidor %1.").arg(server())};
        if (d->pending)
            reports << TSendReport{d->pending->tag, lost};
        d->close();
        reports << TSendReport{mail.tag, lost};
        return reports;
    }
    try {
        const std::vector<std::string> commands = d->envelope(mail);
        QString error;
        QString refused;
        QList<int> refusedAt;
        bool accepted;
        if (d->pipelining) {
            // The content of the message before, then this one's envelope: one
            // write, then the replies in the order of the commands.
            std::string group;
            if (d->pending)
                appendDataContent(group, d->pending->raw);
            for (const std::string &c : commands)
                group += c;
            d->write(group);
            if (d->pending) {
                const quint64 tag = d->pending->tag;
                reports << TSendReport{tag, d->dotResult()};
            }
            accepted = d->runEnvelope(commands, true, error, refused, refusedAt);
        } else {
            accepted = d->runEnvelope(commands, false, error, refused, refusedAt);
        }
        if (!accepted) {
            reports << TSendReport{mail.tag, {TSendStatus::Failed, qServerReplyText(TMailProtocol::Smtp, error)}};
            return reports;
        }
        d->pending = mail;
        d->pendingRefused = refused;
        d->pendingRefusedWho.clear();
        for (const int at : std::as_const(refusedAt))
            d->pendingRefusedWho << mail.recipients.value(at);
    } catch (...) {
        // Every message not acknowledged, in order: the one in progress (when its
        // final dot was not answered) and this one.
        const std::optional<quint64> unanswered =
            d->pending ? std::optional<quint64>(d->pending->tag) : std::nullopt;
        const TSendResult result = d->broken(server());
        if (unanswered)
            reports << TSendReport{*unanswered, result};
        reports << TSendReport{mail.tag, result};
        return reports;
    }
    if (!d->pipelining)
        reports += finish();
    return reports;
}

QList<TSendReport> TSmtpSession::finish()
{
    if (!d->pending)
        return {};
    const quint64 tag = d->pending->tag;
    try {
        std::string content;
        appendDataContent(content, d->pending->raw);
        d->write(content);
        return {TSendReport{tag, d->dotResult()}};
    } catch (...) {
        return {TSendReport{tag, d->broken(server())}};
    }
}

void TSmtpSession::discard()
{
    if (d->pending)
        d->hardClose();
}

TSendResult TSmtpSession::send(const QString &from, const QStringList &recipients, const QByteArray &raw)
{
    constexpr quint64 kTag = ~quint64(0);
    QList<TSendReport> reports = post({kTag, from, recipients, raw});
    reports += finish();
    for (const TSendReport &r : reports)
        if (r.tag == kTag)
            return r.result;
    return {TSendStatus::ConnectionLost, QStringLiteral("No hay conexión con el servidor %1.").arg(server())};
}

TSendResult TSmtpSession::send(TMailMessage &message)
{
    QByteArray raw;
    try {
        raw = message.generate();
    } catch (const EPellimoreError &e) {
        return {TSendStatus::Failed, e.message()};
    } catch (const std::exception &e) {
        return {TSendStatus::Failed, QString::fromUtf8(e.what())};
    }
    return send(message.senderAddress(), message.envelopeRecipients(), raw);
}

void TSmtpSession::disconnect()
{
    if (d->pending)
        d->hardClose();
    else
        d->close();
}

// ---------------------------------------------------------------- mailbox
//
// IMAP works on the store's own connection with commands of our own (vmime's
// folder would open a second connection, and its header fetch either parses
// every field of every header or, asked for named fields, marks the messages
// read): SELECT, FETCH by message number with BODY.PEEK, UID STORE for the
// deletion flag and UID EXPUNGE. Their responses are read here, straight from
// the connection's socket: vmime's general response parser costs more than the
// server's own work on a FETCH of many messages. vmime still connects, logs in
// and logs out. POP3 goes through vmime's folder, except for the headers: when
// the server takes pipelined commands they are asked for with many TOP commands
// at a time on the same connection, and read back here.

namespace {

// Limits of what one literal may hold: the header fields the monitor asks for
// (mail servers refuse headers far smaller than this), or a body cut at the
// asked size plus a little.
constexpr size_t kHeaderLiteralMax = 256 * 1024;
constexpr size_t kLiteralSlack = 4096;
// POP3: a header block (TOP n 0) is kept up to this size; the rest is dropped.
constexpr size_t kPopHeaderMax = 256 * 1024;
// Messages a mailbox may announce.
constexpr qint64 kMaxMessages = 0x7fffffff;
// A whole message read without a cap.
constexpr qint64 kMaxWholeMessage = 64 * 1024 * 1024;

}  // namespace

struct TMailboxSession::Impl
{
    using FetchUse = std::function<void(int number, const TImapItem &item)>;

    TMailAccount account;
    const std::atomic_bool *cancel;
    int timeoutMs;
    vmime::shared_ptr<vmime::net::session> session;
    vmime::shared_ptr<vmime::net::store> store;
    vmime::shared_ptr<vmime::net::folder> folder;  // POP3
    std::unique_ptr<Channel> reader;                // IMAP: the responses to our commands
    std::unique_ptr<Channel> popReader;             // POP3: the responses to our own commands
    TImapLimits limits;                             // IMAP: of the command under way
    QHash<int, qint64> popSizes;                    // POP3: message sizes (LIST), read once
    int popPipelining = -1;                         // POP3: 1 when the server pipelines, -1 not asked
    bool selected = false;                          // IMAP: the folder is selected
    int exists = 0;                                 // IMAP: messages in the folder, as last announced
    char separator = '/';
    QHash<int, QString> uids;   // message number -> UID, as fetched
    QStringList flagged;        // UIDs this session flagged deleted (IMAP)

    std::shared_ptr<mailplatform::ServerReplies> replies = std::make_shared<mailplatform::ServerReplies>();
    TMailProtocol mailProtocol() const { return account.isPop3() ? TMailProtocol::Pop3 : TMailProtocol::Imap; }
    QString protocol() const { return account.isPop3() ? QStringLiteral("POP3") : QStringLiteral("IMAP"); }
    bool isOpen() const { return account.isPop3() ? bool(folder) : selected; }

    [[noreturn]] void rethrow(const QString &server)
    {
        // After a broken protocol, a time-out or a stop nothing more is waited for
        // on this connection (not even the answer to LOGOUT or QUIT).
        try {
            throw;
        } catch (const vmime::exceptions::operation_timed_out &) {
            abandon();
        } catch (const vmime::exceptions::operation_cancelled &) {
            abandon();
        } catch (const EMailProtocolError &) {
            abandon();
        } catch (const vmime::exception &e) {
            for (const vmime::exception *inner = e.other(); inner; inner = inner->other())
                if (dynamic_cast<const EMailProtocolError *>(inner)
                    || dynamic_cast<const vmime::exceptions::operation_timed_out *>(inner))
                    abandon();
        } catch (...) {
        }
        QString text = mailplatform::currentErrorText(server, mailProtocol(), replies.get());
        if (cancel && cancel->load())
            text = QStringLiteral("Operación cancelada.");
        throw EPellimoreError(text);
    }

    void abandon()
    {
        vmime::shared_ptr<vmime::net::socket> socket;
        if (auto imap = imapConnection())
            socket = vmime::constCast<vmime::net::socket>(imap->getSocket());
        else if (auto pop = vmime::dynamicCast<vmime::net::pop3::POP3Store>(store))
            socket = pop->getConnection() ? pop->getConnection()->getSocket() : nullptr;
        if (auto handler = mailplatform::timeoutHandlerOf(socket))
            handler->abandon();
    }

    vmime::shared_ptr<vmime::net::imap::IMAPConnection> imapConnection()
    {
        auto imap = vmime::dynamicCast<vmime::net::imap::IMAPStore>(store);
        return imap ? imap->getConnection() : nullptr;
    }

    // Sends one command on the store's connection and reads its whole response;
    // throws command_error (with the server's words) unless the server says OK.
    // The message count follows the EXISTS announcements; use receives each item
    // of each FETCH response.
    void imapRun(const std::string &name, const std::string &text, const FetchUse &use = {},
                 const TImapLimits &commandLimits = {}, qint64 budget = 0)
    {
        const std::string tag = imapSend(text, commandLimits, budget);
        imapRead(name, tag, use);
    }

    // Sends a command whose answer is read within those limits, and may bring up
    // to budget bytes (0: the default of a command); its tag.
    std::string imapSend(const std::string &text, const TImapLimits &commandLimits = {}, qint64 budget = 0)
    {
        auto connection = imapConnection();
        if (!connection || !connection->isConnected())
            throw vmime::exceptions::not_connected();
        if (!reader)
            reader = std::make_unique<Channel>(vmime::constCast<vmime::net::socket>(connection->getSocket()));
        limits = commandLimits;
        connection->sendCommand(vmime::net::imap::IMAPCommand::createCommand(text));
        if (budget > 0 && reader->source.handler())
            reader->source.handler()->setBudget(budget);
        return std::string(*connection->getTag());
    }

    // Reads the response to the command of that tag (see imapRun).
    void imapRead(const std::string &name, const std::string &commandTag, const FetchUse &use)
    {
        const std::string said = readImapResponse(
            reader->reader, commandTag, limits,
            [this](uint32_t n) {
                exists = int(n);
            },
            [&use](uint32_t n, const TImapItem &item) {
                if (use)
                    use(int(n), item);
            });
        if (said.size() >= 2 && (said[0] == 'O' || said[0] == 'o') && (said[1] == 'K' || said[1] == 'k'))
            return;
        // The whole status line ("NO [NONEXISTENT] ..."): its status and code
        // tell what the refusal means.
        throw vmime::exceptions::command_error(name, said, "bad response");
    }

    // True when the server says OK; never throws.
    bool imapCommand(const std::string &text)
    {
        try {
            imapRun(text, text);
            return true;
        } catch (...) {
            return false;
        }
    }

    // FETCH of the given items of the given messages (plain FETCH by number: the
    // server may not announce expunged messages during it, RFC 3501, so the
    // numbers keep meaning what they meant). use receives each item of the asked
    // messages.
    void imapFetch(std::vector<size_t> numbers, const std::string &items, const FetchUse &use,
                   const TImapLimits &fetchLimits = {})
    {
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        imapRun("FETCH",
                "FETCH "
                    + vmime::net::imap::IMAPUtils::messageSetToSequenceSet(vmime::net::messageSet::byNumber(numbers))
                    + " (" + items + ")",
                [&](int n, const TImapItem &item) {
                    if (std::binary_search(numbers.begin(), numbers.end(), size_t(n)))
                        use(n, item);  // not an unasked flag update of another message
                },
                fetchLimits, budgetFor(qint64(numbers.size()), fetchLimits));
    }

    // What the answer to a FETCH of count messages may bring in all.
    static qint64 budgetFor(qint64 count, const TImapLimits &fetchLimits)
    {
        return mailplatform::TimeoutHandler::kDefaultBudget
            + count * (qint64(fetchLimits.maxLiteral) + qint64(TLineReader::kDefaultMaxLine));
    }

    void imapSelect(const vmime::net::folder::path &path, bool readOnly)
    {
        selected = false;
        const std::string mailbox = vmime::net::imap::IMAPUtils::quoteString(
            vmime::net::imap::IMAPUtils::pathToString(separator, path));
        const std::string command = readOnly ? "EXAMINE" : "SELECT";
        imapRun(command, command + " " + mailbox);
        selected = true;
    }

    std::string headerCommand(int first, int last) const;
    QList<TMailHeader> readHeaders(const std::string &tag, int first, int last);

    QString uidOf(int n)
    {
        if (!uids.contains(n))
            imapFetch({size_t(n)}, "UID", [this](int number, const TImapItem &item) {
                if (item.name == "UID" && !item.value.empty())
                    uids.insert(number, QString::fromStdString(item.value));
            });
        return uids.value(n);
    }

    TMailHeader headerOf(const vmime::shared_ptr<vmime::net::message> &msg, int n);
    QList<TMailHeader> imapHeaders(int first, int last);
    vmime::shared_ptr<vmime::net::pop3::POP3Connection> pop3Connection();
    Channel &popChannel(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection);
    void pop3Command(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection, const std::string &command,
                     qint64 budget = 0);
    void pop3Sizes(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection);
    QByteArray pop3Retrieve(int n, int maxBytes);
    vmime::shared_ptr<vmime::net::pop3::POP3Connection> pop3Pipelining();
    QList<TMailHeader> pop3Headers(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection,
                                   int first, int last);
};

TMailboxSession::TMailboxSession(const TMailAccount &account, const std::atomic_bool *cancel, int timeoutMs)
    : d(std::make_unique<Impl>())
{
    d->account = account;
    d->cancel = cancel;
    d->timeoutMs = timeoutMs;
}

TMailboxSession::~TMailboxSession() { close(false); }

bool TMailboxSession::isPop3() const { return d->account.isPop3(); }

QString TMailboxSession::server() const
{
    return QStringLiteral("%1:%2").arg(d->account.POP3Server).arg(d->account.POP3Port);
}

void TMailboxSession::connect()
{
    close(false);
    const TMailAccount &a = d->account;
    requireHostAndPort(d->protocol(), a.POP3Server, a.POP3Port);
    QElapsedTimer clock;
    clock.start();
    try {
        d->session = newSession();
        const char *protocol = a.isPop3() ? (a.POP3UseSSL ? "pop3s" : "pop3") : (a.POP3UseSSL ? "imaps" : "imap");
        d->store = d->session->getStore(protocol);
        d->replies->protocol = d->mailProtocol();
        d->replies->lastRefusal.clear();
        configure(d->store, a.POP3Server.trimmed(), a.POP3Port, a.POP3UserName, a.POP3Password, d->cancel,
                  d->timeoutMs, d->replies);
        d->store->setProperty("connection.tls", false);
        d->store->connect();
    } catch (const EPellimoreError &) {
        close(false);
        throw;
    } catch (...) {
        QString text = connectErrorText(server(), d->mailProtocol(), d->replies.get(), clock.elapsed(), d->timeoutMs);
        if (d->cancel && d->cancel->load())
            text = QStringLiteral("Operación cancelada.");
        close(false);
        throw EPellimoreError(text);
    }
}

void TMailboxSession::openInbox(bool readOnly)
{
    if (!d->store)
        throw EPellimoreError(QStringLiteral("No hay conexión con el servidor %1.").arg(server()));
    try {
        if (d->account.isPop3()) {
            d->folder = d->store->getDefaultFolder();
            d->folder->open(readOnly ? vmime::net::folder::MODE_READ_ONLY : vmime::net::folder::MODE_READ_WRITE);
            return;
        }
        const QString name = d->account.ImapInBox.isEmpty() ? QStringLiteral("Inbox") : d->account.ImapInBox;
        // The name is split at the server's own separator only: the levels are
        // joined with it again, so "INBOX.Rebotes" reaches a "." server as written
        // and a "/" server as one name, and only non-ASCII letters are encoded.
        if (auto connection = d->imapConnection())
            d->separator = connection->hierarchySeparator();
        vmime::net::folder::path path;
        for (const QString &level : name.split(QChar::fromLatin1(d->separator), Qt::SkipEmptyParts))
            path.appendComponent(vmime::net::folder::path::component(utf8(level), vmime::charset("utf-8")));
        d->imapSelect(path, readOnly);
    } catch (...) {
        d->folder.reset();
        d->selected = false;
        d->rethrow(server());
    }
}

int TMailboxSession::messageCount()
{
    if (!d->isOpen())
        openInbox();
    if (!d->account.isPop3())
        return d->exists;
    try {
        const size_t count = d->folder->getMessageCount();
        if (count > size_t(kMaxMessages))
            throw EMailProtocolError(QStringLiteral("ha anunciado un número de mensajes fuera de rango"));
        return int(count);
    } catch (...) {
        d->rethrow(server());
    }
}

TMailHeader TMailboxSession::Impl::headerOf(const vmime::shared_ptr<vmime::net::message> &msg, int n)
{
    TMailHeader result;
    result.number = n;
    auto header = msg->getHeader();
    readFields(*header, result);
    // Only the fields the monitor reads are written back out: generating the whole
    // header (long trace fields) would cost more than its parsing.
    for (const auto &field : header->getFieldList())
        if (isTellingField(field->getName()))
            result.raw += QByteArray::fromStdString(field->generate()) + "\r\n";
    return result;
}

std::string TMailboxSession::Impl::headerCommand(int first, int last) const
{
    // The telling fields only, peeked: BODY.PEEK leaves the read state alone (a
    // plain BODY[...] would mark every message read), and the long trace fields
    // neither travel nor get parsed.
    std::string fields;
    for (const std::string &name : tellingFields())
        fields += (fields.empty() ? "" : " ") + name;
    return "FETCH " + std::to_string(first) + ':' + std::to_string(last)
        + " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])";
}

QList<TMailHeader> TMailboxSession::Impl::readHeaders(const std::string &tag, int first, int last)
{
    QMap<int, TMailHeader> byNumber;
    imapRead("FETCH", tag, [&byNumber, first, last](int n, const TImapItem &item) {
        if (n < first || n > last)
            return;  // an unasked flag update of another message
        TMailHeader &h = byNumber[n];
        h.number = n;
        if (item.name == "UID") {
            h.uid = QString::fromStdString(item.value);
        } else if (item.name == "FLAGS") {
            h.deletedFlag = false;
            for (const std::string &flag : item.list)
                h.deletedFlag = h.deletedFlag || equalNoCase(flag.data(), flag.size(), "\\Deleted");
        } else if (item.name == "RFC822.SIZE") {
            h.size = QByteArray::fromStdString(item.value).toLongLong();
        } else if (item.name.compare(0, 5, "BODY[") == 0) {
            readFields(item.value, h);
            // The fields as the server keeps them, without the empty line that
            // closes the block.
            h.raw = QByteArray::fromStdString(item.value);
            while (h.raw.endsWith("\r\n\r\n"))
                h.raw.chop(2);
            if (h.raw == "\r\n")
                h.raw.clear();
        }
    });
    QList<TMailHeader> result;
    for (auto it = byNumber.cbegin(); it != byNumber.cend(); ++it) {
        if (!it->uid.isEmpty())
            uids.insert(it.key(), it->uid);
        result << *it;
    }
    return result;
}

QList<TMailHeader> TMailboxSession::Impl::imapHeaders(int first, int last)
{
    TImapLimits headerLimits;
    headerLimits.maxLiteral = kHeaderLiteralMax;
    headerLimits.maxLineLiterals = kHeaderLiteralMax + kLiteralSlack;
    return readHeaders(imapSend(headerCommand(first, last), headerLimits,
                                budgetFor(qint64(last) - first + 1, headerLimits)),
                       first, last);
}

// The store's connection when the server takes pipelined commands (its CAPA
// answer names PIPELINING, RFC 2449); asked once.
// A POP3 number ("1", a size): digits only, at most max. Throws EMailProtocolError.
qint64 pop3Number(const std::string &text, size_t &pos, qint64 max)
{
    const size_t start = pos;
    qint64 n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        n = n * 10 + (text[pos++] - '0');
        if (n > max)
            throw EMailProtocolError(QStringLiteral("ha enviado un número fuera de rango"));
    }
    if (pos == start)
        throw EMailProtocolError(QStringLiteral("ha enviado una respuesta sin el número que debía llevar"));
    return n;
}

Channel &TMailboxSession::Impl::popChannel(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection)
{
    if (!popReader)
        popReader = std::make_unique<Channel>(connection->getSocket());
    return *popReader;
}

vmime::shared_ptr<vmime::net::pop3::POP3Connection> TMailboxSession::Impl::pop3Connection()
{
    auto pop = vmime::dynamicCast<vmime::net::pop3::POP3Store>(store);
    auto connection = pop ? pop->getConnection() : nullptr;
    if (!connection || !connection->isConnected())
        throw vmime::exceptions::not_connected();
    return connection;
}

// Sends a POP3 command that may bring up to budget bytes (0: a command's
// default) and reads its status line; throws command_error unless it is +OK.
void TMailboxSession::Impl::pop3Command(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection,
                                         const std::string &command, qint64 budget)
{
    Channel &channel = popChannel(connection);
    connection->getSocket()->send(command + "\r\n");
    if (budget > 0 && channel.source.handler())
        channel.source.handler()->setBudget(budget);
    const std::string status = channel.reader.line();
    if (status.compare(0, 3, "+OK") != 0)
        throw vmime::exceptions::command_error(command.substr(0, command.find(' ')), status);
}

// The store's connection when the server takes pipelined commands (its CAPA
// answer names PIPELINING, RFC 2449); asked once.
vmime::shared_ptr<vmime::net::pop3::POP3Connection> TMailboxSession::Impl::pop3Pipelining()
{
    auto connection = pop3Connection();
    if (popPipelining < 0) {
        popPipelining = 0;
        try {
            pop3Command(connection, "CAPA");
        } catch (const vmime::exceptions::command_error &) {
            return nullptr;  // no CAPA: no pipelining either
        }
        const std::string capabilities = popReader->reader.multiline(64 * 1024);
        size_t pos = 0;
        while (pos < capabilities.size()) {
            size_t end = capabilities.find('\n', pos);
            if (end == std::string::npos)
                end = capabilities.size();
            const size_t word = std::min(end, capabilities.find_first_of(" \r", pos));
            if (equalNoCase(capabilities.data() + pos, word - pos, "PIPELINING"))
                popPipelining = 1;
            pos = end + 1;
        }
    }
    return popPipelining == 1 ? connection : nullptr;
}

// Message sizes from one LIST, read once.
void TMailboxSession::Impl::pop3Sizes(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection)
{
    if (!popSizes.isEmpty())
        return;
    constexpr qint64 kListMax = 64 * 1024 * 1024;
    pop3Command(connection, "LIST", kListMax + mailplatform::TimeoutHandler::kDefaultBudget);
    const std::string list = popReader->reader.multiline(size_t(kListMax));
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos)
            end = list.size();
        const std::string line = list.substr(pos, end - pos);
        pos = end + 1;
        size_t at = 0;
        const qint64 n = pop3Number(line, at, kMaxMessages);
        while (at < line.size() && line[at] == ' ')
            ++at;
        popSizes.insert(int(n), pop3Number(line, at, std::numeric_limits<qint64>::max() / 16));
    }
}

// Headers by TOP n 0, sent a window of commands at a time and read back in order.
// Every response of a window is read even after a refusal, so that the
// connection stays in step for the commands that follow.
QList<TMailHeader> TMailboxSession::Impl::pop3Headers(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection,
                                                      int first, int last)
{
    pop3Sizes(connection);
    auto socket = connection->getSocket();
    constexpr int kWindow = 100;
    QList<TMailHeader> result;
    for (int from = first; from <= last; from += kWindow) {
        const int to = std::min(last, from + kWindow - 1);
        std::string commands;
        for (int n = from; n <= to; ++n)
            commands += "TOP " + std::to_string(n) + " 0\r\n";
        Channel &channel = popChannel(connection);
        socket->send(commands);
        if (channel.source.handler())
            channel.source.handler()->setBudget(mailplatform::TimeoutHandler::kDefaultBudget
                                                + qint64(to - from + 1) * qint64(kPopHeaderMax + TLineReader::kDefaultMaxLine));
        std::string refused;
        for (int n = from; n <= to; ++n) {
            const std::string status = channel.reader.line();
            if (status.compare(0, 3, "+OK") != 0) {
                if (refused.empty())
                    refused = status;
                continue;
            }
            const std::string block = channel.reader.multiline(kPopHeaderMax);
            TMailHeader h;
            h.number = n;
            h.size = popSizes.value(n, -1);
            readFields(block, h);
            h.raw = tellingFieldText(block);
            result << h;
        }
        if (!refused.empty())
            throw vmime::exceptions::command_error("TOP", refused);
    }
    return result;
}

// RETR, keeping the first maxBytes bytes (all of it up to kMaxWholeMessage when
// maxBytes is 0): the rest is read and dropped as it comes.
QByteArray TMailboxSession::Impl::pop3Retrieve(int n, int maxBytes)
{
    auto connection = pop3Connection();
    pop3Sizes(connection);
    const qint64 listed = popSizes.value(n, -1);
    const qint64 cap = maxBytes > 0 ? maxBytes : kMaxWholeMessage;
    const qint64 expected = listed >= 0 ? std::max(listed + listed / 8, cap) : kMaxWholeMessage;
    pop3Command(connection, "RETR " + std::to_string(n), expected + mailplatform::TimeoutHandler::kDefaultBudget);
    return QByteArray::fromStdString(popReader->reader.multiline(size_t(cap)));
}

TMailHeader TMailboxSession::fetchHeader(int n)
{
    const QList<TMailHeader> one = fetchHeaders(n, n);
    if (one.isEmpty())
        throw EPellimoreError(QStringLiteral("El servidor %1 no devolvió el mensaje %2.").arg(server()).arg(n));
    return one.first();
}

QList<TMailHeader> TMailboxSession::fetchHeaders(int first, int last)
{
    if (!d->isOpen())
        openInbox();
    QList<TMailHeader> result;
    if (first > last)
        return result;
    try {
        if (!d->account.isPop3())
            return d->imapHeaders(first, last);
        // POP3: TOP n 0 for each message, which keeps no read state; many at a
        // time when the server takes pipelined commands.
        if (auto connection = d->pop3Pipelining())
            return d->pop3Headers(connection, first, last);
        auto messages = d->folder->getMessages(vmime::net::messageSet::byNumber(size_t(first), size_t(last)));
        d->folder->fetchMessages(messages, vmime::net::fetchAttributes(vmime::net::fetchAttributes::FULL_HEADER
                                                                       | vmime::net::fetchAttributes::SIZE));
        for (const auto &msg : messages) {
            TMailHeader h = d->headerOf(msg, int(msg->getNumber()));
            h.size = qint64(msg->getSize());
            result << h;
        }
    } catch (...) {
        d->rethrow(server());
    }
    return result;
}

QHash<int, QByteArray> TMailboxSession::fetchMessages(const QList<int> &numbers, int maxBytes)
{
    if (!d->isOpen())
        openInbox();
    QHash<int, QByteArray> result;
    if (numbers.isEmpty())
        return result;
    if (d->account.isPop3()) {
        for (int n : numbers)
            result.insert(n, fetchMessage(n, maxBytes));
        return result;
    }
    std::vector<size_t> wanted;
    for (int n : numbers)
        wanted.push_back(size_t(n));
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const std::string section = maxBytes > 0 ? "BODY.PEEK[]<0." + std::to_string(maxBytes) + ">" : "BODY.PEEK[]";
    // The server may send no more than it was asked for (plus a little); without
    // a cap, no more than any mailbox holds in one message.
    TImapLimits bodyLimits;
    bodyLimits.maxLiteral = maxBytes > 0 ? size_t(maxBytes) + kLiteralSlack : size_t(kMaxWholeMessage);
    bodyLimits.maxLineLiterals = bodyLimits.maxLiteral + kLiteralSlack;
    try {
        d->imapFetch(wanted, section, [&result](int n, const TImapItem &item) {
            if (item.name.compare(0, 6, "BODY[]") == 0)
                result.insert(n, QByteArray::fromStdString(item.value));
        }, bodyLimits);
    } catch (...) {
        d->rethrow(server());
    }
    for (size_t n : wanted)
        if (!result.contains(int(n)))
            throw EPellimoreError(QStringLiteral("El servidor %1 no devolvió el mensaje %2.").arg(server()).arg(n));
    if (maxBytes > 0)
        for (QByteArray &raw : result)
            if (raw.size() > maxBytes)
                raw.truncate(maxBytes);
    return result;
}

QByteArray TMailboxSession::fetchMessage(int n, int maxBytes)
{
    if (!d->isOpen())
        openInbox();
    if (!d->account.isPop3())
        return fetchMessages({n}, maxBytes).value(n);
    try {
        return d->pop3Retrieve(n, maxBytes);  // RETR: POP3 has no partial fetch and no read flag
    } catch (...) {
        d->rethrow(server());
    }
}

void TMailboxSession::deleteMessage(int n)
{
    if (!d->isOpen())
        openInbox();
    try {
        if (d->account.isPop3()) {
            d->folder->deleteMessages(vmime::net::messageSet::byNumber(size_t(n)));
            return;
        }
        // By UID: the flag lands on the message that was read, whatever other
        // programs did to the numbering meanwhile.
        const QString uid = d->uidOf(n);
        if (uid.isEmpty())
            throw EPellimoreError(QStringLiteral("El servidor %1 no devolvió el mensaje %2.").arg(server()).arg(n));
        d->imapRun("STORE", "UID STORE " + utf8(uid) + " +FLAGS.SILENT (\\Deleted)");
        d->flagged << uid;
    } catch (...) {
        d->rethrow(server());
    }
}

QStringList TMailboxSession::flaggedUids() const { return d->flagged; }

void TMailboxSession::close(bool removeFlagged)
{
    if (d->folder) {
        try {
            // POP3: close(false) would send RSET and undo the deletions.
            if (d->folder->isOpen())
                d->folder->close(true);
        } catch (...) {
        }
    }
    d->folder.reset();
    // IMAP: never CLOSE, which would expunge every flagged message. Only the UIDs
    // flagged here go; another program's \Deleted messages stay.
    if (removeFlagged && d->selected && !d->flagged.isEmpty()) {
        try {
            auto connection = d->imapConnection();
            if (connection && connection->isConnected() && connection->hasCapability("UIDPLUS"))
                d->imapCommand("UID EXPUNGE " + utf8(d->flagged.join(u',')));
        } catch (...) {
        }
    }
    d->reader.reset();
    d->selected = false;
    d->exists = 0;
    d->flagged.clear();
    d->uids.clear();
    if (d->store) {
        try {
            if (d->store->isConnected())
                d->store->disconnect();
        } catch (...) {
        }
    }
    d->store.reset();
    d->session.reset();
}
