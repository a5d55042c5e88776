#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace devstack {

// A signing key with a self-signed certificate, published the way Google
// publishes the Secure Token service's keys ({kid: PEM certificate}); signs
// ID tokens with RS256 under its kid.
class TokenSigner {
public:
    TokenSigner();  // a fresh 2048-bit RSA key and a random kid
    ~TokenSigner();
    TokenSigner(const TokenSigner&) = delete;
    TokenSigner& operator=(const TokenSigner&) = delete;

    const std::string& kid() const { return kid_; }
    // {"alg":"RS256","kid":kid,"typ":"JWT"} and the claims, signed.
    std::string sign(const nlohmann::json& claims) const;
    // The header as given, signed with this key.
    std::string sign(const nlohmann::json& header, const nlohmann::json& claims) const;
    const std::string& certificate_pem() const { return certificate_pem_; }
    // {"<kid>": "<PEM certificate>"}
    std::string certificates_json() const;

    // The claims of a Firebase ID token of `project` for `uid`, valid from `now` (seconds) for an hour.
    static nlohmann::json id_token_claims(const std::string& project, const std::string& uid, long long now);

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string kid_;
    std::string certificate_pem_;
};

// Where Google publishes them, as a path on a stand-in.
inline constexpr const char* kCertsPath = "/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";

}  // namespace devstack
