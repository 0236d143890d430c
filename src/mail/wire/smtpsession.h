#pragma once

// Sending over SMTP: a session configured from an account, one message at a
// time or pipelined.

#include "mail/mailaccount.h"
#include "mailtimeout.h"
#include "smtpverdict.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

class TMailMessage;

enum class TSendStatus {
    Sent,            // the server accepted the message
    Failed,          // the server refused this message or a recipient; the connection is still usable
    ConnectionLost,  // the connection broke (or timed out): reconnect before sending again
    Cancelled        // the cancel flag was raised
};

struct TSendResult
{
    TSendResult() = default;
    TSendResult(TSendStatus status, QString error, QStringList refused = {},
                mail::TSmtpVerdict verdict = mail::TSmtpVerdict::MessageRefused, QStringList deferred = {})
        : status(status), error(std::move(error)), refused(std::move(refused)), verdict(verdict),
          deferred(std::move(deferred))
    {
    }

    TSendStatus status = TSendStatus::Sent;
    QString error;  // the server's response, or a description; empty when sent
    // Failed although the message was delivered to the other recipients: the
    // envelope recipients the server refused (error is its first refusal).
    QStringList refused;
    // What the refusal means (Failed), or SenderLimited for a connection the
    // server closed with 421 (ConnectionLost): see smtpverdict.h.
    mail::TSmtpVerdict verdict = mail::TSmtpVerdict::Accepted;
    // Envelope recipients the server asked to try again later (a 4xx to their
    // RCPT); like refused, the others may have received the message.
    QStringList deferred;
    bool ok() const { return status == TSendStatus::Sent; }
};

// A message for the pipelined sender; tag is the caller's own, to match the
// reports that come back.
struct TOutgoingMail
{
    quint64 tag = 0;
    QString from;
    QStringList recipients;
    QByteArray raw;
};

struct TSendReport
{
    quint64 tag = 0;
    TSendResult result;
};

// An SMTP connection configured from an account: TLS verified against the
// trusted roots; STARTTLS required for "SSL"/"TLS"; TLS from the first byte on
// port 465; login when a user name is set; time-outs; an optional cancel flag.
class TSmtpSession
{
public:
    explicit TSmtpSession(const TMailAccount &account, const std::atomic_bool *cancel = nullptr,
                          int timeoutMs = kMailTimeoutMs);
    ~TSmtpSession();
    TSmtpSession(const TSmtpSession &) = delete;
    TSmtpSession &operator=(const TSmtpSession &) = delete;

    // The OAuth 2.0 access token of the next connect() (an account that signs in
    // with OAuth).
    void setOAuthToken(const QString &token);
    // Connects, greets, secures and logs in. Throws EPellimoreError with a text
    // for the user (never holding the password); mail::ESmtpLimited when the
    // server refused it for the sender's limits or for now (a 421 greeting).
    void connect();
    bool isConnected() const;
    // Sends one generated message to the envelope recipients and waits for its
    // outcome (post() then finish()).
    TSendResult send(const QString &from, const QStringList &recipients, const QByteArray &raw);
    // Generates message and sends it to its envelope; a file that cannot be read
    // is a Failed result.
    TSendResult send(TMailMessage &message);

    // Sending message after message. vmime connects, greets, secures, logs in
    // and says QUIT; the transactions (MAIL, RCPT, DATA, the content, RSET) are
    // ours, and every reply is read and matched to its command. When the server
    // offers PIPELINING (RFC 2920) the content and final dot of the message handed
    // over before go out in one write with the MAIL, RCPT and DATA commands of this
    // one, so each message costs one round trip; without it, one command at a
    // time and the message is finished within the call.
    //
    // Returns every message whose fate became known, in the order they were
    // handed over. Sent: its final dot got a 2xx reply. Failed: the server refused
    // it, its sender, one of its recipients (the accepted ones still receive it)
    // or its content; the connection is still usable. ConnectionLost / Cancelled:
    // for every message not yet acknowledged when the connection broke (or the
    // server closed it with 421) or a stop came; the session is then closed and
    // those messages must be handed over again after connect().
    QList<TSendReport> post(const TOutgoingMail &mail);
    // Sends the content of the message in progress and reads its reply.
    QList<TSendReport> finish();
    // A message whose envelope was accepted and whose content has not gone yet.
    bool hasPending() const;
    // Gives up the message in progress without delivering it: the connection
    // is closed before its content ends, so the server discards it.
    void discard();
    // The server offers PIPELINING (known once connected).
    bool pipelining() const;
    // Says QUIT when it can, and closes. Never throws.
    void disconnect();

    QString server() const;  // "host:port", for messages

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
