// POST /signInWithUsername: the name through the index, the email through the
// record (both read with the backend's own service account), then the
// Identity Toolkit's password sign-in, whose answer goes back as it is. Each
// step is an upstream call on the event loop; no thread waits for one.
#include <nlohmann/json.hpp>

#include "BackendService.h"
#include "LogLine.h"
#include "RelayClient.h"
#include "ServiceAccountToken.h"

namespace orlune_server {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxPasswordBytes = 4096;
constexpr size_t kMaxIndexAnswerBytes = 64 * 1024;
// A name without an account still costs a password check, against an address
// no account can hold, so that its refusal takes as long as a wrong password's.
constexpr const char* kNoAccount = "no-account@orlune.invalid";

ApiResponse json_answer(int status, const json& body) { return {status, body.dump(), {}, std::nullopt}; }

// Google's form, which the app reads as it reads the Identity Toolkit's own.
ApiResponse google_refusal(int status, const std::string& message) {
    return json_answer(status, json{{"error",
                                     {{"code", status},
                                      {"message", message},
                                      {"errors", json::array({{{"message", message},
                                                               {"domain", "global"},
                                                               {"reason", "invalid"}}})}}}});
}

// An unknown name, a name without a record and a wrong password all look alike.
ApiResponse invalid_credentials() { return google_refusal(400, "INVALID_LOGIN_CREDENTIALS"); }

ApiResponse unavailable(const std::string& what) {
    return json_answer(503, json{{"error", "the " + what + " cannot be reached right now"}});
}

bool is_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

// A database key that can stand in a path as it is.
bool is_key(const std::string& key) {
    if (key.empty() || key.size() > 128) return false;
    for (unsigned char c : key)
        if (c < 0x21 || c == 0x7f || c == '/' || c == '.' || c == '#' || c == '$' || c == '[' || c == ']' ||
            c == '%' || c == '?' || c == '&')
            return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string refusal_message(const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return {};
    const json& m = j["error"].value("message", json());
    if (!m.is_string()) return {};
    const std::string text = m.get<std::string>();
    return text.substr(0, text.find(' '));
}

ApiResponse pending(std::shared_ptr<RelayCall> call, std::function<ApiResponse(const RelayResult&)> finish) {
    ApiResponse r;
    r.relay = PendingRelay{std::move(call), std::move(finish)};
    return r;
}

}  // namespace

ApiResponse BackendService::sign_in_with_username(const ApiRequest& request) {
    const SignInOptions& o = options_.sign_in;
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
        !body.contains("password") || !body["password"].is_string())
        return json_answer(400, json{{"error", "the body must be {\"username\": text, \"password\": text}"}});
    const std::string name = lower(body["username"].get<std::string>());
    const std::string password = body["password"].get<std::string>();
    if (auto refused = sign_in_limited(request.client, name)) return *refused;
    if (!o.account || o.database_url.empty() || o.api_key.empty())
        return json_answer(503, json{{"error", "this backend signs in no usernames (no --service-account)"}});
    if (!is_name(name) || password.empty() || password.size() > kMaxPasswordBytes) return invalid_credentials();
    return with_access_token([this, name, password](const std::string& token) {
        return resolve_name(token, name, password);
    });
}

ApiResponse BackendService::with_access_token(std::function<ApiResponse(const std::string& token)> next) {
    const SignInOptions& o = options_.sign_in;
    if (auto token = o.account->current()) return next(*token);
    auto call = std::make_shared<RelayCall>();
    call->url = o.account->token_uri();
    call->headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
    try {
        call->body = o.account->exchange_body();
    } catch (const ServiceAccountError& e) {
        log_line(utc_timestamp() + " sign-in: " + e.what());
        return unavailable("name index");
    }
    call->timeout_seconds = o.timeout_seconds;
    call->max_answer_bytes = kMaxIndexAnswerBytes;
    return pending(call, [this, next = std::move(next)](const RelayResult& r) {
        if (!options_.sign_in.account->take_answer(r.status, r.body)) {
            log_line(utc_timestamp() + " sign-in: the token exchange gave no token (HTTP " +
                     std::to_string(r.status) + ")");
            return unavailable("name index");
        }
        return next(*options_.sign_in.account->current());
    });
}

ApiResponse BackendService::resolve_name(const std::string& token, const std::string& name,
                                         const std::string& password) {
    const SignInOptions& o = options_.sign_in;
    auto call = std::make_shared<RelayCall>();
    call->method = "GET";
    call->url = o.database_url + "/usernames/" + name + ".json";
    call->headers = {"Authorization: Bearer " + token, "Accept: application/json"};
    call->timeout_seconds = o.timeout_seconds;
    call->max_answer_bytes = kMaxIndexAnswerBytes;
    return pending(call, [this, token, password](const RelayResult& r) {
        if (r.status == 401) options_.sign_in.account->drop(token);
        if (r.status != 200) {
            log_line(utc_timestamp() + " sign-in: the name index answered HTTP " + std::to_string(r.status));
            return unavailable("name index");
        }
        const json uid = json::parse(r.body, nullptr, false);
        if (!uid.is_string() || !is_key(uid.get<std::string>())) return password_sign_in(kNoAccount, password);
        return read_email(token, uid.get<std::string>(), password);
    });
}

ApiResponse BackendService::read_email(const std::string& token, const std::string& uid,
                                       const std::string& password) {
    const SignInOptions& o = options_.sign_in;
    auto call = std::make_shared<RelayCall>();
    call->method = "GET";
    call->url = o.database_url + "/users/" + url_encode(uid) + "/email.json";
    call->headers = {"Authorization: Bearer " + token, "Accept: application/json"};
    call->timeout_seconds = o.timeout_seconds;
    call->max_answer_bytes = kMaxIndexAnswerBytes;
    return pending(call, [this, password](const RelayResult& r) {
        if (r.status != 200) {
            log_line(utc_timestamp() + " sign-in: the records answered HTTP " + std::to_string(r.status));
            return unavailable("account record");
        }
        const json email = json::parse(r.body, nullptr, false);
        if (!email.is_string() || email.get<std::string>().empty()) return password_sign_in(kNoAccount, password);
        return password_sign_in(email.get<std::string>(), password);
    });
}

ApiResponse BackendService::password_sign_in(const std::string& email, const std::string& password) {
    const SignInOptions& o = options_.sign_in;
    auto call = std::make_shared<RelayCall>();
    call->url = o.identity_toolkit_url + "/v1/accounts:signInWithPassword?key=" + url_encode(o.api_key);
    call->headers = {"Content-Type: application/json", "Accept: application/json"};
    call->body = json{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump();
    call->timeout_seconds = o.timeout_seconds;
    call->max_answer_bytes = 1 << 20;
    return pending(call, [this](const RelayResult& r) {
        const SignInOptions& o = options_.sign_in;
        if (r.status == 200) return ApiResponse{200, r.body, {}, std::nullopt};
        const std::string message = refusal_message(r.body);
        if (r.status == 429 || message == "TOO_MANY_ATTEMPTS_TRY_LATER") {
            ApiResponse busy = google_refusal(429, "TOO_MANY_ATTEMPTS_TRY_LATER");
            busy.headers.emplace_back("Retry-After", std::to_string(o.throttled_retry_after_seconds));
            return busy;
        }
        if (r.status == 400) return invalid_credentials();
        log_line(utc_timestamp() + " sign-in: the Identity Toolkit " +
                 (r.status ? "answered HTTP " + std::to_string(r.status) : std::string("gave no answer")));
        return unavailable("sign-in service");
    });
}

}  // namespace orlune_server
