#pragma once

// SASL logins with an OAuth 2.0 access token: XOAUTH2 (Google's and Microsoft's)
// and OAUTHBEARER (RFC 7628) where a server offers only that. vmime ships an
// XOAUTH2 mechanism, but it answers a server's error challenge with the token
// again instead of the empty response the server waits for; these answer it,
// so the server's refusal reaches the caller at once. Not part of the public
// interface.

#include <vmime/vmime.hpp>

namespace mail::mailplatform {

// Registers the mechanisms with vmime (once).
void registerOAuthMechanisms();

// An authenticator that logs in with the service's "auth.username" and
// "auth.accesstoken" through XOAUTH2, or OAUTHBEARER when only that is offered,
// and nothing else.
vmime::shared_ptr<vmime::security::authenticator> oauthAuthenticator();

}  // namespace mail::mailplatform
