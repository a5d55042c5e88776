/*
 * Works out a playback position from an earlier one and the time passed since, without keeping any
 * state.
 */
#include "Core/PlayPosition.h"

#include <algorithm>

namespace play_position {

std::chrono::milliseconds ms_between(TimePoint from, TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

long long advanced(long long position_ms, TimePoint at, bool playing, TimePoint now,
                   std::optional<long long> length_ms) {
    long long ms = position_ms;
    if (playing && now > at) ms += ms_between(at, now).count();
    // The limit applies to a paused position too.
    if (length_ms) ms = std::min(ms, *length_ms);
    return ms;
}

}  // namespace play_position
