#include "SqliteStore.h"

#include <sqlite3.h>

#include <chrono>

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
        // In WAL mode NORMAL keeps every commit across a crash or kill of this
        // process (the WAL is in the OS's hands before the answer goes out);
        // only a power cut can take the last moments' commits. FULL would add a
        // disk flush to every request.
        exec("PRAGMA synchronous = NORMAL");
        exec("PRAGMA foreign_keys = ON");
        // Checkpoints run on a connection of their own (below), off the path of
        // the requests.
        exec("PRAGMA wal_autocheckpoint = 0");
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
        close();
        throw StoreError("cannot use SQLite store " + path + ": " + e.what());
    }
    thread_ = std::thread([this] { worker(); });
    checkpointer_ = std::thread([this] { checkpoints(); });
}

void SqliteStore::checkpoints() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            checkpoint_due_.wait_for(lock, std::chrono::milliseconds(500));
            if (stopping_) break;
            lock.unlock();
            // PASSIVE copies what it can without making writers wait.
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
        }
    }
    sqlite3_close(db);
}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    checkpoint_due_.notify_all();
    if (thread_.joinable()) thread_.join();  // finishes what was queued
    if (checkpointer_.joinable()) checkpointer_.join();
    close();
}

void SqliteStore::close() {
    for (auto* s : {find_stmt_, choose_stmt_, insert_stmt_, delete_stmt_}) sqlite3_finalize(s);
    find_stmt_ = choose_stmt_ = insert_stmt_ = delete_stmt_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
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

void SqliteStore::submit(std::function<void()> work) {
    std::future<void> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) throw StoreError("the store is closing");
        queue_.push_back(Job{std::move(work), {}});
        done = queue_.back().done.get_future();
    }
    queued_.notify_one();
    done.get();  // rethrows the transaction's failure
}

void SqliteStore::worker() {
    constexpr size_t kMaxBatch = 256;
    for (;;) {
        std::deque<Job> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            while (!queue_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        run_batch(batch);
    }
}

void SqliteStore::run_batch(std::deque<Job>& batch) {
    try {
        Transaction tx(*this);
        for (auto& job : batch) job.work();
        tx.commit();
    } catch (...) {
        const auto error = std::current_exception();
        for (auto& job : batch) job.done.set_exception(error);
        return;
    }
    for (auto& job : batch) job.done.set_value();
}

void SqliteStore::apply_config(const ServerConfig& config) {
    submit([&] {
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
    });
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
    std::optional<Assignment> result;
    submit([&] {
        if ((result = find_locked(user_id))) return;
        {
            Statement st(choose_stmt_);
            int rc = st.step();
            if (rc == SQLITE_ROW)
                result = Assignment{column_text(st.get(), 0), column_text(st.get(), 1)};
            else if (rc != SQLITE_DONE)
                fail("choosing a server");
        }
        if (!result) return;
        Statement st(insert_stmt_);
        st.bind(1, user_id);
        st.bind(2, result->server_id);
        if (st.step() != SQLITE_DONE) fail("saving the assignment");
    });
    return result;
}

bool SqliteStore::release(const std::string& user_id) {
    bool removed = false;
    submit([&] {
        Statement st(delete_stmt_);
        st.bind(1, user_id);
        if (st.step() != SQLITE_DONE) fail("removing the assignment");
        removed = sqlite3_changes(db_) > 0;
    });
    return removed;
}

std::map<std::string, long long> SqliteStore::counts() {
    std::map<std::string, long long> out;
    submit([&] {
        sqlite3_stmt* raw = prepare(
            "SELECT s.server_id, (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id) "
            "FROM servers s");
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
            out[column_text(raw, 0)] = sqlite3_column_int64(raw, 1);
        sqlite3_finalize(raw);
        if (rc != SQLITE_DONE) fail("counting users");
    });
    return out;
}

std::optional<Assignment> SqliteStore::find(const std::string& user_id) {
    std::optional<Assignment> result;
    submit([&] { result = find_locked(user_id); });
    return result;
}

bool SqliteStore::healthy() {
    try {
        submit([&] {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM servers", -1, &raw, nullptr) != SQLITE_OK)
                fail("checking the store");
            const int rc = sqlite3_step(raw);
            sqlite3_finalize(raw);
            if (rc != SQLITE_ROW) fail("checking the store");
        });
        return true;
    } catch (const StoreError&) {
        return false;
    }
}

std::string SqliteStore::describe() const { return "SQLite " + path_; }

}  // namespace orlune_server
