#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeServer.h"
#include "devstack/IdTokenVerifier.h"

namespace devstack {

// A stand-in for the Firebase Realtime Database REST interface, reached in
// either of its two forms:
//  - the emulator's: FIREBASE_DATABASE_EMULATOR_HOST = emulator_host(),
//    requests http://HOST/<path>.json?ns=<namespace> with "Bearer owner";
//  - the service's: FIREBASE_DATABASE_URL = base_url(), requests
//    <base>/<path>.json with "Bearer <access token>", the token being
//    accepted when the token check says so (e.g. FakeOAuthToken::is_valid).
// Those two reach everything. A signed-in user's request instead carries
// ?auth=<Firebase ID token> (see accept_id_tokens) and is bound by the
// project's rules (AccountRules.h): a read or write they do not allow gets
// 401 {"error":"Permission denied"}, and a PATCH of several paths is judged
// and done as one write, all or nothing; a token that does not hold gets 401
// "Could not parse auth token." or "Auth token is expired".
// Requests without ?ns= reach the default namespace. Answers are JSON, `null`
// for an absent node; GET takes orderBy (a JSON-encoded child key, "$key" or
// "$value") with equalTo (a JSON value) and gives the matching children as an
// object; PUT replaces a node (null members are not stored), PATCH replaces
// the given members (null removes one), DELETE removes; empty objects are not
// kept. Bad requests get 400 {"error":"…"}, missing or wrong credentials 401.
// As on the real service, a request with an access token may order only by an
// indexed child (see set_indexes), else 400 {"error":"Index not defined, …"};
// the emulator ("Bearer owner") answers every query, as Firebase's does.
class FakeFirebaseDatabase : public FakeServer {
public:
    explicit FakeFirebaseDatabase(std::string default_namespace = "demo-orlune-default-rtdb");
    ~FakeFirebaseDatabase() override { stop(); }

    std::string emulator_host() const;  // "127.0.0.1:<port>"
    // A database address whose first host label is the default namespace,
    // for FIREBASE_DATABASE_URL together with the emulator form.
    std::string emulator_database_url() const;
    const std::string& default_namespace() const { return default_ns_; }

    using TokenCheck = std::function<bool(const std::string&)>;
    // Which bearer tokens other than "owner" are accepted (none by default).
    void set_token_check(TokenCheck check);
    // Accepts the Firebase ID tokens of `project_id` signed with one of these
    // certificates ({kid: PEM}, e.g. FakeFirebaseAuth's
    // signer().certificates_json()) and current by `clock`. Until then every
    // ID token is refused.
    void accept_id_tokens(const std::string& project_id, const std::string& certificates_json,
                          Clock clock = system_clock());

    // The children that the database rules index (".indexOn"), by the path of
    // the queried node. ".value" indexes the children's own values. At
    // construction they are read from the project's rules file
    // (project_rules_path(): <exe>/../share/orlune/database.rules.json when
    // installed, else the checkout's); without a readable file there are none.
    void set_indexes(std::map<std::string, std::vector<std::string>> indexes);
    // Takes the indexes from a database rules file ({"rules": {…}}, comments
    // allowed). False, with the reason in `error`, when the file is unusable;
    // the indexes are then left as they were.
    bool load_rules(const std::string& path, std::string* error = nullptr);
    static std::string project_rules_path();
    std::map<std::string, std::vector<std::string>> indexes() const;

    // The stored value at a "/"-separated path (null when absent).
    nlohmann::json data(const std::string& path = "", const std::string& ns = "") const;
    void set_data(const std::string& path, const nlohmann::json& value, const std::string& ns = "");
    void clear();
    FailureHook& failures() { return failures_; }

    // The node at a path of a data tree; nothing when it is absent (or null).
    static const nlohmann::json* find(const nlohmann::json& root, const std::vector<std::string>& path);

private:
    using Path = std::vector<std::string>;
    struct Caller {
        bool owner = false;  // the emulator's "owner" credential
        std::string uid;     // a signed-in user (ID token), bound by the rules; empty otherwise
    };
    void handle(const httplib::Request& req, httplib::Response& res);
    bool authorized(const httplib::Request& req, httplib::Response& res, Caller& caller);
    // Does the writes of one request as one; false (nothing done) when the
    // caller is a user whom the rules do not allow all of them.
    bool write_all(const std::string& ns, const Caller& caller,
                   const std::vector<std::pair<Path, nlohmann::json>>& writes);
    static void write(nlohmann::json& root, const Path& path, const nlohmann::json& value);

    std::string default_ns_;
    FailureHook failures_;
    mutable std::mutex mutex_;
    TokenCheck token_check_;
    std::shared_ptr<const IdTokenVerifier> id_tokens_;
    std::map<std::string, std::vector<std::string>> indexes_;
    std::map<std::string, nlohmann::json> data_;  // by namespace
};

}  // namespace devstack
