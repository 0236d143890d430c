#pragma once

// How the mail sessions set up a vmime service (an SMTP transport, a POP3 or
// IMAP store) from an account, and the texts of a failed connect. Not part of
// the public interface.

#include "mail/mailaccount.h"
#include "mailplatform.h"

#include <QString>

#include <vmime/vmime.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace mail::mailplatform {

inline std::string utf8(const QString &s) { return s.toStdString(); }

// A vmime session with the platform handler installed and our TLS properties.
vmime::shared_ptr<vmime::net::session> newSession();

// Server, port and login (with oauthToken not empty: an OAuth 2.0 login through
// XOAUTH2 or OAUTHBEARER, and no other); the certificate verifier, the time-outs (with the
// cancel flag), the coalescing sockets and the recorder of the server's refusals.
void configure(const vmime::shared_ptr<vmime::net::service> &service, const QString &host, int port,
               const QString &user, const QString &password, const std::atomic_bool *cancel, int timeoutMs,
               const std::shared_ptr<ServerReplies> &replies, const QString &oauthToken = {});

// Inside a catch of a failed connect: its text. vmime reports every failed
// connect as "timed out"; one that failed long before the time-out was refused
// (or the host could not be reached).
QString connectErrorText(const QString &server, TMailProtocol protocol, const ServerReplies *replies,
                         qint64 elapsedMs, int timeoutMs);

// The access token of an OAuth account; throws EPellimoreError when the caller
// got none.
QString oauthTokenOf(const TMailAccount &account);

// Inside a catch of a failed connect of an OAuth account: rethrows a refused
// login as EOAuthLoginRefused (so that the caller refreshes the token and tries
// once more); returns otherwise.
void rethrowOAuthRefusal(const TMailAccount &account, const QString &server, TMailProtocol protocol,
                         const ServerReplies *replies);

// Throws EPellimoreError when the account names no server or no valid port
// for what ("SMTP", "POP3", "IMAP").
void requireHostAndPort(const QString &what, const QString &host, int port);

}  // namespace mailplatform
