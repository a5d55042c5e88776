#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devstack {

// A small script of trouble shared by the fakes: force a status for the next
// N requests, or make every answer wait. Each fake calls intercept() at the
// start of its handlers.
class FailureHook {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The next `count` requests answer `status`. An empty body takes the
    // fake's own error body for that status (the service's error shape).
    void fail_next(int status, int count = 1, std::string body = {}, Headers headers = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        remaining_ = count;
        body_ = std::move(body);
        headers_ = std::move(headers);
    }

    // Every answer waits this long first (zero: no wait).
    void set_delay(std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> lock(mutex_);
        delay_ = delay;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        remaining_ = 0;
        delay_ = std::chrono::milliseconds(0);
    }

    int failures_left() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return remaining_;
    }

    // Waits the delay; when a forced failure is due, writes it into `res` and
    // returns true (the handler then returns at once).
    bool intercept(httplib::Response& res, const std::function<std::string(int)>& error_body) {
        std::chrono::milliseconds delay;
        bool fail = false;
        int status = 0;
        std::string body;
        Headers headers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delay = delay_;
            if (remaining_ > 0) {
                --remaining_;
                fail = true;
                status = status_;
                body = body_;
                headers = headers_;
            }
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (!fail) return false;
        res.status = status;
        for (const auto& [k, v] : headers) res.set_header(k.c_str(), v);
        res.set_content(body.empty() ? error_body(status) : body, "application/json");
        return true;
    }

private:
    mutable std::mutex mutex_;
    int status_ = 500;
    int remaining_ = 0;
    std::string body_;
    Headers headers_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace devstack
