#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Services/RetryAfterWait.h"

// Spotify counts requests per client id, and every connection of this process
// uses the same one: when the service answers 429, no request of the process
// goes out again until its Retry-After has passed. SpotifyClient asks here
// before each request and tells here of each 429. Thread-safe.
class SpotifyWait : public RetryAfterWait {
public:
    static constexpr std::chrono::seconds kUnreadableWait{5};  // Retry-After missing or unreadable
    static constexpr std::chrono::seconds kLongestWait{3600};
    static constexpr std::chrono::seconds kMinimumWait{1};

    explicit SpotifyWait(Clock clock = {});

    // The one every client uses unless given another (tests give their own).
    static std::shared_ptr<SpotifyWait> process();

    // "Spotify asked Orlune to wait: resuming in m:ss", or empty.
    static std::string status_text(std::optional<std::chrono::milliseconds> remaining);
};
