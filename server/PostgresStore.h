#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Store.h"

struct pg_conn;

namespace orlune_server {

// The shared store for several backend processes: PostgreSQL through libpq.
// Assignments and releases that arrive together go to the server as one
// function call in one transaction (group commit), committed with
// synchronous_commit on before any of them is answered. Every transaction
// that changes counters locks the server rows first, all of them and in
// server_id order, so processes on several machines never over-fill a server
// and never deadlock. Reads use a small pool of connections; a broken
// connection is replaced on its next use.
class PostgresStore : public Store {
public:
    explicit PostgresStore(const std::string& url, StoreOptions options = {});
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    void apply_config(const ServerConfig& config) override;
    std::optional<Assignment> assign(const std::string& user_id) override;
    bool release(const std::string& user_id) override;
    long long expire(std::chrono::system_clock::time_point cutoff) override;
    std::map<std::string, long long> counts() override;
    std::vector<CounterMismatch> check_counters(bool repair) override;
    std::optional<Assignment> find(const std::string& user_id) override;
    bool count_spend(const std::string& user_id, Spend kind, SpendPeriod at, const SpendCaps& caps) override;
    void give_back_spend(const std::string& user_id, Spend kind, SpendPeriod at) override;
    SpendCounts spend(const std::string& user_id, SpendPeriod at) override;
    long long forget_spend_before(long long day) override;
    bool healthy() override;
    std::string describe() const override;

    class Connection;

private:
    using ConnPtr = std::unique_ptr<Connection>;
    struct Outcome {
        std::optional<Assignment> assignment;
        bool released = false;
    };
    struct Op {
        char kind;  // 'a'ssign or 'r'elease
        std::string user_id;
        std::promise<Outcome> done;
    };

    ConnPtr acquire();
    void give_back(ConnPtr conn);
    // Runs `work` (in one transaction when asked), again on a serialization
    // failure, a deadlock or a connection that broke under it.
    template <class F>
    auto run(F&& work, bool in_transaction);

    Outcome submit(char kind, const std::string& user_id);
    void committer();
    void run_group(std::deque<Op>& group);

    std::string url_;
    StoreOptions options_;
    std::string description_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<ConnPtr> idle_;
    size_t open_ = 0;
    size_t pool_size_;

    std::mutex queue_mutex_;
    std::condition_variable queued_;
    std::deque<Op> queue_;
    bool stopping_ = false;
    ConnPtr group_conn_;  // the committer's own
    std::atomic<bool> write_failed_{false};
    std::thread thread_;
};

}  // namespace orlune_server
