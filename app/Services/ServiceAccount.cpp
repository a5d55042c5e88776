/*
 * Turns a service account's JSON key into OAuth access tokens. from_file reads the text and
 * from_json checks every field it needs and the key before an object exists, so an account that
 * was handed out can sign. access_token gives the kept token or runs exchange, which signs a JWT
 * with make_assertion, posts it to the token_uri and reads the reply with read_token_answer.
 * mutex_ covers the kept token and its renewal time; the credentials are set once, before the
 * account is shared, and are read without it.
 */
#include "Services/ServiceAccount.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "Core/Settings.h"
#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"

namespace {

using nlohmann::json;

std::string base64url(const unsigned char* data, size_t len) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, and a terminating NUL,
    // hence the extra one. A 256-byte signature needs 4 * 86 + 1 = 345.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    // The returned length leaves out the NUL, so the resize drops it. The 344 characters for 256
    // bytes end in "==", and without that padding 342 remain.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!out.empty() && out.back() == '=') out.pop_back();
    // JWTs use the URL alphabet of base64, which differs from the standard one in these two
    // characters.
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

std::string base64url(const std::string& s) {
    return base64url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

Error config_error(std::string message) { return Error{ErrorKind::Config, 0, std::move(message), {}}; }

// A missing field and one that is not a string both come back empty, so callers need a single
// check.
std::string text_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Owns the OpenSSL key, so each early return in from_json frees it. Defined here, it keeps
// OpenSSL's types out of the header.
struct ServiceAccount::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() {
        if (pkey) EVP_PKEY_free(pkey);
    }
};

ServiceAccount::ServiceAccount(std::unique_ptr<Key> key, Clock clock)
    : key_(std::move(key)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

// Has to stand after the definition of Key: unique_ptr can only delete a complete type.
ServiceAccount::~ServiceAccount() = default;

Result<std::shared_ptr<ServiceAccount>> ServiceAccount::from_file(const std::string& path, Clock clock) {
    if (path.empty())
        return config_error("no service-account file is configured (FIREBASE_SERVICE_ACCOUNT_PATH)");
    std::ifstream in(path, std::ios::binary);
    if (!in) return config_error("cannot read the service-account file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return config_error("cannot read the service-account file " + path);
    return from_json(text.str(), std::move(clock), "service-account file " + path);
}

// Each failure is a Config error that starts with `origin`, so the log shows which credentials
// were refused.
Result<std::shared_ptr<ServiceAccount>> ServiceAccount::from_json(const std::string& json_text, Clock clock,
                                                                  const std::string& origin) {
    const json j = answer::parse(json_text);
    if (j.is_discarded() || !j.is_object()) return config_error(origin + " is not a JSON object");
    const std::string type = text_field(j, "type");
    // A key without a type is accepted. One whose type is present but not a string reads as empty
    // and is refused.
    if (j.contains("type") && type != "service_account")
        return config_error(origin + " is not a service-account key (type is not \"service_account\")");
    const std::string email = text_field(j, "client_email");
    const std::string pem = text_field(j, "private_key");
    const std::string token_uri = text_field(j, "token_uri");
    if (email.empty()) return config_error(origin + " has no client_email");
    if (pem.empty()) return config_error(origin + " has no private_key");
    if (token_uri.empty()) return config_error(origin + " has no token_uri");
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the whole address.
    if (token_uri.rfind("https://", 0) != 0 && token_uri.rfind("http://", 0) != 0)
        return config_error(origin + " has a token_uri that is not an http(s) address");

    auto key = std::make_unique<Key>();
    // The BIO reads pem's own memory without copying it, so pem has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio) {
        // No passphrase callback: an encrypted key fails instead of prompting.
        key->pkey = PEM_read_bio_PrivateKey(
            bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
        BIO_free(bio);
    }
    // A failed read leaves entries in OpenSSL's error queue for this thread, where a later,
    // unrelated call could take them for its own.
    ERR_clear_error();
    if (!key->pkey) return config_error(origin + " has a private_key that is not a readable PEM private key");
    // make_assertion announces RS256, which needs an RSA key; an elliptic-curve key reads well as
    // PEM but is refused here.
    if (EVP_PKEY_base_id(key->pkey) != EVP_PKEY_RSA)
        return config_error(origin + " has a private_key that is not an RSA key");

    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<ServiceAccount> account(new ServiceAccount(std::move(key), std::move(clock)));
    account->client_email_ = email;
    account->token_uri_ = token_uri;
    // These two are optional: no error is raised when they are missing, and they stay empty.
    account->project_id_ = text_field(j, "project_id");
    account->private_key_id_ = text_field(j, "private_key_id");
    return account;
}

// Builds header.claims.signature, each part in base64url. It reads only fields that are fixed
// after from_json, so it needs no lock.
Result<std::string> ServiceAccount::make_assertion() const {
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!private_key_id_.empty()) header["kid"] = private_key_id_;
    // Times are whole seconds since the epoch: issued at 1000, the assertion expires at 4600. The
    // audience is the same token_uri that exchange posts to.
    const json claims = {{"iss", client_email_},
                         {"scope", kScopes},
                         {"aud", token_uri_},
                         {"iat", now},
                         {"exp", now + kAssertionSeconds}};
    // The signature covers exactly these bytes, so the same string is signed and sent; dumping the
    // JSON again for either use would risk a mismatch.
    const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return Error{ErrorKind::Config, 0, "cannot sign the service-account assertion", {}};
    size_t sig_len = 0;
    std::string sig;
    // The first EVP_DigestSign gets no buffer and only reports the largest size the signature can
    // have; the second one, below, writes it.
    bool ok =
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(ctx, nullptr, &sig_len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) == 1;
    if (ok) {
        sig.resize(sig_len);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                            reinterpret_cast<const unsigned char*>(signing_input.data()),
                            signing_input.size()) == 1;
        // The second call sets sig_len to the bytes really written, which may be fewer than the
        // size first reported.
        sig.resize(sig_len);
    }
    // No return stands between the context's creation and this line, so success and failure both
    // free it.
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) return Error{ErrorKind::Config, 0, "cannot sign the service-account assertion", {}};
    return signing_input + "." + base64url(sig);
}

// The caller must hold mutex_, since this writes token_ and renew_at_. Both are set only after the
// answer was read in full.
Result<std::string> ServiceAccount::exchange() {
    auto assertion = make_assertion();
    if (!assertion.ok()) return assertion.error();
    // Taken before the request, so the time it spends under way counts against the token's life
    // and renewal comes early rather than late.
    const auto asked_at = clock_();

    HttpRequest req;
    req.method = "POST";
    req.url = token_uri_;
    req.timeout_ms = settings::timeout_ms::kFirebase;
    req.max_body_bytes = settings::max_body_bytes::kTokenExchange;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = "grant_type=" + HttpClient::url_encode(kGrantType) +
               "&assertion=" + HttpClient::url_encode(assertion.value());
    auto r = HttpClient::perform(req);
    if (!r.ok()) {
        Error e = r.error();
        e.message = "token exchange failed: " + e.message;
        return e;
    }
    auto answer = read_token_answer(r.value());
    if (!answer.ok()) return answer.error();
    // A lifetime of 3600 s has a margin of 300 and is renewed after 3300; one of 400 has a margin
    // of 200 and is renewed after 200. A lifetime of 0 is raised to 1, whose margin is 0.
    const long long expires_in = std::max<long long>(answer.value().expires_in, 1);
    const long long margin = std::min<long long>(kRenewMarginSeconds, expires_in / 2);
    token_ = std::move(answer.value().access_token);
    renew_at_ = asked_at + std::chrono::seconds(expires_in - margin);
    return token_;
}

Result<ServiceAccount::TokenAnswer> ServiceAccount::read_token_answer(const HttpResponse& resp) {
    const json body = answer::parse(resp.body);
    // Any status but 200 is a refusal. The reasons in the body are added when it is a JSON object;
    // otherwise the status and the plain message have to do.
    if (resp.status != 200) {
        std::string message = "token exchange refused";
        if (body.is_object()) {
            const std::string err = text_field(body, "error");
            const std::string desc = text_field(body, "error_description");
            if (!err.empty()) message += ": " + answer::for_log(err, {}, 200);
            if (!desc.empty()) message += " (" + answer::for_log(desc, {}, 200) + ")";
        }
        return Error{ErrorKind::Service, resp.status, message, {}};
    }
    if (!body.is_object() || !body.contains("access_token") || !body.at("access_token").is_string() ||
        body.at("access_token").get<std::string>().empty())
        return Error{ErrorKind::Parse, 0, "the token exchange answered without an access token", {}};
    TokenAnswer t;
    t.access_token = body.at("access_token").get<std::string>();
    t.expires_in = 3600;
    if (auto it = body.find("expires_in"); it != body.end()) {
        // A number or decimal text; anything else, or a lifetime the clock cannot hold, is malformed.
        auto seconds = answer::integer_in(*it, 0, answer::kMaxLifetimeSeconds);
        if (!seconds)
            return Error{ErrorKind::Parse, 0, "the token exchange answered with an unusable expires_in", {}};
        t.expires_in = *seconds;
    }
    return t;
}

// Threads that arrive during an exchange wait for the lock and then find the new token, so they
// don't start exchanges of their own.
Result<std::string> ServiceAccount::access_token() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!token_.empty() && clock_() < renew_at_) return token_;
    // Cleared first, so a failed exchange leaves no token behind and the next call tries again.
    token_.clear();
    return exchange();
}

// The comparison matters when several threads were refused with the same token: once one of them
// has renewed it, the late calls of the others leave the new token alone.
void ServiceAccount::drop_token(const std::string& refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refused.empty() && token_ == refused) token_.clear();
}
