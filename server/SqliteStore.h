#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "Store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orlune_server {

// The embedded store: one SQLite file in WAL mode with synchronous=FULL.
// Requests that arrive together share one BEGIN IMMEDIATE transaction on the
// store's own thread (group commit), so the disk flush before the answers is
// paid once per group; other processes on the same file wait for the lock
// (busy_timeout).
class SqliteStore : public Store {
public:
    explicit SqliteStore(const std::string& path, StoreOptions options = {});
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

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

private:
    class Statement;
    class Transaction;
    struct Job {
        std::function<void()> work;  // runs on the store's thread, inside a transaction
        std::promise<void> done;     // kept until that transaction has committed
    };

    // Runs `work` in the next transaction and waits until it is committed.
    void submit(std::function<void()> work);
    void worker();
    static int on_wal_commit(void* self, sqlite3* db, const char* name, int pages);
    void run_batch(std::deque<Job>& batch);
    void close();

    void migrate();
    bool file_is_ours() const;
    void exec(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    [[noreturn]] void fail(const std::string& what);
    std::optional<Assignment> find_locked(const std::string& user_id);

    std::string path_;
    StoreOptions options_;
    sqlite3* db_ = nullptr;
    // The file opened, to tell when the path no longer leads to it.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::atomic<bool> write_failed_{false};
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
    int wal_pages_ = 0;  // in the write-ahead log after the last commit; the store's thread only
    sqlite3_stmt* find_stmt_ = nullptr;
    sqlite3_stmt* choose_stmt_ = nullptr;
    sqlite3_stmt* insert_stmt_ = nullptr;
    sqlite3_stmt* delete_stmt_ = nullptr;
    sqlite3_stmt* renew_stmt_ = nullptr;
    sqlite3_stmt* take_stmt_ = nullptr;
    sqlite3_stmt* give_stmt_ = nullptr;
    sqlite3_stmt* count_image_stmt_ = nullptr;
    sqlite3_stmt* count_chat_stmt_ = nullptr;
    sqlite3_stmt* return_image_stmt_ = nullptr;
    sqlite3_stmt* return_chat_stmt_ = nullptr;
    sqlite3_stmt* read_spend_stmt_ = nullptr;
    sqlite3_stmt* forget_spend_stmt_ = nullptr;
};

}  // namespace orlune_server
