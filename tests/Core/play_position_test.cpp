// The one rule for where playback stands: it advances with the clock while
// playing, never backwards, and never past the track's length.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "Core/PlayPosition.h"

using namespace std::chrono_literals;
using play_position::TimePoint;

// The reading is a position taken at `at`, and the call's now is `at + later`. A run of 5 s from
// 199000 would reach 204000, so the length 200000 is the answer, while a now 3 s before the
// reading leaves 1000 rather than -2000. The cap holds for a paused track too: 250000 comes back
// as 200000.
TEST(PlayPosition, AdvancesWithTheClockWhilePlayingCappedAtTheLength) {
    // A fixed instant stands in for the clock, so the results don't depend on when or how fast the
    // test runs.
    const TimePoint at = TimePoint{} + 100s;
    struct Case {
        const char* what;
        long long position_ms;
        bool playing;
        std::chrono::milliseconds later;  // now, from `at`
        std::optional<long long> length_ms;
        long long expected;
    } cases[] = {
        {"playing, no length", 1000, true, 2500ms, std::nullopt, 3500},
        {"playing, well before the end", 1000, true, 2500ms, 200000, 3500},
        {"playing, past the end", 199000, true, 5s, 200000, 200000},
        {"playing, exactly at the end", 195000, true, 5s, 200000, 200000},
        {"paused: stays", 1000, false, 60s, 200000, 1000},
        {"now before the reading: stays", 1000, true, -3s, 200000, 1000},
        {"now at the reading: stays", 1000, true, 0ms, 200000, 1000},
        {"a length of 0 caps at 0", 1000, true, 1s, 0, 0},
        {"a position already past the length is capped", 250000, false, 0ms, 200000, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(play_position::advanced(c.position_ms, at, c.playing, at + c.later, c.length_ms), c.expected);
    }
}

// The earlier time goes first for a positive result. Fractions are dropped, not rounded: 2999
// microseconds give 2 ms, not 3.
TEST(PlayPosition, MsBetweenIsSignedWholeMilliseconds) {
    const TimePoint at = TimePoint{} + 10s;
    EXPECT_EQ(play_position::ms_between(at, at + 1500ms), 1500ms);
    EXPECT_EQ(play_position::ms_between(at + 1500ms, at), -1500ms);
    EXPECT_EQ(play_position::ms_between(at, at + std::chrono::microseconds(2999)), 2ms);
    EXPECT_EQ(play_position::ms_between(at, at), 0ms);
}
