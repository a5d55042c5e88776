/*
 * Runs a background thread that has the Store drop stale assignments and old spend counts. start()
 * launches loop(), which sweeps at once and then again after each wait; sweep() also works when
 * called directly, without the thread. stop() sets stopping_ under mutex_ and signals wake_, which
 * cuts a wait short before the join. Both store steps catch StoreError, so a store failure costs
 * one round and not the thread.
 */
#include "LeaseSweeper.h"

#include "LogLine.h"

namespace orlune_server {

namespace {

// 86400 s gives "24 h"; 5400 s is not a whole number of hours and gives "5400 s".
std::string hours_text(std::chrono::seconds lease) {
    const auto s = lease.count();
    if (s % 3600 == 0) return std::to_string(s / 3600) + " h";
    return std::to_string(s) + " s";
}

}  // namespace

LeaseSweeper::LeaseSweeper(Store& store, Options options) : store_(store), options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    if (!options_.log) options_.log = log_to_stderr;
}

LeaseSweeper::~LeaseSweeper() { stop(); }

void LeaseSweeper::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void LeaseSweeper::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

long long LeaseSweeper::sweep() {
    long long freed = 0;
    try {
        freed = store_.expire(options_.clock() - options_.lease);
    } catch (const StoreError& e) {
        options_.log(std::string("lease sweep failed: ") + e.what());
        return 0;
    }
    forget_old_spend();
    if (freed > 0) {
        expired_total_ += freed;
        options_.log("lease sweep: released " + std::to_string(freed) + " place" + (freed == 1 ? "" : "s") +
                     " not renewed for " + hours_text(options_.lease));
    }
    return freed;
}

void LeaseSweeper::forget_old_spend() {
    // Yesterday stays: another process's clock may still count in it.
    const long long first_kept = spend_period(options_.clock()).day - 1;
    try {
        const long long dropped = store_.forget_spend_before(first_kept);
        if (dropped > 0)
            options_.log("spend sweep: dropped the counts of " + std::to_string(dropped) + " account-day" +
                         (dropped == 1 ? "" : "s") + " before yesterday");
    } catch (const StoreError& e) {
        options_.log(std::string("spend sweep failed: ") + e.what());
    }
}

void LeaseSweeper::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The mutex is free during the sweep so that stop() can set the flag meanwhile; the
        // predicate below then sees it without waiting.
        lock.unlock();
        sweep();
        lock.lock();
        wake_.wait_for(lock, options_.period, [&] { return stopping_; });
    }
}

}  // namespace orlune_server
