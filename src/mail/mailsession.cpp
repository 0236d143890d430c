#include "mailsession.h"

#include "core/errors.h"
#include "mailplatform.h"
#include "mimebuilder.h"

#include <QElapsedTimer>

#include <vmime/vmime.hpp>
#include <vmime/net/smtp/SMTPExceptions.hpp>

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
               const QString &user, const QString &password, const std::atomic_bool *cancel, int timeoutMs)
{
    service->setProperty("server.address", utf8(host));
    service->setProperty("server.port", port);
    service->setProperty("auth.username", utf8(user));
    service->setProperty("auth.password", utf8(password));
    service->setCertificateVerifier(mailplatform::certificateVerifier());
    service->setTimeoutHandlerFactory(vmime::make_shared<mailplatform::TimeoutHandlerFactory>(timeoutMs, cancel));
    service->setSocketFactory(vmime::make_shared<mailplatform::CoalescingSocketFactory>());
}

// vmime reports every failed connect as "timed out"; one that failed long before
// the time-out was refused (or the host could not be reached).
QString connectErrorText(const QString &server, const QStringList &secrets, qint64 elapsedMs, int timeoutMs)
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
        return mailplatform::errorText(e, server, secrets);
    } catch (...) {
        return mailplatform::currentErrorText(server, secrets);
    }
}

using mailplatform::decodeText;

void requireHostAndPort(const QString &what, const QString &host, int port)
{
    if (host.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La cuenta no indica el servidor %1.").arg(what));
    if (port <= 0 || port > 65535)
        throw EPellimoreError(QStringLiteral("La cuenta no indica un puerto válido para el servidor %1.").arg(what));
}

}  // namespace

// ---------------------------------------------------------------- SMTP

struct TSmtpSession::Impl
{
    TMailAccount account;
    const std::atomic_bool *cancel;
    int timeoutMs;
    vmime::shared_ptr<vmime::net::session> session;
    vmime::shared_ptr<vmime::net::transport> transport;

    QStringList secrets() const { return {account.SMTPPassword}; }
    bool cancelled() const { return cancel && cancel->load(); }
};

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
        configure(d->transport, a.SMTPServer.trimmed(), a.SMTPPort, a.SMTPUserName, a.SMTPPassword, d->cancel,
                  d->timeoutMs);
        d->transport->setProperty("connection.tls", security == TSmtpSecurity::StartTls);
        d->transport->setProperty("connection.tls.required", security == TSmtpSecurity::StartTls);
        d->transport->setProperty("options.need-authentication", !a.SMTPUserName.isEmpty());
        // No pipelining: vmime writes MAIL, every RCPT and DATA at once but stops
        // reading replies at the first refusal, so the replies left unread (and a
        // 354 to DATA when a copy recipient was accepted) would be taken by the
        // next message. One command at a time, each reply is read before the next
        // command and a refusal leaves nothing behind; vmime's RSET before each
        // further message then starts a clean transaction. The price is 4 + n round
        // trips per message of n recipients instead of 2: even over a slow link
        // that stays above the sending rates mail providers accept.
        d->transport->setProperty("options.pipelining", false);
        d->transport->connect();
        if (security == TSmtpSecurity::StartTls && !d->transport->isSecuredConnection())
            throw EPellimoreError(
                QStringLiteral("El servidor %1 no ofrece STARTTLS y la cuenta pide una conexión cifrada.")
                    .arg(server()));
    } catch (const EPellimoreError &e) {
        disconnect();
        throw EPellimoreError(mailplatform::scrub(e.message(), d->secrets()));
    } catch (const vmime::exceptions::command_error &e) {
        disconnect();
        if (security == TSmtpSecurity::StartTls
            && QString::fromStdString(e.command()).contains(QLatin1String("STARTTLS"), Qt::CaseInsensitive))
            throw EPellimoreError(
                QStringLiteral("El servidor %1 no ofrece STARTTLS y la cuenta pide una conexión cifrada.")
                    .arg(server()));
        throw EPellimoreError(mailplatform::errorText(e, server(), d->secrets()));
    } catch (...) {
        const QString text = connectErrorText(server(), d->secrets(), clock.elapsed(), d->timeoutMs);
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

TSendResult TSmtpSession::send(const QString &from, const QStringList &recipients, const QByteArray &raw)
{
    // What cannot be sent anywhere is this message's failure, never a lost
    // connection (which would be retried, and stop the run at the same message).
    if (from.trimmed().isEmpty())
        return {TSendStatus::Failed, QStringLiteral("El mensaje no tiene remitente.")};
    if (recipients.isEmpty())
        return {TSendStatus::Failed, QStringLiteral("El mensaje no tiene ningún destinatario.")};
    if (!isConnected())
        return {TSendStatus::ConnectionLost, QStringLiteral("No hay conexión con el servidor %1.").arg(server())};
    vmime::mailboxList to;
    for (const QString &r : recipients)
        to.appendMailbox(vmime::make_shared<vmime::mailbox>(vmime::emailAddress(utf8(r))));
    const vmime::mailbox expeditor{vmime::emailAddress(utf8(from))};
    try {
        // vmime ends the data with CRLF "." CRLF itself: leave out the message's last
        // line break so that the server stores exactly the generated bytes.
        const size_t size = size_t(raw.endsWith("\r\n") ? raw.size() - 2 : raw.size());
        vmime::utility::inputStreamByteBufferAdapter is(reinterpret_cast<const vmime::byte_t *>(raw.constData()),
                                                        size);
        d->transport->send(expeditor, to, is, size);
        return {};
    } catch (const vmime::net::smtp::SMTPCommandError &e) {
        QString text = mailplatform::scrub(mailplatform::serverResponse(e), d->secrets());
        if (!text.startsWith(QString::number(e.statusCode())))
            text = QString::number(e.statusCode()) + u' ' + text;
        if (e.statusCode() == 421 || !isConnected()) {
            disconnect();
            return {TSendStatus::ConnectionLost, text};
        }
        return {TSendStatus::Failed, text};
    } catch (...) {
        const QString text = mailplatform::currentErrorText(server(), d->secrets());
        const bool cancelled = d->cancelled();
        const bool alive = isConnected();
        bool broken = true;
        try {
            throw;
        } catch (const vmime::exceptions::command_error &) {
            broken = !alive;  // the server said no to this message: the connection is fine
        } catch (...) {
        }
        if (cancelled) {
            disconnect();
            return {TSendStatus::Cancelled, QStringLiteral("Operación cancelada.")};
        }
        if (broken) {
            disconnect();
            return {TSendStatus::ConnectionLost, text};
        }
        return {TSendStatus::Failed, text};
    }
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
    if (d->transport) {
        try {
            if (d->transport->isConnected())
                d->transport->disconnect();
        } catch (...) {
            // a broken connection has nothing more to say
        }
    }
    d->transport.reset();
    d->session.reset();
}

// ---------------------------------------------------------------- mailbox

struct TMailboxSession::Impl
{
    TMailAccount account;
    const std::atomic_bool *cancel;
    int timeoutMs;
    vmime::shared_ptr<vmime::net::session> session;
    vmime::shared_ptr<vmime::net::store> store;
    vmime::shared_ptr<vmime::net::folder> folder;

    QStringList secrets() const { return {account.POP3Password}; }
    QString protocol() const { return account.isPop3() ? QStringLiteral("POP3") : QStringLiteral("IMAP"); }

    [[noreturn]] void rethrow(const QString &server)
    {
        QString text = mailplatform::currentErrorText(server, secrets());
        if (cancel && cancel->load())
            text = QStringLiteral("Operación cancelada.");
        throw EPellimoreError(text);
    }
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
        configure(d->store, a.POP3Server.trimmed(), a.POP3Port, a.POP3UserName, a.POP3Password, d->cancel,
                  d->timeoutMs);
        d->store->setProperty("connection.tls", false);
        d->store->connect();
    } catch (const EPellimoreError &e) {
        close(false);
        throw EPellimoreError(mailplatform::scrub(e.message(), d->secrets()));
    } catch (...) {
        QString text = connectErrorText(server(), d->secrets(), clock.elapsed(), d->timeoutMs);
        if (d->cancel && d->cancel->load())
            text = QStringLiteral("Operación cancelada.");
        close(false);
        throw EPellimoreError(text);
    }
}

void TMailboxSession::openInbox()
{
    if (!d->store)
        throw EPellimoreError(QStringLiteral("No hay conexión con el servidor %1.").arg(server()));
    try {
        if (d->account.isPop3()) {
            d->folder = d->store->getDefaultFolder();
        } else {
            const QString name = d->account.ImapInBox.isEmpty() ? QStringLiteral("Inbox") : d->account.ImapInBox;
            vmime::net::folder::path path;
            for (const QString &component : name.split(u'/', Qt::SkipEmptyParts))
                path.appendComponent(vmime::net::folder::path::component(utf8(component), vmime::charset("utf-8")));
            d->folder = d->store->getFolder(path);
        }
        d->folder->open(vmime::net::folder::MODE_READ_WRITE);
    } catch (...) {
        d->folder.reset();
        d->rethrow(server());
    }
}

int TMailboxSession::messageCount()
{
    if (!d->folder)
        openInbox();
    try {
        return int(d->folder->getMessageCount());
    } catch (...) {
        d->rethrow(server());
    }
}

TMailHeader TMailboxSession::fetchHeader(int n)
{
    if (!d->folder)
        openInbox();
    TMailHeader result;
    try {
        auto msg = d->folder->getMessage(size_t(n));
        // FULL_HEADER only: IMAP RFC822.HEADER and POP3 TOP n 0 leave the message unread.
        d->folder->fetchMessage(msg, vmime::net::fetchAttributes(vmime::net::fetchAttributes::FULL_HEADER));
        auto header = msg->getHeader();
        if (auto f = header->findField(vmime::fields::SUBJECT))
            if (auto t = f->getValue<vmime::text>())
                result.subject = decodeText(*t);
        if (auto f = header->findField(vmime::fields::FROM))
            if (auto mb = f->getValue<vmime::mailbox>()) {
                result.fromAddress = QString::fromStdString(mb->getEmail().toString());
                result.fromName = decodeText(mb->getName());
            }
        if (auto f = header->findField("X-Failed-Recipients")) {
            result.hasFailedRecipients = true;
            if (auto t = f->getValue<vmime::text>())
                result.failedRecipients = QString::fromStdString(t->getWholeBuffer()).trimmed();
        }
        result.raw = QByteArray::fromStdString(header->generate());
    } catch (...) {
        d->rethrow(server());
    }
    return result;
}

void TMailboxSession::deleteMessage(int n)
{
    if (!d->folder)
        openInbox();
    try {
        d->folder->deleteMessages(vmime::net::messageSet::byNumber(size_t(n)));
    } catch (...) {
        d->rethrow(server());
    }
}

void TMailboxSession::close(bool expungeImap)
{
    if (d->folder) {
        try {
            // POP3: close(false) would send RSET and undo the deletions.
            if (d->folder->isOpen()) {
                if (expungeImap && !d->account.isPop3())
                    d->folder->expunge();
                d->folder->close(d->account.isPop3() ? true : expungeImap);
            }
        } catch (...) {
        }
    }
    d->folder.reset();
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
