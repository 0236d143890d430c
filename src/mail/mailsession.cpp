#include "mailsession.h"

#include "core/errors.h"
#include "mailplatform.h"
#include "mimebuilder.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <vmime/vmime.hpp>
#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPParser.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/imap/IMAPUtils.hpp>
#include <vmime/net/smtp/SMTPExceptions.hpp>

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
    vmime::net::folder::path folderPath;
    char separator = '/';
    QHash<int, QString> uids;   // message number -> UID, as fetched
    QStringList flagged;        // UIDs this session flagged deleted (IMAP)

    QStringList secrets() const { return {account.POP3Password}; }
    QString protocol() const { return account.isPop3() ? QStringLiteral("POP3") : QStringLiteral("IMAP"); }

    [[noreturn]] void rethrow(const QString &server)
    {
        QString text = mailplatform::currentErrorText(server, secrets());
        if (cancel && cancel->load())
            text = QStringLiteral("Operación cancelada.");
        throw EPellimoreError(text);
    }

    vmime::shared_ptr<vmime::net::imap::IMAPConnection> imapConnection()
    {
        auto imap = vmime::dynamicCast<vmime::net::imap::IMAPStore>(store);
        return imap ? imap->getConnection() : nullptr;
    }

    // Sends one command on the store's own connection; true when the server says OK.
    bool imapCommand(const std::string &text)
    {
        auto connection = imapConnection();
        if (!connection)
            return false;
        connection->sendCommand(vmime::net::imap::IMAPCommand::createCommand(text));
        std::unique_ptr<vmime::net::imap::IMAPParser::response> response(connection->readResponse());
        return response && response->response_done() && response->response_done()->response_tagged()
            && response->response_done()->response_tagged()->resp_cond_state()->status()
            == vmime::net::imap::IMAPParser::resp_cond_state::OK;
    }

    TMailHeader headerOf(const vmime::shared_ptr<vmime::net::message> &msg, int n);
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
            // The name is split at the server's own separator only: vmime joins the
            // levels with it again, so "INBOX.Rebotes" reaches a "." server as written
            // and a "/" server as one name, and only non-ASCII letters are encoded.
            if (auto connection = d->imapConnection())
                d->separator = connection->hierarchySeparator();
            vmime::net::folder::path path;
            for (const QString &level : name.split(QChar::fromLatin1(d->separator), Qt::SkipEmptyParts))
                path.appendComponent(vmime::net::folder::path::component(utf8(level), vmime::charset("utf-8")));
            d->folderPath = path;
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

TMailHeader TMailboxSession::Impl::headerOf(const vmime::shared_ptr<vmime::net::message> &msg, int n)
{
    TMailHeader result;
    result.number = n;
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
    // Only the fields the monitor reads are written back out: generating the whole
    // header (long trace fields) would cost more than its parsing.
    static const QSet<QByteArray> wanted{"from", "subject", "content-type", "return-path", "x-failed-recipients",
                                         "auto-submitted", "precedence", "x-autoreply", "x-autorespond",
                                         "x-autoresponder", "x-vacation"};
    for (const auto &field : header->getFieldList())
        if (wanted.contains(QByteArray::fromStdString(field->getName()).toLower()))
            result.raw += QByteArray::fromStdString(field->generate()) + "\r\n";
    return result;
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
    if (!d->folder)
        openInbox();
    QList<TMailHeader> result;
    if (first > last)
        return result;
    try {
        auto messages = d->folder->getMessages(vmime::net::messageSet::byNumber(size_t(first), size_t(last)));
        // FULL_HEADER only, never named fields: IMAP RFC822.HEADER and POP3 TOP n 0
        // leave the messages unread.
        int attributes = vmime::net::fetchAttributes::FULL_HEADER | vmime::net::fetchAttributes::SIZE;
        if (!d->account.isPop3())
            attributes |= vmime::net::fetchAttributes::UID | vmime::net::fetchAttributes::FLAGS;
        d->folder->fetchMessages(messages, vmime::net::fetchAttributes(attributes));
        for (const auto &msg : messages) {
            const int n = int(msg->getNumber());
            TMailHeader h = d->headerOf(msg, n);
            h.size = qint64(msg->getSize());
            if (!d->account.isPop3()) {
                h.uid = QString::fromStdString(static_cast<std::string>(msg->getUID()));
                h.deletedFlag = (msg->getFlags() & vmime::net::message::FLAG_DELETED) != 0;
                d->uids.insert(n, h.uid);
            }
            result << h;
        }
    } catch (...) {
        d->rethrow(server());
    }
    return result;
}

QByteArray TMailboxSession::fetchMessage(int n, int maxBytes)
{
    if (!d->folder)
        openInbox();
    std::ostringstream buffer;
    try {
        auto msg = d->folder->getMessage(size_t(n));
        vmime::utility::outputStreamAdapter out(buffer);
        if (d->account.isPop3())
            msg->extract(out);  // RETR: POP3 has no partial fetch and no read flag
        else
            msg->extract(out, nullptr, 0, size_t(maxBytes), true);  // BODY.PEEK[]<0.maxBytes>
    } catch (...) {
        d->rethrow(server());
    }
    QByteArray raw = QByteArray::fromStdString(buffer.str());
    if (maxBytes > 0 && raw.size() > maxBytes)
        raw.truncate(maxBytes);
    return raw;
}

void TMailboxSession::deleteMessage(int n)
{
    if (!d->folder)
        openInbox();
    try {
        if (!d->account.isPop3() && !d->uids.contains(n)) {
            auto msg = d->folder->getMessage(size_t(n));
            d->folder->fetchMessage(msg, vmime::net::fetchAttributes(vmime::net::fetchAttributes::UID));
            d->uids.insert(n, QString::fromStdString(static_cast<std::string>(msg->getUID())));
        }
        d->folder->deleteMessages(vmime::net::messageSet::byNumber(size_t(n)));
        if (!d->account.isPop3() && !d->uids.value(n).isEmpty())
            d->flagged << d->uids.value(n);
    } catch (...) {
        d->rethrow(server());
    }
}

QStringList TMailboxSession::flaggedUids() const { return d->flagged; }

void TMailboxSession::close(bool removeFlagged)
{
    if (d->folder) {
        try {
            // POP3: close(false) would send RSET and undo the deletions. IMAP:
            // close(false) sends no CLOSE, which would expunge every flagged message.
            if (d->folder->isOpen())
                d->folder->close(d->account.isPop3());
        } catch (...) {
        }
    }
    d->folder.reset();
    if (removeFlagged && !d->account.isPop3() && !d->flagged.isEmpty() && d->store) {
        try {
            // Only the UIDs flagged here go; another program's \Deleted messages stay.
            auto connection = d->imapConnection();
            if (connection && connection->isConnected() && connection->hasCapability("UIDPLUS")) {
                const std::string mailbox = vmime::net::imap::IMAPUtils::quoteString(
                    vmime::net::imap::IMAPUtils::pathToString(d->separator, d->folderPath));
                if (d->imapCommand("SELECT " + mailbox))
                    d->imapCommand("UID EXPUNGE " + utf8(d->flagged.join(u',')));
            }
        } catch (...) {
        }
    }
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
