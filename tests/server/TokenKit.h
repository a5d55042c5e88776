#pragma once

// Signed ID tokens for the backend's tests: a signing key of the test's own
// and a local server that publishes its certificate as Google does.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "devstack/FakeServer.h"
#include "devstack/TokenSigner.h"

namespace token_kit {

inline constexpr const char* kProject = "orlune-test";

inline long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class CertsServer {
public:
    CertsServer() {
        server_.server().Get(devstack::kCertsPath, [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "public, max-age=3600");
            devstack::reply_json(res, 200, signer.certificates_json());
        });
        server_.start();
    }
    std::string url() const { return server_.base_url() + devstack::kCertsPath; }
    size_t fetches() const { return server_.requests_to(devstack::kCertsPath).size(); }

    // A good token for `uid`.
    std::string token(const std::string& uid) const {
        return signer.sign(devstack::TokenSigner::id_token_claims(kProject, uid, now_seconds()));
    }

    devstack::TokenSigner signer;

private:
    devstack::FakeServer server_;
};

}  // namespace token_kit
