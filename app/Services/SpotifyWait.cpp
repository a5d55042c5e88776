#include "Services/SpotifyWait.h"

#include <algorithm>
#include <string>

#include "Core/Log.h"

SpotifyWait::SpotifyWait(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<SpotifyWait> SpotifyWait::process() {
    static const std::shared_ptr<SpotifyWait> shared = std::make_shared<SpotifyWait>();
    return shared;
}

void SpotifyWait::asked_to_wait(std::optional<long> retry_after) {
    std::chrono::seconds wait = kUnreadableWait;
    if (retry_after && *retry_after >= 0)
        wait = std::clamp(std::chrono::seconds(*retry_after), kMinimumWait, kLongestWait);
    const auto now = clock_();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool waiting = until_ && *until_ > now;
        if (!waiting) began_ = now;
        // Answers to requests sent before the first 429 may bring shorter waits; the longest holds.
        until_ = waiting ? std::max(*until_, now + wait) : now + wait;
    }
    out::info("Spotify asked Orlune to wait " + std::to_string(wait.count()) + " s before its next request.");
}

std::optional<std::chrono::milliseconds> SpotifyWait::remaining() const {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!until_ || *until_ <= now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*until_ - now);
}

std::optional<std::chrono::steady_clock::time_point> SpotifyWait::began() const {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!until_ || *until_ <= now) return std::nullopt;
    return began_;
}

std::optional<std::chrono::steady_clock::time_point> SpotifyWait::until() const {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!until_ || *until_ <= now) return std::nullopt;
    return until_;
}

std::optional<Error> SpotifyWait::refusal() const {
    const auto left = remaining();
    if (!left) return std::nullopt;
    const long seconds = static_cast<long>((left->count() + 999) / 1000);
    return Error{ErrorKind::Service, 429,
                 "Spotify asked Orlune to wait; not sent (" + std::to_string(seconds) + " s left)", seconds};
}

std::string SpotifyWait::status_text(std::optional<std::chrono::milliseconds> remaining) {
    if (!remaining) return {};
    const long long seconds = (remaining->count() + 999) / 1000;  // counts down to 0:01, never shows 0:00
    std::string ss = std::to_string(seconds % 60);
    if (ss.size() < 2) ss = "0" + ss;
    return "Spotify asked Orlune to wait: resuming in " + std::to_string(seconds / 60) + ":" + ss;
}
