/*
 * Stores which server each user is placed on, and what each user has spent, in one SQLite file.
 * Calls that need the database wrap their SQL in a job for submit(), which blocks until the worker
 * thread has run it; the worker puts a group of jobs in one transaction and answers them after the
 * commit or the failure. From the end of the constructor to the join in the destructor, only that
 * thread uses the connection, so jobs need no lock around their SQL. servers.used mirrors the
 * number of assignments rows for that server, so a job that adds or removes such rows must change
 * the counter in the same transaction.
 */
#include "SqliteStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>

namespace orlune_server {

namespace {

// How long a statement waits for another process's lock. When BEGIN IMMEDIATE runs out of this
// time, the whole group of jobs fails.
constexpr int kBusyTimeoutMs = 5000;
// The write-ahead log is copied into the database once it holds this many
// pages (about 4 MiB, SQLite's own default), and a log that grew past
// kWalKeepBytes is cut back to it when it starts over.
constexpr int kCheckpointPages = 1000;
constexpr long long kWalKeepBytes = 4 << 20;

// `capacity` is the limit in force (see Store): the configured capacity, or
// more while a config edit left more users on the server than that.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS servers (
    server_id  TEXT PRIMARY KEY,
    api_key    TEXT NOT NULL,
    capacity   INTEGER NOT NULL,
    position   INTEGER NOT NULL,
    active     INTEGER NOT NULL,
    configured INTEGER NOT NULL DEFAULT 0,
    used       INTEGER NOT NULL DEFAULT 0
        CHECK (used >= 0 AND used <= capacity AND capacity = max(configured, used))
);
CREATE TABLE IF NOT EXISTS assignments (
    user_id     TEXT PRIMARY KEY,
    server_id   TEXT NOT NULL REFERENCES servers(server_id),
    assigned_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_seen   INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS assignments_by_server ON assignments(server_id);
)sql";

// A store written before the counters and leases: the columns are added (the
// check comes with `used`, which every old row passes while it is 0), then
// filled from the rows. Old places get a whole lease from now.
const char* kMigrateServers = R"sql(
ALTER TABLE servers ADD COLUMN configured INTEGER NOT NULL DEFAULT 0;
UPDATE servers SET configured = capacity;
ALTER TABLE servers ADD COLUMN used INTEGER NOT NULL DEFAULT 0
    CHECK (used >= 0 AND used <= capacity AND capacity = max(configured, used));
UPDATE servers SET
    used = (SELECT count(*) FROM assignments a WHERE a.server_id = servers.server_id),
    capacity = max(configured, (SELECT count(*) FROM assignments a WHERE a.server_id = servers.server_id));
)sql";
const char* kMigrateAssignments = "ALTER TABLE assignments ADD COLUMN last_seen INTEGER NOT NULL DEFAULT 0";

// There is no filter on `active`: a user keeps being found on a server that has left the
// configuration.
const char* kFind =
    "SELECT a.server_id, s.api_key FROM assignments a JOIN servers s ON s.server_id = a.server_id "
    "WHERE a.user_id = ?1";

// The share in use is compared as a fraction; equal fractions give equal
// doubles, so ties fall to the config order.
const char* kChoose =
    "SELECT server_id, api_key FROM servers WHERE active = 1 AND used < capacity "
    "ORDER BY CAST(used AS REAL) / capacity, position LIMIT 1";

// A plain INSERT, so a second row for the same user breaks the primary key. assign() looks the
// user up first in the same transaction.
const char* kInsert = "INSERT INTO assignments (user_id, server_id, last_seen) VALUES (?1, ?2, ?3)";
const char* kRenew = "UPDATE assignments SET last_seen = ?2 WHERE user_id = ?1";
// Leaves capacity alone, which is right only after kChoose: used < capacity means capacity equals
// configured, so one more user still fits under it.
const char* kTake = "UPDATE servers SET used = used + 1 WHERE server_id = ?1";
// Both right-hand sides read the old `used`. With configured 10, used 12 and capacity 12, giving
// back 1 leaves used 11 and capacity 11; from used 10 it leaves used 9 and capacity 10. Lowering
// `used` alone would break the table's CHECK in the first case.
const char* kGive =
    "UPDATE servers SET used = used - ?2, capacity = max(configured, used - ?2) WHERE server_id = ?1";
const char* kDelete = "DELETE FROM assignments WHERE user_id = ?1 RETURNING server_id";
// The limit sits in a subquery because SQLite takes LIMIT on DELETE itself only when built with
// that option. A row whose last_seen equals the cutoff stays.
const char* kExpire =
    "DELETE FROM assignments WHERE user_id IN "
    "(SELECT user_id FROM assignments WHERE last_seen < ?1 LIMIT ?2) RETURNING server_id";
// Rows per transaction in expire() and forget_spend_before(). Both loops take a chunk smaller than
// this as the sign that nothing is left.
constexpr long long kExpireChunk = 500;

// The spend statements take their parameters as ?N.
std::string numbered(const char* sql) {
    // Each '$' is replaced wherever it stands, so "$1" becomes "?1"; the statements must not hold
    // a '$' inside a literal.
    std::string s = sql;
    for (char& c : s)
        if (c == '$') c = '?';
    return s;
}

// Copies the text, because SQLite's pointer dies with the next step or reset. NULL comes back as
// an empty string, and the byte count keeps text with embedded zeros whole.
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
        // Reset repeats the error of the last step, which the caller has already checked, so its
        // result is ignored. Bindings survive a reset and are cleared separately, so that one
        // user's values cannot reach the next use.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    void bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so `text` may go away before the step.
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    // Not owned: close() finalizes the cached statements, and whoever prepared a local one
    // finalizes it after this object is gone.
    sqlite3_stmt* stmt_;
};

// Rolls back unless committed.
class SqliteStore::Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so what a job reads cannot be changed by
    // another process before it writes. If this throws, the destructor does not run and there is
    // nothing to roll back.
    explicit Transaction(SqliteStore& store) : store_(store) { store_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        store_.exec("COMMIT");
        // Reached only when COMMIT succeeded; a failed COMMIT can leave the transaction open, and
        // the destructor then rolls it back.
        done_ = true;
    }

private:
    SqliteStore& store_;
    bool done_ = false;
};

SqliteStore::SqliteStore(const std::string& path, StoreOptions options)
    : path_(path), options_(with_defaults(std::move(options))) {
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must never use db_
    // at once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open SQLite store " + path + ": " + msg);
    }
    try {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 1);
        exec("PRAGMA journal_mode = WAL");
        // Every commit is on the disk before its answers go out, power cut
        // included; group commit pays the flush once per group.
        exec("PRAGMA synchronous = FULL");
        exec("PRAGMA foreign_keys = ON");
        exec(("PRAGMA journal_size_limit = " + std::to_string(kWalKeepBytes)).c_str());
        // Replaces SQLite's automatic checkpoint, which would run inside a
        // commit while the group's answers wait (see run_batch).
        sqlite3_wal_hook(db_, &SqliteStore::on_wal_commit, this);
        // Must come before the prepares below: they name tables and columns that an old or new
        // file gets only here.
        migrate();
        find_stmt_ = prepare(kFind);
        choose_stmt_ = prepare(kChoose);
        insert_stmt_ = prepare(kInsert);
        delete_stmt_ = prepare(kDelete);
        renew_stmt_ = prepare(kRenew);
        take_stmt_ = prepare(kTake);
        give_stmt_ = prepare(kGive);
        count_image_stmt_ = prepare(numbered(SpendSql::count(Spend::Image)).c_str());
        count_chat_stmt_ = prepare(numbered(SpendSql::count(Spend::Chat)).c_str());
        return_image_stmt_ = prepare(numbered(SpendSql::give_back(Spend::Image)).c_str());
        return_chat_stmt_ = prepare(numbered(SpendSql::give_back(Spend::Chat)).c_str());
        read_spend_stmt_ = prepare(numbered(SpendSql::read()).c_str());
        forget_spend_stmt_ = prepare(numbered(SpendSql::forget()).c_str());
        struct stat st {};
        // Taken once the file surely had to exist; file_is_ours() later compares the path against
        // this device and inode.
        if (::stat(path.c_str(), &st) != 0) throw StoreError("the file is gone");
        device_ = st.st_dev;
        inode_ = st.st_ino;
    } catch (const StoreError& e) {
        // The destructor does not run when a constructor throws, so the statements prepared so far
        // and the connection are released here.
        close();
        throw StoreError("cannot use SQLite store " + path + ": " + e.what());
    }
    // Started last, because the worker uses the connection, the statements and the file identity
    // without waiting for them to be set.
    thread_ = std::thread([this] { worker(); });
}

// SQLite calls this after a commit, on the committing thread. It only notes the log's size for
// run_batch(); a result other than SQLITE_OK would be reported as an error of the commit.
int SqliteStore::on_wal_commit(void* self, sqlite3*, const char*, int pages) {
    static_cast<SqliteStore*>(self)->wal_pages_ = pages;
    return SQLITE_OK;
}

// Runs at each open and does only what is still needed. One transaction covers it all, so a
// failure leaves the old schema, and two processes opening the same file cannot migrate it at the
// same time.
void SqliteStore::migrate() {
    Transaction tx(*this);
    exec(kSchema);
    // The names are pasted into the SQL, so pass only literals. A row means the column exists,
    // DONE means it does not.
    auto has_column = [&](const char* table, const char* column) {
        const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = '" +
                                column + "'";
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail("reading the schema");
        const int rc = sqlite3_step(raw);
        sqlite3_finalize(raw);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("reading the schema");
        return rc == SQLITE_ROW;
    };
    bool migrated = false;
    if (!has_column("servers", "used")) {
        exec(kMigrateServers);
        migrated = true;
    }
    if (!has_column("assignments", "last_seen")) {
        exec(kMigrateAssignments);
        sqlite3_stmt* raw = prepare("UPDATE assignments SET last_seen = ?1");
        // Without this the old rows would keep last_seen 0 and fall to the next expire() with any
        // present-day cutoff.
        sqlite3_bind_int64(raw, 1, to_unix_seconds(options_.clock()));
        const int rc = sqlite3_step(raw);
        sqlite3_finalize(raw);
        if (rc != SQLITE_DONE) fail("starting the leases");
        migrated = true;
    }
    // Kept out of kSchema, which runs before an old assignments table has the last_seen column and
    // would fail there.
    exec("CREATE INDEX IF NOT EXISTS assignments_by_last_seen ON assignments(last_seen)");
    exec(SpendSql::table());
    tx.commit();
    if (migrated) options_.log("store: " + path_ + " now keeps user counters and leases");
}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the worker cannot check the flag, miss the change and then sleep
        // through the notification.
        stopping_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable()) thread_.join();  // finishes what was queued
    close();
}

// Also serves a constructor that failed halfway, since finalizing or closing a null pointer does
// nothing. Statements go first because sqlite3_close refuses a connection that still has some.
void SqliteStore::close() {
    for (sqlite3_stmt** s : {&find_stmt_, &choose_stmt_, &insert_stmt_, &delete_stmt_, &renew_stmt_, &take_stmt_,
                             &give_stmt_, &count_image_stmt_, &count_chat_stmt_, &return_image_stmt_,
                             &return_chat_stmt_, &read_spend_stmt_, &forget_spend_stmt_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    sqlite3_close(db_);
    db_ = nullptr;
}

// Reads the connection's latest error, so call it before any other SQL runs. The text is copied
// into the exception before unwinding issues the ROLLBACK.
void SqliteStore::fail(const std::string& what) { throw StoreError(what + ": " + sqlite3_errmsg(db_)); }

void SqliteStore::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The message belongs to SQLite and must go back through sqlite3_free, so it is copied
        // before the throw.
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw StoreError(msg);
    }
}

// The caller owns the result: members are finalized by close(), local statements by the code that
// prepared them.
sqlite3_stmt* SqliteStore::prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail("prepare");
    return stmt;
}

// Blocking here is what lets jobs capture the caller's locals by reference. Never call it from
// inside a job: the store's thread would wait for itself, which is why assign() uses find_locked()
// and not find().
void SqliteStore::submit(std::function<void()> work) {
    std::future<void> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) throw StoreError("the store is closing");
        queue_.push_back(Job{std::move(work), {}});
        // The future is taken under the same lock, before the worker can move the job out of the
        // queue.
        done = queue_.back().done.get_future();
    }
    queued_.notify_one();
    done.get();  // rethrows the transaction's failure
}

void SqliteStore::worker() {
    // Bounds how much work one commit carries: 600 waiting jobs run as groups of 256, 256 and 88.
    constexpr size_t kMaxBatch = 256;
    for (;;) {
        std::deque<Job> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // An empty queue after the wait means the store is stopping, so jobs queued before
            // that are still run first.
            if (queue_.empty()) return;
            while (!queue_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        // Runs without the mutex, so callers can queue while this group commits; their jobs form
        // the next one.
        run_batch(batch);
    }
}

void SqliteStore::run_batch(std::deque<Job>& batch) {
    // Commits into a deleted or replaced file would be lost with it.
    if (!file_is_ours()) {
        const auto error =
            std::make_exception_ptr(StoreError("the SQLite file " + path_ + " was deleted or replaced"));
        for (auto& job : batch) job.done.set_exception(error);
        return;
    }
    try {
        Transaction tx(*this);
        // Jobs run in order of arrival and see the changes of those before them. One that throws
        // undoes the whole group, and every caller in it gets that same error.
        for (auto& job : batch) job.work();
        tx.commit();
    } catch (...) {
        const auto error = std::current_exception();
        write_failed_ = true;
        for (auto& job : batch) job.done.set_exception(error);
        return;
    }
    // Cleared before the answers go out, because healthy() reads the flag as soon as its own job
    // returns.
    write_failed_ = false;
    for (auto& job : batch) job.done.set_value();
    // Here, between groups, no commit of this store can race the checkpoint,
    // so it copies the whole log (unless another process is reading it) and
    // the next commit starts the log over from its beginning. A checkpoint
    // on another connection while this one commits never catches up.
    if (wal_pages_ >= kCheckpointPages) {
        // If the checkpoint gets nowhere, the next commit that writes reports the log's size again
        // and it is retried. Its result can be ignored: the commits are already on disk in the
        // log.
        wal_pages_ = 0;
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
}

void SqliteStore::apply_config(const ServerConfig& config) {
    submit([&] {
        // Servers absent from the new list stay inactive, keeping their rows and users but getting
        // no new ones.
        exec("UPDATE servers SET active = 0");
        // An existing server keeps `used`. Cutting configured from 10 to 5 with 8 users gives
        // capacity 8; each release lowers both numbers, and the server takes new users again once
        // fewer than 5 remain.
        sqlite3_stmt* raw = prepare(
            "INSERT INTO servers (server_id, api_key, capacity, configured, position, active, used) "
            "VALUES (?1, ?2, ?3, ?3, ?4, 1, 0) "
            "ON CONFLICT (server_id) DO UPDATE SET api_key = excluded.api_key, "
            "configured = excluded.configured, capacity = max(excluded.configured, servers.used), "
            "position = excluded.position, active = 1");
        // Declared before the loop, so the statement is finalized after each Statement has let go
        // of it, also when fail() throws.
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
            // The place in the list breaks ties in kChoose.
            st.bind(4, position++);
            if (st.step() != SQLITE_DONE) fail("saving the server list");
        }
    });
}

// For use inside a job, where the transaction is already open; it takes no lock of its own.
std::optional<Assignment> SqliteStore::find_locked(const std::string& user_id) {
    Statement st(find_stmt_);
    st.bind(1, user_id);
    int rc = st.step();
    if (rc == SQLITE_ROW) return Assignment{column_text(st.get(), 0), column_text(st.get(), 1)};
    if (rc != SQLITE_DONE) fail("reading the assignment");
    return std::nullopt;
}

// Returns the user's existing place with a renewed lease, or takes a new one. The lookup, the
// choice, the row and the counter share one transaction, so two requests cannot take the same last
// place. With servers at 3 of 10 and 1 of 4, the second wins (0.25 against 0.3) and goes to 2 of
// 4.
std::optional<Assignment> SqliteStore::assign(const std::string& user_id) {
    std::optional<Assignment> result;
    submit([&] {
        const long long now = to_unix_seconds(options_.clock());
        if ((result = find_locked(user_id))) {
            Statement st(renew_stmt_);
            st.bind(1, user_id);
            st.bind(2, now);
            if (st.step() != SQLITE_DONE) fail("renewing the assignment");
            return;
        }
        {
            Statement st(choose_stmt_);
            int rc = st.step();
            if (rc == SQLITE_ROW)
                result = Assignment{column_text(st.get(), 0), column_text(st.get(), 1)};
            else if (rc != SQLITE_DONE)
                fail("choosing a server");
        }
        // Every active server is full, or there is none: nothing is written and the caller gets
        // nullopt.
        if (!result) return;
        {
            Statement st(insert_stmt_);
            st.bind(1, user_id);
            st.bind(2, result->server_id);
            st.bind(3, now);
            if (st.step() != SQLITE_DONE) fail("saving the assignment");
        }
        Statement st(take_stmt_);
        st.bind(1, result->server_id);
        if (st.step() != SQLITE_DONE) fail("counting the assignment");
    });
    return result;
}

bool SqliteStore::release(const std::string& user_id) {
    bool removed = false;
    submit([&] {
        std::string server_id;
        {
            Statement st(delete_stmt_);
            st.bind(1, user_id);
            const int rc = st.step();
            if (rc == SQLITE_ROW) {
                removed = true;
                server_id = column_text(st.get(), 0);
                // The returned row is not the end of the statement; user_id is the primary key, so
                // the next step must report DONE.
                if (st.step() != SQLITE_DONE) fail("removing the assignment");
            } else if (rc != SQLITE_DONE) {
                fail("removing the assignment");
            }
        }
        // An unknown user touches no counter, so releasing the same user twice gives back one
        // place.
        if (!removed) return;
        Statement st(give_stmt_);
        st.bind(1, server_id);
        st.bind(2, 1LL);
        if (st.step() != SQLITE_DONE) fail("counting the release");
    });
    return removed;
}

long long SqliteStore::expire(std::chrono::system_clock::time_point cutoff) {
    long long total = 0;
    // In chunks, so that requests get their turns between them.
    for (;;) {
        long long freed = 0;
        submit([&] {
            // Summed per server, so a chunk costs one counter update per server and not one per
            // user.
            std::map<std::string, long long> per_server;
            sqlite3_stmt* raw = prepare(kExpire);
            sqlite3_bind_int64(raw, 1, to_unix_seconds(cutoff));
            sqlite3_bind_int64(raw, 2, kExpireChunk);
            int rc;
            while ((rc = sqlite3_step(raw)) == SQLITE_ROW) ++per_server[column_text(raw, 0)];
            // Finalized before the result is checked, so a failure does not leave the statement
            // behind.
            sqlite3_finalize(raw);
            if (rc != SQLITE_DONE) fail("releasing expired places");
            freed = 0;
            for (const auto& [server_id, n] : per_server) {
                Statement st(give_stmt_);
                st.bind(1, server_id);
                st.bind(2, n);
                if (st.step() != SQLITE_DONE) fail("counting expired places");
                freed += n;
            }
        });
        total += freed;
        // 1,200 expired places go as 500, 500 and 200; exactly 1,000 need a third, empty round.
        // Each chunk commits by itself, so an error in a later one leaves the earlier places
        // released.
        if (freed < kExpireChunk) return total;
    }
}

std::map<std::string, long long> SqliteStore::counts() {
    std::map<std::string, long long> out;
    submit([&] {
        // Reads the counters, not the rows, and includes inactive servers.
        sqlite3_stmt* raw = prepare("SELECT server_id, used FROM servers");
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
            out[column_text(raw, 0)] = sqlite3_column_int64(raw, 1);
        sqlite3_finalize(raw);
        if (rc != SQLITE_DONE) fail("counting users");
    });
    return out;
}

// Returns the mismatches as they were found, also when `repair` has just corrected them.
std::vector<CounterMismatch> SqliteStore::check_counters(bool repair) {
    std::vector<CounterMismatch> out;
    submit([&] {
        out.clear();
        sqlite3_stmt* raw = prepare(
            "SELECT s.server_id, s.used, (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id) "
            "FROM servers s ORDER BY s.server_id");
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            CounterMismatch m{column_text(raw, 0), sqlite3_column_int64(raw, 1), sqlite3_column_int64(raw, 2)};
            if (m.counter != m.rows) out.push_back(m);
        }
        sqlite3_finalize(raw);
        if (rc != SQLITE_DONE) fail("checking the counters");
        if (!repair) return;
        // capacity is worked out again with `used` to satisfy the table's CHECK: configured 10,
        // used 12 and 9 rows become used 9 and capacity 10.
        sqlite3_stmt* fix =
            prepare("UPDATE servers SET used = ?2, capacity = max(configured, ?2) WHERE server_id = ?1");
        bool ok = true;
        for (const auto& m : out) {
            Statement st(fix);
            st.bind(1, m.server_id);
            st.bind(2, m.rows);
            if (st.step() != SQLITE_DONE) {
                // The failure leaves the loop as a flag, so that the statement is reset and
                // finalized before fail() throws.
                ok = false;
                break;
            }
        }
        sqlite3_finalize(fix);
        if (!ok) fail("repairing a counter");
    });
    return out;
}

// Unlike assign(), this does not renew the lease.
std::optional<Assignment> SqliteStore::find(const std::string& user_id) {
    std::optional<Assignment> result;
    submit([&] { result = find_locked(user_id); });
    return result;
}

bool SqliteStore::count_spend(const std::string& user_id, Spend kind, SpendPeriod at, const SpendCaps& caps) {
    bool counted = false;
    submit([&] {
        Statement st(kind == Spend::Image ? count_image_stmt_ : count_chat_stmt_);
        st.bind(1, user_id);
        st.bind(2, at.day);
        st.bind(3, at.hour);
        st.bind(4, kind == Spend::Image ? caps.images_per_hour : caps.chats_per_hour);
        // Chats get the largest possible number as their daily cap, so in effect only the hourly
        // one limits them.
        st.bind(5, kind == Spend::Image ? caps.images_per_day : std::numeric_limits<long long>::max());
        int rc = st.step();
        // A row is read as "counted"; DONE without a row is the answer false, not an error. After
        // a row, one more step must finish the statement.
        counted = rc == SQLITE_ROW;
        if (counted) rc = st.step();
        if (rc != SQLITE_DONE) fail("counting the spend");
    });
    return counted;
}

void SqliteStore::give_back_spend(const std::string& user_id, Spend kind, SpendPeriod at) {
    submit([&] {
        Statement st(kind == Spend::Image ? return_image_stmt_ : return_chat_stmt_);
        st.bind(1, user_id);
        st.bind(2, at.day);
        st.bind(3, at.hour);
        // DONE also comes when no row matched, so giving back a spend that was never counted
        // raises no error.
        if (st.step() != SQLITE_DONE) fail("giving the spend back");
    });
}

SpendCounts SqliteStore::spend(const std::string& user_id, SpendPeriod at) {
    SpendCounts out;
    submit([&] {
        // Without a row for the user, the caller gets these default counts. The columns below fill
        // SpendCounts by position, so their order must match its fields.
        out = {};
        Statement st(read_spend_stmt_);
        st.bind(1, user_id);
        st.bind(2, at.day);
        st.bind(3, at.hour);
        const int rc = st.step();
        if (rc == SQLITE_ROW)
            out = {sqlite3_column_int64(st.get(), 0), sqlite3_column_int64(st.get(), 1),
                   sqlite3_column_int64(st.get(), 2), sqlite3_column_int64(st.get(), 3)};
        else if (rc != SQLITE_DONE)
            fail("reading the spend");
    });
    return out;
}

long long SqliteStore::forget_spend_before(long long day) {
    long long total = 0;
    for (;;) {
        long long dropped = 0;
        submit([&] {
            Statement st(forget_spend_stmt_);
            st.bind(1, day);
            st.bind(2, kExpireChunk);
            if (st.step() != SQLITE_DONE) fail("forgetting old spend");
            // Read in the same job, right after the delete, since the next write on this
            // connection replaces the number.
            dropped = sqlite3_changes(db_);
        });
        total += dropped;
        if (dropped < kExpireChunk) return total;
    }
}

// A deleted file makes stat fail, and a new file at the same path has another identity, while db_
// still writes to the old one. Callers' threads may run this too: the members it reads do not
// change after construction.
bool SqliteStore::file_is_ours() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool SqliteStore::healthy() {
    // Commits to a deleted or replaced file would be lost with it.
    if (!file_is_ours()) return false;
    // Each probe goes through the queue, so it also shows that the worker still answers, and it
    // waits its turn behind queued jobs.
    try {
        if (write_failed_) {
            // Only a write that succeeds shows that writing works again.
            submit([&] { exec("PRAGMA user_version = 1"); });
        } else {
            submit([&] {
                sqlite3_stmt* raw = nullptr;
                if (sqlite3_prepare_v2(db_, "SELECT 1 FROM servers LIMIT 1", -1, &raw, nullptr) != SQLITE_OK)
                    fail("checking the store");
                const int rc = sqlite3_step(raw);
                sqlite3_finalize(raw);
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("checking the store");
            });
        }
        // Read again, because another group may have failed since the probe.
        return !write_failed_;
    } catch (const StoreError&) {
        return false;
    }
}

std::string SqliteStore::describe() const { return "SQLite " + path_; }

}  // namespace orlune_server
