/*
 * Checks a signed ID token and returns its subject or the reason for refusal. verify splits and
 * decodes the token, tests the algorithm and the claims, and only then asks keys_for for the
 * signing key, so a token that fails a claim costs no download. keys_for serves from a cached key
 * set and turns to refresh when that set has expired or lacks the kid. The cache pointer, fetch
 * time and fetch counter are shared between threads under mutex_, while fetch_mutex_ lets one
 * download run at a time.
 */
#include "TokenVerifier.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace orlune_server {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxCertsBytes = 256 * 1024;
constexpr size_t kMaxTokenBytes = 4096;
constexpr size_t kMaxSubBytes = 128;
constexpr std::chrono::seconds kDefaultMaxAge{3600};
constexpr std::chrono::seconds kShortestMaxAge{60};
constexpr std::chrono::seconds kLongestMaxAge{24 * 3600};

// Each character adds 6 bits and each full 8 bits leave as a byte. "TQ" is 19 and 16, so buf is
// 1232 with 12 bits; shifted right by 4 it gives 77, "M", and the 4 spare bits are dropped.
// Padding with "=" is refused like any other foreign character. Old high bits fall off the
// unsigned buf harmlessly, since only the lowest ones are read.
std::optional<std::string> base64url_decode(const std::string& text) {
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '-')
            v = 62;
        else if (ch == '_')
            v = 63;
        else
            return std::nullopt;
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xff);
        }
    }
    return out;
}

std::optional<json> json_segment(const std::string& segment) {
    auto text = base64url_decode(segment);
    if (!text) return std::nullopt;
    // With exceptions switched off, bad JSON comes back as a discarded value, which must be tested
    // before use.
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::optional<long long> seconds_claim(const json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // The bound keeps the cast to long long defined and leaves room for adding or subtracting the
    // skew without overflow. Fractions are cut off.
    if (!(v > -1e15 && v < 1e15)) return std::nullopt;
    return static_cast<long long>(v);
}

// A missing claim and one of another type both become an empty string, so an aud given as an array
// does not match the project.
std::string string_claim(const json& claims, const char* name) {
    auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Finds the directive anywhere in the header, in any case: "public, Max-Age=19204" gives 19204.
// Reading stops after nine digits, so the number cannot overflow; refresh later limits it to a day
// anyway. Without a digit there is no value, which is different from max-age=0.
std::optional<std::chrono::seconds> max_age_of(const std::string& cache_control) {
    std::string lower = cache_control;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("max-age=");
    if (at == std::string::npos) return std::nullopt;
    size_t i = at + 8;
    long long v = 0;
    size_t digits = 0;
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && digits < 9) {
        v = v * 10 + (lower[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return std::chrono::seconds(v);
}

struct FetchState {
    std::string body;
    std::string cache_control;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<FetchState*>(user);
    const size_t len = size * n;
    // A server may send no length up front, so the size is also counted as data arrives. Returning
    // less than len makes libcurl abort the transfer.
    if (s->body.size() + len > kMaxCertsBytes) {
        s->too_large = true;
        return 0;
    }
    s->body.append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<FetchState*>(user);
    // libcurl passes one header line at a time without a closing zero, so the length must be used.
    // The stored value keeps its leading space and line end, which max_age_of tolerates.
    const size_t len = size * n;
    std::string line(data, len);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name == "cache-control") s->cache_control = line.substr(colon + 1);
    }
    return len;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

CertsFetch fetch_certs(const std::string& url) {
    CertsFetch result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "cannot start an HTTP request";
        return result;
    }
    FetchState state;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Time-outs must not use signals, because requests can run on any thread of the process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxCertsBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Tested before rc, since the abort from on_body would otherwise show up as a plain write
    // error.
    if (state.too_large) {
        result.error = "the certificates are larger than 256 KiB";
    } else if (rc != CURLE_OK) {
        result.error = curl_easy_strerror(rc);
    } else if (status != 200) {
        // Redirects are not followed by default in libcurl, so a 3xx answer ends here as well.
        result.error = "HTTP status " + std::to_string(status);
    } else {
        result.ok = true;
        result.body = std::move(state.body);
        result.max_age = max_age_of(state.cache_control);
    }
    return result;
}

// One downloaded key set. It is filled before being published and is const afterwards, so threads
// read it without a lock; a verify still using an old set keeps it alive through its shared_ptr.
struct TokenVerifier::Keys {
    std::map<std::string, std::shared_ptr<EVP_PKEY>> by_kid;
    std::chrono::steady_clock::time_point expires;
};

TokenVerifier::TokenVerifier(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    if (!options_.steady) options_.steady = [] { return std::chrono::steady_clock::now(); };
    if (!options_.fetch) options_.fetch = fetch_certs;
}

TokenVerifier::~TokenVerifier() = default;

int TokenVerifier::fetches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
}

std::shared_ptr<const TokenVerifier::Keys> TokenVerifier::refresh(std::chrono::steady_clock::time_point now) {
    // Lock order is fetch_mutex_, then mutex_. The second is released during the download, so
    // callers whose key is cached do not wait for the network.
    std::lock_guard<std::mutex> fetching(fetch_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another caller may have fetched while this one waited.
        if (fetched_at_ && now - *fetched_at_ < kRefetchGap) return keys_;
        // Noted before the download, so a failed try also starts the 60-second gap and an
        // unreachable server is not asked again for every token. Within the gap callers get keys_
        // as it stands, null if nothing was ever fetched.
        fetched_at_ = now;
        ++fetches_;
    }
    const CertsFetch got = options_.fetch(options_.certs_url);
    if (!got.ok) return nullptr;
    const json doc = json::parse(got.body, nullptr, false);
    if (!doc.is_object()) return nullptr;
    auto keys = std::make_shared<Keys>();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string()) continue;
        const std::string pem = it.value().get<std::string>();
        // The memory BIO reads pem in place without copying, so pem has to outlive it.
        // X509_get_pubkey returns its own reference, which is why the certificate can be freed
        // before the key.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        if (bio) BIO_free(bio);
        EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
        if (cert) X509_free(cert);
        // A certificate that does not parse is skipped, and its entry in OpenSSL's per-thread
        // error queue is removed so that later calls on this thread do not find it.
        ERR_clear_error();
        if (key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA)
            keys->by_kid[it.key()] = std::shared_ptr<EVP_PKEY>(key, PkeyFree());
        else if (key)
            EVP_PKEY_free(key);
    }
    // No max-age counts as 3600 seconds, 0 becomes 60 and 172800 becomes 86400. The age runs from
    // now, taken before the download, so a slow answer shortens the life of the keys.
    const auto age = std::clamp(got.max_age.value_or(kDefaultMaxAge), kShortestMaxAge, kLongestMaxAge);
    keys->expires = now + age;
    std::lock_guard<std::mutex> lock(mutex_);
    keys_ = keys;
    return keys_;
}

std::shared_ptr<const TokenVerifier::Keys> TokenVerifier::keys_for(const std::string& kid) {
    const auto now = options_.steady();
    std::shared_ptr<const Keys> keys;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keys = keys_;
    }
    if (keys && now < keys->expires && keys->by_kid.count(kid)) return keys;
    // Expired, never fetched, or a kid that is new to us: ask again (a failed
    // fetch keeps the keys we had).
    auto fresh = refresh(now);
    // The set returned may still lack the kid, so the caller has to look it up again.
    return fresh ? fresh : keys;
}

TokenCheck TokenVerifier::verify(const std::string& token) {
    if (token.empty()) return {std::nullopt, "missing ID token"};
    if (token.size() > kMaxTokenBytes) return {std::nullopt, "the ID token is too long"};
    const auto dot1 = token.find('.');
    const auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
    // Exactly two dots are allowed. In "a.b.c" they are at 1 and 3, which gives "a", "b" and "c"
    // as header, claims and signature.
    if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos)
        return {std::nullopt, "the ID token is not a JWT"};
    const auto header = json_segment(token.substr(0, dot1));
    const auto claims = json_segment(token.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto signature = base64url_decode(token.substr(dot2 + 1));
    if (!header || !claims || !signature) return {std::nullopt, "the ID token is not a JWT"};

    const std::string alg = string_claim(*header, "alg");
    // Such tokens pass only with accept_unsigned and a signature that decodes to nothing; the
    // claims below are checked for them too.
    const bool unsigned_token = alg == "none";
    if (unsigned_token) {
        if (!options_.accept_unsigned || !signature->empty())
            return {std::nullopt, "unsigned ID tokens are not accepted"};
    } else if (alg != "RS256") {
        return {std::nullopt, "the ID token is not signed with RS256"};
    }

    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
    const long long skew = kSkew.count();
    const auto exp = seconds_claim(*claims, "exp");
    const auto iat = seconds_claim(*claims, "iat");
    if (!exp || !iat) return {std::nullopt, "the ID token has no exp or iat"};
    // With exp 1000 and a skew of 300 the token passes up to 1299 and is refused from 1300. An iat
    // of 1000 is accepted from 700 on.
    if (*exp + skew <= now) return {std::nullopt, "the ID token has expired"};
    if (*iat - skew > now) return {std::nullopt, "the ID token was issued in the future"};
    if (auto auth_time = seconds_claim(*claims, "auth_time"); auth_time && *auth_time - skew > now)
        return {std::nullopt, "the ID token was issued in the future"};
    if (string_claim(*claims, "aud") != options_.project)
        return {std::nullopt, "the ID token is for another project"};
    if (string_claim(*claims, "iss") != "https://securetoken.google.com/" + options_.project)
        return {std::nullopt, "the ID token has the wrong issuer"};
    const std::string sub = string_claim(*claims, "sub");
    if (sub.empty() || sub.size() > kMaxSubBytes) return {std::nullopt, "the ID token has no valid subject"};
    // There is no signature to check, so no certificates are fetched.
    if (unsigned_token) return {sub, ""};

    const std::string kid = string_claim(*header, "kid");
    if (kid.empty()) return {std::nullopt, "the ID token names no key"};
    const auto keys = keys_for(kid);
    if (!keys) {
        // No key set at all says nothing about the token, so this is marked apart from a refusal.
        TokenCheck c{std::nullopt, "the signing certificates are unavailable"};
        c.unavailable = true;
        return c;
    }
    auto key = keys->by_kid.find(kid);
    if (key == keys->by_kid.end()) return {std::nullopt, "the ID token is signed with an unknown key"};
    // The signature covers the encoded header and claims with the dot between them, exactly as
    // received, not the decoded JSON.
    const std::string signed_part = token.substr(0, dot2);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only 1 means a match; OpenSSL returns 0 or a negative number for a mismatch or an error. RSA
    // keys use PKCS #1 v1.5 padding here by default, as RS256 requires.
    const bool good =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key->second.get()) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    if (ctx) EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!good) return {std::nullopt, "the ID token's signature does not match"};
    return {sub, ""};
}

}  // namespace orlune_server
