// The pure parts of following a desktop player: track ids, whether Position
// can be believed, and when the Web API still has to be asked.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Handlers/LocalPlayerFollow.h"
#include "Services/MprisPlayer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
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

LocalPlayback local_playing(const std::string& id, TimePoint since, std::uint64_t changes = 1) {
    LocalPlayback l;
    l.present = true;
    l.trackid = "/com/spotify/track/" + id;
    l.track_id = id;
    l.status = "Playing";
    l.length_ms = 200000;
    l.track_since = since;
    l.status_since = since;
    l.track_changes = changes;
    return l;
}

json answer_for(const std::string& id, long long progress_ms, bool playing = true) {
    return {{"is_playing", playing},
            {"progress_ms", progress_ms},
            {"currently_playing_type", "track"},
            {"item", {{"id", id}, {"type", "track"}, {"duration_ms", 200000}, {"name", "Song"}}}};
}

LocalPlayerFollow::WebAnswer read(const std::string& id, long long progress, TimePoint started,
                                  std::chrono::milliseconds took = 100ms) {
    return LocalPlayerFollow::web_answer(answer_for(id, progress), started, started + took);
}

TEST(LocalPlayerFollow, WebApiPathWhenThePlayerCannotBeMatched) {
    LocalPlayerFollow f;
    LocalPlayback none;
    EXPECT_FALSE(f.following(none));
    EXPECT_FALSE(f.next_read(none).has_value());
    LocalPlayback episode = local_playing("x", T0);
    episode.trackid = "/com/spotify/episode/abc";
    episode.track_id.reset();
    EXPECT_FALSE(f.following(episode));
    EXPECT_FALSE(f.next_read(episode).has_value());
    const json a = answer_for("abc", 1000);
    EXPECT_EQ(f.present(a, episode, T0), a);
}

TEST(LocalPlayerFollow, OneReadPerTrackThenConfirmsEvery30s) {
    LocalPlayerFollow f;
    LocalPlayback l = local_playing("A", T0);
    f.on_local(l, T0);
    ASSERT_TRUE(f.following(l));
    EXPECT_LE(*f.next_read(l), T0) << "no answer yet: ask at once";
    f.on_answer(l, read("A", 4000, T0));
    EXPECT_EQ(*f.next_read(l), T0 + 100ms + 30s);
    // Play/pause and time passing ask nothing more.
    l.status = "Paused";
    l.status_since = T0 + 10s;
    f.on_local(l, T0 + 10s);
    EXPECT_EQ(*f.next_read(l), T0 + 100ms + 30s);
    // A new track: one read at once.
    l = local_playing("B", T0 + 20s, 2);
    f.on_local(l, T0 + 20s);
    EXPECT_LE(*f.next_read(l), T0 + 20s);
    f.on_answer(l, read("B", 50, T0 + 20s));
    EXPECT_EQ(*f.next_read(l), T0 + 20s + 100ms + 30s);
    EXPECT_EQ(f.mismatches(), 0);
}

TEST(LocalPlayerFollow, ALaggingServiceIsAskedAgainWithoutBlame) {
    LocalPlayerFollow f;
    LocalPlayback l = local_playing("A", T0);
    f.on_local(l, T0);
    f.on_answer(l, read("A", 0, T0));
    l = local_playing("B", T0 + 10s, 2);
    f.on_local(l, T0 + 10s);
    // The service still names A for a few seconds after the change.
    TimePoint t = T0 + 10s;
    for (int i = 0; i < 4; ++i) {
        f.on_answer(l, read("A", 5000, t));
        EXPECT_EQ(*f.next_read(l), t + 100ms + 1s);
        t += 1100ms;
    }
    EXPECT_EQ(f.mismatches(), 0);
    f.on_answer(l, read("B", 4000, t));
    EXPECT_TRUE(f.following(l));
    EXPECT_EQ(*f.next_read(l), t + 100ms + 30s);
}

TEST(LocalPlayerFollow, TwoConfirmingReadsNamingAnotherTrackGiveUp) {
    LocalPlayerFollow f;
    LocalPlayback l = local_playing("A", T0);
    f.on_local(l, T0);
    f.on_answer(l, read("A", 0, T0));
    // One confirming read names another track: still followed.
    f.on_answer(l, read("Z", 30000, T0 + 30s));
    EXPECT_EQ(f.mismatches(), 1);
    EXPECT_TRUE(f.following(l));
    // A matching read in between clears the count.
    f.on_answer(l, read("A", 31000, T0 + 31s));
    EXPECT_EQ(f.mismatches(), 0);
    f.on_answer(l, read("Z", 60000, T0 + 61s));
    f.on_answer(l, LocalPlayerFollow::web_answer(std::nullopt, T0 + 62s, T0 + 62s));  // nothing plays there
    EXPECT_TRUE(f.gave_up());
    EXPECT_FALSE(f.following(l));
    EXPECT_FALSE(f.next_read(l).has_value());
    // For good, on this connection.
    f.on_answer(l, read("A", 0, T0 + 100s));
    EXPECT_FALSE(f.following(l));
}

TEST(LocalPlayerFollow, ProgressFollowsThePlayersPlayAndPause) {
    LocalPlayerFollow f;
    LocalPlayback l = local_playing("A", T0);
    f.on_local(l, T0);
    f.on_answer(l, read("A", 10000, T0));  // arrived at T0 + 100 ms
    const json a = answer_for("A", 10000);
    auto shown = f.present(a, l, T0 + 2100ms);
    EXPECT_EQ(shown->at("progress_ms"), 12000);
    EXPECT_EQ(shown->at("is_playing"), true);
    // Paused on the desktop at +5.1 s: progress holds at 15 s although the
    // Web API's answer still says playing.
    l.status = "Paused";
    l.status_since = T0 + 5100ms;
    f.on_local(l, T0 + 5100ms);
    shown = f.present(a, l, T0 + 60s);
    EXPECT_EQ(shown->at("progress_ms"), 15000);
    EXPECT_EQ(shown->at("is_playing"), false);
    // Resumed at +70 s.
    l.status = "Playing";
    l.status_since = T0 + 70s;
    f.on_local(l, T0 + 70s);
    EXPECT_EQ(f.present(a, l, T0 + 73s)->at("progress_ms"), 18000);
    // Never past the track's end.
    EXPECT_EQ(f.present(a, l, T0 + 1000s)->at("progress_ms"), 200000);
    // A trusted position of the player wins (a seek seen on the bus).
    l.position_ms = 120000;
    l.position_at = T0 + 80s;
    EXPECT_EQ(f.present(a, l, T0 + 81s)->at("progress_ms"), 121000);
    // An answer about another track is passed on untouched.
    const json other = answer_for("B", 777);
    EXPECT_EQ(f.present(other, l, T0 + 81s), other);
}

TEST(LocalPlayerFollow, ANewTrackIsShownOnlyOnceTheWebApiNamesIt) {
    LocalPlayerFollow f;
    LocalPlayback l = local_playing("A", T0);
    f.on_local(l, T0);
    f.on_answer(l, read("A", 10000, T0));
    l = local_playing("B", T0 + 5s, 2);
    f.on_local(l, T0 + 5s);
    // Until the read for B arrives, the last answer (about A) is shown as it was.
    const json old = answer_for("A", 10000);
    EXPECT_EQ(f.present(old, l, T0 + 5500ms), old);
    f.on_answer(l, read("B", 300, T0 + 5500ms));
    EXPECT_EQ(f.present(answer_for("B", 300), l, T0 + 6600ms)->at("progress_ms"), 1300);
}

}  // namespace
