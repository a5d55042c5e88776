#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Store.h"

namespace orlune_server {

// Frees the places whose holders stopped renewing them: an assignment whose
// last_seen is more than the lease old, and drops spend counts older than
// yesterday. Runs sweep() once a period on a thread of its own; each sweep
// that frees or drops something writes one log line (a count, never a user id).
class LeaseSweeper {
public:
    struct Options {
        std::chrono::seconds lease = std::chrono::hours(24);
        std::chrono::milliseconds period = std::chrono::minutes(1);
        WallClock clock;                                // default: the system clock
        std::function<void(const std::string&)> log;  // default: standard error
    };

    LeaseSweeper(Store& store, Options options);
    ~LeaseSweeper();
    LeaseSweeper(const LeaseSweeper&) = delete;
    LeaseSweeper& operator=(const LeaseSweeper&) = delete;

    void start();
    void stop();

    // One sweep now; the places it freed. A store failure is logged and frees none.
    long long sweep();

    // Places freed since start.
    long long expired_total() const { return expired_total_; }

private:
    void loop();
    void forget_old_spend();

    Store& store_;
    Options options_;
    std::atomic<long long> expired_total_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orlune_server
