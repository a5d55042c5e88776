#pragma once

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

// Where assignments live. A server's user count is always derived from the
// assignments themselves, so the two can never drift apart. Every method is
// one transaction and may be called from any number of threads at once.
class Store {
public:
    virtual ~Store() = default;

    // Makes the configured servers the ones that take new users: their key names
    // and capacities are updated, new ones added; servers missing from the
    // config keep their users but get no new ones.
    virtual void apply_config(const ServerConfig& config) = 0;

    // The user's assignment; a user who holds one gets it back unchanged.
    // Otherwise the active server with the lowest share of its capacity in use
    // (earlier in the config on a tie) takes the user. Nothing when all are full.
    virtual std::optional<Assignment> assign(const std::string& user_id) = 0;

    // Frees the user's place; false when the user held none.
    virtual bool release(const std::string& user_id) = 0;

    // Users per server, for every server ever configured.
    virtual std::map<std::string, long long> counts() = 0;

    // The user's assignment, if any, without changing anything.
    virtual std::optional<Assignment> find(const std::string& user_id) = 0;

    // True when the store answers.
    virtual bool healthy() = 0;

    // A short description for the start-up line, without credentials.
    virtual std::string describe() const = 0;
};

// A `postgresql://` or `postgres://` URL opens PostgreSQL, anything else is a
// SQLite file path. Throws StoreError when the store cannot be opened or written.
std::unique_ptr<Store> open_store(const std::string& location);

bool is_postgres_location(const std::string& location);

}  // namespace orlune_server
