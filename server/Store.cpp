#include "Store.h"

#include "LogLine.h"
#include "PostgresStore.h"
#include "SqliteStore.h"

namespace orlune_server {

bool is_postgres_location(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

StoreOptions with_defaults(StoreOptions options) {
    if (!options.log) options.log = log_to_stderr;
    if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
    return options;
}

void repair_counters(Store& store, const StoreOptions& options) {
    for (const auto& m : store.check_counters(true))
        options.log("store: the user counter of server " + m.server_id + " was " + std::to_string(m.counter) +
                    " but it holds " + std::to_string(m.rows) + " users; repaired");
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
