/*
 * Reads and writes a Firebase Realtime Database over its REST interface. DatabaseRef and
 * DatabaseQuery are values that collect a path, the first problem found in it and a comparison;
 * their get, set, update and remove hand over to the FirebaseDatabase they share. Requests end in
 * send(), which picks the proof of identity, has url_for() build the address and passes the
 * response to read_answer(). A bad key does not fail while a reference is being built: it is
 * remembered and reported by the call that would have used the network.
 */
#include "Services/FirebaseDatabase.h"

#include <utility>

#include "Core/Log.h"
#include "Core/Utf8.h"
#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"

namespace {

using nlohmann::json;

// Failures made here are found before a request goes out. Their kind, Config, sets them apart from
// a refusal by the database, which is Service.
Error invalid(std::string message) { return Error{ErrorKind::Config, 0, std::move(message), {}}; }

// JSON text of a value; fails instead of throwing on text that is not UTF-8.
Result<std::string> dump(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return invalid("the value holds text that is not valid UTF-8");
    }
}

// Every key inside a value to be written must be a database key too.
std::optional<std::string> value_problem(const json& value) {
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) {
            // The key is checked before its value, so {"a":{"b/c":1}} passes "a" and is refused at
            // "b/c".
            if (auto p = FirebaseDatabase::key_problem(k)) return p;
            if (auto p = value_problem(v)) return p;
        }
    } else if (value.is_array()) {
        for (const auto& v : value)
            if (auto p = value_problem(v)) return p;
    }
    return std::nullopt;
}

// Members without a value are not stored; the database drops empty objects too.
json without_nulls(const json& value) {
    // Arrays come back untouched, because leaving out a null element would shift the ones after
    // it.
    if (!value.is_object()) return value;
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
        if (v.is_null()) continue;
        json inner = without_nulls(v);
        // Tested after the recursion, so that an object emptied by it goes as well:
        // {"a":null,"b":{"c":null},"d":1} becomes {"d":1}. The outermost value can still come back
        // as {}.
        if (inner.is_object() && inner.empty()) continue;
        out[k] = std::move(inner);
    }
    return out;
}

std::string host_of(const std::string& url) {
    std::string rest = url;
    if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
    // Cut at the path or query before looking for @, so that an @ further along is not taken for
    // the end of a user name. The port goes last.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    return rest.substr(0, rest.find(':'));
}

// The namespace the emulator serves: ?ns= of the address when given, else the
// first label of its host (as the official admin SDKs do).
std::string namespace_of(const std::string& url) {
    // ns= counts only after a question mark: an address ending in "?ns=demo&x=1" gives "demo".
    // Without a question mark find() gives npos, which is never below p.
    if (auto p = url.find("ns="); p != std::string::npos && url.find('?') < p) {
        std::string ns = url.substr(p + 3);
        return ns.substr(0, ns.find('&'));
    }
    const std::string host = host_of(url);
    // A host without a dot, such as "localhost", is the namespace as a whole, because substr()
    // takes npos as "to the end".
    return host.substr(0, host.find('.'));
}

std::string service_message(const HttpResponse& resp) {
    const json j = answer::parse(resp.body);
    if (j.is_object() && j.contains("error")) {
        const json& e = j.at("error");
        // The database gives its reason as plain text, as in {"error":"Permission denied"}; the
        // object form below is the one other Google services use.
        if (e.is_string()) return answer::for_log(e.get<std::string>());
        if (e.is_object() && e.contains("message") && e.at("message").is_string())
            return answer::for_log(e.at("message").get<std::string>());
    }
    return answer::for_log(resp.body, {}, 200);
}

}  // namespace

// Gives the text of the first problem found, or nothing when the key can be used. Both the path
// builders and the value checks rely on it, so a rule changed here changes for reads and writes
// alike.
std::optional<std::string> FirebaseDatabase::key_problem(const std::string& key) {
    const std::string shown = out::quoted(key.size() > 80 ? key.substr(0, 80) + "…" : key);
    if (key.empty()) return std::string("a database key must not be empty");
    // The loop would refuse both for their dots anyway; this test only gives a plainer message.
    if (key == "." || key == "..") return "the database key " + shown + " is not allowed";
    // The bytes must be unsigned: as signed char, the bytes of a non-ASCII character would be
    // negative and count as control characters.
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7F) return "the database key " + shown + " holds a control character";
        if (c == '/' || c == '.' || c == '#' || c == '$' || c == '[' || c == ']')
            return "the database key " + shown + " holds one of the characters / . # $ [ ]";
    }
    if (!utf8::valid(key)) return "the database key " + shown + " is not valid UTF-8";
    // The limit is in bytes, not characters: 384 two-byte characters just fit.
    if (key.size() > 768) return std::string("a database key must not be longer than 768 bytes");
    return std::nullopt;
}

std::shared_ptr<FirebaseDatabase> FirebaseDatabase::create(std::string database_url,
                                                           std::shared_ptr<ServiceAccount> credentials,
                                                           std::optional<std::string> emulator_host) {
    // An owning shared_ptr is needed from the start, because reference() calls shared_from_this().
    std::shared_ptr<FirebaseDatabase> db(new FirebaseDatabase());
    while (!database_url.empty() && database_url.back() == '/') database_url.pop_back();
    db->database_url_ = std::move(database_url);
    db->credentials_ = std::move(credentials);
    // A given text decides, even an empty one, which means no emulator. Only nullopt looks at the
    // environment.
    if (emulator_host)
        db->emulator_host_ = *emulator_host;
    else
        db->emulator_host_ = settings::env(settings::kFirebaseDatabaseEmulatorHost).value_or("");
    // Worked out once from the trimmed address; url_for() needs it only for the emulator.
    db->namespace_ = namespace_of(db->database_url_);
    return db;
}

std::shared_ptr<FirebaseDatabase> FirebaseDatabase::create_for_user(std::string database_url, IdTokenSource id_token,
                                                                    std::optional<std::string> emulator_host) {
    auto db = create(std::move(database_url), nullptr, std::move(emulator_host));
    // A set id_token_ is what tells send() to act for a user. An empty source is therefore
    // replaced by one that gives no token: requests then fail as not signed in instead of falling
    // through to the emulator's owner access or the service account.
    db->id_token_ = id_token ? std::move(id_token) : [] { return std::string(); };
    return db;
}

Result<std::shared_ptr<FirebaseDatabase>> FirebaseDatabase::open(std::string database_url,
                                                                 const std::string& service_account_path,
                                                                 ServiceAccount::Clock clock) {
    // Read once and handed to create() as a given value, so that skipping the key file and
    // choosing the address rest on the same answer.
    const std::string emulator = settings::env(settings::kFirebaseDatabaseEmulatorHost).value_or("");
    if (database_url.empty()) return invalid("no database address is configured (FIREBASE_DATABASE_URL)");
    std::shared_ptr<ServiceAccount> credentials;
    // With the emulator the credentials stay null and the key file is not opened.
    if (emulator.empty()) {
        auto account = ServiceAccount::from_file(service_account_path, std::move(clock));
        if (!account.ok()) return account.error();
        credentials = account.value();
    }
    return create(std::move(database_url), std::move(credentials), emulator);
}

// Splits a slash-separated path into keys. "/users//a/" gives "users", an empty key and "a": the
// outer slashes are dropped, but the empty key in the middle is recorded as a problem. An empty
// path gives a reference to the root.
DatabaseRef FirebaseDatabase::reference(const std::string& path) {
    DatabaseRef ref;
    ref.db_ = shared_from_this();
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        // Leading and trailing slashes of a program-written path mean nothing.
        const bool edge = part.empty() && (start == 0 || end == path.size());
        if (!edge) {
            // Only the first problem is kept. The part is added even so, which lets path_text()
            // show the path as it was written.
            if (auto p = key_problem(part); p && !ref.problem_) ref.problem_ = *p;
            ref.path_.push_back(std::move(part));
        }
        start = end + 1;
    }
    return ref;
}

Result<std::string> FirebaseDatabase::url_for(const Path& path, const std::string& query) const {
    // Checked again here because the FirebaseDatabase methods also take a bare Path that no
    // DatabaseRef has looked at.
    for (const auto& key : path)
        if (auto p = key_problem(key)) return invalid(*p);
    std::string encoded;
    for (const auto& key : path) encoded += "/" + HttpClient::url_encode(key);
    // The root has no keys, and its address must end in "/.json".
    if (encoded.empty()) encoded = "/";
    std::string url;
    std::string params = query;
    if (uses_emulator()) {
        if (namespace_.empty()) return invalid("no database address is configured (FIREBASE_DATABASE_URL)");
        url = "http://" + emulator_host_ + encoded + ".json";
        // The emulator takes the namespace from the query, ahead of the other parameters: "auth=T"
        // with namespace "demo" becomes "ns=demo&auth=T".
        params = "ns=" + HttpClient::url_encode(namespace_) + (query.empty() ? "" : "&" + query);
    } else {
        // rfind() with position 0 can match only at the start, so this is a prefix test.
        if (database_url_.rfind("https://", 0) != 0 && database_url_.rfind("http://", 0) != 0)
            return invalid("the database address (FIREBASE_DATABASE_URL) is not an http(s) address");
        // A query in the configured address has to go before the path is added. That can bare a
        // slash which create() did not see at the end, as in "/?ns=demo", hence the second trim.
        std::string base = database_url_.substr(0, database_url_.find('?'));
        while (!base.empty() && base.back() == '/') base.pop_back();
        url = base + encoded + ".json";
    }
    if (!params.empty()) url += "?" + params;
    return url;
}

Result<json> FirebaseDatabase::send(const std::string& method, const Path& path, const std::string& query,
                                    const std::optional<json>& body) {
    std::string params = query;
    if (id_token_) {
        // The source is asked for each request, so a renewed ID token is used from the next
        // request on.
        const std::string id_token = id_token_();
        if (id_token.empty()) return invalid("nobody is signed in: the records are reached with the user's ID token");
        params = "auth=" + HttpClient::url_encode(id_token) + (query.empty() ? "" : "&" + query);
    }
    // Built before any access token is fetched, so a bad key or address fails without that work.
    auto url = url_for(path, params);
    if (!url.ok()) return url.error();
    HttpRequest req;
    req.method = method;
    req.url = url.value();
    req.timeout_ms = timeout_ms_.load();
    req.max_body_bytes = settings::max_body_bytes::kDatabase;
    // Stays empty for a user's ID token and for the emulator, which also keeps both out of the 401
    // retry below.
    std::string token;
    if (id_token_) {
        // The ID token in the query is the whole proof.
    } else if (uses_emulator()) {
        // The emulator accepts the fixed token "owner" as administrator access, past the security
        // rules.
        req.headers.emplace_back("Authorization", "Bearer owner");
    } else {
        if (!credentials_) return invalid("the database has no service-account credentials");
        auto t = credentials_->access_token();
        if (!t.ok()) return t.error();
        token = t.value();
        req.headers.emplace_back("Authorization", "Bearer " + token);
    }
    req.headers.emplace_back("Accept", "application/json");
    if (body) {
        auto text = dump(*body);
        if (!text.ok()) return text.error();
        req.body = text.value();
        req.headers.emplace_back("Content-Type", "application/json");
    }
    auto r = HttpClient::perform(req);
    // A token revoked before its time: drop it, take a new one and try once more.
    if (r.ok() && r.value().status == 401 && !token.empty()) {
        credentials_->drop_token(token);
        auto fresh = credentials_->access_token();
        if (!fresh.ok()) return fresh.error();
        // The header is replaced in place; adding another would send the refused token along with
        // the new one.
        for (auto& [name, value] : req.headers)
            if (name == "Authorization") value = "Bearer " + fresh.value();
        // A second 401 is not retried: read_answer() turns it into a Service failure.
        r = HttpClient::perform(req);
    }
    if (!r.ok()) return r.error();
    return read_answer(r.value());
}

Result<json> FirebaseDatabase::read_answer(const HttpResponse& resp) {
    if (resp.status < 200 || resp.status >= 300)
        return Error{ErrorKind::Service, resp.status, service_message(resp), {}};
    // Gives the same null as the JSON null the database sends for a node that does not exist, so
    // callers of get() see a missing node as a success holding null.
    if (resp.status == 204 || resp.body.empty()) return json(nullptr);
    json j = answer::parse(resp.body);
    if (j.is_discarded()) return Error{ErrorKind::Parse, 0, "the database's answer is not valid JSON", {}};
    return j;
}

Result<json> FirebaseDatabase::get(const Path& path) { return send("GET", path, "", std::nullopt); }

Result<json> FirebaseDatabase::query_equal(const Path& path, const std::string& order_by,
                                           const json& equal_to) {
    auto query = query_for(order_by, equal_to);
    if (!query.ok()) return query.error();
    auto r = send("GET", path, query.value(), std::nullopt);
    if (!r.ok()) return r;
    // No match comes back as an empty object, so a caller can loop over the members without a test
    // for null.
    if (r.value().is_null()) return json::object();
    if (!r.value().is_object())
        return Error{
            ErrorKind::Parse, 0, "the database answered a query with something else than an object", {}};
    return r;
}

Result<std::string> FirebaseDatabase::query_for(const std::string& order_by, const json& equal_to) {
    // These two are the interface's own names and would fail the key check because of their $.
    if (order_by != "$key" && order_by != "$value") {
        // The reference serves only to split and check the text, so a nested child such as
        // "profile/email" may be ordered by too.
        auto ref = reference(order_by);
        if (ref.path_.empty()) return invalid("the key to order by is empty");
        if (ref.problem_) return invalid(*ref.problem_);
    }
    if (equal_to.is_object() || equal_to.is_array())
        return invalid("a database query compares with text, a number, true/false or null only");
    // Both parameters must be JSON, so text keeps its quotes: ordering by email with the value 5
    // gives orderBy=%22email%22&equalTo=5, while the text "5" would give equalTo=%225%22.
    auto order_text = dump(json(order_by));
    if (!order_text.ok()) return order_text.error();
    auto value_text = dump(equal_to);
    if (!value_text.ok()) return value_text.error();
    return "orderBy=" + HttpClient::url_encode(order_text.value()) +
           "&equalTo=" + HttpClient::url_encode(value_text.value());
}

Status FirebaseDatabase::set(const Path& path, const json& value) {
    if (auto p = value_problem(value)) return invalid(*p);
    // PUT replaces the whole node, so members missing from the value are gone afterwards. A null
    // value is passed on as null, which removes the node.
    auto r = send("PUT", path, "", without_nulls(value));
    if (!r.ok()) return r.error();
    return Done{};
}

Status FirebaseDatabase::update(const Path& path, const json& members) {
    if (!members.is_object()) return invalid("an update needs an object of members");
    if (auto p = value_problem(members)) return invalid(*p);
    json body = json::object();
    // In a PATCH a null member means "delete this one", so nulls at the top level stay and only
    // deeper ones go: {"a":null,"b":{"c":null,"d":2}} is sent as {"a":null,"b":{"d":2}}.
    for (const auto& [k, v] : members.items()) body[k] = v.is_null() ? v : without_nulls(v);
    // An empty PATCH changes nothing; skip the round trip.
    if (body.empty()) {
        // The path is still checked, so that a bad key fails here as it would with members to
        // write.
        for (const auto& key : path)
            if (auto p = key_problem(key)) return invalid(*p);
        return Done{};
    }
    auto r = send("PATCH", path, "", body);
    if (!r.ok()) return r.error();
    return Done{};
}

// Sends all writes as one PATCH on the root, with each path as a member name; the database applies
// such an update as a whole or not at all. Every entry is checked before the request is made, so
// one bad key stops them all.
Status FirebaseDatabase::update_paths(const std::vector<std::pair<Path, json>>& writes) {
    json body = json::object();
    for (const auto& [path, value] : writes) {
        if (path.empty()) return invalid("a multi-path write names no node");
        std::string key;
        for (const auto& part : path) {
            if (auto p = key_problem(part)) return invalid(*p);
            // Joins the parts into a name like "users/u1/name". A slash can only come from this
            // join, since key_problem() refuses one inside a part.
            key += (key.empty() ? "" : "/") + part;
        }
        if (auto p = value_problem(value)) return invalid(*p);
        // If a path occurs twice, the later value wins. A null stays and deletes its node.
        body[key] = value.is_null() ? value : without_nulls(value);
    }
    if (body.empty()) return Done{};
    auto r = send("PATCH", {}, "", body);
    if (!r.ok()) return r.error();
    return Done{};
}

Status FirebaseDatabase::remove(const Path& path) {
    // An empty path stands for the root, so the call then removes the whole database.
    auto r = send("DELETE", path, "", std::nullopt);
    if (!r.ok()) return r.error();
    return Done{};
}

// --- DatabaseRef ---

Error DatabaseRef::failure() const {
    // To be called only when valid() is false: with a database set, problem_ is read without a
    // test.
    if (!db_) return invalid("the database handle is not set up");
    return invalid(*problem_);
}

// Takes the text as a single key, so "a/b" is a problem here, whereas reference() would split it.
// The reference it is called on stays unchanged, and an earlier problem is kept over a new one.
DatabaseRef DatabaseRef::child(const std::string& key) const {
    DatabaseRef r = *this;
    if (auto p = FirebaseDatabase::key_problem(key); p && !r.problem_) r.problem_ = *p;
    r.path_.push_back(key);
    return r;
}

DatabaseQuery DatabaseRef::order_by_child(const std::string& child_key) const {
    DatabaseQuery q;
    q.ref_ = *this;
    // Not checked yet; query_for() looks at it when the query is sent.
    q.order_by_ = child_key;
    return q;
}

Result<json> DatabaseRef::get() const {
    // Must come first, because a reference without a database has no db_ to call.
    if (!valid()) return failure();
    return db_->get(path_);
}

Status DatabaseRef::set(const json& value) const {
    if (!valid()) return failure();
    return db_->set(path_, value);
}

Status DatabaseRef::update(const json& members) const {
    if (!valid()) return failure();
    return db_->update(path_, members);
}

Status DatabaseRef::remove() const {
    if (!valid()) return failure();
    return db_->remove(path_);
}

std::string DatabaseRef::path_text() const {
    std::string s;
    for (const auto& k : path_) s += (s.empty() ? "" : "/") + k;
    return s;
}

DatabaseQuery DatabaseQuery::equal_to(json value) const {
    // Works on a copy, so one ordered query can be reused with several values.
    DatabaseQuery q = *this;
    q.equal_to_ = std::move(value);
    return q;
}

Result<json> DatabaseQuery::get() const {
    if (!ref_.valid()) return ref_.failure();
    // Tells "no value given" from a JSON null, which is a value that can be compared with.
    if (!equal_to_) return invalid("the query has no value to compare with (equal_to)");
    return ref_.db_->query_equal(ref_.path_, order_by_, *equal_to_);
}
