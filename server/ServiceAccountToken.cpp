/*
 * Holds a service account's RSA key and the access token obtained with it. load() or from_json()
 * builds the object; exchange_body() then makes the signed form body for the token endpoint, and
 * take_answer() stores the token from the reply. Sending the request is left to the caller.
 * current() hands out the token until its renewal time, and drop() discards it early. The mutex
 * covers the token and its renewal time, while the account fields and the key are set once in
 * from_json().
 */
#include "ServiceAccountToken.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orlune_server {

namespace {

using json = nlohmann::json;

constexpr long long kAssertionSeconds = 3600;
constexpr long long kRenewMarginSeconds = 300;

// Base64 in the URL alphabet without padding, as a JWT needs. The buffer has 4 characters for each
// started group of 3 bytes, plus one for the zero byte that EVP_EncodeBlock writes: "ab" needs 5,
// encodes to "YWI=" and comes back as "YWI".
std::string base64url(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

// A missing field and one that is not a string both give empty text, so from_json() needs a single
// test for either.
std::string text_of(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct ServiceAccountToken::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() {
        if (pkey) EVP_PKEY_free(pkey);
    }
};

// Defined here because Key is a complete type only in this source file.
ServiceAccountToken::~ServiceAccountToken() = default;

// Percent-encodes each byte outside letters, digits and - _ . ~ for use in a form body. The high
// four bits give the first hex digit: '+' is 0x2B and becomes %2B, where a bare plus would be read
// as a space.
std::string url_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::unique_ptr<ServiceAccountToken> ServiceAccountToken::load(const std::string& path, WallClock clock) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw ServiceAccountError("cannot read the service-account file " + path);
    // Tests the read bits of group and others: mode 0640 is refused, 0600 passes.
    if (st.st_mode & (S_IRGRP | S_IROTH))
        throw ServiceAccountError("the service-account file " + path +
                                  " can be read by group or others (chmod 600 it)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ServiceAccountError("cannot read the service-account file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return from_json(text.str(), std::move(clock));
    } catch (const ServiceAccountError& e) {
        throw ServiceAccountError("the service-account file " + path + ": " + e.what());
    }
}

std::unique_ptr<ServiceAccountToken> ServiceAccountToken::from_json(const std::string& text, WallClock clock) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object either, so
    // both cases end in the same error.
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) throw ServiceAccountError("is not a JSON object");
    std::unique_ptr<ServiceAccountToken> t(new ServiceAccountToken());
    t->client_email_ = text_of(j, "client_email");
    t->token_uri_ = text_of(j, "token_uri");
    t->project_id_ = text_of(j, "project_id");
    t->private_key_id_ = text_of(j, "private_key_id");
    const std::string pem = text_of(j, "private_key");
    if (t->client_email_.empty()) throw ServiceAccountError("has no client_email");
    if (pem.empty()) throw ServiceAccountError("has no private_key");
    if (t->token_uri_.rfind("https://", 0) != 0 && t->token_uri_.rfind("http://", 0) != 0)
        throw ServiceAccountError("has no http(s) token_uri");
    t->key_ = std::make_unique<Key>();
    if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
        // The callback supplies an empty passphrase. Without it OpenSSL would prompt on the
        // terminal for an encrypted key and stall the process; this way the read fails and pkey
        // stays null.
        t->key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
        BIO_free(bio);
    }
    // OpenSSL's error queue belongs to the thread, and entries left there could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    if (!t->key_->pkey || EVP_PKEY_base_id(t->key_->pkey) != EVP_PKEY_RSA)
        throw ServiceAccountError("has a private_key that is no readable RSA key");
    t->clock_ = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
    return t;
}

// Builds a JWT: header and claims are encoded, joined by a dot and signed with RS256, and the
// encoded signature becomes the third part. The clock sets its life: at second 1000, iat is 1000
// and exp is 4600.
std::string ServiceAccountToken::exchange_body() const {
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!private_key_id_.empty()) header["kid"] = private_key_id_;
    const json claims = {{"iss", client_email_},
                         {"scope", kScopes},
                         {"aud", token_uri_},
                         {"iat", now},
                         {"exp", now + kAssertionSeconds}};
    const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
    std::string sig;
    size_t len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The first EVP_DigestSign has no output buffer and just asks for the largest signature size,
    // which goes to len.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        // The second call sets len to the bytes really written, so the string is cut to that.
        sig.resize(len);
    }
    // Freed before the throw, so a failure does not leak the context; a null one is accepted.
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) throw ServiceAccountError("cannot sign the service-account assertion");
    return "grant_type=" + url_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
           "&assertion=" + url_encode(input + "." + base64url(sig));
}

// Any false return happens before the lock and leaves the earlier token in place.
bool ServiceAccountToken::take_answer(int status, const std::string& body) {
    if (status != 200) return false;
    const json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return false;
    const std::string token = text_of(j, "access_token");
    if (token.empty()) return false;
    long long expires_in = 3600;
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer())
        expires_in = std::clamp<long long>(it->get<long long>(), 1, 86400);
    // Renewal comes 300 seconds early, or at half the life for short tokens: 3600 gives renewal
    // after 3300 seconds, 100 after 50. For 1 the margin rounds down to 0, so the token is still
    // usable for its one second.
    const long long margin = std::min(kRenewMarginSeconds, expires_in / 2);
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
    renew_at_ = clock_() + std::chrono::seconds(expires_in - margin);
    return true;
}

// Returns a copy made under the lock. An empty result means the caller needs a new exchange,
// either because there is no token or because its renewal time has come.
std::optional<std::string> ServiceAccountToken::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (token_.empty() || clock_() >= renew_at_) return std::nullopt;
    return token_;
}

void ServiceAccountToken::drop(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The comparison protects a newer token: if another thread has already renewed it, a late
    // complaint about the old one changes nothing.
    if (token == token_) token_.clear();
}

}  // namespace orlune_server
