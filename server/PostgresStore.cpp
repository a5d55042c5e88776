/*
 * Keeps server places and spend counts in PostgreSQL, reached by two routes. assign() and
 * release() queue an Op and block on its future, while the committer() thread gathers waiting ops
 * and applies a group in one database call on group_conn_, so many callers share one commit. The
 * other database work goes through run(), which borrows a pooled Connection, wraps the work in a
 * transaction if asked and repeats it after some failures. Whatever adds or removes assignments
 * also updates servers.used and servers.capacity in the same transaction, with the server rows
 * locked first; the table's CHECK rejects a capacity that does not follow.
 */
#include "PostgresStore.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <set>

namespace orlune_server {

namespace {

constexpr auto kAcquireWait = std::chrono::seconds(5);
constexpr int kAttempts = 5;
// Serialises schema creation and server-list updates between processes.
constexpr const char* kSetupLock = "SELECT pg_advisory_xact_lock(4710580239)";

// `capacity` is the limit in force (see Store): the configured capacity, or
// more while a config edit left more users on the server than that.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS servers (
    server_id  TEXT PRIMARY KEY,
    api_key    TEXT NOT NULL,
    capacity   BIGINT NOT NULL,
    position   BIGINT NOT NULL,
    active     BOOLEAN NOT NULL,
    configured BIGINT NOT NULL DEFAULT 0,
    used       BIGINT NOT NULL DEFAULT 0,
    CONSTRAINT servers_used_within_capacity
        CHECK (used >= 0 AND used <= capacity AND capacity = greatest(configured, used))
);
CREATE TABLE IF NOT EXISTS assignments (
    user_id     TEXT PRIMARY KEY,
    server_id   TEXT NOT NULL REFERENCES servers(server_id),
    assigned_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen   TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS assignments_by_server ON assignments(server_id);
)sql";

// No row means a servers table from before the counters. current_schema() keeps a table of the
// same name in another schema from answering.
const char* kHasCounters =
    "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND table_name = 'servers' AND column_name = 'used'";

// A store written before the counters and leases: the columns are filled from
// the rows, then the check is added. Old places get a whole lease from now.
const char* kMigrate = R"sql(
ALTER TABLE servers ADD COLUMN configured BIGINT NOT NULL DEFAULT 0, ADD COLUMN used BIGINT NOT NULL DEFAULT 0;
UPDATE servers s SET configured = s.capacity, used = c.n, capacity = greatest(s.capacity, c.n)
    FROM (SELECT s2.server_id, (SELECT count(*) FROM assignments a WHERE a.server_id = s2.server_id) AS n
          FROM servers s2) AS c
    WHERE c.server_id = s.server_id;
ALTER TABLE servers ADD CONSTRAINT servers_used_within_capacity
    CHECK (used >= 0 AND used <= capacity AND capacity = greatest(configured, used));
ALTER TABLE assignments ADD COLUMN IF NOT EXISTS last_seen TIMESTAMPTZ NOT NULL DEFAULT now();
)sql";

// One group of requests, each for a different user: 'a' assigns (or renews
// the holder's place), 'r' releases. The server rows are locked first, all and
// in one order, so that groups of several processes queue instead of
// deadlocking, and each statement after the lock sees every commit made before
// it. Releases, renewals and new places are one statement each; the counters
// are kept in arrays meanwhile and written once at the end.
const char* kGroupFunction = R"sql(
CREATE OR REPLACE FUNCTION orlune_apply_group(kinds text[], users text[], seen timestamptz)
RETURNS TABLE (out_index int, out_server text, out_key text, out_done boolean)
LANGUAGE plpgsql AS $fn$
DECLARE
    v_ids text[];
    v_keys text[];
    v_used bigint[];
    v_conf bigint[];
    v_cap bigint[];
    v_open boolean[];
    v_count int := coalesce(array_length(users, 1), 0);
    v_servers int;
    v_best int;
    v_at int;
    v_result text[] := array_fill(NULL::text, ARRAY[coalesce(array_length(users, 1), 0)]);
    v_new_users text[] := '{}';
    v_new_servers text[] := '{}';
    r record;
BEGIN
    PERFORM 1 FROM servers ORDER BY server_id FOR UPDATE;
    SELECT array_agg(s.server_id ORDER BY s.position, s.server_id), array_agg(s.api_key ORDER BY s.position, s.server_id),
           array_agg(s.used ORDER BY s.position, s.server_id), array_agg(s.configured ORDER BY s.position, s.server_id),
           array_agg(s.capacity ORDER BY s.position, s.server_id), array_agg(s.active ORDER BY s.position, s.server_id)
        INTO v_ids, v_keys, v_used, v_conf, v_cap, v_open FROM servers s;
    v_servers := coalesce(array_length(v_ids, 1), 0);

    FOR r IN DELETE FROM assignments a USING unnest(kinds, users) WITH ORDINALITY AS q(kind, uid, idx)
             WHERE q.kind = 'r' AND a.user_id = q.uid RETURNING q.idx, a.server_id LOOP
        v_result[r.idx] := r.server_id;
        v_at := array_position(v_ids, r.server_id);
        v_used[v_at] := v_used[v_at] - 1;
        v_cap[v_at] := greatest(v_conf[v_at], v_used[v_at]);
    END LOOP;
    FOR r IN UPDATE assignments a SET last_seen = seen FROM unnest(kinds, users) WITH ORDINALITY AS q(kind, uid, idx)
             WHERE q.kind = 'a' AND a.user_id = q.uid RETURNING q.idx, a.server_id LOOP
        v_result[r.idx] := r.server_id;
    END LOOP;
    FOR i IN 1 .. v_count LOOP
        IF kinds[i] = 'a' AND v_result[i] IS NULL THEN
            -- The active server with the lowest share in use; the earlier on a tie.
            v_best := 0;
            FOR j IN 1 .. v_servers LOOP
                IF v_open[j] AND v_used[j] < v_cap[j] AND
                   (v_best = 0 OR v_used[j]::float8 / v_cap[j] < v_used[v_best]::float8 / v_cap[v_best]) THEN
                    v_best := j;
                END IF;
            END LOOP;
            IF v_best > 0 THEN
                v_used[v_best] := v_used[v_best] + 1;
                v_result[i] := v_ids[v_best];
                v_new_users := v_new_users || users[i];
                v_new_servers := v_new_servers || v_ids[v_best];
            END IF;
        END IF;
    END LOOP;
    INSERT INTO assignments (user_id, server_id, last_seen)
        SELECT t.uid, t.sid, seen FROM unnest(v_new_users, v_new_servers) AS t(uid, sid);
    UPDATE servers s SET used = c.new_used, capacity = greatest(s.configured, c.new_used)
        FROM unnest(v_ids, v_used) AS c(sid, new_used) WHERE s.server_id = c.sid AND s.used <> c.new_used;
    RETURN QUERY
        SELECT g.idx, v_result[g.idx],
               CASE WHEN kinds[g.idx] = 'a' THEN v_keys[array_position(v_ids, v_result[g.idx])] END,
               v_result[g.idx] IS NOT NULL
        FROM generate_series(1, v_count) AS g(idx);
END
$fn$;
)sql";

// Outside BEGIN the call is its own transaction: one round trip, and its
// answer arrives only once the commit is durable.
const char* kCallGroup = "SELECT * FROM orlune_apply_group($1::text[], $2::text[], to_timestamp($3::float8))";

const char* kFind =
    "SELECT a.server_id, s.api_key FROM assignments a JOIN servers s ON s.server_id = a.server_id "
    "WHERE a.user_id = $1";

// Every transaction that changes counters outside a group locks the server
// rows in the same order first.
const char* kLockServers =
    "SELECT count(*) FROM (SELECT 1 FROM servers ORDER BY server_id FOR UPDATE) AS locked";

// The delete and the counter update are one statement, so both take effect or neither does. With
// configured 10, used 12 and capacity 12, three expired places leave used 9 and capacity
// greatest(10, 9) = 10. One row comes back per server that lost places.
const char* kExpire = R"sql(
WITH gone AS (
    DELETE FROM assignments WHERE user_id IN
        (SELECT user_id FROM assignments WHERE last_seen < to_timestamp($1::float8) LIMIT $2)
    RETURNING server_id),
per_server AS (SELECT server_id, count(*) AS n FROM gone GROUP BY server_id)
UPDATE servers s SET used = s.used - p.n, capacity = greatest(s.configured, s.used - p.n)
    FROM per_server p WHERE s.server_id = p.server_id
RETURNING p.n
)sql";
// Both the LIMIT of one delete and the test for the last round in expire() and
// forget_spend_before(): a round that removes fewer rows ends the loop.
constexpr int kExpireChunk = 1000;
constexpr size_t kMaxGroup = 256;

// A text[] literal: every element quoted, quotes and backslashes escaped.
std::string array_literal(const std::vector<std::string>& items) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        // The items a"b and c become {"a\"b","c"}. Quoting also keeps an empty item an element and
        // the text NULL a string; unquoted, NULL would be read as a null.
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

std::string seconds_text(std::chrono::system_clock::time_point t) {
    return std::to_string(to_unix_seconds(t));
}

// SQLSTATE of a duplicate key. In a group it can come from the insert into assignments when
// another session has added the user meanwhile; the retry then finds that row and renews it.
constexpr const char* kUniqueViolation = "23505";

// Carries the SQLSTATE beside the message, so that run() and run_group() can tell by dynamic_cast
// which failures to repeat. It is empty when the server sent no report, and the retry then depends
// on broken().
class PgError : public StoreError {
public:
    PgError(const std::string& message, std::string sqlstate)
        : StoreError(message), sqlstate(std::move(sqlstate)) {}
    std::string sqlstate;
};

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string trim_message(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// Owns one PGconn and turns libpq statuses into exceptions. It does no locking, and libpq does not
// allow two threads to use a PGconn at once, so whoever holds the ConnPtr must use it alone.
class PostgresStore::Connection {
public:
    explicit Connection(const std::string& url) {
        // The URL's own settings come later and win over this default.
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {"5", url.c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, values, 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = conn_ ? trim_message(PQerrorMessage(conn_)) : "out of memory";
            PQfinish(conn_);
            conn_ = nullptr;
            throw StoreError("cannot connect to PostgreSQL: " + msg);
        }
        // An answer goes out only after its commit is on the server's disk,
        // whatever the server's own default.
        exec("SET statement_timeout = 10000; SET lock_timeout = 10000; SET client_min_messages = warning; "
             "SET synchronous_commit = on");
    }
    ~Connection() { PQfinish(conn_); }

    bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }

    // Runs sql and returns its result, or throws PgError. Values travel apart from the SQL text
    // and need no quoting there. Parameters and results are in text form, which is why callers
    // parse numbers with stoll and compare booleans with "t".
    ResultPtr exec(const char* sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (const auto& p : params) {
            values.push_back(p.c_str());
            lengths.push_back(static_cast<int>(p.size()));
        }
        // PQexec accepts several statements in one string, which kSchema, kMigrate and the session
        // settings need; PQexecParams takes a single one, so SQL with parameters must hold just
        // one statement.
        ResultPtr r(params.empty() ? PQexec(conn_, sql)
                                   : PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr,
                                                  values.data(), lengths.data(), nullptr, 0));
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
            // The primary message only: the detail lines may quote the values.
            const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
            std::string message = primary ? primary : PQerrorMessage(conn_);
            message = trim_message(message.substr(0, message.find('\n')));
            throw PgError(message, state ? state : "");
        }
        return r;
    }

    std::string where() const { return std::string(PQhost(conn_)) + ":" + PQport(conn_) + "/" + PQdb(conn_); }

private:
    PGconn* conn_ = nullptr;
};

// Lends an idle connection, or opens a new one while open_ is below pool_size_. open_ counts idle,
// lent and opening connections alike, so what is borrowed must go through give_back() or its slot
// is lost.
PostgresStore::ConnPtr PostgresStore::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!available_.wait_for(lock, kAcquireWait, [&] { return !idle_.empty() || open_ < pool_size_; }))
        throw StoreError("no PostgreSQL connection became free");
    if (!idle_.empty()) {
        ConnPtr c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    // The slot is claimed under the lock but the connection is opened outside it, since connecting
    // can take seconds and would hold up the other callers.
    ++open_;
    lock.unlock();
    try {
        return std::make_unique<Connection>(url_);
    } catch (...) {
        lock.lock();
        --open_;
        available_.notify_one();
        throw;
    }
}

// Closes a broken connection and frees its slot, so that a later acquire() opens a fresh one.
// Either way there is room for one more borrower, hence a single notify.
void PostgresStore::give_back(ConnPtr conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn->broken()) {
        --open_;
        conn.reset();
    } else {
        idle_.push_back(std::move(conn));
    }
    available_.notify_one();
}

// Runs work on a pooled connection and returns its result. work may run up to five times, so it
// must build its result afresh, and it must return a value even when there is nothing to report.
// Without in_transaction each statement commits by itself, so a change spread over two statements
// would not be atomic. Errors from acquire() arise outside the try and reach the caller without a
// retry.
template <class F>
auto PostgresStore::run(F&& work, bool in_transaction) {
    for (int attempt = 1;; ++attempt) {
        ConnPtr conn = acquire();
        try {
            if (in_transaction) conn->exec("BEGIN");
            auto result = work(*conn);
            if (in_transaction) conn->exec("COMMIT");
            give_back(std::move(conn));
            return result;
        } catch (const StoreError& e) {
            // A failed statement leaves the transaction open but aborted, and the next borrower
            // would inherit it. If ROLLBACK fails too, the first error is still the one reported.
            if (in_transaction && !conn->broken()) {
                try {
                    conn->exec("ROLLBACK");
                } catch (const StoreError&) {
                }
            }
            const bool was_broken = conn->broken();
            give_back(std::move(conn));
            // 40001 is a serialization failure and 40P01 a deadlock; PostgreSQL has undone the
            // transaction in both, so a new try can succeed.
            const auto* pg = dynamic_cast<const PgError*>(&e);
            // Every operation is idempotent, so one whose commit was lost with
            // its connection can safely run again.
            const bool retry = was_broken || (pg && (pg->sqlstate == "40001" || pg->sqlstate == "40P01"));
            if (!retry || attempt >= kAttempts) throw;
        }
    }
}

// Connects, brings the schema up to date and starts the committer. A pool size of 0 counts as 1,
// since acquire() could otherwise never open a connection.
PostgresStore::PostgresStore(const std::string& url, StoreOptions options)
    : url_(url),
      options_(with_defaults(std::move(options))),
      pool_size_(options_.pool_size == 0 ? 1 : options_.pool_size) {
    auto conn = acquire();
    description_ = "PostgreSQL " + conn->where();
    give_back(std::move(conn));
    bool migrated = false;
    try {
        run(
            [&](Connection& c) {
                c.exec(kSetupLock);
                c.exec(kSchema);
                // On a new database kSchema has just made the column, so nothing is migrated. On
                // an older one CREATE TABLE IF NOT EXISTS left the table as it was, and the column
                // is still absent.
                migrated = PQntuples(c.exec(kHasCounters).get()) == 0;
                if (migrated) c.exec(kMigrate);
                // Must follow the migration, which adds last_seen to an older assignments table.
                c.exec("CREATE INDEX IF NOT EXISTS assignments_by_last_seen ON assignments(last_seen)");
                c.exec(kGroupFunction);
                c.exec(SpendSql::table());
                return 0;
            },
            true);
        // Kept for groups and not counted in open_, so the store can hold pool_size_ + 1
        // connections and a group does not wait for the pool.
        group_conn_ = std::make_unique<Connection>(url_);
    } catch (const StoreError& e) {
        throw StoreError(std::string("cannot use PostgreSQL store: ") + e.what());
    }
    if (migrated) options_.log("store: " + description_ + " now keeps user counters and leases");
    // Started last, when what the thread uses is ready: an exception after this point would
    // destroy a joinable std::thread, which ends the process.
    thread_ = std::thread([this] { committer(); });
}

PostgresStore::~PostgresStore() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable()) thread_.join();  // finishes what was queued
}

// Makes the configured list the active one in a single transaction, so a group sees either the old
// list or the new one. Servers missing from the config stay in the table as inactive: their users
// keep their places, but no new places are given there.
void PostgresStore::apply_config(const ServerConfig& config) {
    run(
        [&](Connection& c) {
            c.exec(kSetupLock);
            c.exec(kLockServers);
            c.exec("UPDATE servers SET active = false");
            long long position = 0;
            // A server with 12 users whose capacity is cut to 10 gets configured 10 and capacity
            // 12. It counts as full, and the limit falls with each user who leaves until it
            // reaches 10. position follows the order of the config and breaks ties when a place is
            // chosen.
            for (const auto& s : config.servers) {
                c.exec(
                    "INSERT INTO servers (server_id, api_key, capacity, configured, position, active, used) "
                    "VALUES ($1, $2, $3, $3, $4, true, 0) ON CONFLICT (server_id) DO UPDATE SET "
                    "api_key = excluded.api_key, configured = excluded.configured, "
                    "capacity = greatest(excluded.configured, servers.used), "
                    "position = excluded.position, active = true",
                    {s.server_id, s.api_key, std::to_string(s.capacity), std::to_string(position++)});
            }
            return 0;
        },
        true);
}

// Queues one op, 'a' to assign or 'r' to release, and blocks until its group is settled. Callers
// that arrive while a group is running wait for a later one.
PostgresStore::Outcome PostgresStore::submit(char kind, const std::string& user_id) {
    std::future<Outcome> done;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (stopping_) throw StoreError("the store is closing");
        queue_.push_back(Op{kind, user_id, {}});
        // Taken under the lock, because the committer may move the op out of the queue as soon as
        // the lock is released.
        done = queue_.back().done.get_future();
    }
    queued_.notify_one();
    return done.get();  // rethrows the group's failure
}

void PostgresStore::committer() {
    for (;;) {
        std::deque<Op> group;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // An empty queue here means the store is stopping; ops queued before that are still
            // run and answered first.
            if (queue_.empty()) return;
            // A user's second request waits for the next group: within one,
            // each user's requests are applied as a set.
            std::set<std::string> users;
            // Queued users A, B, A, C give the groups A B and A C: the repeated user ends the
            // first group, so no op overtakes an earlier one.
            while (!queue_.empty() && group.size() < kMaxGroup && users.insert(queue_.front().user_id).second) {
                group.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        run_group(group);
    }
}

// Applies a group as one call and settles each op's promise, with its own outcome or with the
// shared error. It runs on the committer thread alone, so group_conn_ needs no lock.
void PostgresStore::run_group(std::deque<Op>& group) {
    std::vector<std::string> kinds, users;
    for (const auto& op : group) {
        kinds.emplace_back(1, op.kind);
        users.push_back(op.user_id);
    }
    // Computed once, so a retried group carries the same last_seen time. Both arrays keep the
    // group's order, which is how out_index, counted from 1, finds its op again.
    const std::vector<std::string> params = {array_literal(kinds), array_literal(users),
                                             seconds_text(options_.clock())};
    std::vector<Outcome> outcomes(group.size());
    for (int attempt = 1;; ++attempt) {
        try {
            if (!group_conn_ || group_conn_->broken()) {
                group_conn_.reset();
                group_conn_ = std::make_unique<Connection>(url_);
            }
            auto r = group_conn_->exec(kCallGroup, params);
            for (int i = 0; i < PQntuples(r.get()); ++i) {
                const size_t index = static_cast<size_t>(std::stoi(PQgetvalue(r.get(), i, 0))) - 1;
                if (index >= outcomes.size()) continue;
                // Without a place out_server is NULL, which PQgetvalue returns as an empty string,
                // so out_done has to decide. An assign that found no room leaves the optional
                // empty and is not an error.
                const bool done = std::strcmp(PQgetvalue(r.get(), i, 3), "t") == 0;
                if (group[index].kind == 'a') {
                    if (done) outcomes[index].assignment = Assignment{PQgetvalue(r.get(), i, 1), PQgetvalue(r.get(), i, 2)};
                } else {
                    outcomes[index].released = done;
                }
            }
            break;
        } catch (const StoreError& e) {
            const bool was_broken = !group_conn_ || group_conn_->broken();
            const auto* pg = dynamic_cast<const PgError*>(&e);
            // Every operation is idempotent, so a group whose commit was lost
            // with its connection can safely run again.
            const bool retry = was_broken || (pg && (pg->sqlstate == "40001" || pg->sqlstate == "40P01" ||
                                                     pg->sqlstate == kUniqueViolation));
            if (!retry || attempt >= kAttempts) {
                // From here healthy() tests with a commit until a write succeeds.
                write_failed_ = true;
                const auto error = std::current_exception();
                for (auto& op : group) op.done.set_exception(error);
                return;
            }
            outcomes.assign(group.size(), Outcome{});
        }
    }
    write_failed_ = false;
    for (size_t i = 0; i < group.size(); ++i) group[i].done.set_value(std::move(outcomes[i]));
}

std::optional<Assignment> PostgresStore::assign(const std::string& user_id) {
    return submit('a', user_id).assignment;
}

bool PostgresStore::release(const std::string& user_id) { return submit('r', user_id).released; }

// Frees the places last seen before cutoff: 2500 stale rows go in rounds of 1000, 1000 and 500,
// and the short round ends the loop. A round's transaction ends before the next begins, which lets
// go of the server rows.
long long PostgresStore::expire(std::chrono::system_clock::time_point cutoff) {
    long long total = 0;
    // In chunks, so that groups get their turns between them.
    for (;;) {
        const long long freed = run(
            [&](Connection& c) {
                c.exec(kLockServers);
                auto r = c.exec(kExpire, {seconds_text(cutoff), std::to_string(kExpireChunk)});
                long long n = 0;
                for (int i = 0; i < PQntuples(r.get()); ++i) n += std::stoll(PQgetvalue(r.get(), i, 0));
                return n;
            },
            true);
        total += freed;
        if (freed < kExpireChunk) return total;
    }
}

// Reads the counters instead of counting assignments, so the work grows with the servers and not
// the users. Inactive servers are included.
std::map<std::string, long long> PostgresStore::counts() {
    return run(
        [](Connection& c) {
            auto r = c.exec("SELECT server_id, used FROM servers");
            std::map<std::string, long long> out;
            for (int i = 0; i < PQntuples(r.get()); ++i)
                out[PQgetvalue(r.get(), i, 0)] = std::stoll(PQgetvalue(r.get(), i, 1));
            return out;
        },
        false);
}

std::vector<CounterMismatch> PostgresStore::check_counters(bool repair) {
    return run(
        [&](Connection& c) {
            // Keeps groups and sweeps from changing places between the comparison and the repair.
            c.exec(kLockServers);
            auto r = c.exec(
                "SELECT s.server_id, s.used, (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id) "
                "FROM servers s ORDER BY s.server_id");
            std::vector<CounterMismatch> out;
            for (int i = 0; i < PQntuples(r.get()); ++i) {
                CounterMismatch m{PQgetvalue(r.get(), i, 0), std::stoll(PQgetvalue(r.get(), i, 1)),
                                  std::stoll(PQgetvalue(r.get(), i, 2))};
                if (m.counter != m.rows) out.push_back(m);
            }
            // A counter of 7 over 5 rows becomes used 5. capacity is set in the same statement
            // because the CHECK ties it to used. The returned list keeps the values found before
            // the repair.
            if (repair)
                for (const auto& m : out)
                    c.exec("UPDATE servers SET used = $2, capacity = greatest(configured, $2) WHERE server_id = $1",
                           {m.server_id, std::to_string(m.rows)});
            return out;
        },
        true);
}

std::optional<Assignment> PostgresStore::find(const std::string& user_id) {
    return run(
        [&](Connection& c) {
            auto r = c.exec(kFind, {user_id});
            if (PQntuples(r.get()) == 0) return std::optional<Assignment>();
            return std::optional<Assignment>(Assignment{PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1)});
        },
        false);
}

bool PostgresStore::count_spend(const std::string& user_id, Spend kind, SpendPeriod at, const SpendCaps& caps) {
    const long long hour_cap = kind == Spend::Image ? caps.images_per_hour : caps.chats_per_hour;
    const long long day_cap = kind == Spend::Image ? caps.images_per_day : std::numeric_limits<long long>::max();
    return run(
        [&](Connection& c) {
            auto r = c.exec(SpendSql::count(kind), {user_id, std::to_string(at.day), std::to_string(at.hour),
                                                     std::to_string(hour_cap), std::to_string(day_cap)});
            // The caps go along as parameters, and whether a row comes back is the whole answer:
            // none gives false.
            return PQntuples(r.get()) > 0;
        },
        false);
}

void PostgresStore::give_back_spend(const std::string& user_id, Spend kind, SpendPeriod at) {
    run(
        [&](Connection& c) {
            c.exec(SpendSql::give_back(kind), {user_id, std::to_string(at.day), std::to_string(at.hour)});
            return 0;
        },
        false);
}

SpendCounts PostgresStore::spend(const std::string& user_id, SpendPeriod at) {
    return run(
        [&](Connection& c) {
            auto r = c.exec(SpendSql::read(), {user_id, std::to_string(at.day), std::to_string(at.hour)});
            SpendCounts out;
            if (PQntuples(r.get()) == 0) return out;
            auto num = [&](int col) { return std::stoll(PQgetvalue(r.get(), 0, col)); };
            // Filled by position, so the columns of SpendSql::read() and the fields of SpendCounts
            // must stay in the same order.
            out = {num(0), num(1), num(2), num(3)};
            return out;
        },
        false);
}

long long PostgresStore::forget_spend_before(long long day) {
    long long total = 0;
    for (;;) {
        const long long dropped = run(
            [&](Connection& c) {
                auto r = c.exec(SpendSql::forget(), {std::to_string(day), std::to_string(kExpireChunk)});
                return std::stoll(PQcmdTuples(r.get()));
            },
            true);
        total += dropped;
        if (dropped < kExpireChunk) return total;
    }
}

// Reports a StoreError as false, including the one from a pool with no connection free within five
// seconds, so a busy pool can also read as unhealthy.
bool PostgresStore::healthy() {
    try {
        if (write_failed_) {
            // Only a commit that succeeds shows that writing works again.
            run(
                [](Connection& c) {
                    // txid_current() makes the transaction take an id, which a plain read such as
                    // SELECT 1 does not.
                    c.exec("SELECT txid_current()");
                    return 0;
                },
                true);
            write_failed_ = false;
        } else {
            run(
                [](Connection& c) {
                    c.exec("SELECT 1");
                    return 0;
                },
                false);
        }
        return true;
    } catch (const StoreError&) {
        return false;
    }
}

std::string PostgresStore::describe() const { return description_; }

}  // namespace orlune_server
