#include "SqliteStore.h"

#include <sqlite3.h>

namespace orlune_server {

namespace {

constexpr int kBusyTimeoutMs = 5000;

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS servers (
    server_id TEXT PRIMARY KEY,
    api_key   TEXT NOT NULL,
    capacity  INTEGER NOT NULL,
    position  INTEGER NOT NULL,
    active    INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS assignments (
    user_id     TEXT PRIMARY KEY,
    server_id   TEXT NOT NULL REFERENCES servers(server_id),
    assigned_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS assignments_by_server ON assignments(server_id);
)sql";

const char* kFind =
    "SELECT a.server_id, s.api_key FROM assignments a JOIN servers s ON s.server_id = a.server_id "
    "WHERE a.user_id = ?1";

// The share in use is compared as a fraction; equal fractions give equal
// doubles, so ties fall to the config order.
const char* kChoose =
    "SELECT server_id, api_key FROM ("
    "  SELECT s.server_id, s.api_key, s.capacity, s.position,"
    "         (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id) AS used"
    "  FROM servers s WHERE s.active = 1) "
    "WHERE used < capacity ORDER BY CAST(used AS REAL) / capacity, position LIMIT 1";

const char* kInsert = "INSERT INTO assignments (user_id, server_id) VALUES (?1, ?2)";
const char* kDelete = "DELETE FROM assignments WHERE user_id = ?1";

std::string column_text(sqlite3_stmt* stmt, int i) {
    const auto* p = sqlite3_column_text(stmt, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, i)) : std::string();
}

}  // namespace

// Resets a cached statement however the step ends.
class SqliteStore::Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    void bind(int i, const std::string& text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};

// Rolls back unless committed.
class SqliteStore::Transaction {
public:
    explicit Transaction(SqliteStore& store) : store_(store) { store_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        store_.exec("COMMIT");
        done_ = true;
    }

private:
    SqliteStore& store_;
    bool done_ = false;
};

SqliteStore::SqliteStore(const std::string& path) : path_(path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open SQLite store " + path + ": " + msg);
    }
    try {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 1);
        exec("PRAGMA journal_mode = WAL");
        // FULL: a commit is on disk before the answer, even across a power cut.
        exec("PRAGMA synchronous = FULL");
        exec("PRAGMA foreign_keys = ON");
        {
            Transaction tx(*this);
            exec(kSchema);
            tx.commit();
        }
        find_stmt_ = prepare(kFind);
        choose_stmt_ = prepare(kChoose);
        insert_stmt_ = prepare(kInsert);
        delete_stmt_ = prepare(kDelete);
    } catch (const StoreError& e) {
        for (auto* s : {find_stmt_, choose_stmt_, insert_stmt_, delete_stmt_}) sqlite3_finalize(s);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot use SQLite store " + path + ": " + e.what());
    }
}

SqliteStore::~SqliteStore() {
    for (auto* s : {find_stmt_, choose_stmt_, insert_stmt_, delete_stmt_}) sqlite3_finalize(s);
    sqlite3_close(db_);
}

void SqliteStore::fail(const std::string& what) { throw StoreError(what + ": " + sqlite3_errmsg(db_)); }

void SqliteStore::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw StoreError(msg);
    }
}

sqlite3_stmt* SqliteStore::prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail("prepare");
    return stmt;
}

void SqliteStore::apply_config(const ServerConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    exec("UPDATE servers SET active = 0");
    sqlite3_stmt* raw = prepare(
        "INSERT INTO servers (server_id, api_key, capacity, position, active) VALUES (?1, ?2, ?3, ?4, 1) "
        "ON CONFLICT (server_id) DO UPDATE SET api_key = excluded.api_key, capacity = excluded.capacity, "
        "position = excluded.position, active = 1");
    struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
    } finalize{raw};
    long long position = 0;
    for (const auto& server : config.servers) {
        Statement st(raw);
        st.bind(1, server.server_id);
        st.bind(2, server.api_key);
        st.bind(3, server.capacity);
        st.bind(4, position++);
        if (st.step() != SQLITE_DONE) fail("saving the server list");
    }
    tx.commit();
}

std::optional<Assignment> SqliteStore::find_locked(const std::string& user_id) {
    Statement st(find_stmt_);
    st.bind(1, user_id);
    int rc = st.step();
    if (rc == SQLITE_ROW) return Assignment{column_text(st.get(), 0), column_text(st.get(), 1)};
    if (rc != SQLITE_DONE) fail("reading the assignment");
    return std::nullopt;
}

std::optional<Assignment> SqliteStore::assign(const std::string& user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    if (auto existing = find_locked(user_id)) {
        tx.commit();
        return existing;
    }
    std::optional<Assignment> chosen;
    {
        Statement st(choose_stmt_);
        int rc = st.step();
        if (rc == SQLITE_ROW)
            chosen = Assignment{column_text(st.get(), 0), column_text(st.get(), 1)};
        else if (rc != SQLITE_DONE)
            fail("choosing a server");
    }
    if (!chosen) {
        tx.commit();
        return std::nullopt;
    }
    {
        Statement st(insert_stmt_);
        st.bind(1, user_id);
        st.bind(2, chosen->server_id);
        if (st.step() != SQLITE_DONE) fail("saving the assignment");
    }
    tx.commit();
    return chosen;
}

bool SqliteStore::release(const std::string& user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(*this);
    Statement st(delete_stmt_);
    st.bind(1, user_id);
    if (st.step() != SQLITE_DONE) fail("removing the assignment");
    const bool removed = sqlite3_changes(db_) > 0;
    tx.commit();
    return removed;
}

std::map<std::string, long long> SqliteStore::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = prepare(
        "SELECT s.server_id, (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id) "
        "FROM servers s");
    std::map<std::string, long long> out;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) out[column_text(raw, 0)] = sqlite3_column_int64(raw, 1);
    sqlite3_finalize(raw);
    if (rc != SQLITE_DONE) fail("counting users");
    return out;
}

std::optional<Assignment> SqliteStore::find(const std::string& user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return find_locked(user_id);
}

bool SqliteStore::healthy() {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM servers", -1, &raw, nullptr) != SQLITE_OK) return false;
    const bool ok = sqlite3_step(raw) == SQLITE_ROW;
    sqlite3_finalize(raw);
    return ok;
}

std::string SqliteStore::describe() const { return "SQLite " + path_; }

}  // namespace orlune_server
