/*
 * Turns a JSON map of PEM certificates into public keys once, at construction, and then checks
 * tokens against them. A check runs in a fixed order: the token's shape, its header, the key its
 * kid names, the signature, and only then the claims. A token that fails returns an empty Outcome,
 * while a well-signed one past its exp sets just the expired flag. Checking changes neither the
 * key map nor the project id.
 */
#include "devstack/IdTokenVerifier.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "devstack/Base64.h"

namespace devstack {
namespace {

using nlohmann::json;

// Bad base64 gives a null value and bad JSON a discarded one. Neither is an object, so the
// is_object tests in verify turn both away without an exception.
json segment(const std::string& part) {
    const auto text = base64url_decode(part);
    return text ? json::parse(*text, nullptr, false) : json();
}

std::string text_claim(const json& claims, const char* name) {
    auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A time written as a string or with a fraction counts as missing, which makes verify refuse the
// token.
std::optional<long long> seconds_claim(const json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

constexpr std::chrono::seconds kIssuedLeeway{300};

}  // namespace

struct IdTokenVerifier::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

IdTokenVerifier::IdTokenVerifier(std::string project_id, const std::string& certificates_json, Clock clock)
    : project_id_(std::move(project_id)), clock_(clock ? std::move(clock) : system_clock()) {
    const json certs = json::parse(certificates_json, nullptr, false);
    if (!certs.is_object()) return;
    for (const auto& [kid, pem] : certs.items()) {
        if (!pem.is_string()) continue;
        const std::string text = pem.get<std::string>();
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        if (bio) BIO_free(bio);
        auto key = std::make_shared<Key>();
        // X509_get_pubkey returns a reference of its own, so the key outlives the certificate
        // freed on the next line.
        key->pkey = cert ? X509_get_pubkey(cert) : nullptr;
        if (cert) X509_free(cert);
        if (key->pkey) keys_[kid] = std::move(key);
    }
    // Certificates that failed to parse leave entries in the thread's OpenSSL error queue, which
    // later calls would otherwise find there.
    ERR_clear_error();
}

IdTokenVerifier::~IdTokenVerifier() = default;

IdTokenVerifier::Outcome IdTokenVerifier::verify(const std::string& token) const {
    const auto dot1 = token.find('.');
    const auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
    // Exactly two dots are needed: "a.b.c" goes on, "a.b" and "a.b.c.d" do not.
    if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return {};
    const json header = segment(token.substr(0, dot1));
    const json claims = segment(token.substr(dot1 + 1, dot2 - dot1 - 1));
    const auto signature = base64url_decode(token.substr(dot2 + 1));
    if (!header.is_object() || !claims.is_object() || !signature) return {};
    if (text_claim(header, "alg") != "RS256") return {};
    auto key = keys_.find(text_claim(header, "kid"));
    if (key == keys_.end()) return {};

    // The signature covers the encoded text of the first two parts with the dot between them, so
    // the original characters are used and not JSON written out again.
    const std::string signed_part = token.substr(0, dot2);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool good =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key->second->pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    if (ctx) EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!good) return {};

    if (text_claim(claims, "aud") != project_id_ ||
        text_claim(claims, "iss") != "https://securetoken.google.com/" + project_id_)
        return {};
    const std::string sub = text_claim(claims, "sub");
    const auto iat = seconds_claim(claims, "iat");
    const auto exp = seconds_claim(claims, "exp");
    if (sub.empty() || !iat || !exp) return {};
    // With now at 1000, an iat of 1300 passes and 1301 does not, and an exp of 1000 has already
    // expired.
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    // A little leeway for the issuer's clock, as Google's checks allow.
    if (*iat - kIssuedLeeway.count() > now) return {};
    Outcome outcome;
    if (*exp <= now)
        outcome.expired = true;
    else
        outcome.uid = sub;
    return outcome;
}

}  // namespace devstack
