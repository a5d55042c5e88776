#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Core/Settings.h"
#include "Services/HttpClient.h"
#include "Core/Result.h"
#include "Services/ServiceAccount.h"

class DatabaseRef;

// The Firebase Realtime Database over its REST interface.
//
// With FIREBASE_DATABASE_EMULATOR_HOST set, requests go to
// http://HOST/<path>.json?ns=<namespace> with "Authorization: Bearer owner",
// the namespace being the first label of the database address's host.
// Otherwise they go to <database url>/<path>.json with the service account's
// access token.
// A client made for the signed-in user (create_for_user) sends no service
// account and no "owner": each request carries ?auth=<the user's ID token>
// and the database rules decide what it may read and write.
//
// Every key that becomes part of a path is checked: a key must not be empty,
// "." or "..", and must not hold / . # $ [ ] or control characters, so no
// value can reach another node than the one named. Query values are JSON-
// encoded and then URL-encoded, so they cannot change the request either.
class FirebaseDatabase : public std::enable_shared_from_this<FirebaseDatabase> {
public:
    using Path = std::vector<std::string>;

    // emulator_host: nothing reads FIREBASE_DATABASE_EMULATOR_HOST; an empty
    // text means "no emulator". `credentials` may be null when the emulator is used.
    static std::shared_ptr<FirebaseDatabase> create(std::string database_url,
                                                    std::shared_ptr<ServiceAccount> credentials,
                                                    std::optional<std::string> emulator_host = std::nullopt);

    // The current ID token of the signed-in user; empty when nobody is signed in.
    using IdTokenSource = std::function<std::string()>;
    static std::shared_ptr<FirebaseDatabase> create_for_user(std::string database_url, IdTokenSource id_token,
                                                             std::optional<std::string> emulator_host = std::nullopt);

    // Loads the service-account file unless the emulator is in use, then creates the client.
    static Result<std::shared_ptr<FirebaseDatabase>> open(std::string database_url,
                                                          const std::string& service_account_path,
                                                          ServiceAccount::Clock clock = {});

    // A handle on a node; `path` is a "/"-separated path written by the
    // program ("users"), each part checked as a key.
    DatabaseRef reference(const std::string& path = {});

    // The node's value; JSON null when there is nothing there.
    Result<nlohmann::json> get(const Path& path);
    // The children of the node whose child `order_by` (a key or a "/"-path,
    // or "$key" / "$value") equals `equal_to`; an empty object when none do.
    Result<nlohmann::json> query_equal(const Path& path, const std::string& order_by,
                                       const nlohmann::json& equal_to);
    // Replaces the node; members without a value (null) are not stored.
    Status set(const Path& path, const nlohmann::json& value);
    // Replaces the given members of the node and keeps the others; a member
    // given null is removed.
    Status update(const Path& path, const nlohmann::json& members);
    // Removes the node.
    Status remove(const Path& path);
    // Several nodes written as one (a multi-path PATCH at the root): all are
    // done, or none. A null value removes its node.
    Status update_paths(const std::vector<std::pair<Path, nlohmann::json>>& writes);

    // Why `key` cannot be a database key, or nothing when it can.
    static std::optional<std::string> key_problem(const std::string& key);

    bool uses_emulator() const { return !emulator_host_.empty(); }
    // Requests carry the signed-in user's ID token, bound by the database rules.
    bool uses_id_token() const { return static_cast<bool>(id_token_); }
    const std::string& database_url() const { return database_url_; }
    // The emulator's namespace (first label of the database address's host).
    const std::string& namespace_name() const { return namespace_; }

    void set_timeout_ms(long timeout_ms) { timeout_ms_.store(timeout_ms); }

    // The address of a node (each key checked and encoded) with the query added.
    Result<std::string> url_for(const Path& path, const std::string& query) const;
    // The orderBy/equalTo query of query_equal, encoded.
    Result<std::string> query_for(const std::string& order_by, const nlohmann::json& equal_to);
    // An answer: its JSON for a 2xx (null when empty), else the refusal.
    static Result<nlohmann::json> read_answer(const HttpResponse& response);

private:
    FirebaseDatabase() = default;
    Result<nlohmann::json> send(const std::string& method, const Path& path, const std::string& query,
                                const std::optional<nlohmann::json>& body);

    std::string database_url_;
    std::string emulator_host_;
    std::string namespace_;
    std::shared_ptr<ServiceAccount> credentials_;
    IdTokenSource id_token_;
    std::atomic<long> timeout_ms_{settings::timeout_ms::kFirebase};
};

class DatabaseQuery;

// A node of the database, as the admin SDKs hand them out.
class DatabaseRef {
public:
    DatabaseRef() = default;

    // The child node named by one key. The key is checked when the handle is
    // used: an unusable key fails every operation with a clear error.
    DatabaseRef child(const std::string& key) const;
    DatabaseQuery order_by_child(const std::string& child_key) const;

    Result<nlohmann::json> get() const;
    Status set(const nlohmann::json& value) const;
    Status update(const nlohmann::json& members) const;
    Status remove() const;

    const FirebaseDatabase::Path& path() const { return path_; }
    std::string path_text() const;  // "users/abc"
    bool valid() const { return db_ && !problem_; }

private:
    friend class FirebaseDatabase;
    friend class DatabaseQuery;
    Error failure() const;

    std::shared_ptr<FirebaseDatabase> db_;
    FirebaseDatabase::Path path_;
    std::optional<std::string> problem_;
};

// order_by_child(key).equal_to(value).get()
class DatabaseQuery {
public:
    DatabaseQuery equal_to(nlohmann::json value) const;
    // The matching children keyed by their keys; an empty object when none match.
    Result<nlohmann::json> get() const;

private:
    friend class DatabaseRef;
    DatabaseRef ref_;
    std::string order_by_;
    std::optional<nlohmann::json> equal_to_;
};
