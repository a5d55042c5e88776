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

// What an account spends: one rendered image or one chat answer.
enum class Spend { Image, Chat };

// The UTC hour and day a unit of spend is counted in (hours and days since 1970).
struct SpendPeriod {
    long long hour = 0;
    long long day = 0;
};
SpendPeriod spend_period(std::chrono::system_clock::time_point t);

struct SpendCaps {
    long long images_per_hour = 240;
    long long images_per_day = 2000;
    long long chats_per_hour = 240;
};

// An account's spend in the current hour and day.
struct SpendCounts {
    long long hour_images = 0;
    long long hour_chats = 0;
    long long day_images = 0;
    long long day_chats = 0;
};

// The statements of the spend counters, with $1.. parameters: one row per
// account and UTC day that also holds the current hour's counts.
// count: ($1 user, $2 day, $3 hour, $4 hour cap, $5 day cap) -> a row when counted;
// give back: ($1 user, $2 day, $3 hour); read: ($1 user, $2 day, $3 hour).
struct SpendSql {
    static const char* table();
    static const char* count(Spend kind);
    static const char* give_back(Spend kind);
    static const char* read();
    // $1: the first day kept, $2: the most rows dropped in one statement.
    static const char* forget();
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

    // Counts one unit of `kind` for the account in `at` when that stays within
    // `caps` (checked and counted in one statement, so every process on one
    // store shares the caps); false, counting nothing, when a cap is reached.
    virtual bool count_spend(const std::string& user_id, Spend kind, SpendPeriod at, const SpendCaps& caps) = 0;
    // Takes back a unit counted in `at` (the upstream failed: it was not spent).
    virtual void give_back_spend(const std::string& user_id, Spend kind, SpendPeriod at) = 0;
    virtual SpendCounts spend(const std::string& user_id, SpendPeriod at) = 0;
    // Drops the spend rows of days before `day` (no cap looks at them again);
    // the number dropped.
    virtual long long forget_spend_before(long long day) = 0;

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
