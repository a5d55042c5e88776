#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "devstack/FakeClock.h"

namespace devstack {

// Checks Firebase ID tokens as Google's services do: RS256 signed by one of
// the published certificates ({kid: PEM certificate}, as TokenSigner and the
// accounts stand-in publish them), aud = the project, iss =
// https://securetoken.google.com/<project>, a subject, issued before the
// clock's now (five minutes' leeway) and expiring after it.
class IdTokenVerifier {
public:
    // Certificates that cannot be read are left out (then no token passes).
    IdTokenVerifier(std::string project_id, const std::string& certificates_json,
                    Clock clock = system_clock());
    ~IdTokenVerifier();
    IdTokenVerifier(const IdTokenVerifier&) = delete;
    IdTokenVerifier& operator=(const IdTokenVerifier&) = delete;

    struct Outcome {
        std::optional<std::string> uid;  // the subject, when the token holds
        bool expired = false;            // else: malformed, forged or for another project
    };
    Outcome verify(const std::string& token) const;

private:
    struct Key;
    std::string project_id_;
    Clock clock_;
    std::map<std::string, std::shared_ptr<Key>> keys_;  // by kid
};

}  // namespace devstack
