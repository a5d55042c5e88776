/*
 * Signs accounts in and up, keeps their records under `users`, claims usernames and asks the
 * backend for a server. The two ways to log in, by email and by username through the gateway, meet
 * in finish_sign_in(), which reads the user's record or creates it. The database and
 * authentication clients come from firebase_config, while the tokens go into the process-wide
 * SignedInSession. assign_server() takes its authorization header from there, so a sign-in or
 * account creation has to come first for that request to carry one.
 */
#include "Authcation/FirebaseAuth.h"

#include <algorithm>
#include <cctype>

#include "Authcation/firebase_config.h"
#include "Core/Log.h"
#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"

namespace {

using nlohmann::json;

// Upper limit for the body of an assignServer answer: 1024 * 1024 = 1,048,576 bytes.
constexpr size_t kBackendMaxBytes = 1024 * 1024;

// Null, {} and "" count as no record, so finish_sign_in() writes a fresh one in their place. A
// number, an array or non-empty text does not count as empty and is left as it stands.
bool empty_record(const json& record) {
    return record.is_null() || (record.is_object() && record.empty()) ||
           (record.is_string() && record.get<std::string>().empty());
}

// A member the backend must send: non-empty text.
std::optional<std::string> text_member(const json& answer, const char* name) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(name);
    if (it == answer.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

FirebaseAuth::FirebaseAuth() {
    const auto setup = firebase_config::initialize();
    std::string why;
    // Both clients are checked before the throw, so one exception can name two failures, joined
    // with "; ". The `users` node is taken from the database client only after that, when the
    // client is known to exist.
    if (!setup->firebase)
        why = "the Firebase Authentication client could not be set up: " + setup->firebase_error;
    if (!setup->db)
        why += (why.empty() ? "" : "; ") +
               std::string("the Firebase Realtime Database client could not be set up: ") + setup->db_error;
    if (!why.empty()) throw FirebaseSetupError(why);
    auth = setup->firebase;
    db_ = setup->db;
    db_ref = setup->db->reference("users");
}

bool FirebaseAuth::is_value_unique(const std::string& field_name, const std::string& value) {
    auto r = db_ref.order_by_child(field_name).equal_to(value).get();
    // A query that fails answers as a duplicate would: an outage blocks a value rather than
    // letting in a second holder. Only the console line tells the two cases apart.
    if (!r.ok()) {
        out::console("Error checking uniqueness for " + field_name + ": " + r.error().describe());
        return false;
    }
    return r.value().empty();
}

bool FirebaseAuth::same_username(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal with a single end iterator reads b for as
    // long as a lasts. The characters arrive as unsigned char, since tolower on a negative value
    // is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool FirebaseAuth::is_username_free(const std::string& username, const std::string& own_user_id) {
    // The database compares exactly; the login does not. So every record is
    // read, as the login's lookup reads them.
    auto r = db_ref.get();
    if (!r.ok()) {
        out::console("Error checking uniqueness for user_id: " + r.error().describe());
        return false;
    }
    const json& records = r.value();
    // With no records the database answers null, and the name is free. An array is accepted as
    // well, because the Realtime Database returns one when the keys look like small integers;
    // items() then gives the index as the key.
    if (!records.is_object() && !records.is_array()) return true;
    for (const auto& [key, record] : records.items()) {
        // Skipping the user's own record lets them keep their name or change its case, from "Bob"
        // to "BOB" for instance.
        if (!own_user_id.empty() && key == own_user_id) continue;
        if (!record.is_object()) continue;
        const auto it = record.find("user_id");
        if (it != record.end() && it->is_string() && same_username(it->get<std::string>(), username)) return false;
    }
    return true;
}

std::optional<json> FirebaseAuth::create_user(const std::string& email, const std::string& password,
                                              std::string* error_code) {
    // `error_code` is written on a refusal alone; after a success it still holds whatever the
    // caller put there.
    auto r = auth->create_user_with_email_and_password(email, password);
    if (!r.ok()) {
        out::console("Error creating user: " + r.error().describe());
        if (error_code) *error_code = FirebaseAuthClient::error_code(r.error());
        return std::nullopt;
    }
    // The new account is signed in: its tokens prove it to the Orlune backend.
    SignedInSession::instance().begin(r.value());
    return r.value();
}

std::optional<json> FirebaseAuth::login_user(const std::string& email, const std::string& password) {
    auto signed_in = auth->sign_in_with_email_and_password(email, password);
    if (!signed_in.ok()) {
        out::console("Error logging in user: " + signed_in.error().describe());
        return std::nullopt;
    }
    return finish_sign_in(signed_in.value(), email);
}

// Takes the answer by value because it adds a member to it. Where the session begins depends on
// who reads the record: before the read when the user's own token is needed for it, otherwise as
// the last step.
std::optional<json> FirebaseAuth::finish_sign_in(json result, const std::string& email) {
    auto fail = [](const std::string& error) {
        out::console("Error logging in user: " + error);
        return std::nullopt;
    };
    auto id = result.find("localId");
    if (id == result.end() || !id->is_string() || id->get<std::string>().empty())
        return fail("the sign-in answered without a user id");
    const std::string user_id = id->get<std::string>();
    // In gateway mode the record is read with this very sign-in's ID token.
    const bool own_token = records_by_id_token();
    // Every failure after this point has to leave through failed() and not fail(); otherwise a
    // session would stay open for a login that returned nothing.
    if (own_token && !SignedInSession::instance().begin(result)) return fail("the sign-in answered without tokens");
    auto failed = [&](const std::string& error) {
        if (own_token) SignedInSession::instance().end();
        return fail(error);
    };

    const DatabaseRef record_ref = db_ref.child(user_id);
    auto record = record_ref.get();
    if (!record.ok()) return failed(record.error().describe());
    if (empty_record(record.value())) {
        // In the record, `user_id` is the username, empty until one is chosen. In the returned
        // answer, `user_id` is the account's id. The two must not be mixed up.
        const json fresh = {{"email", email}, {"first_name", ""}, {"last_name", ""}, {"user_id", ""}};
        auto written = record_ref.set(fresh);
        if (!written.ok()) return failed(written.error().describe());
        out::console("User " + email + " synced to DB.");
    }
    result["user_id"] = user_id;
    // Reached only once the record has been read or written, so in this mode a failed login leaves
    // the previous session alone.
    if (!own_token) SignedInSession::instance().begin(result);
    return result;
}

std::optional<json> FirebaseAuth::login_with_username(const std::string& username, const std::string& password,
                                                      bool* throttled) {
    if (throttled) *throttled = false;
    auto fail = [](const std::string& error) {
        out::console("Error logging in user: " + error);
        return std::nullopt;
    };
    const settings::Gateway gateway = settings::gateway();
    if (!gateway.on) return fail("no gateway is configured (ORLUNE_GATEWAY_URL)");
    std::string body;
    // dump() throws on text that is not UTF-8. Caught here, that becomes an ordinary failed login
    // and nothing is sent.
    try {
        body = json{{"username", username}, {"password", password}}.dump();
    } catch (const json::exception&) {
        return fail("the username or password is not valid UTF-8");
    }
    HttpRequest req;
    req.method = "POST";
    req.url = gateway.url + "/signInWithUsername";
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.timeout_ms = settings::timeout_ms::kFirebase;
    req.max_body_bytes = settings::max_body_bytes::kIdentityToolkit;
    auto r = HttpClient::perform(req);
    if (!r.ok()) return fail(r.error().describe());
    // A 429 still goes on to read_answer() below; the flag adds to the outcome and does not
    // replace it.
    if (r.value().status == 429 && throttled) *throttled = true;
    // The gateway answers as the Identity Toolkit does; read it the same way.
    auto answer = FirebaseAuthClient::read_answer(r.value(), {password});
    if (!answer.ok()) return fail(answer.error().describe());
    const json& a = answer.value();
    // The address is needed only if finish_sign_in() has to create the record. Without one in the
    // answer, the new record gets an empty email.
    const std::string email = a.contains("email") && a.at("email").is_string() ? a.at("email").get<std::string>() : "";
    return finish_sign_in(a, email);
}

// Lowers byte by byte with the same tolower as same_username(), so two names that are equal there
// share one key: "Bob" and "BOB" both give "bob".
std::string FirebaseAuth::index_name(const std::string& username) {
    std::string name = username;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

FirebaseAuth::ClaimOutcome FirebaseAuth::write_claiming(const std::string& uid, const json& members,
                                                        bool whole_record, const std::string& old_username) {
    if (!db_) return {Claim::Failed, "the database is not set up"};
    return write_claiming(*db_, uid, members, whole_record, old_username);
}

FirebaseAuth::ClaimOutcome FirebaseAuth::write_claiming(FirebaseDatabase& db, const std::string& uid,
                                                        const json& members, bool whole_record,
                                                        const std::string& old_username) {    const FirebaseDatabase::Path record = {"users", uid};
    std::vector<std::pair<FirebaseDatabase::Path, json>> writes;
    // A whole record is one write that replaces everything at users/<uid>. Otherwise each member
    // gets a path of its own, so first_name and last_name make two writes and the record's other
    // members stay untouched.
    if (whole_record) {
        writes.emplace_back(record, members);
    } else {
        for (const auto& [member, value] : members.items()) {
            FirebaseDatabase::Path path = record;
            path.push_back(member);
            writes.emplace_back(path, value);
        }
    }
    const auto id = members.find("user_id");
    const std::string name = id != members.end() && id->is_string() ? index_name(id->get<std::string>()) : "";
    const std::string old_name = index_name(old_username);
    // Claimed again when it is the same name: a name from before the index gets its entry.
    if (!name.empty()) writes.push_back({{"usernames", name}, uid});
    // The old name is released only when the username is among the members, really changes as an
    // index key, and can be a key at all. With uid "u1", "Bob" to "Ann" writes usernames/ann =
    // "u1" and deletes usernames/bob. "ANN" to "Ann" keeps the key "ann", so it is claimed again
    // and nothing is released.
    const bool release = id != members.end() && !old_name.empty() && old_name != name &&
                         !FirebaseDatabase::key_problem(old_name);
    auto attempt = [&](bool with_release) {
        auto all = writes;
        // Writing null to a path is how the Realtime Database deletes it.
        if (with_release) all.push_back({{"usernames", old_name}, nullptr});
        return db.update_paths(all);
    };
    auto refused = [](const Status& s) {
        if (s.ok()) return false;
        const Error& e = s.error();
        std::string text = e.message;
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The status alone is not enough: a 401 or 403 with any other text is reported as Failed,
        // not as a name that is taken.
        return (e.status == 401 || e.status == 403) && text.find("permission denied") != std::string::npos;
    };
    Status done = attempt(release);
    // The old name may not be this account's in the index (a record from
    // before it, or a name another account kept): then there is nothing to release.
    if (release && refused(done)) done = attempt(false);
    if (done.ok()) return {Claim::Done, {}};
    // The attempt that ended here had no release in it, so a refusal is put down to the new name
    // belonging to another account.
    if (refused(done)) return {Claim::Taken, {}};
    return {Claim::Failed, done.error().describe()};
}

std::pair<std::optional<std::string>, std::optional<std::string>> FirebaseAuth::assign_server(
    const std::string& user_id) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> nothing{};
    auto fail = [&](const std::string& error) {
        out::console("❌ Error calling assignServer: " + error);
        return nothing;
    };
    std::string body;
    try {
        body = json{{"userId", user_id}}.dump();
    } catch (const json::exception&) {
        return fail("the user id is not valid UTF-8");
    }
    HttpRequest req;
    req.method = "POST";
    req.url = settings::backend_url(settings::kAssignUrl) + "/assignServer";
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // Without a session the request still goes out, just with no authorization header.
    if (auto authorization = SignedInSession::instance().authorization()) req.headers.push_back(*authorization);
    req.timeout_ms = assign_timeout_ms_;
    // Keeps a time-out shortened through set_assign_timeout_ms() from being outlasted by the
    // connection phase.
    req.connect_timeout_ms = std::min(req.connect_timeout_ms, assign_timeout_ms_);
    req.max_body_bytes = kBackendMaxBytes;
    auto r = HttpClient::perform(req);
    if (!r.ok()) return fail(r.error().describe());
    const HttpResponse& resp = r.value();

    // The body is read before the status: any answer that is not JSON is reported as such.
    const json answer = answer::parse(resp.body);
    if (answer.is_discarded()) {
        out::console("❌ Server responded with non-JSON content:");
        // Outside text: line breaks and terminal escapes in it must not forge lines.
        out::console(answer::for_log(resp.body));
        return nothing;
    }
    if (resp.status == 200) {
        // Both values must be non-empty text. If either is missing the caller gets the empty pair,
        // so it never has to handle half an assignment.
        const auto server_id = text_member(answer, "server_id");
        const auto api_key = text_member(answer, "api_key");
        if (!server_id) return fail("the answer has no server_id");
        if (!api_key) return fail("the answer has no api_key");
        out::console("✅ Assigned to server " + answer::for_log(*server_id) +
                     " (API key: " + answer::for_log(*api_key) + ")");
        return {server_id, api_key};
    }
    // The status is the fallback text. A 503 with {"error": "full"} is reported as "full", one
    // without an error member as "HTTP 503", and an error that is not text is printed as JSON.
    std::string error = "HTTP " + std::to_string(resp.status);
    if (answer.is_object() && answer.contains("error")) {
        const json& e = answer.at("error");
        error = e.is_string() ? e.get<std::string>() : e.dump();
    }
    out::console("❌ Failed to assign server: " + answer::for_log(error));
    return nothing;
}
