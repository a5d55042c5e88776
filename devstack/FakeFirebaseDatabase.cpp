/*
 * Answers Firebase Realtime Database REST requests from JSON trees held in memory, one for each
 * namespace. GET, PUT, PATCH and DELETE enter through handle, which lets the failure hook answer
 * first, then checks the path, then the credentials, and only then reads or writes. Writes from
 * requests go through write_all, which makes all changes of one request under a single lock. The
 * trees, the indexes, the token check and the ID token verifier share one mutex; write and find
 * take no lock themselves and rely on their callers for it.
 */
#include "devstack/FakeFirebaseDatabase.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/Core/Utf8.h"
#include "devstack/AccountRules.h"

namespace devstack {
namespace {

using nlohmann::json;

std::string error_json(const std::string& message) { return json{{"error", message}}.dump(); }

const char* kPermissionDenied = "Permission denied";

// A key the database takes. Keys that are not UTF-8 (the client's strict
// check) are refused too: stored, they would make every later answer that
// holds them unwritable as JSON.
bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    // Reading the bytes as unsigned keeps those of multi-byte UTF-8 characters (0x80 and up) from
    // turning negative and failing the c < 0x20 test.
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '.' || c == '#' || c == '$' || c == '[' || c == ']')
            return false;
    return utf8::valid(key);
}

// Splits a "/"-separated path; empty parts (doubled or edge slashes) vanish.
// Nothing when a part is not a key.
std::optional<std::vector<std::string>> split_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop also runs with start == path.size(), which only yields an empty last part that is
    // dropped: "/a//b/" gives {"a", "b"}, and "" or "/" gives an empty list, the root.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty()) {
            if (!valid_key(part)) return std::nullopt;
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// Searches depth first and returns the first refused key itself, so that the 400 answer can quote
// it. That key may be the empty string, so callers must test the optional and not the text.
std::optional<std::string> bad_key_in(const json& value) {
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) {
            if (!valid_key(k)) return k;
            if (auto bad = bad_key_in(v)) return bad;
        }
    } else if (value.is_array()) {
        for (const auto& v : value)
            if (auto bad = bad_key_in(v)) return bad;
    }
    return std::nullopt;
}

// What the database keeps of a value: no nulls, no empty objects.
json normalized(const json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [k, v] : value.items()) {
            // Children are reduced before their parent, so emptiness travels upwards: in
            // {"a":{"b":null},"c":1} the inner object becomes null, "a" is then dropped too, and
            // {"c":1} remains.
            json inner = normalized(v);
            if (!inner.is_null()) out[k] = std::move(inner);
        }
        return out.empty() ? json(nullptr) : out;
    }
    return value;
}

// Gives the one spelling of a path that the index map is keyed by: no edge slashes, and "" for the
// root. Testing s for emptiness is enough to place the separators because split_path yields no
// empty parts.
std::string join(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
    return s;
}

// Goes down the path from level i and, on the way back up, erases each child left null or empty.
// The recursion must come before the test, since a parent may only become empty once its child is
// gone. Members off the path are not visited, and the root node itself is left to the caller.
void prune(json& node, const std::vector<std::string>& path, size_t i) {
    if (i >= path.size() || !node.is_object()) return;
    auto it = node.find(path[i]);
    if (it == node.end()) return;
    prune(*it, path, i + 1);
    if (it->is_null() || (it->is_object() && it->empty())) node.erase(it);
}

// Every ".indexOn" of a rules tree, by the path of the node that declares it.
bool collect_indexes(const json& node, const std::string& path,
                     std::map<std::string, std::vector<std::string>>& out, std::string& error) {
    // Only an object can declare an index or lead to one, so a rule expression or other scalar
    // ends the descent without an error.
    if (!node.is_object()) return true;
    for (const auto& [key, value] : node.items()) {
        if (key == ".indexOn") {
            std::vector<std::string> children;
            if (value.is_string()) {
                children.push_back(value.get<std::string>());
            } else if (value.is_array()) {
                for (const auto& v : value) {
                    if (!v.is_string()) {
                        error = ".indexOn at /" + path + " holds something else than text";
                        return false;
                    }
                    children.push_back(v.get<std::string>());
                }
            } else {
                error = ".indexOn at /" + path + " is neither text nor a list";
                return false;
            }
            // Paths are built without a leading slash, as join gives them, so handle can look up
            // the queried node directly: {"a":{"b":{".indexOn":"n"}}} puts "n" under "a/b".
            auto& list = out[path];
            list.insert(list.end(), children.begin(), children.end());
        } else if (!key.empty() && key[0] != '.') {
            // "$wildcard" levels are kept as written; a query names the real node.
            if (!collect_indexes(value, path.empty() ? key : path + "/" + key, out, error)) return false;
        }
    }
    return true;
}

}  // namespace

std::string FakeFirebaseDatabase::project_rules_path() {
#ifdef ORLUNE_INSTALL_DATA_SUBDIR
    // An installed stand-in reads the rules installed with it
    // (<prefix>/share/orlune): the checkout it was built from may be gone.
    std::error_code ec;
    // The error_code overloads report failure without throwing, so an unreadable link or a missing
    // rules file falls through to the paths below.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed =
            exe.parent_path().parent_path() / ORLUNE_INSTALL_DATA_SUBDIR / "database.rules.json";
        if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
    }
#endif
#ifdef ORLUNE_DATABASE_RULES_PATH
    return ORLUNE_DATABASE_RULES_PATH;
#else
    return "firebase/database.rules.json";
#endif
}

// Everything is parsed and collected into a local map, which is moved into place under the lock as
// the last step. A failure at any point therefore changes nothing, and requests served meanwhile
// never see a half-filled map.
bool FakeFirebaseDatabase::load_rules(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    // The false argument turns exceptions off: a syntax error yields a discarded value, which has
    // to be tested before anything is read from it. handle parses its input the same way.
    const json rules = json::parse(text.str(), nullptr, false, /*ignore_comments=*/true);
    if (rules.is_discarded() || !rules.is_object() || !rules.contains("rules") ||
        !rules.at("rules").is_object())
        return fail(path + " is not a rules file ({\"rules\": {…}})");
    std::map<std::string, std::vector<std::string>> found;
    std::string why;
    if (!collect_indexes(rules.at("rules"), "", found, why)) return fail(path + ": " + why);
    std::lock_guard<std::mutex> lock(mutex_);
    indexes_ = std::move(found);
    return true;
}

std::map<std::string, std::vector<std::string>> FakeFirebaseDatabase::indexes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexes_;
}

FakeFirebaseDatabase::FakeFirebaseDatabase(std::string default_namespace)
    : default_ns_(std::move(default_namespace)) {
    // The result is ignored on purpose of this call: an unusable rules file just leaves the index
    // map empty, and set_indexes or load_rules can still fill it.
    load_rules(project_rules_path());
    // One handler serves all four methods, and handle tells them apart by req.method. It captures
    // this, so the server has to stop before the members are destroyed; the destructor's stop()
    // sees to that.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server().Get(R"(/.*)", handler);
    server().Put(R"(/.*)", handler);
    server().Patch(R"(/.*)", handler);
    server().Delete(R"(/.*)", handler);
}

std::string FakeFirebaseDatabase::emulator_host() const { return "127.0.0.1:" + std::to_string(port()); }

std::string FakeFirebaseDatabase::emulator_database_url() const {
    return "https://" + default_ns_ + ".firebaseio.com";
}

void FakeFirebaseDatabase::set_token_check(TokenCheck check) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_check_ = std::move(check);
}

void FakeFirebaseDatabase::accept_id_tokens(const std::string& project_id,
                                            const std::string& certificates_json, Clock clock) {
    // Built before the lock is taken, so that constructing it does not hold up requests; only the
    // pointer is swapped under the mutex.
    auto verifier = std::make_shared<const IdTokenVerifier>(project_id, certificates_json, std::move(clock));
    std::lock_guard<std::mutex> lock(mutex_);
    id_tokens_ = std::move(verifier);
}

void FakeFirebaseDatabase::set_indexes(std::map<std::string, std::vector<std::string>> indexes) {
    // Keys are brought to the spelling used for lookups. "/a/b/" and "a/b" thus name the same
    // node, and the later in map order, "a/b", wins. A path with a refused key is dropped.
    std::map<std::string, std::vector<std::string>> by_path;
    for (auto& [path, children] : indexes) {
        auto parts = split_path(path);
        if (parts) by_path[join(*parts)] = std::move(children);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    indexes_ = std::move(by_path);
}

// Finds out who is asking and, on refusal, writes the 401 itself, so handle only has to return. An
// auth parameter takes precedence: with it the request is judged as a user's, even if it also
// carries a bearer header.
bool FakeFirebaseDatabase::authorized(const httplib::Request& req, httplib::Response& res, Caller& caller) {
    if (req.has_param("auth")) {
        // The pointer is copied out so that verifying runs without the mutex; the shared ownership
        // keeps this verifier alive if accept_id_tokens replaces it meanwhile.
        std::shared_ptr<const IdTokenVerifier> verifier;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            verifier = id_tokens_;
        }
        const auto outcome =
            verifier ? verifier->verify(req.get_param_value("auth")) : IdTokenVerifier::Outcome{};
        if (outcome.uid) {
            caller.uid = *outcome.uid;
            return true;
        }
        reply_json(res, 401,
                   error_json(outcome.expired ? "Auth token is expired" : "Could not parse auth token."));
        return false;
    }
    std::string token;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0)
        token = auth.substr(7);
    else if (req.has_param("access_token"))
        token = req.get_param_value("access_token");
    // Only a request with no credential at all gets "Permission denied". An Authorization header
    // that is not a bearer token goes on with an empty token and fails below as "Unauthorized
    // request."
    if (token.empty() && auth.empty()) {
        reply_json(res, 401, error_json(kPermissionDenied));
        return false;
    }
    // The callback is copied and called outside the lock, so it may call back into this object
    // without deadlocking on mutex_.
    TokenCheck check;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check = token_check_;
    }
    // A token accepted by the check leaves both fields of caller at their defaults. handle reads
    // that as a caller not bound by the rules but still in need of indexes for ordered queries.
    caller.owner = token == "owner";
    if (caller.owner || (!token.empty() && check && check(token))) return true;
    reply_json(res, 401, error_json("Unauthorized request."));
    return false;
}

void FakeFirebaseDatabase::handle(const httplib::Request& req, httplib::Response& res) {
    // The hook comes before the path and credential checks, so an injected failure also reaches
    // requests that would have been refused anyway.
    if (failures_.intercept(res, [](int status) {
            return error_json(status == 401 ? "Unauthorized request." : "Internal server error.");
        }))
        return;
    std::string raw = req.path;
    const std::string suffix = ".json";
    if (raw.size() < suffix.size() || raw.compare(raw.size() - suffix.size(), suffix.size(), suffix) != 0)
        return reply_json(res, 404, error_json("Not found: the path must end in .json"));
    // The suffix must go before the split, because "." is not allowed in a key. "/a/b.json"
    // becomes {"a", "b"}, and "/.json" becomes the root.
    raw.erase(raw.size() - suffix.size());
    auto path = split_path(raw);
    if (!path) return reply_json(res, 400, error_json("Invalid path: Invalid token in path"));
    Caller caller;
    if (!authorized(req, res, caller)) return;
    const std::string ns = req.has_param("ns") ? req.get_param_value("ns") : default_ns_;
    const bool silent = req.get_param_value("print") == "silent";

    if (req.method == "GET") {
        // Refusing these parameters keeps a client from taking an unfiltered answer for a filtered
        // one.
        for (const char* unsupported :
             {"startAt", "endAt", "limitToFirst", "limitToLast", "startAfter", "endBefore"})
            if (req.has_param(unsupported))
                return reply_json(res, 400, error_json(std::string(unsupported) + " is not supported here"));
        const bool has_order = req.has_param("orderBy");
        if (req.has_param("equalTo") && !has_order)
            return reply_json(res, 400,
                              error_json("orderBy must be defined when other query parameters are defined"));
        // An empty uid means the owner or a service token, neither of which the rules bind.
        if (!caller.uid.empty() && !account_rules::may_read(caller.uid, *path))
            return reply_json(res, 401, error_json(kPermissionDenied));
        // Held until the answer is written, because node points into the stored tree and a
        // concurrent write could free it.
        std::lock_guard<std::mutex> lock(mutex_);
        // data_[ns] adds a null tree for a namespace not seen before; find gives nothing for it,
        // so the answer is null.
        const json* node = find(data_[ns], *path);
        if (!has_order) return reply_json(res, 200, node ? node->dump() : "null");

        // The parameter is JSON text, quotes included: orderBy="a/b" gives the child path {"a",
        // "b"}, while a/b without quotes does not parse and gets 400.
        const json order = json::parse(req.get_param_value("orderBy"), nullptr, false);
        if (order.is_discarded() || !order.is_string())
            return reply_json(res, 400, error_json("orderBy must be a valid JSON encoded path"));
        const std::string by = order.get<std::string>();
        // Stays unset for the three "$" orderings, so it may be dereferenced only where those have
        // been ruled out, as both uses below do.
        std::optional<std::vector<std::string>> child_path;
        if (by != "$key" && by != "$value" && by != "$priority") {
            child_path = split_path(by);
            if (!child_path || child_path->empty())
                return reply_json(res, 400, error_json("orderBy must be a valid JSON encoded path"));
        }
        // The service answers ordered queries from its indexes only; the emulator has none to need.
        if (!caller.owner && by != "$key" && by != "$priority") {
            // Index entries are compared as joined paths: ordering /scores by "a/b" needs "a/b" in
            // the list kept under "scores".
            const std::string wanted = by == "$value" ? ".value" : join(*child_path);
            auto it = indexes_.find(join(*path));
            const bool indexed = it != indexes_.end() &&
                                 std::find(it->second.begin(), it->second.end(), wanted) != it->second.end();
            if (!indexed)
                return reply_json(res, 400,
                                  error_json("Index not defined, add \".indexOn\": \"" + wanted +
                                             "\", for path \"/" + join(*path) + "\", to the rules"));
        }
        // Unset means no filter, which differs from equalTo=null: a JSON null is a constraint of
        // its own.
        std::optional<json> equal;
        if (req.has_param("equalTo")) {
            json v = json::parse(req.get_param_value("equalTo"), nullptr, false);
            if (v.is_discarded() || v.is_object() || v.is_array())
                return reply_json(res, 400, error_json("Constraint index field must be a JSON primitive"));
            equal = std::move(v);
        }
        // An absent node or a scalar gives {} here, where a plain GET would give null or the
        // scalar.
        json result = json::object();
        if (node && node->is_object()) {
            for (const auto& [key, child] : node->items()) {
                if (!equal) {
                    result[key] = child;
                    continue;
                }
                // Stays null when the child lacks the ordered member, so equalTo=null selects just
                // those children, and with "$priority" it selects all of them.
                json compared;
                if (by == "$key")
                    compared = key;
                else if (by == "$value")
                    compared = child;
                else if (by == "$priority")
                    compared = nullptr;
                else if (const json* v = find(child, *child_path))
                    compared = *v;
                if (compared == *equal) result[key] = child;
            }
        }
        return reply_json(res, 200, result.dump());
    }

    if (req.method == "DELETE") {
        // A delete is a write of null, which removes the node and any parents it leaves empty.
        if (!write_all(ns, caller, {{*path, nullptr}}))
            return reply_json(res, 401, error_json(kPermissionDenied));
        if (silent)
            res.status = 204;
        else
            reply_json(res, 200, "null");
        return;
    }

    // Reached by PUT and PATCH only, since DELETE needs no body. An empty body does not parse and
    // gets 400.
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        return reply_json(res, 400, error_json("Invalid data; couldn't parse JSON object, array, or value."));
    if (req.method == "PUT") {
        // Checked before normalized, so a refused key is reported even when its value is null and
        // would have been dropped.
        if (auto bad = bad_key_in(body))
            return reply_json(res, 400, error_json("Invalid data; couldn't parse key: \"" + *bad + "\""));
        // This is both stored and sent back, so a PUT of {"a":null} removes the node and answers
        // null.
        const json value = normalized(body);
        if (!write_all(ns, caller, {{*path, value}}))
            return reply_json(res, 401, error_json(kPermissionDenied));
        if (silent)
            res.status = 204;
        else
            reply_json(res, 200, value.dump());
        return;
    }
    // PATCH: each member (a key or a "/"-path below the node) is replaced.
    if (!body.is_object())
        return reply_json(res, 400,
                          error_json("Invalid data; couldn't parse JSON object. Are you sending a JSON "
                                     "object with valid key names?"));
    // All members are checked and collected before the first write, so one bad key refuses the
    // request with nothing changed.
    std::vector<std::pair<std::vector<std::string>, json>> writes;
    for (const auto& [k, v] : body.items()) {
        auto member = split_path(k);
        // A member such as "" or "/" would name the patched node itself and replace it whole.
        if (!member || member->empty())
            return reply_json(res, 400, error_json("Invalid data; couldn't parse key: \"" + k + "\""));
        if (auto bad = bad_key_in(v))
            return reply_json(res, 400, error_json("Invalid data; couldn't parse key: \"" + *bad + "\""));
        // A PATCH of /users with the member "u1/name" writes at {"users", "u1", "name"}.
        std::vector<std::string> full = *path;
        full.insert(full.end(), member->begin(), member->end());
        writes.emplace_back(std::move(full), normalized(v));
    }
    if (!write_all(ns, caller, writes)) return reply_json(res, 401, error_json(kPermissionDenied));
    // The answer repeats the body as it was sent, nulls included, whereas PUT answers with the
    // stored value.
    if (silent)
        res.status = 204;
    else
        reply_json(res, 200, body.dump());
}

bool FakeFirebaseDatabase::write_all(const std::string& ns, const Caller& caller,
                                     const std::vector<std::pair<Path, json>>& writes) {
    std::lock_guard<std::mutex> lock(mutex_);
    json& root = data_[ns];
    if (caller.uid.empty()) {
        // Writes run in list order, so where two paths overlap the later one has the last word.
        for (const auto& [p, v] : writes) write(root, p, v);
        return true;
    }
    // The rules see every path of a multi-location write done at once.
    json after = root;
    for (const auto& [p, v] : writes) write(after, p, v);
    // The rules get the tree both before and after. The stored one is replaced only once they
    // agree, so a refusal merely discards the copy and there is nothing to undo.
    if (!account_rules::may_write(caller.uid, writes, root, after)) return false;
    root = std::move(after);
    return true;
}

// Replaces one node and creates the parents it needs. The value must already be normalized,
// because only the path is tidied here and not the inside of the value. Both callers hold the
// mutex.
void FakeFirebaseDatabase::write(json& root, const Path& path, const json& value) {
    if (path.empty()) {
        root = value;
        return;
    }
    // Removing an absent node has to end here: with {"a":5}, going on to remove a/b would turn "a"
    // into an object and lose the 5.
    if (value.is_null() && !find(root, path)) return;
    json* node = &root;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        // Anything on the way that is not an object gives way to one: writing 1 at a/b over
        // {"a":5} gives {"a":{"b":1}}. A missing member is added as null by operator[] and becomes
        // an object on the next turn.
        if (!node->is_object()) *node = json::object();
        node = &(*node)[path[i]];
    }
    if (!node->is_object()) *node = json::object();
    if (value.is_null())
        node->erase(path.back());
    else
        (*node)[path.back()] = value;
    // Removing a/b from {"a":{"b":1}} leaves {"a":{}}, which prune reduces to {}. Since prune
    // cannot remove the root, the next line turns that into null.
    prune(root, path, 0);
    if (root.is_object() && root.empty()) root = nullptr;
}

// The result points into root and holds only as long as that tree is unchanged, so for stored
// trees the lock must outlast its use. Only objects are entered: a path that continues below a
// scalar or an array finds nothing.
const json* FakeFirebaseDatabase::find(const json& root, const Path& path) {
    const json* node = &root;
    for (const auto& key : path) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node->is_null() ? nullptr : node;
}

// Returns a copy, since a pointer into the tree would not outlive the lock. Unlike a GET, it does
// not add an unknown namespace.
json FakeFirebaseDatabase::data(const std::string& path, const std::string& ns) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = data_.find(ns.empty() ? default_ns_ : ns);
    if (it == data_.end()) return nullptr;
    auto parts = split_path(path);
    if (!parts) return nullptr;
    const json* node = find(it->second, *parts);
    return node ? *node : json(nullptr);
}

// Writes without credentials or rules, but normalizes like a request does, so the trees keep the
// same form. A path with a refused key is ignored silently.
void FakeFirebaseDatabase::set_data(const std::string& path, const json& value, const std::string& ns) {
    auto parts = split_path(path);
    if (!parts) return;
    std::lock_guard<std::mutex> lock(mutex_);
    write(data_[ns.empty() ? default_ns_ : ns], *parts, normalized(value));
}

void FakeFirebaseDatabase::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the data of every namespace; indexes, token check and verifier stay in force.
    data_.clear();
}

}  // namespace devstack
