#pragma once

// The inside of a mailbox session, shared by its three files: mailboxsession.cpp
// (what the monitor calls), imapmailbox.cpp and pop3mailbox.cpp (each protocol's
// own commands). Not part of the public interface.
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

#include "imapreader.h"
#include "mailboxsession.h"
#include "mailplatform.h"
#include "socketchannel.h"

#include <QHash>
#include <QStringList>

#include <vmime/vmime.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/pop3/POP3Connection.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

struct TMailboxSession::Impl
{
    using FetchUse = std::function<void(int number, const TImapItem &item)>;
    using TSocketChannel = mail::mailplatform::TSocketChannel;

    TMailAccount account;
    const std::atomic_bool *cancel;
    int timeoutMs;
    vmime::shared_ptr<vmime::net::session> session;
    vmime::shared_ptr<vmime::net::store> store;
    vmime::shared_ptr<vmime::net::folder> folder;  // POP3
    std::unique_ptr<TSocketChannel> reader;         // IMAP: the responses to our commands
    std::unique_ptr<TSocketChannel> popReader;      // POP3: the responses to our own commands
    TImapLimits limits;                             // IMAP: of the command under way
    QHash<int, qint64> popSizes;                    // POP3: message sizes (LIST), read once
    int popPipelining = -1;                         // POP3: 1 when the server pipelines, -1 not asked
    bool selected = false;                          // IMAP: the folder is selected
    int exists = 0;                                 // IMAP: messages in the folder, as last announced
    char separator = '/';
    QHash<int, QString> uids;   // message number -> UID, as fetched
    QStringList flagged;        // UIDs this session flagged deleted (IMAP)

    std::shared_ptr<mail::mailplatform::ServerReplies> replies = std::make_shared<mail::mailplatform::ServerReplies>();
    TMailProtocol mailProtocol() const { return account.isPop3() ? TMailProtocol::Pop3 : TMailProtocol::Imap; }
    QString protocol() const { return account.isPop3() ? QStringLiteral("POP3") : QStringLiteral("IMAP"); }
    bool isOpen() const { return account.isPop3() ? bool(folder) : selected; }

    // Inside a catch: throws EPellimoreError with the text of what went wrong.
    [[noreturn]] void rethrow(const QString &server);
    void abandon();

    // ------------------------------------------------------------ IMAP (imapmailbox.cpp)

    vmime::shared_ptr<vmime::net::imap::IMAPConnection> imapConnection();

    // Sends one command on the store's connection and reads its whole response;
    // throws command_error (with the server's words) unless the server says OK.
    // The message count follows the EXISTS announcements; use receives each item
    // of each FETCH response.
    void imapRun(const std::string &name, const std::string &text, const FetchUse &use = {},
                 const TImapLimits &commandLimits = {}, qint64 budget = 0);

    // Sends a command whose answer is read within those limits, and may bring up
    // to budget bytes (0: the default of a command); its tag.
    std::string imapSend(const std::string &text, const TImapLimits &commandLimits = {}, qint64 budget = 0);

    // Reads the response to the command of that tag (see imapRun).
    void imapRead(const std::string &name, const std::string &commandTag, const FetchUse &use);

    // True when the server says OK; never throws.
    bool imapCommand(const std::string &text);

    // FETCH of the given items of the given messages (plain FETCH by number: the
    // server may not announce expunged messages during it, RFC 3501, so the
    // numbers keep meaning what they meant). use receives each item of the asked
    // messages.
    void imapFetch(std::vector<size_t> numbers, const std::string &items, const FetchUse &use,
                   const TImapLimits &fetchLimits = {});

    // What the answer to a FETCH of count messages may bring in all.
    static qint64 budgetFor(qint64 count, const TImapLimits &fetchLimits);

    void imapSelect(const vmime::net::folder::path &path, bool readOnly);

    std::string headerCommand(int first, int last) const;
    QList<TMailHeader> readHeaders(const std::string &tag, int first, int last);
    QList<TMailHeader> imapHeaders(int first, int last);

    QString uidOf(int n);

    // ------------------------------------------------------------ POP3 (pop3mailbox.cpp)

    TMailHeader headerOf(const vmime::shared_ptr<vmime::net::message> &msg, int n);
    vmime::shared_ptr<vmime::net::pop3::POP3Connection> pop3Connection();
    TSocketChannel &popChannel(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection);
    void pop3Command(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection, const std::string &command,
                     qint64 budget = 0);
    void pop3Sizes(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection);
    QByteArray pop3Retrieve(int n, int maxBytes);
    vmime::shared_ptr<vmime::net::pop3::POP3Connection> pop3Pipelining();
    QList<TMailHeader> pop3Headers(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection,
                                   int first, int last);
};
