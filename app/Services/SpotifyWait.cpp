#include "Services/SpotifyWait.h"

#include <string>

SpotifyWait::SpotifyWait(Clock clock)
    : RetryAfterWait("Spotify", "request", {kUnreadableWait, kMinimumWait, kLongestWait}, std::move(clock)) {}

std::shared_ptr<SpotifyWait> SpotifyWait::process() {
    static const std::shared_ptr<SpotifyWait> shared = std::make_shared<SpotifyWait>();
    return shared;
}

std::string SpotifyWait::status_text(std::optional<std::chrono::milliseconds> remaining) {
    if (!remaining) return {};
    const long long seconds = (remaining->count() + 999) / 1000;  // counts down to 0:01, never shows 0:00
    std::string ss = std::to_string(seconds % 60);
    if (ss.size() < 2) ss = "0" + ss;
    return "Spotify asked Orlune to wait: resuming in " + std::to_string(seconds / 60) + ":" + ss;
}
