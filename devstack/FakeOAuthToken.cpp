/*
 * Trades a signed JWT, posted to /token, for a random bearer token. handle() checks the form
 * fields, the JWT's shape, its signature and then its claims, and the first check that fails
 * answers 400 with a JSON error. Keys come from trust(), so an account has to be registered before
 * its assertions pass. Each issued token is stored with its expiry, which is_valid() reads and
 * revoke() erases. One mutex guards this shared state and is released while a signature is
 * verified.
 */
#include "devstack/FakeOAuthToken.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "devstack/Base64.h"

namespace devstack {
namespace {

using nlohmann::json;

// Going through json escapes quotes and backslashes, which matters because handle() puts the
// request's own grant_type into a description.
std::string oauth_error(const std::string& error, const std::string& description) {
    return json{{"error", error}, {"error_description", description}}.dump();
}

const char* kTimeframe =
    "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your "
    "iat and exp values in the JWT claim.";

}  // namespace

// Owns the OpenSSL key and frees it once. It is held by shared_ptr, so a request still verifying
// keeps its key alive when trust() replaces the map entry.
struct FakeOAuthToken::PublicKey {
    EVP_PKEY* pkey = nullptr;
    ~PublicKey() {
        if (pkey) EVP_PKEY_free(pkey);
    }
};

// An empty clock falls back to the system clock, so clock_ can be called without a check.
FakeOAuthToken::FakeOAuthToken(Clock clock) : clock_(clock ? std::move(clock) : system_clock()) {
    server().Post("/token",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// Stops serving before the members go away, because the route's handler reaches them through this.
FakeOAuthToken::~FakeOAuthToken() { stop(); }

// A second call for the same email replaces the earlier key. The BIO reads the PEM in place
// without copying it, so it is freed before the string can go.
bool FakeOAuthToken::trust(const std::string& client_email, const std::string& public_key_pem) {
    auto key = std::make_shared<PublicKey>();
    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
    if (bio) {
        key->pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later call could
    // mistake them for its own.
    ERR_clear_error();
    if (!key->pkey) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[client_email] = key;
    return true;
}

// Applies to tokens issued afterwards, since the expiry is fixed at issue.
void FakeOAuthToken::set_expires_in(long seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    expires_in_ = seconds;
}

bool FakeOAuthToken::is_valid(const std::string& access_token) const {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(access_token);
    // The end is exclusive: a token issued at second 100 for 50 seconds is refused at 150.
    return it != tokens_.end() && now < it->second;
}

void FakeOAuthToken::revoke(const std::string& access_token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.erase(access_token);
}

size_t FakeOAuthToken::issued_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_;
}

json FakeOAuthToken::last_claims() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_claims_;
}

json FakeOAuthToken::last_header() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_header_;
}

void FakeOAuthToken::handle(const httplib::Request& req, httplib::Response& res) {
    if (failures_.intercept(res, [](int status) {
            return oauth_error(status >= 500 ? "internal_failure" : "invalid_request", "Forced failure");
        }))
        return;
    // Only the start has to match, so a charset after the media type is accepted.
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0)
        return reply_json(res, 400, oauth_error("invalid_request", "Invalid Content-Type"));
    const std::string grant = req.get_param_value("grant_type");
    if (grant != "urn:ietf:params:oauth:grant-type:jwt-bearer")
        return reply_json(res, 400, oauth_error("unsupported_grant_type", "Invalid grant_type: " + grant));
    const std::string assertion = req.get_param_value("assertion");
    if (assertion.empty())
        return reply_json(res, 400, oauth_error("invalid_request", "Missing required parameter: assertion"));

    // Exactly two dots are required: "a.b.c" gives 1 and 3, while "a.b" and "a.b.c.d" are
    // malformed.
    const auto dot1 = assertion.find('.');
    const auto dot2 = dot1 == std::string::npos ? dot1 : assertion.find('.', dot1 + 1);
    if (dot2 == std::string::npos || assertion.find('.', dot2 + 1) != std::string::npos)
        return reply_json(res, 400, oauth_error("invalid_grant", "Invalid JWT: malformed"));
    const auto header_text = base64url_decode(assertion.substr(0, dot1));
    const auto claims_text = base64url_decode(assertion.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto signature = base64url_decode(assertion.substr(dot2 + 1));
    // This parse does not throw. Bad JSON gives a discarded value and a failed decode gives null,
    // and is_object() refuses both.
    const json header = header_text ? json::parse(*header_text, nullptr, false) : json();
    const json claims = claims_text ? json::parse(*claims_text, nullptr, false) : json();
    if (!header.is_object() || !claims.is_object() || !signature)
        return reply_json(res, 400, oauth_error("invalid_grant", "Invalid JWT: malformed"));
    if (header.value("alg", "") != "RS256")
        return reply_json(res, 400, oauth_error("invalid_grant", "Invalid JWT Signature."));

    std::shared_ptr<PublicKey> key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = keys_.find(claims.value("iss", ""));
        if (it != keys_.end()) key = it->second;
    }
    if (!key) return reply_json(res, 400, oauth_error("invalid_grant", "Invalid grant: account not found"));

    // The signature covers the encoded header and claims exactly as received, so they are not
    // rebuilt from the parsed JSON.
    const std::string signed_part = assertion.substr(0, dot2);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool good =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key->pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    if (ctx) EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!good) return reply_json(res, 400, oauth_error("invalid_grant", "Invalid JWT Signature."));

    if (claims.value("aud", "") != token_uri())
        return reply_json(res, 400, oauth_error("invalid_grant", "Invalid JWT: Failed audience check."));
    if (claims.value("scope", "").empty())
        return reply_json(res, 400,
                          oauth_error("invalid_scope", "Invalid oauth scope or ID token audience provided."));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    if (!claims.contains("iat") || !claims.contains("exp") || !claims["iat"].is_number_integer() ||
        !claims["exp"].is_number_integer())
        return reply_json(res, 400, oauth_error("invalid_grant", kTimeframe));
    const long long iat = claims["iat"].get<long long>(), exp = claims["exp"].get<long long>();
    // With now at 1000, iat 1000 and exp 4600 pass, exp 4601 is too long, and iat may run ahead to
    // 1300.
    if (exp <= iat || exp - iat > 3600 || iat > now + 300 || exp <= now)
        return reply_json(res, 400, oauth_error("invalid_grant", kTimeframe));

    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    const std::string token =
        "ya29.fake-" + base64url_encode(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    long expires_in;
    {
        // Reading the lifetime and storing the expiry under one lock keeps the answer's expires_in
        // equal to what is_valid() applies.
        std::lock_guard<std::mutex> lock(mutex_);
        expires_in = expires_in_;
        tokens_[token] = clock_() + std::chrono::seconds(expires_in);
        ++issued_;
        last_claims_ = claims;
        last_header_ = header;
    }
    reply_json(res, 200,
               json{{"access_token", token}, {"expires_in", expires_in}, {"token_type", "Bearer"}}.dump());
}

}  // namespace devstack
