#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeServer.h"
#include "devstack/TokenSigner.h"

namespace devstack {

// A stand-in for Firebase Authentication at the emulator's addresses: point
// FIREBASE_AUTH_EMULATOR_HOST at emulator_host(). It answers as the Firebase
// Authentication emulator does (which the real service follows, apart from
// the email-privacy setting): accounts:signUp, accounts:signInWithPassword,
// accounts:lookup, accounts:sendOobCode (PASSWORD_RESET, VERIFY_EMAIL) and
// securetoken /v1/token, with errors as
// {"error":{"code":400,"message":"EMAIL_EXISTS","errors":[…]}}. The emulator's
// helpers are there too: DELETE /emulator/v1/projects/<p>/accounts,
// GET …/oobCodes, PATCH …/config (emailPrivacyConfig), GET /emulator/action.
// Unlike the emulator's, its ID tokens are signed (RS256, a key made at
// start), and the key's certificate is served at certs_url(), as Google
// publishes the real ones, so a backend can check them.
class FakeFirebaseAuth : public FakeServer {
public:
    explicit FakeFirebaseAuth(std::string project_id = "demo-orlune", Clock clock = system_clock());
    ~FakeFirebaseAuth() override { stop(); }

    std::string emulator_host() const;  // "127.0.0.1:<port>"
    std::string certs_url() const;      // the signing certificates, {kid: PEM}
    const TokenSigner& signer() const { return signer_; }
    const std::string& project_id() const { return project_id_; }

    // Any key is accepted (as the emulator does) unless one is required here;
    // then another key is refused as the real service refuses it. A request
    // without a key is always refused (403).
    void require_api_key(std::string key);
    // Improved email privacy: sign-in failures are all INVALID_LOGIN_CREDENTIALS
    // and a password reset for an unknown email succeeds quietly.
    void set_email_privacy(bool improved);
    FailureHook& failures() { return failures_; }

    struct Account {
        std::string local_id;
        std::string email;
        bool email_verified = false;
    };
    // Creates an account directly; gives its localId.
    std::string add_user(const std::string& email, const std::string& password, bool email_verified = false);
    void set_email_verified(const std::string& email, bool verified);
    std::optional<Account> find_by_email(const std::string& email) const;
    bool password_matches(const std::string& email, const std::string& password) const;
    size_t account_count() const;
    void reset();  // no accounts, no codes

    struct OobCode {
        std::string email;
        std::string request_type;  // "PASSWORD_RESET" or "VERIFY_EMAIL"
        std::string oob_code;
        std::string oob_link;
    };
    std::vector<OobCode> oob_codes() const;

    // An ID token for the account, as sign-in would give it.
    std::string id_token_for(const std::string& local_id) const;
    // Tests: when the account was made (milliseconds since the epoch), as accounts:lookup reports it.
    void set_created_at(const std::string& local_id, long long ms);

    // The admin form of accounts:lookup (POST …/v1/projects/<p>/accounts:lookup
    // {"localId": [...]}) takes "Bearer owner", as the emulator does, or a
    // bearer token this check accepts (e.g. FakeOAuthToken::is_valid).
    void set_admin_token_check(std::function<bool(const std::string&)> check);

private:
    struct Record {
        Account account;
        std::string salt;
        std::string password_hash;
        long long created_at_ms = 0;
        long long last_login_at_ms = 0;
        long long password_updated_at_ms = 0;
    };

    void handle_accounts(const std::string& verb, const httplib::Request& req, httplib::Response& res);
    nlohmann::json sign_up(const nlohmann::json& body, int& status);
    nlohmann::json sign_in(const nlohmann::json& body, int& status);
    nlohmann::json lookup(const nlohmann::json& body, int& status);
    void admin_lookup(const httplib::Request& req, httplib::Response& res);
    nlohmann::json send_oob_code(const nlohmann::json& body, int& status);
    void handle_token(const httplib::Request& req, httplib::Response& res);
    bool key_refused(const httplib::Request& req, httplib::Response& res);

    // Caller holds mutex_.
    std::string new_id(size_t length);
    std::string create_locked(const std::string& email, const std::string& password, bool verified);
    std::string hash(const std::string& salt, const std::string& password) const;
    Record* by_email(const std::string& email);
    Record* by_id_token(const std::string& token, std::string& problem);
    std::string make_id_token(const Record& r) const;
    std::string make_refresh_token(const Record& r) const;
    nlohmann::json token_answer(const Record& r) const;
    std::string add_oob(const std::string& email, const std::string& type);
    long long now_ms() const;

    std::string project_id_;
    Clock clock_;
    TokenSigner signer_;
    FailureHook failures_;
    mutable std::mutex mutex_;
    std::optional<std::string> required_key_;
    bool email_privacy_ = false;
    std::function<bool(const std::string&)> admin_token_check_;
    std::map<std::string, Record> accounts_;  // by localId
    std::vector<OobCode> oob_codes_;
    unsigned long long id_counter_ = 0;
};

}  // namespace devstack
