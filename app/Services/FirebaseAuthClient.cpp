/*
 * Turns each account operation into one POST to Google's Identity Toolkit or Secure Token service
 * and gives back the parsed JSON object or an Error. The account methods go through call(), which
 * builds a JSON body and an accounts:verb address, while refresh() sends a form to the other
 * service. Both paths meet in post() and then read_answer(). Callers hand their password or token
 * along as a secret so that it can be taken out of error text, and error_code() later reads
 * Google's code back from such an Error.
 */
#include "Services/FirebaseAuthClient.h"

#include <cctype>
#include <utility>

#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"

namespace {

using nlohmann::json;

// Google's refusal: {"error":{"code":400,"message":"EMAIL_EXISTS","errors":[…]}}.
std::string refusal_message(const HttpResponse& resp, const std::vector<std::string>& secrets) {
    const json j = answer::parse(resp.body);
    if (j.is_object() && j.contains("error")) {
        const json& e = j.at("error");
        if (e.is_object() && e.contains("message") && e.at("message").is_string())
            return answer::for_log(e.at("message").get<std::string>(), secrets);
        if (e.is_string()) return answer::for_log(e.get<std::string>(), secrets);
    }
    // Reached when the body is not JSON or has no usable error member. An empty body leaves no
    // text to show, so a 503 without one reads "HTTP 503".
    std::string text = answer::for_log(resp.body, secrets, 200);
    return text.empty() ? "HTTP " + std::to_string(resp.status) : text;
}

// Gives a string member as it is and a number as its JSON text, so 3600 becomes "3600". A missing
// member or one of another type gives empty text.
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
    // Trailing slashes are cut below because the URL builders add their own: "localhost:9099/"
    // becomes "localhost:9099". A value made of slashes alone ends up empty and so means no
    // emulator.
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

Result<json> FirebaseAuthClient::read_answer(const HttpResponse& resp, const std::vector<std::string>& secrets) {
    if (resp.status != 200)
        return Error{ErrorKind::Service, resp.status, refusal_message(resp, secrets), {}};
    json j = answer::parse(resp.body);
    if (j.is_discarded() || !j.is_object())
        return Error{ErrorKind::Parse, 0, "the authentication service's answer is not a JSON object", {}};
    // A lifetime is taken as a number or as text, as the two interfaces give it.
    for (const char* key : {"expiresIn", "expires_in"}) {
        auto it = j.find(key);
        // A missing lifetime passes, since not every answer carries one. A present one is only
        // checked here and stays in the type it came in.
        if (it == j.end()) continue;
        if (!answer::integer_in(*it, 0, answer::kMaxLifetimeSeconds))
            return Error{ErrorKind::Parse, 0,
                         std::string("the authentication service's answer has an unusable ") + key, {}};
    }
    return j;
}

Result<json> FirebaseAuthClient::post(const std::string& url, const std::string& content_type,
                                      const std::string& body, std::initializer_list<std::string> secrets,
                                      size_t max_body_bytes) {
    std::vector<std::string> hidden(secrets);
    // The key sits in the query of the URL, so it joins the caller's secrets before any error text
    // is made.
    hidden.push_back(api_key_);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    // Read once per request: a set_timeout_ms() from another thread counts from the next request
    // on.
    req.timeout_ms = timeout_ms_.load();
    req.max_body_bytes = max_body_bytes;
    req.headers = {{"Content-Type", content_type}, {"Accept", "application/json"}};
    auto r = HttpClient::perform(req);
    if (!r.ok()) {
        // Only the message is rewritten; the error's kind and other fields reach the caller
        // unchanged.
        Error e = r.error();
        e.message = answer::scrub(e.message, hidden);
        return e;
    }
    return read_answer(r.value(), hidden);
}

Result<json> FirebaseAuthClient::call(const std::string& verb, const json& body,
                                      std::initializer_list<std::string> secrets) {
    std::string text;
    try {
        // dump() throws when a string is not valid UTF-8, for instance a password typed in another
        // encoding. That becomes a Config error before anything is sent.
        text = body.dump();
    } catch (const json::exception&) {
        return Error{ErrorKind::Config, 0, "the request holds text that is not valid UTF-8", {}};
    }
    const std::string url =
        identity_toolkit_url() + "/accounts:" + verb + "?key=" + HttpClient::url_encode(api_key_);
    return post(url, "application/json", text, secrets, settings::max_body_bytes::kIdentityToolkit);
}

Result<json> FirebaseAuthClient::create_user_with_email_and_password(const std::string& email,
                                                                     const std::string& password) {
    // returnSecureToken asks the service to send the ID and refresh tokens along with the new
    // account.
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
    // This endpoint takes a form instead of JSON, so the call goes past call(), and the token must
    // be percent-encoded to keep characters such as & or + from changing the form.
    auto r = post(url, "application/x-www-form-urlencoded",
                  "grant_type=refresh_token&refresh_token=" + HttpClient::url_encode(refresh_token),
                  {refresh_token}, settings::max_body_bytes::kTokenExchange);
    if (!r.ok()) return r;
    json j = std::move(r.value());
    const std::string id_token = text_of(j, "id_token");
    if (id_token.empty())
        return Error{ErrorKind::Parse, 0, "the token refresh answered without an ID token", {}};
    // From here idToken is known to be non-empty, but the other three are empty text when the
    // service left them out. expiresIn becomes text even if expires_in came as a number.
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
    // The body holds no password or token, so the list is empty; post() still adds the API key to
    // it.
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
    // The cast is needed because isupper() and isdigit() are undefined for negative char values,
    // which UTF-8 bytes can give.
    while (end < m.size() && (std::isupper(static_cast<unsigned char>(m[end])) || m[end] == '_' ||
                              std::isdigit(static_cast<unsigned char>(m[end]))))
        ++end;
    // The scanned word counts only if the message ends there or a colon follows. "WEAK_PASSWORD :
    // Password…" stops at index 13, where " :" matches, and gives "WEAK_PASSWORD". "HTTP 503"
    // stops at index 4 before " 5" and gives empty text.
    const bool whole = end == m.size() || m[end] == ':' || m.compare(end, 2, " :") == 0;
    return end > 0 && whole ? m.substr(0, end) : std::string();
}
