#pragma once

// Reading a mailbox over POP3 or IMAP: what the monitor of returned mail does
// with the account's incoming server.

#include "mail/incoming/headerfields.h"
#include "mail/mailaccount.h"
#include "mailtimeout.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

// A POP3 or IMAP4 mailbox of an account (AccountType "POP3" or anything else):
// implicit TLS when POP3UseSSL is set, time-outs, an optional cancel flag.
class TMailboxSession
{
public:
    explicit TMailboxSession(const TMailAccount &account, const std::atomic_bool *cancel = nullptr,
                             int timeoutMs = kMailTimeoutMs);
    ~TMailboxSession();
    TMailboxSession(const TMailboxSession &) = delete;
    TMailboxSession &operator=(const TMailboxSession &) = delete;

    bool isPop3() const;
    // The OAuth 2.0 access token of the next connect().
    void setOAuthToken(const QString &token);
    // Connects and logs in. Throws EPellimoreError.
    void connect();
    // Selects the folder to read: IMAP ImapInBox ("Inbox" when empty) exactly as
    // written, the server's hierarchy separator splitting it into levels and
    // non-ASCII names sent in modified UTF-7; POP3 its only mailbox. Throws
    // EPellimoreError when the folder cannot be opened. readOnly: IMAP EXAMINE,
    // which changes nothing in the folder (no message loses its \Recent flag).
    void openInbox(bool readOnly = false);
    int messageCount();
    // Header only of message number n (from 1), leaving its read state alone.
    TMailHeader fetchHeader(int n);
    // Headers of messages first..last (from 1) in one request on IMAP (FETCH of
    // the range, the telling fields only); POP3 asks TOP n 0 for each. Read state
    // untouched.
    QList<TMailHeader> fetchHeaders(int first, int last);
    // The whole message n, or its first maxBytes bytes, without marking it read
    // (IMAP BODY.PEEK[]<0.maxBytes>; POP3 RETR, which keeps no read state).
    QByteArray fetchMessage(int n, int maxBytes);
    // The same for several messages, by number: one request on IMAP, one RETR
    // each on POP3.
    QHash<int, QByteArray> fetchMessages(const QList<int> &numbers, int maxBytes);
    // POP3: DELE, carried out when the session closes; IMAP: the \Deleted flag,
    // set and remembered by UID for removeFlagged.
    void deleteMessage(int n);
    // UIDs this session flagged deleted (IMAP).
    QStringList flaggedUids() const;
    // Closes the folder and the connection. POP3 always commits its deletions.
    // IMAP: with removeFlagged, the messages this session flagged are removed with
    // UID EXPUNGE when the server offers UIDPLUS (RFC 4315); messages flagged by
    // other programs are never expunged. Without UIDPLUS the flagged messages
    // stay flagged. Never throws.
    void close(bool removeFlagged = false);

    QString server() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
