#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Core/Result.h"

// A service that asks its callers to slow down (a status with Retry-After)
// counts every request of the process: once asked, no request goes to it
// again until the wait has passed. Clients ask here before each request and
// tell here of each such answer. Thread-safe.
class RetryAfterWait {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Limits {
        std::chrono::seconds unreadable;  // Retry-After missing or unreadable
        std::chrono::seconds shortest;
        std::chrono::seconds longest;
    };

    // `service` and `request` name them in the log ("Spotify", "request").
    RetryAfterWait(std::string service, std::string request, Limits limits, Clock clock);
    virtual ~RetryAfterWait() = default;

    // The service asked to wait; retry_after is its value in seconds, if readable.
    void asked_to_wait(std::optional<long> retry_after);
    // Time left of the current wait; nothing when requests may go out.
    std::optional<std::chrono::milliseconds> remaining() const;
    // When the current wait began; nothing when there is none.
    std::optional<std::chrono::steady_clock::time_point> began() const;
    // The end of the current wait; nothing when there is none.
    std::optional<std::chrono::steady_clock::time_point> until() const;
    // The failure a request refused here gives: a 429 as if the service had answered.
    std::optional<Error> refusal() const;

    std::chrono::steady_clock::time_point now() const { return clock_(); }

    // "<lead>: resuming in m:ss" for the time left, or empty without a wait.
    // Counts down to 0:01, never shows 0:00.
    static std::string resuming_text(const std::string& lead, std::optional<std::chrono::milliseconds> remaining);

private:
    const std::string service_;
    const std::string request_;
    const Limits limits_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> until_;  // guarded by mutex_
    std::chrono::steady_clock::time_point began_{};               // guarded by mutex_
};
