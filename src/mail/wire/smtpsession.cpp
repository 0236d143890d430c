#include "smtpsession.h"

#include "core/errors.h"
#include "mail/compose/mimebuilder.h"
#include "mailplatform.h"
#include "servicesetup.h"
#include "smtpreply.h"
#include "smtpverdict.h"
#include "socketchannel.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <vmime/vmime.hpp>
#include <vmime/net/smtp/SMTPCommand.hpp>
#include <vmime/net/smtp/SMTPConnection.hpp>
#include <vmime/net/smtp/SMTPExceptions.hpp>
#include <vmime/net/smtp/SMTPTransport.hpp>

#include <optional>

using mail::mailplatform::connectErrorText;
using mail::mailplatform::configure;
using mail::mailplatform::oauthTokenOf;
using mail::mailplatform::newSession;
using mail::mailplatform::requireHostAndPort;
using mail::mailplatform::TSocketChannel;
using mail::mailplatform::utf8;
using mail::classifySmtpReply;
using mail::TSmtpStep;
using mail::TSmtpVerdict;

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
    std::unique_ptr<TSocketChannel> channel;  // the replies to our own commands
    bool pipelining = false;
    bool smtpUtf8 = false;
    bool sizeExtension = false;
    std::optional<TOutgoingMail> pending;  // DATA accepted (354), its content not sent yet
    QString pendingRefused;                // what the server said to its refused (or deferred) recipients
    QStringList pendingRefusedWho;         // and who they are
    QStringList pendingDeferredWho;        // recipients to try again later

    std::shared_ptr<mail::mailplatform::ServerReplies> replies = std::make_shared<mail::mailplatform::ServerReplies>();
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
            if (auto handler = mail::mailplatform::timeoutHandlerOf(c ? c->getSocket() : nullptr))
                handler->abandon();
        } catch (...) {
        }
    }

    TSocketChannel &io()
    {
        if (!channel) {
            auto c = connection();
            if (!c || !c->getSocket())
                throw vmime::exceptions::not_connected();
            channel = std::make_unique<TSocketChannel>(c->getSocket());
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
        TSmtpReply r = mail::readSmtpReply(io().reader);
        if (r.closing())
            throw SmtpClosing{r};
        return r;
    }

    QString envelopeProblem(const TOutgoingMail &m) const;
    std::vector<std::string> envelope(const TOutgoingMail &m) const;
    // What the replies to an envelope said.
    struct Envelope
    {
        QString error;    // why the message cannot go (when runEnvelope is false)
        QString refused;  // the first reply to a refused or deferred recipient
        QList<int> refusedAt;
        QList<int> deferredAt;
        TSmtpVerdict verdict = TSmtpVerdict::Accepted;
    };
    bool runEnvelope(const std::vector<std::string> &commands, bool written, Envelope &out);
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
bool TSmtpSession::Impl::runEnvelope(const std::vector<std::string> &commands, bool written, Envelope &out)
{
    const size_t last = commands.size() - 1;
    bool mailAccepted = false;
    bool limited = false;  // a recipient's reply stated the sender's limit
    int accepted = 0;
    for (size_t i = 0; i <= last; ++i) {
        if (!written) {
            if (i > 0 && !mailAccepted)
                break;
            if (i < last && limited)
                break;
            if (i == last && (accepted == 0 || limited))
                break;
            write(commands[i]);
        }
        const TSmtpReply r = reply();
        const QString text = QString::fromUtf8(r.text.data(), qsizetype(r.text.size()));
        if (i == 0) {
            mailAccepted = r.positive();
            if (!mailAccepted) {
                out.error = r.toString();
                out.verdict = classifySmtpReply(TSmtpStep::Mail, r.code, text);
            }
        } else if (i < last) {
            if (!mailAccepted)
                continue;  // pipelined after a refused MAIL: "503 need MAIL" says nothing
            const TSmtpVerdict verdict = classifySmtpReply(TSmtpStep::Rcpt, r.code, text);
            if (verdict == TSmtpVerdict::Accepted) {
                ++accepted;
            } else if (verdict == TSmtpVerdict::SenderLimited) {
                if (!limited)
                    out.error = r.toString();
                limited = true;
            } else {
                (verdict == TSmtpVerdict::RecipientDeferred ? out.deferredAt : out.refusedAt) << int(i) - 1;
                if (out.refused.isEmpty())
                    out.refused = r.toString();
            }
        } else if (r.intermediate()) {
            if (mailAccepted && accepted > 0 && !limited)
                return true;
            if (limited && accepted > 0) {
                // Recipients were accepted, but the sender is over its limit:
                // the message must not go to some only. Ending the connection
                // before any content makes the server forget it.
                hardClose();
                out.verdict = TSmtpVerdict::SenderLimited;
                return false;
            }
            // DATA accepted although nothing can be delivered: an empty content
            // ends it (RFC 2920), and its reply is read like any other.
            write(".\r\n");
            reply();
        } else if (mailAccepted && accepted > 0 && !limited) {
            out.error = r.toString();
            out.verdict = classifySmtpReply(TSmtpStep::Data, r.code, text);
        }
    }
    if (limited)
        out.verdict = TSmtpVerdict::SenderLimited;
    if (out.error.isEmpty()) {
        out.error = out.refused;
        out.verdict = out.refusedAt.isEmpty() ? TSmtpVerdict::RecipientDeferred : TSmtpVerdict::RecipientRefused;
    }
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
    mail::mailplatform::TTimeoutHandler *handler = channel ? channel->source.handler() : nullptr;
    if (handler)
        handler->setStopGrace(kDotReplyStopGraceMs);
    const auto noGrace = qScopeGuard([handler] {
        if (handler)
            handler->setStopGrace(0);
    });
    const TSmtpReply r = reply();
    const QString refused = pendingRefused;
    const QStringList who = pendingRefusedWho;
    const QStringList deferred = pendingDeferredWho;
    pending.reset();
    pendingRefused.clear();
    pendingRefusedWho.clear();
    pendingDeferredWho.clear();
    if (!r.positive())
        return {TSendStatus::Failed, mail::serverReplyText(TMailProtocol::Smtp, r.toString()), {},
                classifySmtpReply(TSmtpStep::Dot, r.code, QString::fromUtf8(r.text.data(), qsizetype(r.text.size())))};
    if (!refused.isEmpty())  // delivered to the others; the refused ones still failed
        return {TSendStatus::Failed, mail::serverReplyText(TMailProtocol::Smtp, refused), who,
                who.isEmpty() ? TSmtpVerdict::RecipientDeferred : TSmtpVerdict::RecipientRefused, deferred};
    return {};
}

// Inside a catch: what broke, and the session closed without waiting for anything.
TSendResult TSmtpSession::Impl::broken(const QString &server)
{
    const bool stop = cancelled();
    QString text;
    TSmtpVerdict verdict = TSmtpVerdict::MessageRefused;
    try {
        throw;
    } catch (const SmtpClosing &c) {
        text = mail::serverReplyText(TMailProtocol::Smtp, c.reply.toString());
        verdict = TSmtpVerdict::SenderLimited;
    } catch (...) {
        text = mail::mailplatform::currentErrorText(server, TMailProtocol::Smtp, replies.get());
    }
    hardClose();
    if (stop)
        return {TSendStatus::Cancelled, QStringLiteral("Operación cancelada.")};
    return {TSendStatus::ConnectionLost, text, {}, verdict};
}

// Closes the socket first: vmime then has nothing to say QUIT on (which, in the
// middle of a message's content, would be taken as part of it).
void TSmtpSession::Impl::hardClose()
{
    abandon();
    pending.reset();
    pendingRefused.clear();
    pendingRefusedWho.clear();
    pendingDeferredWho.clear();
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
    pendingDeferredWho.clear();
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

void TSmtpSession::setOAuthToken(const QString &token)
{
    d->account.OAuthToken = token;
}

void TSmtpSession::connect()
{
    disconnect();
    const TMailAccount &a = d->account;
    requireHostAndPort(QStringLiteral("SMTP"), a.SMTPServer, a.SMTPPort);
    const TSmtpSecurity security = mail::smtpSecurity(a);
    // The server's last refusal before any message (its greeting, EHLO, AUTH)
    // says whether it is to be tried later rather than failed.
    const auto limitedAtConnect = [this] {
        const QString refusal = QString::fromUtf8(d->replies->lastRefusal.data(), qsizetype(d->replies->lastRefusal.size()));
        return !refusal.isEmpty() && classifySmtpReply(TSmtpStep::Greeting, refusal) == TSmtpVerdict::SenderLimited;
    };
    QElapsedTimer clock;
    clock.start();
    try {
        d->session = newSession();
        d->transport = d->session->getTransport(security == TSmtpSecurity::Implicit ? "smtps" : "smtp");
        d->replies->protocol = TMailProtocol::Smtp;
        d->replies->lastRefusal.clear();
        configure(d->transport, a.SMTPServer.trimmed(), a.SMTPPort, a.SMTPUserName, a.SMTPPassword, d->cancel,
                  d->timeoutMs, d->replies, a.usesOAuth() ? oauthTokenOf(a) : QString());
        d->transport->setProperty("connection.tls", security == TSmtpSecurity::StartTls);
        d->transport->setProperty("connection.tls.required", security == TSmtpSecurity::StartTls);
        // The account's "requiere autenticación" box decides, not the user name.
        d->transport->setProperty("options.need-authentication", a.SMTPAut || a.usesOAuth());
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
        const QString text = mail::mailplatform::errorText(e, server(), TMailProtocol::Smtp, d->replies.get());
        if (limitedAtConnect())
            throw mail::ESmtpLimited(text);
        throw EPellimoreError(text);
    } catch (...) {
        try {
            mail::mailplatform::rethrowOAuthRefusal(a, server(), TMailProtocol::Smtp, d->replies.get());
        } catch (const EOAuthLoginRefused &) {
            disconnect();
            throw;
        }
        const QString text =
            connectErrorText(server(), TMailProtocol::Smtp, d->replies.get(), clock.elapsed(), d->timeoutMs);
        disconnect();
        if (d->cancelled())
            throw EPellimoreError(QStringLiteral("Operación cancelada."));
        if (limitedAtConnect())
            throw mail::ESmtpLimited(text);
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
        Impl::Envelope envelope;
        bool accepted;
        if (d->pipelining) {
            // The content of the message before, then this one's envelope: one
            // write, then the replies in the order of the commands.
            std::string group;
            if (d->pending)
                mail::appendDataContent(group, d->pending->raw);
            for (const std::string &c : commands)
                group += c;
            d->write(group);
            if (d->pending) {
                const quint64 tag = d->pending->tag;
                reports << TSendReport{tag, d->dotResult()};
            }
            accepted = d->runEnvelope(commands, true, envelope);
        } else {
            accepted = d->runEnvelope(commands, false, envelope);
        }
        QStringList refusedWho;
        for (const int at : std::as_const(envelope.refusedAt))
            refusedWho << mail.recipients.value(at);
        QStringList deferredWho;
        for (const int at : std::as_const(envelope.deferredAt))
            deferredWho << mail.recipients.value(at);
        if (!accepted) {
            reports << TSendReport{mail.tag,
                                   {TSendStatus::Failed, mail::serverReplyText(TMailProtocol::Smtp, envelope.error),
                                    refusedWho, envelope.verdict, deferredWho}};
            return reports;
        }
        d->pending = mail;
        d->pendingRefused = envelope.refused;
        d->pendingRefusedWho = refusedWho;
        d->pendingDeferredWho = deferredWho;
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
        mail::appendDataContent(content, d->pending->raw);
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
