#include "PostgresStore.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstring>

namespace orlune_server {

namespace {

constexpr auto kAcquireWait = std::chrono::seconds(5);
constexpr int kAttempts = 5;
// Serialises schema creation and server-list updates between processes.
constexpr const char* kSetupLock = "SELECT pg_advisory_xact_lock(4710580239)";

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS servers (
    server_id TEXT PRIMARY KEY,
    api_key   TEXT NOT NULL,
    capacity  BIGINT NOT NULL,
    position  BIGINT NOT NULL,
    active    BOOLEAN NOT NULL
);
CREATE TABLE IF NOT EXISTS assignments (
    user_id     TEXT PRIMARY KEY,
    server_id   TEXT NOT NULL REFERENCES servers(server_id),
    assigned_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS assignments_by_server ON assignments(server_id);
)sql";

const char* kFind =
    "SELECT a.server_id, s.api_key FROM assignments a JOIN servers s ON s.server_id = a.server_id "
    "WHERE a.user_id = $1";

// apply_config locks every server row, in one order, before it changes them.
const char* kLockServers =
    "SELECT count(*) FROM (SELECT 1 FROM servers ORDER BY server_id FOR UPDATE) AS locked";

// Servers with room, least loaded first, as this moment's snapshot sees them.
const char* kCandidates =
    "SELECT server_id, api_key FROM ("
    "  SELECT s.server_id, s.api_key, s.capacity, s.position,"
    "         (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id) AS used"
    "  FROM servers s WHERE s.active) AS t "
    "WHERE used < capacity ORDER BY used::float8 / capacity, position";

// A user goes into a server only while its row is locked, and the room is
// counted after the lock is held (a new statement sees every commit made
// before), so no two assigners, in any process, can both take its last place.
const char* kTryLock = "SELECT 1 FROM servers WHERE server_id = $1 AND active FOR UPDATE SKIP LOCKED";
const char* kLock = "SELECT 1 FROM servers WHERE server_id = $1 AND active FOR UPDATE";
const char* kHasRoom =
    "SELECT 1 FROM servers s WHERE s.server_id = $1 AND s.active "
    "AND s.capacity > (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id)";

constexpr const char* kUniqueViolation = "23505";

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
        exec("SET statement_timeout = 10000; SET lock_timeout = 10000; SET client_min_messages = warning");
    }
    ~Connection() { PQfinish(conn_); }

    bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }

    ResultPtr exec(const char* sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (const auto& p : params) {
            values.push_back(p.c_str());
            lengths.push_back(static_cast<int>(p.size()));
        }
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

PostgresStore::ConnPtr PostgresStore::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!available_.wait_for(lock, kAcquireWait, [&] { return !idle_.empty() || open_ < pool_size_; }))
        throw StoreError("no PostgreSQL connection became free");
    if (!idle_.empty()) {
        ConnPtr c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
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
            if (in_transaction && !conn->broken()) {
                try {
                    conn->exec("ROLLBACK");
                } catch (const StoreError&) {
                }
            }
            const bool was_broken = conn->broken();
            give_back(std::move(conn));
            const auto* pg = dynamic_cast<const PgError*>(&e);
            // Every operation is idempotent, so one whose commit was lost with
            // its connection can safely run again.
            const bool retry = was_broken || (pg && (pg->sqlstate == "40001" || pg->sqlstate == "40P01"));
            if (!retry || attempt >= kAttempts) throw;
        }
    }
}

PostgresStore::PostgresStore(const std::string& url, size_t pool_size)
    : url_(url), pool_size_(pool_size == 0 ? 1 : pool_size) {
    auto conn = acquire();
    description_ = "PostgreSQL " + conn->where();
    give_back(std::move(conn));
    try {
        run(
            [](Connection& c) {
                c.exec(kSetupLock);
                c.exec(kSchema);
                return 0;
            },
            true);
    } catch (const StoreError& e) {
        throw StoreError(std::string("cannot use PostgreSQL store: ") + e.what());
    }
}

PostgresStore::~PostgresStore() = default;

void PostgresStore::apply_config(const ServerConfig& config) {
    run(
        [&](Connection& c) {
            c.exec(kSetupLock);
            c.exec(kLockServers);
            c.exec("UPDATE servers SET active = false");
            long long position = 0;
            for (const auto& s : config.servers) {
                c.exec(
                    "INSERT INTO servers (server_id, api_key, capacity, position, active) "
                    "VALUES ($1, $2, $3, $4, true) ON CONFLICT (server_id) DO UPDATE SET "
                    "api_key = excluded.api_key, capacity = excluded.capacity, "
                    "position = excluded.position, active = true",
                    {s.server_id, s.api_key, std::to_string(s.capacity), std::to_string(position++)});
            }
            return 0;
        },
        true);
}

namespace {

std::optional<Assignment> first_assignment(const PGresult* r) {
    if (PQntuples(r) == 0) return std::nullopt;
    return Assignment{PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 1)};
}

}  // namespace

std::optional<Assignment> PostgresStore::assign(const std::string& user_id) {
    for (int attempt = 1;; ++attempt) {
        if (auto existing = find(user_id)) return existing;
        try {
            return run(
                [&](Connection& c) -> std::optional<Assignment> {
                    auto candidates = c.exec(kCandidates);
                    const int n = PQntuples(candidates.get());
                    // First the servers nobody else is filling right now, so that
                    // assigners in parallel spread over the servers; then wait in turn.
                    for (const char* lock : {kTryLock, kLock}) {
                        for (int i = 0; i < n; ++i) {
                            const std::string id = PQgetvalue(candidates.get(), i, 0);
                            if (PQntuples(c.exec(lock, {id}).get()) == 0) continue;
                            if (PQntuples(c.exec(kHasRoom, {id}).get()) == 0) continue;
                            c.exec("INSERT INTO assignments (user_id, server_id) VALUES ($1, $2)",
                                   {user_id, id});
                            return Assignment{id, PQgetvalue(candidates.get(), i, 1)};
                        }
                    }
                    return std::nullopt;
                },
                true);
        } catch (const PgError& e) {
            // The same user was placed by another request meanwhile: answer with that.
            if (e.sqlstate != kUniqueViolation || attempt >= kAttempts) throw;
        }
    }
}

bool PostgresStore::release(const std::string& user_id) {
    return run(
        [&](Connection& c) {
            auto r = c.exec("DELETE FROM assignments WHERE user_id = $1", {user_id});
            return std::strcmp(PQcmdTuples(r.get()), "0") != 0;
        },
        false);
}

std::map<std::string, long long> PostgresStore::counts() {
    return run(
        [](Connection& c) {
            auto r = c.exec(
                "SELECT s.server_id, (SELECT count(*) FROM assignments a WHERE a.server_id = s.server_id) "
                "FROM servers s");
            std::map<std::string, long long> out;
            for (int i = 0; i < PQntuples(r.get()); ++i)
                out[PQgetvalue(r.get(), i, 0)] = std::stoll(PQgetvalue(r.get(), i, 1));
            return out;
        },
        true);
}

std::optional<Assignment> PostgresStore::find(const std::string& user_id) {
    return run([&](Connection& c) { return first_assignment(c.exec(kFind, {user_id}).get()); }, false);
}

bool PostgresStore::healthy() {
    try {
        ConnPtr conn = acquire();
        bool ok = true;
        try {
            conn->exec("SELECT 1");
        } catch (const StoreError&) {
            ok = false;
        }
        give_back(std::move(conn));
        return ok;
    } catch (const StoreError&) {
        return false;
    }
}

std::string PostgresStore::describe() const { return description_; }

}  // namespace orlune_server
