#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Services/Result.h"

// Spotify counts requests per client id, and every connection of this process
// uses the same one: when the service answers 429, no request of the process
// goes out again until its Retry-After has passed. SpotifyClient asks here
// before each request and tells here of each 429. Thread-safe.
class SpotifyWait {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds kUnreadableWait{5};  // Retry-After missing or unreadable
    static constexpr std::chrono::seconds kLongestWait{3600};
    static constexpr std::chrono::seconds kMinimumWait{1};

    explicit SpotifyWait(Clock clock = {});

    // The one every client uses unless given another (tests give their own).
    static std::shared_ptr<SpotifyWait> process();

    // A 429 arrived; retry_after is the service's value in seconds, if readable.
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
    // "Spotify asked Orlune to wait: resuming in m:ss", or empty.
    static std::string status_text(std::optional<std::chrono::milliseconds> remaining);

private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> until_;  // guarded by mutex_
    std::chrono::steady_clock::time_point began_{};                // guarded by mutex_
};
