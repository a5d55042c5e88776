// The pure parts of following a desktop player: track ids, whether its
// Position can be believed, and where a snapshot says it stands.

#include <gtest/gtest.h>

#include "Services/MprisPlayer.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint T0 = TimePoint{} + 1000s;

TEST(SpotifyTrackId, KnownFormsOnly) {
    struct Case {
        const char* trackid;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"spotify:track:3nF8kQ2mZx7LpR4tW9vYcE", "3nF8kQ2mZx7LpR4tW9vYcE"},
        {"/com/spotify/track/3nF8kQ2mZx7LpR4tW9vYcE", "3nF8kQ2mZx7LpR4tW9vYcE"},
        {"spotify:episode:3nF8kQ2mZx7LpR4tW9vYcE", std::nullopt},
        {"/com/spotify/episode/3nF8kQ2mZx7LpR4tW9vYcE", std::nullopt},
        {"/com/spotify/ad/0000000000000000000000", std::nullopt},
        {"spotify:local:Artist:Album:Title:215", std::nullopt},
        {"/org/mpris/MediaPlayer2/TrackList/NoTrack", std::nullopt},
        {"", std::nullopt},
        {"spotify:track:", std::nullopt},
        {"/com/spotify/track/", std::nullopt},
        {"spotify:track:abc/def", std::nullopt},
        {"spotify:track:abc:def", std::nullopt},
        {"/com/spotify/track/abc_def", std::nullopt},
        {"SPOTIFY:TRACK:3nF8kQ2mZx7LpR4tW9vYcE", std::nullopt},
        {" spotify:track:3nF8kQ2mZx7LpR4tW9vYcE", std::nullopt},
        {"spotify:track:3nF8kQ2mZx7LpR4tW9vYcE ", std::nullopt},
        {"https://open.spotify.com/track/3nF8kQ2mZx7LpR4tW9vYcE", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(MprisPlayer::spotify_track_id(c.trackid), c.id) << c.trackid;
}

TEST(PositionTrust, BelievedOnlyWhileItMovesWithTheClock) {
    struct Reading {
        long long position_ms;
        bool playing;
        std::chrono::milliseconds at;
    };
    struct Case {
        const char* what;
        std::vector<Reading> readings;
        bool trusted;
    };
    const Case cases[] = {
        {"one reading says nothing", {{5000, true, 0ms}}, false},
        {"moves with the clock", {{5000, true, 0ms}, {6000, true, 1000ms}}, true},
        {"a little jitter is fine", {{5000, true, 0ms}, {6180, true, 1000ms}}, true},
        {"stays at 0 while playing", {{0, true, 0ms}, {0, true, 1000ms}}, false},
        {"stale while playing", {{42000, true, 0ms}, {42000, true, 2000ms}}, false},
        {"runs twice as fast", {{1000, true, 0ms}, {3000, true, 1000ms}}, false},
        {"trusted, then frozen", {{1000, true, 0ms}, {2000, true, 1000ms}, {2000, true, 2000ms}}, false},
        {"frozen, then moving", {{0, true, 0ms}, {0, true, 1000ms}, {1000, true, 2000ms}}, true},
        {"readings too close compare nothing", {{5000, true, 0ms}, {5000, true, 100ms}}, false},
        {"paused readings compare nothing", {{5000, false, 0ms}, {5000, false, 1000ms}}, false},
        {"a pause in between compares nothing", {{1000, true, 0ms}, {2000, true, 1000ms}, {2000, false, 3000ms}}, true},
    };
    for (const Case& c : cases) {
        PositionTrust trust;
        for (const Reading& r : c.readings) trust.reading(r.position_ms, r.playing, T0 + r.at);
        EXPECT_EQ(trust.trusted(), c.trusted) << c.what;
        if (c.trusted) {
            EXPECT_EQ(trust.anchor_ms(), c.readings.back().position_ms) << c.what;
            EXPECT_EQ(trust.anchor_at(), T0 + c.readings.back().at) << c.what;
        }
    }
}

TEST(PositionTrust, InterruptionsStartANewComparison) {
    PositionTrust trust;
    trust.reading(1000, true, T0);
    trust.reading(2000, true, T0 + 1s);
    ASSERT_TRUE(trust.trusted());
    // Paused 500 ms later: the anchor moves to where playback stopped.
    trust.interrupt(true, T0 + 1500ms);
    EXPECT_EQ(trust.anchor_ms(), 2500);
    // A reading after the pause is not compared with one before it.
    trust.reading(9000, true, T0 + 5s);
    EXPECT_TRUE(trust.trusted());
    EXPECT_EQ(trust.anchor_ms(), 9000);
    // A seek is a new base: a reading that follows it from there is believed.
    trust.seeked(60000, T0 + 6s);
    EXPECT_EQ(trust.anchor_ms(), 60000);
    trust.reading(61000, true, T0 + 7s);
    EXPECT_TRUE(trust.trusted());
    // A player that reports a seek but then stays at 0 loses the trust.
    trust.seeked(30000, T0 + 8s);
    trust.reading(0, true, T0 + 9s);
    EXPECT_FALSE(trust.trusted());
    // A new track starts at 0 and is not compared with the previous one.
    PositionTrust t2;
    t2.reading(100000, true, T0);
    t2.reading(101000, true, T0 + 1s);
    t2.new_track(T0 + 1500ms);
    EXPECT_EQ(t2.anchor_ms(), 0);
    t2.reading(300, true, T0 + 1800ms);
    EXPECT_TRUE(t2.trusted());
}

// The snapshot's position: a length of 0 is one the player did not give, not a cap.
TEST(MprisSnapshot, PositionAtATimeMovesWhilePlayingWithinTheLength) {
    struct Case {
        const char* what;
        std::optional<long long> position_ms;
        const char* status;
        long long length_ms;
        std::chrono::milliseconds later;
        std::optional<long long> expected;
    } cases[] = {
        {"not believed", std::nullopt, "Playing", 200000, 1s, std::nullopt},
        {"playing", 1000, "Playing", 200000, 1500ms, 2500},
        {"playing past the end", 199500, "Playing", 200000, 2s, 200000},
        {"no length given", 199500, "Playing", 0, 2s, 201500},
        {"paused", 1000, "Paused", 200000, 5s, 1000},
        {"stopped", 1000, "Stopped", 200000, 5s, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MprisSnapshot s;
        s.present = true;
        s.status = c.status;
        s.length_ms = c.length_ms;
        s.position_ms = c.position_ms;
        s.position_at = T0;
        EXPECT_EQ(s.position_at_time(T0 + c.later), c.expected);
    }
}

}  // namespace
