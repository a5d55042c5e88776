#pragma once

#include <chrono>
#include <optional>

// Where playback stands, from where it stood: one rule for every follower of a
// player (the Web API's answer, a desktop player's position, the follower's
// own anchors). Pure: the caller passes the times.
namespace play_position {

using TimePoint = std::chrono::steady_clock::time_point;

// Whole milliseconds from `from` to `to` (negative when `to` comes first).
std::chrono::milliseconds ms_between(TimePoint from, TimePoint to);

// The position at `now` of one that was `position_ms` at `at`: it advances with
// the clock while playing (never backwards), and never past `length_ms` when that is given.
long long advanced(long long position_ms, TimePoint at, bool playing, TimePoint now,
                   std::optional<long long> length_ms = std::nullopt);

}  // namespace play_position
