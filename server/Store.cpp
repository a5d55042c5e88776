#include "Store.h"

#include "PostgresStore.h"
#include "SqliteStore.h"

namespace orlune_server {

bool is_postgres_location(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> open_store(const std::string& location) {
    if (is_postgres_location(location)) return std::make_unique<PostgresStore>(location);
    return std::make_unique<SqliteStore>(location);
}

}  // namespace orlune_server
