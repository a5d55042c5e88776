#include "Services/MprisSnapshot.h"

#include <algorithm>

#include "Core/PlayPosition.h"

std::optional<long long> MprisSnapshot::position_at_time(TimePoint now) const {
    if (!position_ms) return std::nullopt;
    // A length of 0 is one the player did not give.
    const std::optional<long long> length = length_ms > 0 ? std::optional<long long>(length_ms) : std::nullopt;
    return std::max(0LL, play_position::advanced(*position_ms, position_at, playing(), now, length));
}
