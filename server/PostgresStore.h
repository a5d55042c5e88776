#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Store.h"

struct pg_conn;

namespace orlune_server {

// The shared store for several backend processes: PostgreSQL through libpq.
// An assignment locks the row of the server it fills and only then counts
// its users and inserts, so processes on several machines never over-fill a
// server, while assignments to different servers go ahead in parallel. A small pool of connections serves the
// request threads; a broken connection is replaced on its next use.
class PostgresStore : public Store {
public:
    explicit PostgresStore(const std::string& url, size_t pool_size = 8);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    void apply_config(const ServerConfig& config) override;
    std::optional<Assignment> assign(const std::string& user_id) override;
    bool release(const std::string& user_id) override;
    std::map<std::string, long long> counts() override;
    std::optional<Assignment> find(const std::string& user_id) override;
    bool healthy() override;
    std::string describe() const override;

    class Connection;

private:
    using ConnPtr = std::unique_ptr<Connection>;
    ConnPtr acquire();
    void give_back(ConnPtr conn);
    // Runs `work` (in one transaction when asked), again on a serialization
    // failure, a deadlock or a connection that broke under it.
    template <class F>
    auto run(F&& work, bool in_transaction);

    std::string url_;
    std::string description_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<ConnPtr> idle_;
    size_t open_ = 0;
    size_t pool_size_;
};

}  // namespace orlune_server
