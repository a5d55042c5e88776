#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Core/Settings.h"
#include "Services/FirebaseAuthClient.h"
#include "Services/FirebaseDatabase.h"

// Constructing FirebaseAuth failed: the set-up of a Firebase client did.
class FirebaseSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The account store: accounts in Firebase Authentication, user records under
// `users` in the Realtime Database, and the Orlune backend's server
// assignment. Every instance shares the process-wide clients of
// firebase_config. Operations print their failures and give nothing.
class FirebaseAuth {
public:
    // Runs the Firebase set-up if it has not run yet. Throws FirebaseSetupError
    // naming the client whose set-up failed and why.
    FirebaseAuth();

    // The process-wide Authentication client.
    std::shared_ptr<FirebaseAuthClient> auth;
    // The node `users`.
    DatabaseRef db_ref;

    // True when no record has `field_name` equal to `value` (exact comparison);
    // false when one has, and false when the query fails.
    bool is_value_unique(const std::string& field_name, const std::string& value);

    // Whether `username` is free for the record `own_user_id` (empty for an
    // account not made yet): no other record holds it, letter case aside, as
    // the login's username lookup compares. False when the look-up fails.
    bool is_username_free(const std::string& username, const std::string& own_user_id);

    // Two usernames are one when they differ only in ASCII letter case.
    static bool same_username(const std::string& a, const std::string& b);

    // The whole answer of account creation (idToken, refreshToken, localId, …), or nothing.
    // `error_code`, when given, receives the refusal's code (EMAIL_EXISTS, …).
    std::optional<nlohmann::json> create_user(const std::string& email, const std::string& password,
                                              std::string* error_code = nullptr);

    // Signs in; creates the user record at the first sign-in. The sign-in's
    // answer with `user_id` set to the user id (localId), or nothing.
    std::optional<nlohmann::json> login_user(const std::string& email, const std::string& password);

    // Gateway mode: the records are the user's own, reached with its ID token.
    bool records_by_id_token() const { return db_ref.valid() && db_->uses_id_token(); }

    // Gateway mode, a username: the gateway resolves the name and signs in
    // (POST /signInWithUsername); then as login_user. `throttled` tells a
    // refusal for too many attempts from one for the credentials.
    std::optional<nlohmann::json> login_with_username(const std::string& username, const std::string& password,
                                                      bool* throttled = nullptr);

    // Gateway mode: writes members of the record users/<uid> (the whole record
    // when `whole_record`) and, for a new username, claims its lower-cased
    // name in the index and releases `old_username`'s, all in one write.
    enum class Claim { Done, Taken, Failed };
    struct ClaimOutcome {
        Claim claim = Claim::Failed;
        std::string error;  // when Failed
    };
    ClaimOutcome write_claiming(const std::string& uid, const nlohmann::json& members, bool whole_record,
                                const std::string& old_username);
    // The same through a given client (its own user's token).
    static ClaimOutcome write_claiming(FirebaseDatabase& db, const std::string& uid, const nlohmann::json& members,
                                       bool whole_record, const std::string& old_username);
    // The index's key of a username: its ASCII lower-case form.
    static std::string index_name(const std::string& username);

    // (server id, image-service key name) from the Orlune backend, or (nothing, nothing).
    std::pair<std::optional<std::string>, std::optional<std::string>> assign_server(
        const std::string& user_id);

    // Tests: a shorter time-out for the assignment request.
    void set_assign_timeout_ms(long timeout_ms) { assign_timeout_ms_ = timeout_ms; }

private:
    // Reads the record of a fresh sign-in and makes it when there is none.
    std::optional<nlohmann::json> finish_sign_in(nlohmann::json signed_in, const std::string& email);

    std::shared_ptr<FirebaseDatabase> db_;
    long assign_timeout_ms_ = settings::timeout_ms::kBackend;
};
