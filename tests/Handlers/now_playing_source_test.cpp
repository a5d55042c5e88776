// The shared now-playing source against the fake Spotify, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Handlers/CurrentSongFinder.h"
#include "Handlers/LocalPlayer.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "Services/SpotifyWait.h"
#include "TestSupport.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeSpotify.h"

namespace {

using devstack::FakeArtist;
using devstack::FakeItem;
using devstack::FakeSpotify;
using namespace std::chrono_literals;
using Outcome = NowPlayingSource::Outcome;
using TimePoint = NowPlayingSource::TimePoint;

constexpr const char* kReadPath = "/me/player/currently-playing";
const FakeArtist kArtist{"a1", "The Band"};

class NowPlayingSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_ = clock_.now();
        fake_ = std::make_unique<FakeSpotify>(FakeSpotify::kDefaultToken, clock_.clock());
        fake_->set_tracks({FakeItem::track("t1", "First Song", 185000, kArtist),
                           FakeItem::track("t2", "Second Song", 240000, kArtist)});
        fake_->start();
        wait_ = std::make_shared<SpotifyWait>([this] { return steady_now(); });
        client_ = connection();
        source_ = std::make_shared<NowPlayingSource>(client_, [this] { return steady_now(); });
        finder_ = std::make_shared<CurrentSongFinder>(client_, source_);
    }
    void TearDown() override {
        source_->stop();
        HttpClient::close_connections();
        fake_.reset();
    }

    // The source's steady clock, moved by the same ManualClock as the fake player.
    // (An hour in, so that no moment is mistaken for "not known".)
    TimePoint steady_now() const { return TimePoint{} + 1h + (clock_.now() - start_); }
    std::shared_ptr<SpotifyClient> connection() {
        auto c = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, fake_->base_url());
        c->set_wait(wait_);
        return c;
    }
    size_t reads() const { return fake_->requests_to(kReadPath).size(); }
    // Moves the clock in steps, letting the source read whatever falls due.
    void run_for(std::chrono::milliseconds span, std::chrono::milliseconds step = 100ms,
                 const std::function<void()>& each_step = {}) {
        for (auto t = 0ms; t < span; t += step) {
            clock_.advance(step);
            pump();
            if (each_step) each_step();
        }
    }
    // One pump, noting when a read went out.
    void pump() {
        if (source_->pump())
            read_tenths_.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count() / 100);
    }
    // The moments (tenths of a second from the test's start) at which the source read.
    std::vector<long long> read_tenths_;

    devstack::ManualClock clock_;
    std::chrono::system_clock::time_point start_;
    std::unique_ptr<FakeSpotify> fake_;
    std::shared_ptr<SpotifyWait> wait_;
    std::shared_ptr<SpotifyClient> client_;
    std::shared_ptr<NowPlayingSource> source_;
    std::shared_ptr<CurrentSongFinder> finder_;
};

TEST(NowPlayingPlan, NextReadFollowsTheLastAnswer) {
    const TimePoint t{};
    struct Case {
        const char* what;
        NowPlayingSource::PlanInput in;
        std::chrono::milliseconds after;
    };
    const std::vector<Case> cases = {
        {"no answer yet: at once", {Outcome::None, t, {}, 0, {}, false}, 0ms},
        {"playing: 1 s after the answer", {Outcome::Playing, t, 60000LL, 0, {}, false}, 1000ms},
        {"playing, length unknown", {Outcome::Playing, t, {}, 0, {}, false}, 1000ms},
        {"playing, track ends in 0.6 s: at its end", {Outcome::Playing, t, 600LL, 0, {}, false}, 600ms},
        {"playing, at its very end: not at once", {Outcome::Playing, t, 0LL, 0, {}, false}, 250ms},
        {"paused or nothing: 5 s", {Outcome::Idle, t, {}, 0, {}, false}, 5000ms},
        {"first failure: 1 s", {Outcome::Failed, t, {}, 1, {}, false}, 1000ms},
        {"second failure: 2 s", {Outcome::Failed, t, {}, 2, {}, false}, 2000ms},
        {"third failure: 4 s", {Outcome::Failed, t, {}, 3, {}, false}, 4000ms},
        {"fifth failure: 16 s", {Outcome::Failed, t, {}, 5, {}, false}, 16000ms},
        {"sixth failure: 30 s, not 32", {Outcome::Failed, t, {}, 6, {}, false}, 30000ms},
        {"many failures: 30 s", {Outcome::Failed, t, {}, 40, {}, false}, 30000ms},
        {"asked to wait 42 s", {Outcome::Waiting, t, {}, 0, t + 42s, false}, 42000ms},
        {"a wait holds back a playing read", {Outcome::Playing, t, 60000LL, 0, t + 3s, false}, 3000ms},
        {"a local player is followed: confirm every 30 s", {Outcome::Playing, t, 600LL, 0, {}, true}, 30000ms},
        {"paused with a local player: 30 s", {Outcome::Idle, t, {}, 0, {}, true}, 30000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NowPlayingSource::next_read(c.in) - t, c.after);
    }
    const std::vector<long long> backoff_s = {1, 1, 2, 4, 8, 16, 30, 30};
    for (int n = 0; n < static_cast<int>(backoff_s.size()); ++n)
        EXPECT_EQ(NowPlayingSource::backoff(n), std::chrono::seconds(backoff_s[n])) << n;
}

TEST_F(NowPlayingSourceTest, FourConsumersAreServedByOneReadASecond) {
    source_->poke();  // Start
    source_->pump();
    int refreshes = 0;
    size_t songs_seen = 0;
    run_for(60s, 100ms, [&] {
        // The loop's tick: song and time context; the snapshot thread: song;
        // the progress tick: the playback state; the 5-second refresh: song.
        if (finder_->find_current_song()) ++songs_seen;
        finder_->get_time_context();
        if (finder_->find_current_song()) ++songs_seen;
        EXPECT_TRUE(source_->current().have);
        if (++refreshes % 50 == 0 && finder_->find_current_song()) ++songs_seen;
    });
    // One read at Start and one a second after each answer: 61 over 60 s.
    EXPECT_EQ(reads(), 61u);
    EXPECT_EQ(source_->requests(), 61u);
    EXPECT_EQ(fake_->requests_to("/me/player").size(), 0u);
    EXPECT_EQ(songs_seen, 600u * 2 + 12u);
}

TEST_F(NowPlayingSourceTest, ProgressMovesWithTheClockWhilePlayingAndStopsAtTheEnd) {
    fake_->seek(10000);
    source_->poke();
    source_->pump();
    clock_.advance(700ms);  // no read in between
    EXPECT_EQ(reads(), 1u);
    auto r = source_->current();
    ASSERT_TRUE(r.answer.ok());
    EXPECT_EQ(r.answer.value()->at("progress_ms").get<long long>(), 10700);
    EXPECT_EQ(finder_->get_time_context().elapsed_time, 10);
    clock_.advance(300ms);
    EXPECT_EQ(finder_->get_time_context().elapsed_time, 11);
    EXPECT_EQ(finder_->get_time_context().song_length, 185);

    clock_.advance(10min);  // far past the end, still without a read
    r = source_->current();
    EXPECT_EQ(r.answer.value()->at("progress_ms").get<long long>(), 185000);
    EXPECT_EQ(reads(), 1u);

    // Paused: the progress holds still.
    fake_->pause();
    source_->poke();
    source_->pump();
    const long long paused_at = source_->current().answer.value()->at("progress_ms").get<long long>();
    clock_.advance(4s);
    EXPECT_EQ(source_->current().answer.value()->at("progress_ms").get<long long>(), paused_at);
}

TEST_F(NowPlayingSourceTest, PausedOrNothingPlayingReadsEveryFiveSeconds) {
    for (bool nothing : {false, true}) {
        SCOPED_TRACE(nothing ? "nothing playing" : "paused");
        if (nothing)
            fake_->set_active(false);
        else
            fake_->pause();
        fake_->clear_requests();
        source_->poke();
        source_->pump();
        run_for(60s, 100ms, [&] { source_->current(); });
        EXPECT_EQ(reads(), 13u);  // 0, 5, ..., 60
        if (nothing) {
            EXPECT_FALSE(finder_->find_current_song());
            EXPECT_EQ(finder_->get_time_context().elapsed_time, 0);
        }
    }
}

TEST_F(NowPlayingSourceTest, ATrackEndingSoonIsReadAtItsEnd) {
    fake_->seek(185000 - 400);
    source_->poke();
    source_->pump();
    run_for(390ms, 10ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 1u);
    run_for(20ms, 10ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 2u);  // at the end, not a second later
    EXPECT_EQ(finder_->find_current_song()->id, "t2");
}

TEST_F(NowPlayingSourceTest, APokeReplacesTheScheduledRead) {
    source_->poke();
    source_->pump();
    run_for(300ms, 100ms, [&] { source_->current(); });
    source_->poke();  // a playback command returned
    source_->pump();
    EXPECT_EQ(reads(), 2u);
    run_for(900ms, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 2u);  // not at 1.0 s: the poke took its place
    run_for(100ms, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 3u);  // 1 s after the poked answer
}

TEST_F(NowPlayingSourceTest, FreshWaitsForAnAnswerAskedAfterTheCall) {
    source_->poke();
    source_->pump();
    clock_.advance(200ms);
    fake_->jump_to(1);
    EXPECT_EQ(finder_->find_current_song()->id, "t1");  // the held answer
    auto confirmed = std::async(std::launch::async, [this] { return finder_->confirm_current_song(); });
    while (confirmed.wait_for(1ms) != std::future_status::ready) source_->pump();
    const auto song = confirmed.get();
    ASSERT_TRUE(song);
    EXPECT_EQ(song->id, "t2");
    EXPECT_EQ(reads(), 2u);
}

TEST_F(NowPlayingSourceTest, NobodyAskingStopsTheReads) {
    source_->poke();
    source_->pump();
    run_for(60s);  // nobody reads the source
    EXPECT_EQ(reads(), 7u);  // a read a second until the demand has gone (6 s)
    source_->current();      // a consumer again: a read at once
    source_->pump();
    EXPECT_EQ(reads(), 8u);
}

TEST_F(NowPlayingSourceTest, TooManyRequestsSilencesEveryRequestForRetryAfterAndNoLonger) {
    auto other_connection = connection();
    source_->poke();
    source_->pump();
    clock_.advance(1s);
    fake_->failures().fail_next(429, 1, {}, {{"Retry-After", "3"}});
    source_->pump();
    ASSERT_EQ(reads(), 2u);
    const size_t all_before = fake_->request_count();

    testing_support::OutputCapture out;
    run_for(2900ms, 100ms, [&] {
        // Consumers keep the last answer, its progress moving on.
        ASSERT_TRUE(finder_->find_current_song());
        EXPECT_TRUE(source_->current().answer.ok());
    });
    // The buttons of both connections are held back too.
    EXPECT_FALSE(client_->next_track().ok());
    EXPECT_FALSE(other_connection->pause_playback().ok());
    EXPECT_FALSE(other_connection->currently_playing().ok());
    EXPECT_EQ(fake_->request_count(), all_before);
    EXPECT_EQ(SpotifyWait::status_text(wait_->remaining()), "Spotify asked Orlune to wait: resuming in 0:01");
    // The last good answer (at 0 ms, 3.9 s ago) moved on with the clock.
    EXPECT_EQ(finder_->get_time_context().elapsed_time, 3);

    run_for(100ms);  // 3 s after the 429: the next read goes out at once
    EXPECT_EQ(reads(), 3u);
    EXPECT_TRUE(client_->next_track().ok());
    EXPECT_EQ(fake_->request_count(), all_before + 2);
    EXPECT_EQ(SpotifyWait::status_text(wait_->remaining()), "");
}

TEST_F(NowPlayingSourceTest, ALongWaitHoldsTheLastAnswerForThirtySecondsThenFails) {
    source_->poke();
    source_->pump();
    fake_->failures().fail_next(429, 1, {}, {{"Retry-After", "90"}});
    clock_.advance(1s);
    source_->pump();
    run_for(29s, 500ms, [&] { EXPECT_TRUE(finder_->find_current_song()); });
    testing_support::OutputCapture out;
    run_for(1s, 500ms);
    EXPECT_FALSE(finder_->find_current_song());
    EXPECT_EQ(finder_->get_time_context().elapsed_time, 0);
    ASSERT_FALSE(out.console().empty());
    EXPECT_EQ(out.console().front().rfind("Error retrieving data from Spotify API: HTTP 429", 0), 0u);
    EXPECT_EQ(reads(), 2u);
    run_for(60s, 500ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 3u);  // 90 s after the 429, once
    EXPECT_TRUE(finder_->find_current_song());
}

TEST_F(NowPlayingSourceTest, ServerErrorsBackOffDoublingUpToThirtySeconds) {
    fake_->failures().fail_next(503, 7);
    source_->poke();
    pump();
    run_for(100s, 100ms, [&] { source_->current(); });
    // Failures at 0, 1, 3, 7, 15, 31, 61 s; then an answer at 91 s and a second apart from there.
    const std::vector<long long> want = {0, 10, 30, 70, 150, 310, 610, 910, 920, 930};
    auto got = read_tenths_;
    got.resize(want.size());
    EXPECT_EQ(got, want);
}

TEST_F(NowPlayingSourceTest, DirectModeMakesOneRequestPerCall) {
    setenv("ORLUNE_SPOTIFY_POLL", "direct", 1);
    EXPECT_FALSE(NowPlayingSource::shared_mode());
    setenv("ORLUNE_SPOTIFY_POLL", "shared", 1);
    EXPECT_TRUE(NowPlayingSource::shared_mode());
    unsetenv("ORLUNE_SPOTIFY_POLL");
    EXPECT_TRUE(NowPlayingSource::shared_mode());

    CurrentSongFinder direct(client_);
    for (int i = 0; i < 4; ++i) {
        direct.find_current_song();
        direct.get_time_context();
        direct.confirm_current_song();
    }
    EXPECT_EQ(reads(), 12u);
    EXPECT_FALSE(direct.answer_is_old());
}

TEST_F(NowPlayingSourceTest, ItsOwnReaderAnswersAskersAndLetsGoWhenDropped) {
    auto source = NowPlayingSource::create(client_);
    std::weak_ptr<NowPlayingSource> weak = source;
    auto finder = std::make_unique<CurrentSongFinder>(client_, source);
    const auto song = finder->find_current_song();  // waits for the first answer off the GUI thread
    ASSERT_TRUE(song);
    EXPECT_EQ(song->id, "t1");
    fake_->jump_to(1);
    const auto confirmed = finder->confirm_current_song();
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->id, "t2");
    EXPECT_EQ(source->requests(), 2u);
    finder.reset();
    source.reset();
    // The reader lets go within its longest wait (1 s) when nobody holds the source.
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
}

// A desktop player on the session bus, as the source sees it. Like the real
// one, a replaced change function is not running once set_on_change returns.
class ScriptedLocalPlayer : public LocalPlayer {
public:
    std::optional<State> state() override {
        std::lock_guard<std::mutex> l(m);
        return s;
    }
    void set_on_change(std::function<void()> f) override {
        std::lock_guard<std::mutex> c(calling);
        std::lock_guard<std::mutex> l(m);
        on_change = std::move(f);
    }
    void set(std::optional<State> state) {
        std::lock_guard<std::mutex> c(calling);
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> l(m);
            s = std::move(state);
            f = on_change;
        }
        if (f) f();
    }
    static State playing(const std::string& id, bool is_playing = true) {
        State st;
        st.track = Track{"spotify:track:" + id, id, "", "", "", 0};
        st.playing = is_playing;
        return st;
    }

private:
    std::mutex calling;  // held while on_change runs
    std::mutex m;
    std::optional<State> s;
    std::function<void()> on_change;
};

TEST_F(NowPlayingSourceTest, ALocalPlayerLeavesTheWebApiToNewTracksAndConfirmations) {
    auto local = std::make_shared<ScriptedLocalPlayer>();
    local->set(ScriptedLocalPlayer::playing("t1"));
    source_->set_local_player(local);
    source_->poke();
    source_->pump();
    run_for(29s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 1u);
    EXPECT_TRUE(source_->following_local_player());

    // A pause is seen without a read.
    local->set(ScriptedLocalPlayer::playing("t1", false));
    EXPECT_FALSE(source_->current().answer.value()->at("is_playing").get<bool>());
    local->set(ScriptedLocalPlayer::playing("t1"));
    run_for(1s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 2u);  // the 30-second confirmation

    // A new track: one read at once.
    fake_->jump_to(1);
    local->set(ScriptedLocalPlayer::playing("t2"));
    source_->pump();
    EXPECT_EQ(reads(), 3u);
    EXPECT_EQ(finder_->find_current_song()->id, "t2");

    // Signed in to another account: two reads naming another track give it up.
    local->set(ScriptedLocalPlayer::playing("elsewhere"));
    source_->pump();
    EXPECT_EQ(reads(), 4u);
    run_for(1s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 5u);
    EXPECT_FALSE(source_->following_local_player());
    run_for(10s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 15u);  // the Web API's pace again
}

// A track without a Spotify id (an episode, a local file) cannot be matched
// with the Web API's answer: the source reads at the Web API's own pace.
TEST_F(NowPlayingSourceTest, ALocalTrackWithoutASpotifyIdIsNotFollowed) {
    auto local = std::make_shared<ScriptedLocalPlayer>();
    auto unmatched = ScriptedLocalPlayer::playing("t1");
    unmatched.track->spotify_id.reset();
    local->set(unmatched);
    source_->set_local_player(local);
    source_->poke();
    source_->pump();
    EXPECT_FALSE(source_->following_local_player());
    run_for(10s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), 11u);  // one a second while playing
}

TEST_F(NowPlayingSourceTest, AWebApiStillNamingTheLastTrackRightAfterALocalChangeIsNoMismatch) {
    auto local = std::make_shared<ScriptedLocalPlayer>();
    local->set(ScriptedLocalPlayer::playing("t1"));
    source_->set_local_player(local);
    source_->poke();
    source_->pump();
    ASSERT_TRUE(source_->following_local_player());

    // The desktop client moves on first; the Web API names t1 for a few seconds more.
    auto moved = ScriptedLocalPlayer::playing("t2");
    moved.track_since = steady_now();
    local->set(moved);
    const size_t before = reads();
    run_for(3s, 100ms, [&] { source_->current(); });
    EXPECT_TRUE(source_->following_local_player());
    EXPECT_LE(reads() - before, 5u);  // confirmed at the usual pace, not read again at once
    fake_->jump_to(1);
    run_for(2s, 100ms, [&] { source_->current(); });
    EXPECT_TRUE(source_->following_local_player());
    const size_t settled = reads();
    run_for(20s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(reads(), settled);  // following again: no reads until the confirmation
}

// The loop confirms the track after another thread heard of a change. With
// the desktop player followed, the reader asks the Web API nothing until the
// next track or the 30-second confirmation, so the answer must not wait for a
// read: the test clock stands still, and only an answer that needs no time on
// it comes.
TEST_F(NowPlayingSourceTest, AFreshAnswerWhileTheDesktopPlayerIsFollowedTakesNoTime) {
    struct Case {
        const char* what;
        bool read_first;  // the source has read the new track before the loop asks
    };
    for (const Case c : {Case{"the new track already read", true}, Case{"the read of the new track due", false}}) {
        SCOPED_TRACE(c.what);
        auto local = std::make_shared<ScriptedLocalPlayer>();
        fake_->jump_to(0);
        local->set(ScriptedLocalPlayer::playing("t1"));
        source_->set_local_player(local);
        source_->poke();
        source_->pump();
        ASSERT_TRUE(source_->following_local_player());

        fake_->jump_to(1);  // Next on the desktop client
        local->set(ScriptedLocalPlayer::playing("t2"));
        if (c.read_first) ASSERT_TRUE(source_->pump());
        const size_t reads_before = reads();
        const TimePoint asked = steady_now();
        auto confirmed = std::async(std::launch::async, [this] { return finder_->confirm_current_song(); });
        // Reads that fall due are done, but the clock does not move; the real-time bound only ends a failure.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (confirmed.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
            source_->pump();
        const bool came = confirmed.wait_for(0ms) == std::future_status::ready;
        if (!came) clock_.advance(CurrentSongFinder::kConfirmLimit);  // lets the wait end
        const auto song = confirmed.get();
        EXPECT_TRUE(came);
        EXPECT_EQ(steady_now() - asked, 0ms);
        ASSERT_TRUE(song);
        EXPECT_EQ(song->id, "t2");
        EXPECT_EQ(reads(), reads_before + (c.read_first ? 0u : 1u));  // only the new track's read
    }
}

// A player that changes just as the source looks at it: the first look after
// change_at_next_look() starts the change on another thread and gives the
// state from before it, after giving the change a moment to be told. A
// source that takes its lock to be told hears of it once it waits again.
class ChangingLocalPlayer : public ScriptedLocalPlayer {
public:
    ~ChangingLocalPlayer() override {
        if (changer_.joinable()) changer_.join();
    }
    void change_at_next_look(State next) {
        std::lock_guard<std::mutex> l(arm_);
        next_ = std::move(next);
    }
    std::optional<State> state() override {
        const std::optional<State> before = ScriptedLocalPlayer::state();
        std::optional<State> next;
        {
            std::lock_guard<std::mutex> l(arm_);
            next.swap(next_);
        }
        if (!next) return before;
        auto told = std::make_shared<std::promise<void>>();
        std::future<void> done = told->get_future();
        changer_ = std::thread([this, told, n = *next] {
            set(n);
            told->set_value();
        });
        done.wait_for(100ms);
        return before;
    }

private:
    std::mutex arm_;
    std::optional<State> next_;
    std::thread changer_;
};

// The reader decides on its next read and then waits; a change told in
// between must still wake it. Its longest wait here is an hour, so a missed
// change would leave the new track unread.
TEST_F(NowPlayingSourceTest, ADesktopChangeWhileTheReaderDecidesIsNotMissed) {
    auto local = std::make_shared<ChangingLocalPlayer>();
    local->set(ScriptedLocalPlayer::playing("t1"));
    auto source = NowPlayingSource::create(client_, [this] { return steady_now(); }, 1h);
    source->set_local_player(local);
    source->current();  // a consumer asks: the reader reads at once
    const auto until = [](const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        return done();
    };
    ASSERT_TRUE(until([&] { return reads() == 1; }));
    ASSERT_TRUE(source->following_local_player());

    fake_->jump_to(1);
    local->change_at_next_look(ScriptedLocalPlayer::playing("t2"));
    source->poke();  // wakes the reader, which looks at the player and decides to wait
    EXPECT_TRUE(until([&] { return reads() == 2; }));
    source->stop();
    EXPECT_EQ(CurrentSongFinder(client_, source).find_current_song()->id, "t2");
}

TEST_F(NowPlayingSourceTest, ALocalPauseStopsTheProgressAtOnceWhenItsPositionIsNotBelieved) {
    auto local = std::make_shared<ScriptedLocalPlayer>();
    local->set(ScriptedLocalPlayer::playing("t1"));
    source_->set_local_player(local);
    source_->poke();
    source_->pump();
    const auto progress = [&] { return source_->current().answer.value()->at("progress_ms").get<long long>(); };
    const long long start = progress();
    run_for(3s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(progress(), start + 3000);

    auto paused = ScriptedLocalPlayer::playing("t1", false);
    paused.status_since = steady_now();
    local->set(paused);
    run_for(5s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(progress(), start + 3000);
    EXPECT_FALSE(source_->current().answer.value()->at("is_playing").get<bool>());

    auto resumed = ScriptedLocalPlayer::playing("t1");
    resumed.status_since = steady_now();
    local->set(resumed);
    run_for(2s, 100ms, [&] { source_->current(); });
    EXPECT_EQ(progress(), start + 5000);
    EXPECT_EQ(reads(), 1u);  // all of it without the Web API
}

}  // namespace
