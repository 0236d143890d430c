/*
 * Implements the mailbox session over vmime's POP3 and IMAP stores. connect builds a fresh session
 * and store; openInbox opens the POP3 default folder or selects the IMAP inbox by hand; and the
 * count, fetch and delete calls open the inbox on demand before using it. IMAP commands go through
 * the Impl's own helpers, POP3 through vmime's folder or the Impl's pipelined helpers. Failures
 * inside these calls pass through rethrow, which abandons a broken connection and throws
 * EPellimoreError with text for the user. close resets every per-connection field, and it runs
 * before each connect and in the destructor.
 */
#include "mailboxsession_p.h"

#include "core/errors.h"
#include "servicesetup.h"

#include <QElapsedTimer>

#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/pop3/POP3Store.hpp>

#include <algorithm>

using mail::mailplatform::connectErrorText;
using mail::mailplatform::configure;
using mail::mailplatform::oauthTokenOf;
using mail::mailplatform::newSession;
using mail::mailplatform::requireHostAndPort;
using mail::mailplatform::utf8;

[[noreturn]] void TMailboxSession::Impl::rethrow(const QString &server)
{
    // After a broken protocol, a time-out or a stop nothing more is waited for
    // on this connection (not even the answer to LOGOUT or QUIT).
    try {
        // The bare throw re-raises the exception in flight so its type can decide whether to
        // abandon, so rethrow may only be called inside a catch block.
        throw;
    } catch (const vmime::exceptions::operation_timed_out &) {
        abandon();
    } catch (const vmime::exceptions::operation_cancelled &) {
        abandon();
    } catch (const EMailProtocolError &) {
        abandon();
    } catch (const vmime::exception &e) {
        // The chain of inner exceptions is searched too, since a protocol error or time-out can
        // arrive wrapped in another vmime exception.
        for (const vmime::exception *inner = e.other(); inner; inner = inner->other())
            if (dynamic_cast<const EMailProtocolError *>(inner)
                || dynamic_cast<const vmime::exceptions::operation_timed_out *>(inner))
                abandon();
    } catch (...) {
    }
    // The text is built from the current exception and the replies seen; a set cancel flag
    // replaces it with the cancellation message.
    QString text = mail::mailplatform::currentErrorText(server, mailProtocol(), replies.get());
    if (cancel && cancel->load())
        text = QStringLiteral("Operación cancelada.");
    throw EPellimoreError(text);
}

void TMailboxSession::Impl::abandon()
{
    // Finds the socket of whichever protocol is connected and tells its timeout handler to abandon
    // it.
    vmime::shared_ptr<vmime::net::socket> socket;
    if (auto imap = imapConnection())
        socket = vmime::constCast<vmime::net::socket>(imap->getSocket());
    else if (auto pop = vmime::dynamicCast<vmime::net::pop3::POP3Store>(store))
        socket = pop->getConnection() ? pop->getConnection()->getSocket() : nullptr;
    if (auto handler = mail::mailplatform::timeoutHandlerOf(socket))
        handler->abandon();
}

TMailboxSession::TMailboxSession(const TMailAccount &account, const std::atomic_bool *cancel, int timeoutMs)
    : d(std::make_unique<Impl>())
{
    d->account = account;
    d->cancel = cancel;
    d->timeoutMs = timeoutMs;
}

// Passing false means no UID EXPUNGE is sent from the destructor.
TMailboxSession::~TMailboxSession() { close(false); }

bool TMailboxSession::isPop3() const { return d->account.isPop3(); }

QString TMailboxSession::server() const
{
    // The incoming settings, POP3Server and POP3Port, name the server for IMAP as well as POP3.
    return QStringLiteral("%1:%2").arg(d->account.POP3Server).arg(d->account.POP3Port);
}

void TMailboxSession::setOAuthToken(const QString &token)
{
    d->account.OAuthToken = token;
}

void TMailboxSession::connect()
{
    // Any earlier connection is dropped first, so connect can be called again to start over.
    close(false);
    const TMailAccount &a = d->account;
    requireHostAndPort(d->protocol(), a.POP3Server, a.POP3Port);
    QElapsedTimer clock;
    clock.start();
    try {
        d->session = newSession();
        // The store name picks both protocol and implicit TLS: IMAP with POP3UseSSL gives "imaps".
        const char *protocol = a.isPop3() ? (a.POP3UseSSL ? "pop3s" : "pop3") : (a.POP3UseSSL ? "imaps" : "imap");
        d->store = d->session->getStore(protocol);
        d->replies->protocol = d->mailProtocol();
        d->replies->lastRefusal.clear();
        configure(d->store, a.POP3Server.trimmed(), a.POP3Port, a.POP3UserName, a.POP3Password, d->cancel,
                  d->timeoutMs, d->replies, a.usesOAuth() ? oauthTokenOf(a) : QString());
        // With connection.tls off vmime does not try STARTTLS, so the TLS choice rests on the
        // store name alone.
        d->store->setProperty("connection.tls", false);
        d->store->connect();
    } catch (const EPellimoreError &) {
        // An EPellimoreError already carries its text and is passed on once the partial connection
        // is closed.
        close(false);
        throw;
    } catch (...) {
        // If rethrowOAuthRefusal raises EOAuthLoginRefused it leaves as that type; otherwise the
        // text reflects the elapsed time against timeoutMs, or cancellation.
        try {
            mail::mailplatform::rethrowOAuthRefusal(a, server(), d->mailProtocol(), d->replies.get());
        } catch (const EOAuthLoginRefused &) {
            close(false);
            throw;
        }
        QString text = connectErrorText(server(), d->mailProtocol(), d->replies.get(), clock.elapsed(), d->timeoutMs);
        if (d->cancel && d->cancel->load())
            text = QStringLiteral("Operación cancelada.");
        close(false);
        throw EPellimoreError(text);
    }
}

void TMailboxSession::openInbox(bool readOnly)
{
    // Without connect there is no store, so this names the server instead of failing inside vmime.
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
        // SkipEmptyParts drops the empty levels of doubled or trailing separators: "a..b." gives
        // levels a and b.
        for (const QString &level : name.split(QChar::fromLatin1(d->separator), Qt::SkipEmptyParts))
            path.appendComponent(vmime::net::folder::path::component(utf8(level), vmime::charset("utf-8")));
        d->imapSelect(path, readOnly);
    } catch (...) {
        // No half-open folder or selection is left behind for the next call.
        d->folder.reset();
        d->selected = false;
        d->rethrow(server());
    }
}

int TMailboxSession::messageCount()
{
    if (!d->isOpen())
        openInbox();
    // For IMAP the count is the last EXISTS the server sent, which comes with the EXAMINE or
    // SELECT answer.
    if (!d->account.isPop3())
        return d->exists;
    try {
        const size_t count = d->folder->getMessageCount();
        // A count above kMaxMessages is refused, so what is returned fits in an int.
        if (count > size_t(kMaxMessages))
            throw EMailProtocolError(QStringLiteral("ha anunciado un número de mensajes fuera de rango"));
        return int(count);
    } catch (...) {
        d->rethrow(server());
    }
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
    // An empty range returns no headers without contacting the server.
    if (first > last)
        return result;
    try {
        if (!d->account.isPop3())
            return d->imapHeaders(first, last);
        // POP3: TOP n 0 for each message, which keeps no read state; many at a
        // time when the server takes pipelined commands.
        if (auto connection = d->pop3Pipelining())
            return d->pop3Headers(connection, first, last);
        // Without pipelining, vmime fetches the full header and the size of each message in the
        // range.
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
    // POP3 messages are retrieved one by one through fetchMessage.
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
    // maxBytes 4096 asks for "BODY.PEEK[]<0.4096>", the first 4096 bytes, without setting \Seen.
    const std::string section = maxBytes > 0 ? "BODY.PEEK[]<0." + std::to_string(maxBytes) + ">" : "BODY.PEEK[]";
    // The server may send no more than it was asked for (plus a little); without
    // a cap, no more than any mailbox holds in one message.
    TImapLimits bodyLimits;
    // maxBytes 4096 allows one literal of 4096 + kLiteralSlack bytes, and the line a further
    // kLiteralSlack on top.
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
    // Every number asked for must have come back with a body; the first one missing throws.
    for (size_t n : wanted)
        if (!result.contains(int(n)))
            throw EPellimoreError(QStringLiteral("El servidor %1 no devolvió el mensaje %2.").arg(server()).arg(n));
    // Bodies that came back longer than maxBytes are cut to it.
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
    // fetchMessages throws for a message that did not come back, so value(n) is only reached once
    // n arrived.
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
        // Kept so that close can expunge exactly these UIDs.
        d->flagged << uid;
    } catch (...) {
        d->rethrow(server());
    }
}

QStringList TMailboxSession::flaggedUids() const { return d->flagged; }

void TMailboxSession::close(bool removeFlagged)
{
    if (d->folder) {
        // close runs in the destructor, which is noexcept by default, so each step swallows its
        // own errors and the teardown goes on.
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
            // Without UIDPLUS no UID EXPUNGE is sent and the messages keep \Deleted; with it, UIDs
            // 7 and 9 give "UID EXPUNGE 7,9".
            if (connection && connection->isConnected() && connection->hasCapability("UIDPLUS"))
                d->imapCommand("UID EXPUNGE " + utf8(d->flagged.join(u',')));
        } catch (...) {
        }
    }
    // The reader goes with the connection, since any bytes it buffered belong to that socket.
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
    // Store and session are dropped last, after disconnect, so the next connect starts from a new
    // session.
    d->store.reset();
    d->session.reset();
}
