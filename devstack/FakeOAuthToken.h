#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "devstack/FailureHook.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeServer.h"

namespace devstack {

// A stand-in for Google's OAuth token endpoint (a service-account file's
// token_uri): POST /token with grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer
// and assertion=<JWT>. The JWT must be RS256-signed by a trusted account's key
// (checked with its public key), name that account as iss, this endpoint as
// aud, carry a scope, and be short-lived and current (exp - iat <= 3600). The
// answer is {"access_token":…,"expires_in":…,"token_type":"Bearer"}; refusals
// are {"error":"invalid_grant","error_description":…} as Google writes them.
class FakeOAuthToken : public FakeServer {
public:
    explicit FakeOAuthToken(Clock clock = system_clock());
    ~FakeOAuthToken() override;

    std::string token_uri() const { return base_url() + "/token"; }

    // Trusts assertions of `client_email` signed with the private half of this
    // PEM public key. False when the PEM cannot be read.
    bool trust(const std::string& client_email, const std::string& public_key_pem);
    // Lifetime of the tokens handed out (3599 s by default, as Google's).
    void set_expires_in(long seconds);

    // True for a token handed out here that has not expired by the clock.
    bool is_valid(const std::string& access_token) const;
    // Revokes a token before its time: is_valid() is false for it from now on.
    void revoke(const std::string& access_token);
    size_t issued_count() const;
    nlohmann::json last_claims() const;  // of the last accepted assertion
    nlohmann::json last_header() const;
    FailureHook& failures() { return failures_; }

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    struct PublicKey;
    Clock clock_;
    FailureHook failures_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PublicKey>> keys_;
    std::map<std::string, std::chrono::system_clock::time_point> tokens_;  // token -> expiry
    long expires_in_ = 3599;
    size_t issued_ = 0;
    nlohmann::json last_claims_;
    nlohmann::json last_header_;
};

}  // namespace devstack
