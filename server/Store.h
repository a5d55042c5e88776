#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerConfig.h"

namespace orlune_server {

struct Assignment {
    std::string server_id;
    std::string api_key;
};

// The store could not be reached or refused the operation; nothing was changed.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct StoreOptions {
    // One whole line at a time, without credentials or user ids (default: standard error).
    std::function<void(const std::string&)> log;
    // The time written as an assignment's last_seen (default: the system clock).
    WallClock clock;
    size_t pool_size = 8;  // PostgreSQL connections for reads besides the committing one
};

// A server whose user counter disagrees with its assignment rows.
struct CounterMismatch {
    std::string server_id;
    long long counter = 0;
    long long rows = 0;
    bool operator==(const CounterMismatch& o) const {
        return server_id == o.server_id && counter == o.counter && rows == o.rows;
    }
};

// Where assignments live. Each server row keeps a `used` counter that every
// assignment and release changes in the same transaction as the assignment
// row, so a request costs the same however many users are held. Every method
// is one transaction and may be called from any number of threads at once.
//
// A server's `capacity` column is the limit in force: the configured capacity,
// or the users it holds when a config edit cut it below them (it then shrinks
// with each release until it is back at the configured one). So
// `used <= capacity` holds in every row and the database checks it.
class Store {
public:
    virtual ~Store() = default;

    // Makes the configured servers the ones that take new users: their key names
    // and capacities are updated, new ones added; servers missing from the
    // config keep their users but get no new ones.
    virtual void apply_config(const ServerConfig& config) = 0;

    // The user's assignment; a user who holds one gets it back unchanged and
    // its last_seen renewed. Otherwise the active server with the lowest share
    // of its capacity in use (earlier in the config on a tie) takes the user.
    // Nothing when all are full.
    virtual std::optional<Assignment> assign(const std::string& user_id) = 0;

    // Frees the user's place; false when the user held none.
    virtual bool release(const std::string& user_id) = 0;

    // Frees every place whose last_seen is before `cutoff`; the number freed.
    virtual long long expire(std::chrono::system_clock::time_point cutoff) = 0;

    // Users per server (the counters), for every server ever configured.
    virtual std::map<std::string, long long> counts() = 0;

    // Compares every counter with its rows (a full count: not for the request
    // path); with `repair`, sets the differing counters to the rows.
    virtual std::vector<CounterMismatch> check_counters(bool repair) = 0;

    // The user's assignment, if any, without changing anything.
    virtual std::optional<Assignment> find(const std::string& user_id) = 0;

    // False when the store cannot keep what it is given: it does not answer,
    // a write failed since the last one that succeeded, or its file is gone.
    virtual bool healthy() = 0;

    // A short description for the start-up line, without credentials.
    virtual std::string describe() const = 0;
};

// A `postgresql://` or `postgres://` URL opens PostgreSQL, anything else is a
// SQLite file path. An older store is brought to the current schema, and
// counters that disagree with the rows are repaired (one log line each).
// Throws StoreError when the store cannot be opened or written.
std::unique_ptr<Store> open_store(const std::string& location, StoreOptions options = {});

bool is_postgres_location(const std::string& location);

// Fills the defaults of `options` in; `repair_counters` logs what it repairs.
StoreOptions with_defaults(StoreOptions options);
void repair_counters(Store& store, const StoreOptions& options);

long long to_unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace orlune_server
