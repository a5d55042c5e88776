#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Core/Settings.h"
#include "Services/HttpClient.h"
#include "Core/Result.h"

// Firebase Authentication for email-and-password accounts, over the Identity
// Toolkit and Secure Token REST interfaces. Every request carries
// ?key=<web API key>. With FIREBASE_AUTH_EMULATOR_HOST set the requests go to
// the emulator: http://HOST/identitytoolkit.googleapis.com/v1/… and
// http://HOST/securetoken.googleapis.com/v1/….
//
// A refusal fails as ErrorKind::Service whose message is Google's own
// (EMAIL_EXISTS, INVALID_PASSWORD, EMAIL_NOT_FOUND, INVALID_LOGIN_CREDENTIALS,
// "WEAK_PASSWORD : Password should be at least 6 characters", …). No error
// text ever holds the API key, a password or a token.
class FirebaseAuthClient {
public:
    // The web API key from FIREBASE_API_KEY; the emulator from FIREBASE_AUTH_EMULATOR_HOST.
    FirebaseAuthClient();
    // emulator_host: nothing reads FIREBASE_AUTH_EMULATOR_HOST; an empty text means "no emulator".
    explicit FirebaseAuthClient(std::string api_key, std::optional<std::string> emulator_host = std::nullopt);

    // signUp. The answer has idToken, refreshToken, localId, email, expiresIn.
    Result<nlohmann::json> create_user_with_email_and_password(const std::string& email,
                                                               const std::string& password);
    // signInWithPassword. The answer has localId, idToken, refreshToken, email, expiresIn.
    Result<nlohmann::json> sign_in_with_email_and_password(const std::string& email,
                                                           const std::string& password);
    // Secure Token exchange of a refresh token. The service's snake_case answer
    // (id_token, refresh_token, user_id, expires_in) is given together with
    // idToken, refreshToken, userId and expiresIn.
    Result<nlohmann::json> refresh(const std::string& refresh_token);
    // lookup. The answer has users[0] with localId, email and (when true) emailVerified.
    Result<nlohmann::json> get_account_info(const std::string& id_token);
    // sendOobCode with requestType PASSWORD_RESET.
    Status send_password_reset_email(const std::string& email);
    // sendOobCode with requestType VERIFY_EMAIL for the account of the ID token.
    Status send_email_verification(const std::string& id_token);

    // The first word of a refusal's message: "WEAK_PASSWORD" of
    // "WEAK_PASSWORD : Password should be …"; empty for other failures.
    static std::string error_code(const Error& error);

    std::string identity_toolkit_url() const;  // …/identitytoolkit.googleapis.com/v1 (or the real host)
    std::string secure_token_url() const;      // …/securetoken.googleapis.com/v1
    bool uses_emulator() const { return !emulator_host_.empty(); }

    void set_timeout_ms(long timeout_ms) { timeout_ms_.store(timeout_ms); }

    // An answer of either interface: the object of a 200, else the refusal.
    // No error text holds any of the secrets. A lifetime (expiresIn,
    // expires_in, a number or decimal text) outside 0..kMaxLifetimeSeconds
    // is a malformed answer.
    static Result<nlohmann::json> read_answer(const HttpResponse& response,
                                              const std::vector<std::string>& secrets);

private:
    Result<nlohmann::json> call(const std::string& verb, const nlohmann::json& body,
                                std::initializer_list<std::string> secrets);
    Result<nlohmann::json> post(const std::string& url, const std::string& content_type,
                                const std::string& body, std::initializer_list<std::string> secrets,
                                size_t max_body_bytes);

    const std::string api_key_;
    std::string emulator_host_;
    std::atomic<long> timeout_ms_{settings::timeout_ms::kFirebase};
};
