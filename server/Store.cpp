/*
 * Chooses the database behind a location string and holds the option defaults, time conversions
 * and SQL texts that go with it. open_store fills the missing options, builds the PostgreSQL or
 * SQLite store, then compares and repairs its user counters before handing it over. The spend
 * statements test their caps and count in one step, so no separate read can go stale in between.
 */
#include "Store.h"

#include "LogLine.h"
#include "PostgresStore.h"
#include "SqliteStore.h"

namespace orlune_server {

bool is_postgres_location(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

StoreOptions with_defaults(StoreOptions options) {
    // An empty std::function throws when called, so both are filled before a store or
    // repair_counters uses them.
    if (!options.log) options.log = log_to_stderr;
    if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
    return options;
}

void repair_counters(Store& store, const StoreOptions& options) {
    for (const auto& m : store.check_counters(true))
        options.log("store: the user counter of server " + m.server_id + " was " + std::to_string(m.counter) +
                    " but it holds " + std::to_string(m.rows) + " users; repaired");
}

SpendPeriod spend_period(std::chrono::system_clock::time_point t) {
    const long long s = to_unix_seconds(t);
    // Whole divisions: 90000 seconds after the epoch is hour 25, day 1.
    return {s / 3600, s / 86400};
}

// One row per account and day: the day's counts, and the counts of the hour
// it last counted in (a later hour starts those over). Giving back never
// goes below zero, and an hour that has passed keeps its counts.
const char* SpendSql::table() {
    return "CREATE TABLE IF NOT EXISTS spend (\n"
           "    user_id     TEXT NOT NULL,\n"
           "    day         BIGINT NOT NULL,\n"
           "    hour        BIGINT NOT NULL,\n"
           "    day_images  BIGINT NOT NULL DEFAULT 0,\n"
           "    day_chats   BIGINT NOT NULL DEFAULT 0,\n"
           "    hour_images BIGINT NOT NULL DEFAULT 0,\n"
           "    hour_chats  BIGINT NOT NULL DEFAULT 0,\n"
           "    PRIMARY KEY (user_id, day)\n"
           ")";
}

// With an hour cap of 4, a row at 3 goes to 4 and returns its day; the next try in that hour fails
// the WHERE, changes nothing and returns no row. SET reads the old row, so hour = $3 does not
// disturb the CASE tests.
const char* SpendSql::count(Spend kind) {
    // The row is locked by the update, so counts from several processes queue
    // and each sees the one before it.
    if (kind == Spend::Image)
        return "INSERT INTO spend (user_id, day, hour, day_images, hour_images) VALUES ($1, $2, $3, 1, 1) "
               "ON CONFLICT (user_id, day) DO UPDATE SET day_images = spend.day_images + 1, "
               "hour_images = CASE WHEN spend.hour = $3 THEN spend.hour_images + 1 ELSE 1 END, "
               "hour_chats = CASE WHEN spend.hour = $3 THEN spend.hour_chats ELSE 0 END, hour = $3 "
               "WHERE (spend.hour <> $3 OR spend.hour_images < $4) AND spend.day_images < $5 RETURNING day";
    return "INSERT INTO spend (user_id, day, hour, day_chats, hour_chats) VALUES ($1, $2, $3, 1, 1) "
           "ON CONFLICT (user_id, day) DO UPDATE SET day_chats = spend.day_chats + 1, "
           "hour_chats = CASE WHEN spend.hour = $3 THEN spend.hour_chats + 1 ELSE 1 END, "
           "hour_images = CASE WHEN spend.hour = $3 THEN spend.hour_images ELSE 0 END, hour = $3 "
           "WHERE (spend.hour <> $3 OR spend.hour_chats < $4) AND spend.day_chats < $5 RETURNING day";
}

// $3 is the hour the unit was counted in: once the row has moved on from hour 10 to 11, the day
// count still drops by one but hour 11 keeps its own.
const char* SpendSql::give_back(Spend kind) {
    if (kind == Spend::Image)
        return "UPDATE spend SET day_images = CASE WHEN day_images > 0 THEN day_images - 1 ELSE 0 END, "
               "hour_images = CASE WHEN hour = $3 AND hour_images > 0 THEN hour_images - 1 ELSE hour_images END "
               "WHERE user_id = $1 AND day = $2";
    return "UPDATE spend SET day_chats = CASE WHEN day_chats > 0 THEN day_chats - 1 ELSE 0 END, "
           "hour_chats = CASE WHEN hour = $3 AND hour_chats > 0 THEN hour_chats - 1 ELSE hour_chats END "
           "WHERE user_id = $1 AND day = $2";
}

// Counts left from another hour read as zero, while the day counts still show.
const char* SpendSql::read() {
    return "SELECT CASE WHEN hour = $3 THEN hour_images ELSE 0 END, "
           "CASE WHEN hour = $3 THEN hour_chats ELSE 0 END, day_images, day_chats "
           "FROM spend WHERE user_id = $1 AND day = $2";
}

// In chunks, so that counting requests get their turns between them.
const char* SpendSql::forget() {
    // PostgreSQL has no LIMIT on DELETE, so the inner SELECT picks at most $2 keys; a longer
    // backlog takes repeated runs.
    return "DELETE FROM spend WHERE (user_id, day) IN "
           "(SELECT user_id, day FROM spend WHERE day < $1 LIMIT $2)";
}

long long to_unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::unique_ptr<Store> open_store(const std::string& location, StoreOptions options) {
    options = with_defaults(std::move(options));
    std::unique_ptr<Store> store;
    if (is_postgres_location(location))
        store = std::make_unique<PostgresStore>(location, options);
    else
        store = std::make_unique<SqliteStore>(location, options);
    repair_counters(*store, options);
    return store;
}

}  // namespace orlune_server
