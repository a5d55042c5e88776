/*
 * Builds one RSA key pair at construction and wires three local servers and a key file around it:
 * the public half goes to the token endpoint, the private half into the file. The database and
 * Auth servers both ask that endpoint whether a token is valid, and the database also takes the
 * Auth server's certificates for ID tokens. Accounts are added to Auth first, because the uid it
 * returns names the database record.
 */
#pragma once

// Firebase as the backend's username sign-in meets it: the Auth and database
// stand-ins, a token endpoint that trusts the backend's service account, and
// that account's key file (mode 600).

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "TestSupport.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeOAuthToken.h"

namespace firebase_world {

inline constexpr const char* kApiKey = "AIzaWorldKey-0123456789";
inline constexpr const char* kClientEmail = "backend@demo-orlune.iam.gserviceaccount.com";

// The checks set in the constructor hold `this`, so a World has to stay at one address while its
// servers run.
class World {
public:
    World() {
        const auto key = testing_support::make_rsa_key_pair();
        auth.require_api_key(kApiKey);
        auth.set_email_privacy(true);
        token.trust(kClientEmail, key.public_pem);
        db.set_token_check([this](const std::string& t) { return token.is_valid(t); });
        db.accept_id_tokens(auth.project_id(), auth.signer().certificates_json());
        auth.set_admin_token_check([this](const std::string& t) { return token.is_valid(t); });
        // The servers start once their checks are in place, so no request can reach one that is
        // half set up.
        auth.start();
        db.start();
        token.start();
        service_account = dir.file("service-account.json");
        dir.write("service-account.json", nlohmann::json{{"type", "service_account"},
                                                         {"project_id", auth.project_id()},
                                                         {"private_key", key.private_pem},
                                                         {"client_email", kClientEmail},
                                                         {"token_uri", token.token_uri()}}
                                              .dump());
        ::chmod(service_account.c_str(), 0600);
    }

    // An account with its record; `claimed`: its name is in the index too.
    std::string add(const std::string& email, const std::string& password, const std::string& username,
                    bool claimed = true) {
        const std::string uid = auth.add_user(email, password, true);
        db.set_data("users/" + uid,
                    {{"email", email}, {"user_id", username}, {"first_name", ""}, {"last_name", ""}});
        // The index key is lower-cased while the record keeps the spelling: "Alice" gives
        // usernames/alice -> uid and user_id "Alice".
        if (claimed) db.set_data("usernames/" + lower(username), uid);
        return uid;
    }

    static std::string lower(std::string s) {
        // The cast to unsigned char matters: tolower is undefined for a negative char.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    std::string identity_toolkit_url() const { return auth.base_url() + "/identitytoolkit.googleapis.com"; }

    testing_support::TempDir dir;
    devstack::FakeFirebaseAuth auth{"demo-orlune"};
    devstack::FakeFirebaseDatabase db{"demo-orlune-default-rtdb"};
    devstack::FakeOAuthToken token;
    std::string service_account;
};

}  // namespace firebase_world
