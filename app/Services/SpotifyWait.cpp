/*
 * Supplies the Spotify limits to the shared Retry-After logic and holds the single wait, built on
 * first use, that clients get by default.
 */
#include "Services/SpotifyWait.h"

#include <string>

SpotifyWait::SpotifyWait(Clock clock)
    : RetryAfterWait("Spotify", "request", {kUnreadableWait, kMinimumWait, kLongestWait}, std::move(clock)) {}

std::shared_ptr<SpotifyWait> SpotifyWait::process() {
    static const std::shared_ptr<SpotifyWait> shared = std::make_shared<SpotifyWait>();
    return shared;
}

std::string SpotifyWait::status_text(std::optional<std::chrono::milliseconds> remaining) {
    return resuming_text("Spotify asked Orlune to wait", remaining);
}
