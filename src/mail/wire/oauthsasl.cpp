/*
 * Logs in to a mail server with an OAuth access token over SASL. Both mechanisms share
 * TokenMechanism, which sends one message with the username and token, then answers any later
 * challenge (the server's error report) with a short fixed reply so that the refusal follows at
 * once. OAuthAuthenticator picks exactly one mechanism from the server's offer, preferring
 * XOAUTH2, and returns its own instance of it. oauthAuthenticator first registers OAUTHBEARER with
 * vmime's factory, so that a server offering only that is not left with nothing to choose.
 */
#include "oauthsasl.h"

#include <vmime/security/sasl/SASLContext.hpp>
#include <vmime/security/sasl/SASLMechanism.hpp>
#include <vmime/security/sasl/SASLMechanismFactory.hpp>
#include <vmime/security/sasl/SASLSession.hpp>
#include <vmime/security/sasl/defaultSASLAuthenticator.hpp>

#include <algorithm>
#include <mutex>
#include <string>

namespace {

namespace sasl = vmime::security::sasl;

void answer(const std::string &text, vmime::byte_t **response, size_t *responseLen)
{
    // At least one byte is allocated, so an empty answer (XOAUTH2's afterError) still yields an
    // array to hand over, while the reported length stays 0.
    auto *bytes = new vmime::byte_t[text.size() ? text.size() : 1];
    std::copy(text.begin(), text.end(), bytes);
    *response = bytes;
    *responseLen = text.size();
}

void copyThrough(const vmime::byte_t *input, size_t inputLen, vmime::byte_t **output, size_t *outputLen)
{
    auto *bytes = new vmime::byte_t[inputLen ? inputLen : 1];
    std::copy(input, input + inputLen, bytes);
    *output = bytes;
    *outputLen = inputLen;
}

// The common part: a first message with the token, then, when the server sends
// a challenge (its error report, RFC 7628 3.2.3), the short answer that lets it
// send its final refusal.
class TokenMechanism : public sasl::SASLMechanism
{
public:
    // The challenge bytes are ignored. The first call sends the token message and returns true;
    // any later call can only be the server's error challenge, which gets afterError() and returns
    // false.
    bool step(vmime::shared_ptr<sasl::SASLSession> sess, const vmime::byte_t *, const size_t,
              vmime::byte_t **response, size_t *responseLen) override
    {
        if (m_sent) {
            answer(afterError(), response, responseLen);
            return false;
        }
        const auto auth = sess->getAuthenticator();
        answer(firstMessage(auth->getUsername(), auth->getAccessToken()), response, responseLen);
        m_sent = true;
        return true;
    }
    bool isComplete() const override { return m_sent; }
    // The token message goes out with the AUTH command itself rather than after an empty
    // challenge.
    bool hasInitialResponse() const override { return true; }
    // No security layer is negotiated, so encode and decode pass the bytes through unchanged.
    void encode(vmime::shared_ptr<sasl::SASLSession>, const vmime::byte_t *input, const size_t inputLen,
                vmime::byte_t **output, size_t *outputLen) override
    {
        copyThrough(input, inputLen, output, outputLen);
    }
    void decode(vmime::shared_ptr<sasl::SASLSession>, const vmime::byte_t *input, const size_t inputLen,
                vmime::byte_t **output, size_t *outputLen) override
    {
        copyThrough(input, inputLen, output, outputLen);
    }

protected:
    virtual std::string firstMessage(const std::string &user, const std::string &token) const = 0;
    virtual std::string afterError() const = 0;

private:
    bool m_sent = false;
};

class XOAuth2Mechanism : public TokenMechanism
{
public:
    // The context and name are unused; this signature lets the factory construct the class by
    // name.
    XOAuth2Mechanism(vmime::shared_ptr<sasl::SASLContext>, const vmime::string &) {}
    const vmime::string getName() const override { return "XOAUTH2"; }

protected:
    std::string firstMessage(const std::string &user, const std::string &token) const override
    {
        // The fields are separated by \x01 and the message ends with two of them; user "a@b" and
        // token "T" give "user=a@b\x01auth=Bearer T\x01\x01".
        return "user=" + user + "\x01" "auth=Bearer " + token + "\x01\x01";
    }
    std::string afterError() const override { return {}; }
};

class OAuthBearerMechanism : public TokenMechanism
{
public:
    OAuthBearerMechanism(vmime::shared_ptr<sasl::SASLContext>, const vmime::string &) {}
    const vmime::string getName() const override { return "OAUTHBEARER"; }

protected:
    std::string firstMessage(const std::string &user, const std::string &token) const override
    {
        // RFC 7628 3.1: the GS2 header names the user; "," and "=" in it are escaped.
        std::string escaped;
        // For example, user "a,b=c" becomes "a=2Cb=3Dc".
        for (char c : user) {
            if (c == ',')
                escaped += "=2C";
            else if (c == '=')
                escaped += "=3D";
            else
                escaped += c;
        }
        // "n," means no channel binding.
        return "n,a=" + escaped + ",\x01" "auth=Bearer " + token + "\x01\x01";
    }
    // RFC 7628 answers an error challenge with a single \x01.
    std::string afterError() const override { return "\x01"; }
};

class OAuthAuthenticator : public sasl::defaultSASLAuthenticator
{
public:
    const std::vector<vmime::shared_ptr<sasl::SASLMechanism>> getAcceptableMechanisms(
        const std::vector<vmime::shared_ptr<sasl::SASLMechanism>> &available,
        vmime::shared_ptr<sasl::SASLMechanism>) const override
    {
        bool xoauth2 = false, bearer = false;
        for (const auto &m : available) {
            xoauth2 = xoauth2 || m->getName() == "XOAUTH2";
            bearer = bearer || m->getName() == "OAUTHBEARER";
        }
        // Ours, not whatever the factory made for the name; one of them only: a
        // token refused by one is refused by the other.
        if (xoauth2)
            return {vmime::make_shared<XOAuth2Mechanism>(nullptr, "XOAUTH2")};
        // OAUTHBEARER is used only when XOAUTH2 is not offered; with neither offered, the empty
        // list means no OAuth login is attempted.
        if (bearer)
            return {vmime::make_shared<OAuthBearerMechanism>(nullptr, "OAUTHBEARER")};
        return {};
    }
};

}  // namespace

namespace mail::mailplatform {

void registerOAuthMechanisms()
{
    static std::once_flag once;
    // call_once makes concurrent first calls register the mechanism only once.
    std::call_once(once, [] {
        // So that a server's offer of OAUTHBEARER is not dropped as unknown
        // (XOAUTH2 is vmime's own already).
        auto *factory = sasl::SASLMechanismFactory::getInstance();
        // The check avoids registering the name a second time if the factory already knows it.
        if (!factory->isMechanismSupported("OAUTHBEARER"))
            factory->registerMechanism<OAuthBearerMechanism>("OAUTHBEARER");
    });
}

vmime::shared_ptr<vmime::security::authenticator> oauthAuthenticator()
{
    registerOAuthMechanisms();
    return vmime::make_shared<OAuthAuthenticator>();
}

}  // namespace mail::mailplatform
