#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Services/HttpClient.h"
#include "Core/Result.h"

// The Realtime Database's admin credentials: a Google service account. Signs
// an RS256 JWT with the account's private key, exchanges it at the file's
// token_uri for an OAuth access token, keeps that token and renews it shortly
// before it expires. The private key and the tokens never leave this object
// except as the bearer token of a request. Safe to use from several threads.
class ServiceAccount {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char* kScopes =
        "https://www.googleapis.com/auth/firebase.database https://www.googleapis.com/auth/userinfo.email";
    static constexpr const char* kGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";
    // Lifetime asked for in the JWT; Google allows at most one hour.
    static constexpr long kAssertionSeconds = 3600;
    // A token is renewed when it has less than this left (or half its life, if shorter).
    static constexpr long kRenewMarginSeconds = 300;

    // Reads client_email, private_key and token_uri from the credentials file.
    static Result<std::shared_ptr<ServiceAccount>> from_file(const std::string& path, Clock clock = {});
    // The same from the file's text; `origin` names it in error texts.
    static Result<std::shared_ptr<ServiceAccount>> from_json(
        const std::string& json_text, Clock clock = {}, const std::string& origin = "service-account file");

    ~ServiceAccount();
    ServiceAccount(const ServiceAccount&) = delete;
    ServiceAccount& operator=(const ServiceAccount&) = delete;

    // An access token for the database: the kept one while it has time left,
    // else a new one from the token exchange.
    Result<std::string> access_token();

    // Forgets the kept token if it is still `refused` (a service refused it
    // before its time), so that the next access_token() exchanges anew.
    void drop_token(const std::string& refused);

    // A signed assertion (JWT) issued at the clock's present time.
    Result<std::string> make_assertion() const;

    // What the token exchange answered: the token and its lifetime in seconds
    // (3600 when not given). An expires_in that is not a whole number of
    // 0..answer::kMaxLifetimeSeconds, as a number or as text, is malformed.
    struct TokenAnswer {
        std::string access_token;
        long long expires_in = 0;
    };
    static Result<TokenAnswer> read_token_answer(const HttpResponse& response);

    const std::string& client_email() const { return client_email_; }
    const std::string& token_uri() const { return token_uri_; }
    const std::string& project_id() const { return project_id_; }

private:
    struct Key;
    ServiceAccount(std::unique_ptr<Key> key, Clock clock);
    Result<std::string> exchange();

    std::unique_ptr<Key> key_;
    Clock clock_;
    std::string client_email_;
    std::string token_uri_;
    std::string project_id_;
    std::string private_key_id_;

    std::mutex mutex_;  // guards the kept token; held across an exchange so only one runs
    std::string token_;
    std::chrono::system_clock::time_point renew_at_{};
};
