/*
 * Carries the last known playback position forward to a given time while playing, and keeps it
 * between zero and the length.
 */
#include "Services/LocalPlayer.h"

#include <algorithm>

std::optional<long long> LocalPlayback::position_at_time(TimePoint now) const {
    if (!position_ms) return std::nullopt;
    long long ms = *position_ms;
    if (playing() && now > position_at)
        ms += std::chrono::duration_cast<std::chrono::milliseconds>(now - position_at).count();
    if (length_ms > 0) ms = std::min(ms, length_ms);
    return std::max(0LL, ms);
}
