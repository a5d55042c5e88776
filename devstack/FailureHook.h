#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devstack {

// Every item a fault plan may hold, as the usage and the errors name them.
inline constexpr const char* kFaultPlanItems = "delay=MS, rate=R, status=N, non-json, retry-after=S";

// Trouble given on the command line:
// "delay=MS,rate=R,status=N,non-json,retry-after=S" in any order. rate is the
// share of requests that fail (0..1); it defaults to 1 when status or
// non-json is given, else 0. Failures answer `status` (500 by default) with
// the service's error body, or with non-json an HTML error page (status 200
// unless one is given). retry-after adds a Retry-After header of S seconds
// (any text) to each failure; alone it means status 429.
struct FaultPlan {
    std::chrono::milliseconds delay{0};
    double rate = 0;
    int status = 500;
    bool non_json = false;
    std::optional<std::string> retry_after;

    // Nothing, with the reason in `error`, when the text is not a valid plan.
    static std::optional<FaultPlan> parse(const std::string& text, std::string* error = nullptr);
};

// A small script of trouble shared by the fakes: force a status for the next
// N requests, fail a random share of them, or make every answer wait. Each
// fake calls intercept() at the start of its handlers.
class FailureHook {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The page a non-JSON failure answers with (text/html).
    static std::string html_error_page(int status);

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

    // Each later request fails with probability `rate`: status `status` with
    // the fake's error body, or with `non_json` an HTML page.
    void set_random_failures(double rate, int status = 500, bool non_json = false, Headers headers = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        random_rate_ = rate < 0 ? 0 : rate > 1 ? 1 : rate;
        random_status_ = status;
        random_non_json_ = non_json;
        random_headers_ = std::move(headers);
    }

    // The delay and the random failures of a plan.
    void apply(const FaultPlan& plan) {
        set_delay(plan.delay);
        Headers headers;
        if (plan.retry_after) headers.emplace_back("Retry-After", *plan.retry_after);
        set_random_failures(plan.rate, plan.status, plan.non_json, std::move(headers));
    }

    // Makes the random failures repeatable.
    void seed(std::uint64_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        random_.seed(value);
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        remaining_ = 0;
        delay_ = std::chrono::milliseconds(0);
        random_rate_ = 0;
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
        bool html = false;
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
            } else if (random_rate_ > 0 && (random_rate_ >= 1 || std::uniform_real_distribution<double>(
                                                                     0, 1)(random_) < random_rate_)) {
                fail = true;
                status = random_status_;
                html = random_non_json_;
                headers = random_headers_;
            }
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (!fail) return false;
        res.status = status;
        for (const auto& [k, v] : headers) res.set_header(k.c_str(), v);
        if (html)
            res.set_content(html_error_page(status), "text/html; charset=utf-8");
        else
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
    double random_rate_ = 0;
    int random_status_ = 500;
    bool random_non_json_ = false;
    Headers random_headers_;
    std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace devstack
