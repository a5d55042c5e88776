#include "Services/FirebaseAuthClient.h"

#include <cctype>
#include <utility>

#include "Services/HttpClient.h"

namespace {

using nlohmann::json;

// Removes every occurrence of the secrets from a text that may be shown.
std::string scrub(std::string text, std::initializer_list<std::string> secrets) {
    for (const std::string& s : secrets) {
        if (s.size() < 4) continue;  // too short to be told apart from ordinary text
        for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 3))
            text.replace(p, s.size(), "***");
    }
    return text;
}

// Google's refusal: {"error":{"code":400,"message":"EMAIL_EXISTS","errors":[…]}}.
std::string refusal_message(const HttpResponse& resp) {
    const json j = json::parse(resp.body, nullptr, false);
    if (j.is_object() && j.contains("error")) {
        const json& e = j.at("error");
        if (e.is_object() && e.contains("message") && e.at("message").is_string())
            return e.at("message").get<std::string>();
        if (e.is_string()) return e.get<std::string>();
    }
    std::string text = resp.body.substr(0, 200);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text.empty() ? "HTTP " + std::to_string(resp.status) : text;
}

std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

}  // namespace

FirebaseAuthClient::FirebaseAuthClient()
    : FirebaseAuthClient(settings::env("FIREBASE_API_KEY").value_or(""), std::nullopt) {}

FirebaseAuthClient::FirebaseAuthClient(std::string api_key, std::optional<std::string> emulator_host)
    : api_key_(std::move(api_key)) {
    emulator_host_ =
        emulator_host ? *emulator_host : settings::env(settings::kFirebaseAuthEmulatorHost).value_or("");
    while (!emulator_host_.empty() && emulator_host_.back() == '/') emulator_host_.pop_back();
}

std::string FirebaseAuthClient::identity_toolkit_url() const {
    return uses_emulator() ? "http://" + emulator_host_ + "/identitytoolkit.googleapis.com/v1"
                           : "https://identitytoolkit.googleapis.com/v1";
}

std::string FirebaseAuthClient::secure_token_url() const {
    return uses_emulator() ? "http://" + emulator_host_ + "/securetoken.googleapis.com/v1"
                           : "https://securetoken.googleapis.com/v1";
}

Result<json> FirebaseAuthClient::post(const std::string& url, const std::string& content_type,
                                      const std::string& body, std::initializer_list<std::string> secrets) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.timeout_ms = timeout_ms_.load();
    req.headers = {{"Content-Type", content_type}, {"Accept", "application/json"}};
    auto r = HttpClient::perform(req);
    if (!r.ok()) {
        Error e = r.error();
        e.message = scrub(e.message, {api_key_});
        e.message = scrub(e.message, secrets);
        return e;
    }
    const HttpResponse& resp = r.value();
    if (resp.status != 200) {
        std::string message = scrub(scrub(refusal_message(resp), {api_key_}), secrets);
        return Error{ErrorKind::Service, resp.status, std::move(message), {}};
    }
    json j = json::parse(resp.body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Error{ErrorKind::Parse, 0, "the authentication service's answer is not a JSON object", {}};
    return j;
}

Result<json> FirebaseAuthClient::call(const std::string& verb, const json& body,
                                      std::initializer_list<std::string> secrets) {
    std::string text;
    try {
        text = body.dump();
    } catch (const json::exception&) {
        return Error{ErrorKind::Config, 0, "the request holds text that is not valid UTF-8", {}};
    }
    const std::string url =
        identity_toolkit_url() + "/accounts:" + verb + "?key=" + HttpClient::url_encode(api_key_);
    return post(url, "application/json", text, secrets);
}

Result<json> FirebaseAuthClient::create_user_with_email_and_password(const std::string& email,
                                                                     const std::string& password) {
    return call("signUp", {{"email", email}, {"password", password}, {"returnSecureToken", true}},
                {password});
}

Result<json> FirebaseAuthClient::sign_in_with_email_and_password(const std::string& email,
                                                                 const std::string& password) {
    return call("signInWithPassword", {{"email", email}, {"password", password}, {"returnSecureToken", true}},
                {password});
}

Result<json> FirebaseAuthClient::refresh(const std::string& refresh_token) {
    const std::string url = secure_token_url() + "/token?key=" + HttpClient::url_encode(api_key_);
    auto r = post(url, "application/x-www-form-urlencoded",
                  "grant_type=refresh_token&refresh_token=" + HttpClient::url_encode(refresh_token),
                  {refresh_token});
    if (!r.ok()) return r;
    json j = std::move(r.value());
    const std::string id_token = text_of(j, "id_token");
    if (id_token.empty())
        return Error{ErrorKind::Parse, 0, "the token refresh answered without an ID token", {}};
    j["idToken"] = id_token;
    j["refreshToken"] = text_of(j, "refresh_token");
    j["userId"] = text_of(j, "user_id");
    j["expiresIn"] = text_of(j, "expires_in");
    return j;
}

Result<json> FirebaseAuthClient::get_account_info(const std::string& id_token) {
    return call("lookup", {{"idToken", id_token}}, {id_token});
}

Status FirebaseAuthClient::send_password_reset_email(const std::string& email) {
    auto r = call("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", email}}, {});
    if (!r.ok()) return r.error();
    return Done{};
}

Status FirebaseAuthClient::send_email_verification(const std::string& id_token) {
    auto r = call("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", id_token}}, {id_token});
    if (!r.ok()) return r.error();
    return Done{};
}

std::string FirebaseAuthClient::error_code(const Error& error) {
    if (error.kind != ErrorKind::Service) return {};
    const std::string& m = error.message;
    size_t end = 0;
    while (end < m.size() && (std::isupper(static_cast<unsigned char>(m[end])) || m[end] == '_' ||
                              std::isdigit(static_cast<unsigned char>(m[end]))))
        ++end;
    const bool whole = end == m.size() || m[end] == ':' || m.compare(end, 2, " :") == 0;
    return end > 0 && whole ? m.substr(0, end) : std::string();
}
