#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace orlune_server {

class ServiceAccountError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The backend's own Google service account (the Realtime Database and the
// Identity Toolkit's admin calls): the key file, the signed assertion that
// buys an access token at the file's token_uri, and the token while it holds.
// The file is refused when group or others can read it. No message holds the
// key or a token.
class ServiceAccountToken {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static std::unique_ptr<ServiceAccountToken> load(const std::string& path, WallClock clock = {});
    static std::unique_ptr<ServiceAccountToken> from_json(const std::string& text, WallClock clock = {});
    ~ServiceAccountToken();

    const std::string& client_email() const { return client_email_; }
    const std::string& token_uri() const { return token_uri_; }
    const std::string& project_id() const { return project_id_; }

    // The form body (grant_type, assertion) that the token_uri exchanges for an access token.
    std::string exchange_body() const;
    // Takes the token_uri's answer; false (nothing kept) when it holds no token.
    bool take_answer(int status, const std::string& body);
    // The access token while it holds (renewed five minutes early); nothing otherwise.
    std::optional<std::string> current() const;
    // A refused token is not offered again.
    void drop(const std::string& token);

    static constexpr const char* kScopes =
        "https://www.googleapis.com/auth/firebase.database https://www.googleapis.com/auth/userinfo.email "
        "https://www.googleapis.com/auth/identitytoolkit";

private:
    struct Key;
    ServiceAccountToken() = default;

    std::unique_ptr<Key> key_;
    WallClock clock_;
    std::string client_email_, token_uri_, project_id_, private_key_id_;
    mutable std::mutex mutex_;
    std::string token_;
    std::chrono::system_clock::time_point renew_at_{};
};

// application/x-www-form-urlencoded / query value encoding.
std::string url_encode(const std::string& text);

}  // namespace orlune_server
