/*
 * Answers the sign-up, sign-in, lookup, emailed-code and token-refresh calls of Firebase
 * Authentication from memory. The constructor binds each route to a handler; the account and token
 * handlers first let failures_ delay or fail the request, then check the caller, read the JSON or
 * form body and work on accounts_ and oob_codes_. mutex_ guards those two containers and the
 * settings, and it is not recursive, so the public methods take it while helpers such as by_email
 * and create_locked expect it to be held already. ID tokens are signed by signer_, whose
 * certificates are served from the same server, while refresh tokens are plain encoded JSON that
 * handle_token reads back.
 */
#include "devstack/FakeFirebaseAuth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "devstack/Base64.h"

namespace devstack {
namespace {

using nlohmann::json;

// Google's error body, as the emulator writes it.
json google_error(int code, const std::string& message, const char* reason = "invalid",
                  const char* status = nullptr) {
    // The message appears both at the top level and inside the one-element errors list. The status
    // field is left out unless the caller gives one, so a plain google_error(400, "EMAIL_EXISTS")
    // has none.
    json e = {{"code", code},
              {"message", message},
              {"errors", json::array({{{"message", message}, {"reason", reason}, {"domain", "global"}}})}};
    if (status) e["status"] = status;
    return {{"error", e}};
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The emulator's check: one "@" with something on both sides.
bool valid_email(const std::string& email) {
    const auto at = email.find('@');
    // "a@b" passes with at = 1 and at + 1 = 2 < 3. "@b" fails on at > 0, "a@" on the size test,
    // and "a@b@c" on the second search.
    return at != std::string::npos && at > 0 && at + 1 < email.size() &&
           email.find('@', at + 1) == std::string::npos;
}

std::string text(const json& body, const char* key) {
    // A missing key and a value that is not a string both read as "", so callers that must tell
    // "absent" from "empty" ask has() as well.
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An explicit null counts as absent, but an empty string or a number counts as present, although
// text() gives "" for a number.
bool has(const json& body, const char* key) { return body.contains(key) && !body.at(key).is_null(); }

std::string hex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0x3f becomes "3f" and n bytes give 2n characters.
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

}  // namespace

// An empty Clock falls back to the system clock, because calling an empty std::function would
// throw. The handlers capture this, so the object must outlive the serving; the destructor calls
// stop() for that reason.
FakeFirebaseAuth::FakeFirebaseAuth(std::string project_id, Clock clock)
    : project_id_(std::move(project_id)), clock_(clock ? std::move(clock) : system_clock()) {
    auto& s = server();
    // The captured word after "accounts:" becomes the verb for handle_accounts. The admin lookup
    // has its own route because its path carries a projects segment, which this pattern does not
    // match.
    s.Post(R"(/identitytoolkit\.googleapis\.com/v1/accounts:([A-Za-z]+))",
           [this](const httplib::Request& req, httplib::Response& res) {
               handle_accounts(req.matches[1].str(), req, res);
           });
    s.Post(R"(/identitytoolkit\.googleapis\.com/v1/projects/[^/]+/accounts:lookup)",
           [this](const httplib::Request& req, httplib::Response& res) { admin_lookup(req, res); });
    s.Post(R"(/securetoken\.googleapis\.com/v1/token)",
           [this](const httplib::Request& req, httplib::Response& res) { handle_token(req, res); });

    s.Get(kCertsPath, [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "public, max-age=3600, must-revalidate, no-transform");
        reply_json(res, 200, signer_.certificates_json());
    });

    const std::string emu = "/emulator/v1/projects/" + project_id_;
    s.Delete(emu + "/accounts", [this](const httplib::Request&, httplib::Response& res) {
        // reset() takes mutex_ itself, so this handler must not hold it.
        reset();
        reply_json(res, 200, "{}");
    });
    s.Get(emu + "/oobCodes", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        // oob_codes() returns a copy made under the lock, so the list is built without holding it.
        for (const auto& c : oob_codes())
            list.push_back({{"email", c.email},
                            {"requestType", c.request_type},
                            {"oobCode", c.oob_code},
                            {"oobLink", c.oob_link}});
        reply_json(res, 200, json{{"oobCodes", list}}.dump());
    });
    s.Patch(emu + "/config", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, malformed JSON gives a discarded value that fails is_object(). Such
        // a body, or one without the boolean, changes nothing, and the reply still reports the
        // current setting.
        const json body = json::parse(req.body, nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        if (body.is_object() && body.contains("emailPrivacyConfig") &&
            body["emailPrivacyConfig"].is_object()) {
            const json& cfg = body["emailPrivacyConfig"];
            if (cfg.contains("enableImprovedEmailPrivacy") && cfg["enableImprovedEmailPrivacy"].is_boolean())
                email_privacy_ = cfg["enableImprovedEmailPrivacy"].get<bool>();
        }
        reply_json(res, 200,
                   json{{"signIn", {{"allowDuplicateEmails", false}}},
                        {"emailPrivacyConfig", {{"enableImprovedEmailPrivacy", email_privacy_}}}}
                       .dump());
    });
    // The link of an emailed code: verifies the address, or sets newPassword.
    s.Get("/emulator/action", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string mode = req.get_param_value("mode");
        const std::string code = req.get_param_value("oobCode");
        // Held to the end of the handler, since both the iterator and the record pointer refer
        // into the guarded containers.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(oob_codes_.begin(), oob_codes_.end(),
                               [&](const OobCode& c) { return c.oob_code == code; });
        if (it == oob_codes_.end()) {
            res.status = 400;
            res.set_content("<p>Error: Invalid oobCode</p>", "text/html");
            return;
        }
        // The account comes from the address stored with the code, not from the request. A code
        // issued for an anonymous account has an empty address, for which by_email gives null, so
        // it ends in "Invalid action".
        Record* r = by_email(it->email);
        // The mode in the link must agree with the type the code was issued for, so a password
        // reset code can't verify an address.
        if (r && mode == "verifyEmail" && it->request_type == "VERIFY_EMAIL") {
            r->account.email_verified = true;
        } else if (r && mode == "resetPassword" && it->request_type == "PASSWORD_RESET" &&
                   req.has_param("newPassword")) {
            // The account's existing salt is kept; only the hash and its time stamp change.
            r->password_hash = hash(r->salt, req.get_param_value("newPassword"));
            r->password_updated_at_ms = now_ms();
        } else {
            res.status = 400;
            res.set_content("<p>Error: Invalid action</p>", "text/html");
            return;
        }
        // Reached only on success, which makes a code single-use. A request with the wrong mode or
        // without newPassword returns earlier and leaves the code usable.
        oob_codes_.erase(it);
        res.set_content("<p>Done</p>", "text/html");
    });
}

std::string FakeFirebaseAuth::emulator_host() const { return "127.0.0.1:" + std::to_string(port()); }

std::string FakeFirebaseAuth::certs_url() const { return base_url() + kCertsPath; }

// Time is read through clock_, so a ManualClock moves the account time stamps and the token times
// together.
long long FakeFirebaseAuth::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

// Returns true once the refusal has been written into res, and the caller must then return at
// once. It locks mutex_ for the key comparison, so it must be called without the lock.
bool FakeFirebaseAuth::key_refused(const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.get_param_value("key");
    if (key.empty()) {
        reply_json(
            res, 403,
            google_error(403, "The request is missing a valid API key.", "forbidden", "PERMISSION_DENIED")
                .dump());
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // With no required key set, any non-empty key passes; the empty one was already refused above.
    if (required_key_ && key != *required_key_) {
        reply_json(res, 400,
                   google_error(400, "API key not valid. Please pass a valid API key.", "badRequest",
                                "INVALID_ARGUMENT")
                       .dump());
        return true;
    }
    return false;
}

void FakeFirebaseAuth::handle_accounts(const std::string& verb, const httplib::Request& req,
                                       httplib::Response& res) {
    // Runs before mutex_ is taken, so a configured delay holds up this request without blocking
    // others on the lock. The lambda supplies the error body when the hook has none: 503 gives
    // INTERNAL_ERROR, 429 gives TOO_MANY_ATTEMPTS_TRY_LATER.
    if (failures_.intercept(res, [](int status) {
            return google_error(status, status >= 500 ? "INTERNAL_ERROR" : "TOO_MANY_ATTEMPTS_TRY_LATER")
                .dump();
        }))
        return;
    if (key_refused(req, res)) return;
    // An empty body is read as {}, so the verb answers with its own missing-field error, or with
    // an anonymous account for signUp, instead of a parse error.
    const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return reply_json(
            res, 400,
            google_error(400, "Invalid JSON payload received.", "parseError", "INVALID_ARGUMENT").dump());
    // Each verb returns the JSON answer and sets status through the reference. They lock mutex_
    // themselves, so nothing is locked here.
    int status = 200;
    json answer;
    if (verb == "signUp")
        answer = sign_up(body, status);
    else if (verb == "signInWithPassword")
        answer = sign_in(body, status);
    else if (verb == "lookup")
        answer = lookup(body, status);
    else if (verb == "sendOobCode")
        answer = send_oob_code(body, status);
    else
        return reply_json(res, 404, google_error(404, "Not Found", "notFound", "NOT_FOUND").dump());
    reply_json(res, status, answer.dump());
}

json FakeFirebaseAuth::sign_up(const json& body, int& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string email = text(body, "email"), password = text(body, "password");
    // Set to 400 up front so that each early return below is an error without further work; the
    // two success paths change it to 200 just before they answer.
    status = 400;
    // As the emulator: without an email or a password the sign-up is anonymous,
    // unless an empty email was given, which is not a valid address.
    if (email.empty() && password.empty()) {
        // text() gives "" for both {} and {"email": ""}; has() separates them. The first becomes
        // an anonymous account, the second is INVALID_EMAIL.
        if (has(body, "email")) return google_error(400, "INVALID_EMAIL");
        const std::string id = create_locked("", "", false);
        status = 200;
        return {{"kind", "identitytoolkit#SignupNewUserResponse"},
                {"localId", id},
                {"idToken", make_id_token(accounts_[id])},
                {"refreshToken", make_refresh_token(accounts_[id])},
                {"expiresIn", "3600"}};
    }
    // The emulator's order: both present, then the address, then the password's length.
    if (email.empty()) return google_error(400, "MISSING_EMAIL");
    if (password.empty()) return google_error(400, "MISSING_PASSWORD");
    if (!valid_email(email)) return google_error(400, "INVALID_EMAIL");
    if (by_email(email)) return google_error(400, "EMAIL_EXISTS");
    // size() counts bytes: "abcde" is refused and "abcdef" is accepted.
    if (password.size() < 6)
        return google_error(400, "WEAK_PASSWORD : Password should be at least 6 characters");
    const std::string id = create_locked(email, password, false);
    // The reference stays valid because the lock is held and nothing is inserted before the answer
    // is built. The email sent back is the stored lower-case form.
    const Record& r = accounts_[id];
    status = 200;
    return {{"kind", "identitytoolkit#SignupNewUserResponse"},
            {"localId", id},
            {"email", r.account.email},
            {"idToken", make_id_token(r)},
            {"refreshToken", make_refresh_token(r)},
            {"expiresIn", "3600"}};
}

json FakeFirebaseAuth::sign_in(const json& body, int& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status = 400;
    // An absent or null email is MISSING_EMAIL, while an empty or non-string one gets past this
    // line and becomes INVALID_EMAIL below.
    if (!has(body, "email")) return google_error(400, "MISSING_EMAIL");
    const std::string email = text(body, "email"), password = text(body, "password");
    if (!valid_email(email)) return google_error(400, "INVALID_EMAIL");
    if (password.empty()) return google_error(400, "MISSING_PASSWORD");
    Record* r = by_email(email);
    // With email privacy on, an unknown address and a wrong password get the same message, so the
    // answer doesn't tell whether the account exists.
    if (!r) return google_error(400, email_privacy_ ? "INVALID_LOGIN_CREDENTIALS" : "EMAIL_NOT_FOUND");
    if (hash(r->salt, password) != r->password_hash)
        return google_error(400, email_privacy_ ? "INVALID_LOGIN_CREDENTIALS" : "INVALID_PASSWORD");
    // Changed only after the password matched, so failed attempts leave the last login time alone.
    r->last_login_at_ms = now_ms();
    status = 200;
    return {{"kind", "identitytoolkit#VerifyPasswordResponse"},
            {"registered", true},
            {"localId", r->account.local_id},
            {"email", r->account.email},
            {"idToken", make_id_token(*r)},
            {"refreshToken", make_refresh_token(*r)},
            {"expiresIn", "3600"}};
}

json FakeFirebaseAuth::lookup(const json& body, int& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status = 400;
    std::string problem;
    // by_id_token explains a null result in problem, which becomes the error message unchanged.
    Record* r = by_id_token(text(body, "idToken"), problem);
    if (!r) return google_error(400, problem);
    status = 200;
    // createdAt and lastLoginAt are milliseconds written as strings, while validSince is in whole
    // seconds: 1700000000123 gives "1700000000".
    json user = {{"localId", r->account.local_id},
                 {"emailVerified", r->account.email_verified},
                 {"createdAt", std::to_string(r->created_at_ms)},
                 {"lastLoginAt", std::to_string(r->last_login_at_ms)},
                 {"validSince", std::to_string(r->created_at_ms / 1000)}};
    // Anonymous accounts have an empty email and are reported without the address, password and
    // provider fields.
    if (!r->account.email.empty()) {
        user["email"] = r->account.email;
        user["passwordUpdatedAt"] = r->password_updated_at_ms;
        user["providerUserInfo"] = json::array({{{"providerId", "password"},
                                                 {"email", r->account.email},
                                                 {"federatedId", r->account.email},
                                                 {"rawId", r->account.email}}});
    }
    return {{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", json::array({user})}};
}

void FakeFirebaseAuth::set_created_at(const std::string& local_id, long long ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown id is ignored. The last login and password times keep their values.
    if (auto it = accounts_.find(local_id); it != accounts_.end()) it->second.created_at_ms = ms;
}

void FakeFirebaseAuth::set_admin_token_check(std::function<bool(const std::string&)> check) {
    std::lock_guard<std::mutex> lock(mutex_);
    admin_token_check_ = std::move(check);
}

void FakeFirebaseAuth::admin_lookup(const httplib::Request& req, httplib::Response& res) {
    if (failures_.intercept(res, [](int status) { return google_error(status, "INTERNAL_ERROR").dump(); })) return;
    const std::string header = req.get_header_value("Authorization");
    // rfind with position 0 tests only the start of the header, and 7 is the length of "Bearer ".
    // A header in another form leaves the token empty, which is refused below.
    const std::string token = header.rfind("Bearer ", 0) == 0 ? header.substr(7) : std::string();
    std::function<bool(const std::string&)> check;
    {
        // The check is copied under the lock and called after its release, so a slow check doesn't
        // block other requests, and one that calls back into this object doesn't deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        check = admin_token_check_;
    }
    // "owner" passes without consulting the check. For other tokens the check must be set and the
    // token non-empty; calling an unset std::function would throw.
    if (token != "owner" && !(check && !token.empty() && check(token)))
        return reply_json(res, 401,
                          google_error(401, "Request had invalid authentication credentials.", "unauthorized",
                                       "UNAUTHENTICATED")
                              .dump());
    const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object())
        return reply_json(
            res, 400,
            google_error(400, "Invalid JSON payload received.", "parseError", "INVALID_ARGUMENT").dump());
    json users = json::array();
    std::lock_guard<std::mutex> lock(mutex_);
    // A localId that is missing or not an array selects no accounts and still gets a 200 answer.
    if (auto ids = body.find("localId"); ids != body.end() && ids->is_array()) {
        for (const auto& id : *ids) {
            // Ids that aren't strings or aren't known are skipped without an error. Results follow
            // the order of the request, and an id given twice is reported twice.
            if (!id.is_string()) continue;
            auto it = accounts_.find(id.get<std::string>());
            if (it == accounts_.end()) continue;
            const Record& r = it->second;
            json user = {{"localId", r.account.local_id},
                         {"emailVerified", r.account.email_verified},
                         {"createdAt", std::to_string(r.created_at_ms)}};
            if (!r.account.email.empty()) user["email"] = r.account.email;
            users.push_back(std::move(user));
        }
    }
    json answer = {{"kind", "identitytoolkit#GetAccountInfoResponse"}};
    // When nothing matched, the users field is left out rather than sent as an empty array.
    if (!users.empty()) answer["users"] = std::move(users);
    reply_json(res, 200, answer.dump());
}

json FakeFirebaseAuth::send_oob_code(const json& body, int& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status = 400;
    if (!has(body, "requestType")) return google_error(400, "MISSING_REQ_TYPE");
    const std::string type = text(body, "requestType");
    if (type == "PASSWORD_RESET") {
        // Lower-cased here so that the stored code and the answer carry the same form of the
        // address as the account.
        const std::string email = lower(text(body, "email"));
        if (email.empty()) return google_error(400, "MISSING_EMAIL");
        if (!by_email(email)) {
            // With email privacy on, an unknown address falls through to the same 200 answer as a
            // known one, but no code is added to oob_codes_.
            if (!email_privacy_) return google_error(400, "EMAIL_NOT_FOUND");
        } else {
            add_oob(email, type);
        }
        status = 200;
        return {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}};
    }
    if (type == "VERIFY_EMAIL") {
        // A missing token is read as an empty, unreadable one.
        const std::string id_token = text(body, "idToken");
        std::string problem;
        // The empty token is caught here because by_id_token would report it as MISSING_ID_TOKEN,
        // whereas this call answers INVALID_ID_TOKEN.
        Record* r = id_token.empty() ? nullptr : by_id_token(id_token, problem);
        if (!r) return google_error(400, id_token.empty() ? "INVALID_ID_TOKEN" : problem);
        add_oob(r->account.email, type);
        status = 200;
        return {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", r->account.email}};
    }
    return google_error(
        400, "Invalid JSON payload received. /requestType must be equal to one of the allowed values",
        "invalid", "INVALID_ARGUMENT");
}

void FakeFirebaseAuth::handle_token(const httplib::Request& req, httplib::Response& res) {
    if (failures_.intercept(res, [](int status) {
            return google_error(status, status >= 500 ? "INTERNAL_ERROR" : "TOO_MANY_ATTEMPTS_TRY_LATER")
                .dump();
        }))
        return;
    if (key_refused(req, res)) return;
    // The form body (what the SDKs send) or a JSON one.
    std::string grant, refresh;
    // httplib puts URL-encoded form fields among the request parameters, so get_param_value reads
    // them below. A JSON body has to be parsed here; if it is malformed, both values stay empty
    // and the request ends in MISSING_GRANT_TYPE.
    if (req.get_header_value("Content-Type").find("json") != std::string::npos) {
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_object()) {
            grant = text(body, "grant_type");
            refresh = text(body, "refresh_token");
        }
    } else {
        grant = req.get_param_value("grant_type");
        refresh = req.get_param_value("refresh_token");
    }
    // The emulator's order: the token is read first, then the grant type.
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays at end() only when no refresh token was given. That case returns at the
    // MISSING_REFRESH_TOKEN check, so the iterator can be dereferenced after it.
    auto it = accounts_.end();
    if (!refresh.empty()) {
        // Reverses make_refresh_token. Text that doesn't decode, isn't a JSON object, names
        // another project or names an account no longer present gets the same
        // INVALID_REFRESH_TOKEN.
        const auto decoded = base64url_decode(refresh);
        const json claims = decoded ? json::parse(*decoded, nullptr, false) : json();
        const std::string id = claims.is_object() ? text(claims, "localId") : std::string();
        it = accounts_.find(id);
        if (id.empty() || text(claims, "projectId") != project_id_ || it == accounts_.end())
            return reply_json(res, 400, google_error(400, "INVALID_REFRESH_TOKEN").dump());
    }
    // Because the token was checked first, a bad refresh token without a grant type gives
    // INVALID_REFRESH_TOKEN, not MISSING_GRANT_TYPE.
    if (grant.empty()) return reply_json(res, 400, google_error(400, "MISSING_GRANT_TYPE").dump());
    if (grant != "refresh_token") return reply_json(res, 400, google_error(400, "INVALID_GRANT_TYPE").dump());
    if (refresh.empty()) return reply_json(res, 400, google_error(400, "MISSING_REFRESH_TOKEN").dump());
    const std::string id = it->first;
    const std::string id_token = make_id_token(it->second);
    // One ID token is sent under both id_token and access_token. The project_id field is a fixed
    // string and doesn't follow project_id_.
    reply_json(res, 200,
               json{{"id_token", id_token},
                    {"access_token", id_token},
                    {"expires_in", "3600"},
                    {"refresh_token", make_refresh_token(it->second)},
                    {"token_type", "Bearer"},
                    {"user_id", id},
                    {"project_id", "12345"}}
                   .dump());
}

// Gives at most 64 characters, the size of the buffer, however large length is; the callers here
// ask for 20, 28 and 54. The caller holds mutex_ because the fallback changes id_counter_.
std::string FakeFirebaseAuth::new_id(size_t length) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(++id_counter_ * 131 + i);
    }
    // Each byte picks one of 62 characters by remainder: 65 % 62 = 3 gives 'D'.
    for (size_t i = 0; i < length && i < sizeof bytes; ++i) id += abc[bytes[i] % 62];
    return id;
}

// SHA-256 over "salt:password", returned as 64 hex digits. Stored hashes are compared with fresh
// results of this method, so the input format must stay the same for sign_in, password_matches and
// the reset link.
std::string FakeFirebaseAuth::hash(const std::string& salt, const std::string& password) const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const std::string input = salt + ":" + password;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

// Stores whatever it is given: the caller must hold mutex_ and have checked for a duplicate
// address, since only the id is made unique here. The address is lower-cased, which by_email
// relies on.
std::string FakeFirebaseAuth::create_locked(const std::string& email, const std::string& password,
                                            bool verified) {
    std::string id = new_id(28);
    while (accounts_.count(id)) id = new_id(28);
    Record r;
    r.account = {id, lower(email), verified};
    r.salt = new_id(20);
    r.password_hash = hash(r.salt, password);
    // The three times start out equal; later a login, a password reset or set_created_at moves its
    // own one.
    r.created_at_ms = r.last_login_at_ms = r.password_updated_at_ms = now_ms();
    accounts_[id] = std::move(r);
    return id;
}

FakeFirebaseAuth::Record* FakeFirebaseAuth::by_email(const std::string& email) {
    const std::string key = lower(email);
    // Anonymous accounts are stored with an empty email, so without this line an empty search
    // would return one of them.
    if (key.empty()) return nullptr;
    // A linear search, as the map is keyed by localId. The returned pointer is good only while the
    // caller keeps mutex_ and the account isn't erased.
    for (auto& [id, r] : accounts_)
        if (r.account.email == key) return &r;
    return nullptr;
}

// Finds the account named in the payload of a three-part token. On null, problem holds the error
// message for the client; on success its content has no meaning, because it is preset below.
FakeFirebaseAuth::Record* FakeFirebaseAuth::by_id_token(const std::string& token, std::string& problem) {
    if (token.empty()) {
        problem = "MISSING_ID_TOKEN";
        return nullptr;
    }
    problem = "INVALID_ID_TOKEN";
    const auto first = token.find('.');
    // When there is no first dot, npos is passed on as the start, since npos + 1 would wrap round
    // to 0. For "aa.bb.cc" the dots are at 2 and 5, and substr(3, 2) takes "bb".
    const auto second = token.find('.', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return nullptr;
    const auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
    const json claims = payload ? json::parse(*payload, nullptr, false) : json();
    // The project is compared before the account is sought, so a token for another project is
    // INVALID_ID_TOKEN, and USER_NOT_FOUND means the project matched but the account is gone, for
    // instance after reset().
    if (!claims.is_object() || text(claims, "aud") != project_id_) return nullptr;
    auto it = accounts_.find(text(claims, "user_id"));
    if (it == accounts_.end()) {
        problem = "USER_NOT_FOUND";
        return nullptr;
    }
    return &it->second;
}

std::string FakeFirebaseAuth::make_id_token(const Record& r) const {
    // Token times are whole seconds, hence the division. The lifetime of 3600 must agree with the
    // expiresIn and expires_in values in the answers.
    const long long now = now_ms() / 1000;
    json claims = {{"auth_time", now},
                   {"user_id", r.account.local_id},
                   {"sub", r.account.local_id},
                   {"iat", now},
                   {"exp", now + 3600},
                   {"aud", project_id_},
                   {"iss", "https://securetoken.google.com/" + project_id_}};
    if (r.account.email.empty()) {
        claims["provider_id"] = "anonymous";
        claims["firebase"] = {{"identities", json::object()}, {"sign_in_provider", "anonymous"}};
    } else {
        claims["email"] = r.account.email;
        // The flag is copied at signing time: a token made before the address was verified keeps
        // saying false, and the client needs a new one to see the change.
        claims["email_verified"] = r.account.email_verified;
        claims["firebase"] = {{"identities", {{"email", json::array({r.account.email})}}},
                              {"sign_in_provider", "password"}};
    }
    return signer_.sign(claims);
}

std::string FakeFirebaseAuth::make_refresh_token(const Record& r) const {
    // There is no time or random part, so an account gets the same refresh token each time.
    // handle_token depends on localId and projectId; the other fields aren't read there.
    return base64url_encode(json{
        {"_AuthEmulatorRefreshToken", "DO NOT MODIFY"},
        {"localId", r.account.local_id},
        {"provider", r.account.email.empty() ? "anonymous" : "password"},
        {"extraClaims", json::object()},
        {"projectId",
         project_id_}}.dump());
}

// The caller holds mutex_. Each call appends a new code and leaves earlier ones for the same
// address usable.
std::string FakeFirebaseAuth::add_oob(const std::string& email, const std::string& type) {
    OobCode c;
    c.email = email;
    c.request_type = type;
    c.oob_code = new_id(54);
    c.oob_link = "http://" + emulator_host() +
                 "/emulator/action?mode=" + (type == "VERIFY_EMAIL" ? "verifyEmail" : "resetPassword") +
                 "&lang=en&oobCode=" + c.oob_code + "&apiKey=fake-api-key";
    oob_codes_.push_back(c);
    return c.oob_code;
}

void FakeFirebaseAuth::require_api_key(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier required key. reset() doesn't lift the requirement.
    required_key_ = std::move(key);
}

void FakeFirebaseAuth::set_email_privacy(bool improved) {
    std::lock_guard<std::mutex> lock(mutex_);
    email_privacy_ = improved;
}

std::string FakeFirebaseAuth::add_user(const std::string& email, const std::string& password,
                                       bool email_verified) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An address already in use returns the existing id and leaves its password and verified flag
    // unchanged. The address and password rules of sign_up aren't applied here.
    if (Record* r = by_email(email)) return r->account.local_id;
    return create_locked(email, password, email_verified);
}

void FakeFirebaseAuth::set_email_verified(const std::string& email, bool verified) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Record* r = by_email(email)) r->account.email_verified = verified;
}

std::optional<FakeFirebaseAuth::Account> FakeFirebaseAuth::find_by_email(const std::string& email) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // by_email isn't const because other callers change the record it returns. The search itself
    // changes nothing, and the account is copied out before the lock is released.
    Record* r = const_cast<FakeFirebaseAuth*>(this)->by_email(email);
    if (!r) return std::nullopt;
    return r->account;
}

bool FakeFirebaseAuth::password_matches(const std::string& email, const std::string& password) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Record* r = const_cast<FakeFirebaseAuth*>(this)->by_email(email);
    // An unknown address gives false, the same as a wrong password.
    return r && hash(r->salt, password) == r->password_hash;
}

size_t FakeFirebaseAuth::account_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accounts_.size();
}

// Clears data only: the required key, email privacy, the admin check and the failure settings stay
// as they were.
void FakeFirebaseAuth::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_.clear();
    oob_codes_.clear();
}

std::vector<FakeFirebaseAuth::OobCode> FakeFirebaseAuth::oob_codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return oob_codes_;
}

std::string FakeFirebaseAuth::id_token_for(const std::string& local_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(local_id);
    // An unknown id gives an empty string. Unlike sign_in, this doesn't touch the last login time.
    return it == accounts_.end() ? std::string() : make_id_token(it->second);
}

}  // namespace devstack
