/*
 * Creates an RSA key, a random key id and a self-signed certificate at construction, and signs
 * tokens with that key afterwards. Signing joins the encoded header and claims with a dot and
 * appends the signature over exactly that text. The JSON from certificates_json is what
 * IdTokenVerifier takes in, so the two agree on a token as long as its header carries this kid. A
 * constructed object has a complete certificate, since a failure on the way throws.
 */
#include "devstack/TokenSigner.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "devstack/Base64.h"

namespace devstack {

struct TokenSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

TokenSigner::TokenSigner() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_RSA_gen(2048);
    if (!key_->pkey) throw std::runtime_error("cannot make an RSA key");
    unsigned char id[20];
    if (RAND_bytes(id, sizeof id) != 1) throw std::runtime_error("no random bytes");
    static const char* digits = "0123456789abcdef";
    // Two hex digits a byte, high half first, so 20 bytes give a kid of 40 characters.
    for (unsigned char b : id) {
        kid_ += digits[b >> 4];
        kid_ += digits[b & 15];
    }
    X509* cert = X509_new();
    bool ok = cert != nullptr;
    if (ok) {
        // The version field counts from zero, so 2 means X.509 version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity starts an hour back, which leaves room for a reader whose clock is a little
        // behind.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 14L * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>("securetoken.system.gserviceaccount.com"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        // X509_sign returns the signature's size, not 1, on success. It comes last because it
        // covers the fields set above.
        ok = X509_set_pubkey(cert, key_->pkey) == 1 && X509_sign(cert, key_->pkey, EVP_sha256()) > 0;
    }
    BIO* bio = ok ? BIO_new(BIO_s_mem()) : nullptr;
    if (bio && PEM_write_bio_X509(bio, cert) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        certificate_pem_.assign(data, static_cast<size_t>(n));
    }
    if (bio) BIO_free(bio);
    if (cert) X509_free(cert);
    ERR_clear_error();
    // One check after the cleanup covers each way the certificate can fail, because the text is
    // only filled when all steps worked.
    if (certificate_pem_.empty()) throw std::runtime_error("cannot make a certificate");
}

TokenSigner::~TokenSigner() = default;

std::string TokenSigner::sign(const nlohmann::json& claims) const {
    return sign(nlohmann::json{{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}}, claims);
}

std::string TokenSigner::sign(const nlohmann::json& header, const nlohmann::json& claims) const {
    const std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    // The first EVP_DigestSign call has no buffer and only asks for the largest size. The second
    // writes the signature and sets n to its real length.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
    if (ok) {
        sig.resize(n);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        sig.resize(n);
    }
    if (ctx) EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign the token");
    return input + "." + base64url_encode(sig);
}

// A pair of strings in double braces becomes an object with one member, not an array.
std::string TokenSigner::certificates_json() const { return nlohmann::json{{kid_, certificate_pem_}}.dump(); }

nlohmann::json TokenSigner::id_token_claims(const std::string& project, const std::string& uid,
                                            long long now) {
    // With now at 1000 the token expires at 4600. sub is the field IdTokenVerifier reads as the
    // uid.
    return {{"iss", "https://securetoken.google.com/" + project},
            {"aud", project},
            {"auth_time", now},
            {"user_id", uid},
            {"sub", uid},
            {"iat", now},
            {"exp", now + 3600}};
}

}  // namespace devstack
