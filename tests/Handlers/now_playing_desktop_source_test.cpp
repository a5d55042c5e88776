// The now-playing source made from a desktop player alone: the answers it
// makes, their progress (streams included) and its silence towards Spotify.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "Handlers/CurrentSongFinder.h"
#include "Handlers/NowPlayingSource.h"

using namespace std::chrono_literals;

namespace {

struct ScriptedPlayer : LocalPlayer {
    std::mutex mutex;
    std::optional<State> said;
    std::function<void()> on_change;
    std::optional<State> state() override {
        std::lock_guard<std::mutex> lock(mutex);
        return said;
    }
    void set_on_change(std::function<void()> f) override {
        std::lock_guard<std::mutex> lock(mutex);
        on_change = std::move(f);
    }
    void change(std::function<void(State&)> edit) {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!said) said = State{};
            edit(*said);
            f = on_change;
        }
        if (f) f();
    }
};

LocalPlayer::Track track(const std::string& id, long long length_ms) {
    LocalPlayer::Track t;
    t.source_id = id;
    t.title = "Title " + id;
    t.artist = "Artist";
    t.length_ms = length_ms;
    return t;
}

// A steady clock that moves only when told to.
struct StepClock {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000s;
    std::chrono::steady_clock::time_point now() const { return t; }
    void advance(std::chrono::milliseconds by) { t += by; }
    NowPlayingSource::Clock clock() {
        return [this] { return t; };
    }
};

class DesktopSource : public testing::Test {
protected:
    StepClock clock;
    std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
    std::shared_ptr<NowPlayingSource> source = NowPlayingSource::create_desktop(player, clock.clock());

    long long progress() { return source->current().answer.value()->at("progress_ms").get<long long>(); }
};

}  // namespace

TEST_F(DesktopSource, NothingFollowedIsNothingPlaying) {
    const auto r = source->current();
    EXPECT_TRUE(r.have);
    ASSERT_TRUE(r.answer.ok());
    EXPECT_FALSE(r.answer.value().has_value());
    EXPECT_FALSE(CurrentSongFinder(nullptr, source).find_current_song_now());
    EXPECT_TRUE(source->desktop());
}

TEST_F(DesktopSource, AChangeIsSeenAtOnceAndNothingIsAskedOfSpotify) {
    const auto t0 = clock.now();
    player->change([&](LocalPlayer::State& s) {
        s.track = track("/t/1", 200000);
        s.playing = true;
        s.track_since = s.status_since = s.estimate_at = t0;
    });
    const auto before = source->current().serial;
    player->change([&](LocalPlayer::State& s) { s.track = track("/t/2", 200000); });
    const auto r = source->current();
    EXPECT_GT(r.serial, before);
    EXPECT_EQ(r.answer.value()->at("item").at("id"), "/t/2");
    // A fresh answer is the player's word now: no wait.
    const auto fresh = source->fresh(10s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->answer.value()->at("item").at("id"), "/t/2");
    EXPECT_EQ(fresh->arrived, clock.now());
    source->poke();
    EXPECT_FALSE(source->pump());
    EXPECT_EQ(source->requests(), 0u);
}

TEST_F(DesktopSource, ProgressIsThePlayersPositionElseItsEstimate) {
    const auto t0 = clock.now();
    player->change([&](LocalPlayer::State& s) {
        s.track = track("/t/1", 200000);
        s.playing = true;
        s.estimate_ms = 30000;
        s.estimate_at = t0;
    });
    clock.advance(5s);
    EXPECT_EQ(progress(), 35000);
    // A position that moves with the clock wins over the estimate.
    player->change([&](LocalPlayer::State& s) {
        s.position_ms = 100000;
        s.position_at = clock.now();
    });
    clock.advance(2s);
    EXPECT_EQ(progress(), 102000);
    // Never past the track's end.
    clock.advance(500s);
    EXPECT_EQ(progress(), 200000);
}

TEST_F(DesktopSource, AStreamCountsTheTimePlayedSinceItsTitleBegan) {
    const auto t0 = clock.now();
    player->change([&](LocalPlayer::State& s) {
        s.track = track("desktop:1", 0);
        s.playing = true;
        s.track_since = s.status_since = t0;
        s.position_ms = 3600000;  // the stream's own position, from its start: not the title's
        s.position_at = t0;
    });
    clock.advance(7s);
    EXPECT_EQ(progress(), 7000);
    player->change([&](LocalPlayer::State& s) {
        s.playing = false;
        s.status_since = clock.now();
    });
    clock.advance(60s);
    EXPECT_EQ(progress(), 7000);  // paused: it holds
    player->change([&](LocalPlayer::State& s) {
        s.playing = true;
        s.status_since = clock.now();
    });
    clock.advance(3s);
    EXPECT_EQ(progress(), 10000);
    // Its length is not known: 0, and the time context says so.
    const TimeContext t = CurrentSongFinder(nullptr, source).get_time_context();
    EXPECT_EQ(t.elapsed_time, 10);
    EXPECT_EQ(t.song_length, 0);
    // A new title is a new track from 0, though no more time passed.
    player->change([&](LocalPlayer::State& s) {
        s.track = track("desktop:2", 0);
        s.track_since = s.status_since = clock.now();
    });
    EXPECT_EQ(progress(), 0);
    EXPECT_EQ(CurrentSongFinder(nullptr, source).find_current_song_now()->id, "desktop:2");
}
