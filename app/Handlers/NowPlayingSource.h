#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Core/Result.h"
#include "Handlers/LocalPlayer.h"

class SpotifyClient;

// The one now-playing source of a Spotify connection. One reader (its own
// thread) asks Get Currently Playing Track at the pace of next_read(); every
// consumer (the generation loop's tracker, the snapshot thread, the window's
// refresh and the progress tick) takes the newest answer from here without
// waiting on the network, with progress_ms moved on by the time since the
// answer arrived while it plays. A consumer that needs an answer newer than
// what it holds asks fresh() and waits on its own thread.
//
// 429: the reader sends nothing while the client's SpotifyWait says wait; for
// kHoldDuringWait from the start of a wait consumers keep the last good
// answer, after that they see the 429 failure. Other failures back off 1, 2,
// 4 ... kMaxBackoff.
//
// Polling stops kIdleAfter after the last consumer asked, and starts again
// at the next ask. Thread-safe.
class NowPlayingSource : public std::enable_shared_from_this<NowPlayingSource> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TimePoint = std::chrono::steady_clock::time_point;
    using Answer = Result<std::optional<nlohmann::json>>;

    static constexpr std::chrono::milliseconds kWhilePlaying{1000};
    static constexpr std::chrono::milliseconds kWhileIdle{5000};  // paused or nothing playing
    static constexpr std::chrono::milliseconds kMaxBackoff{30000};
    // The first wait after a failure; each further failure in a row doubles it.
    static constexpr std::chrono::milliseconds kFirstBackoff{1000};
    // How often the reader looks whether a 429 wait has ended.
    static constexpr std::chrono::milliseconds kWaitEndCheck{50};
    static constexpr std::chrono::milliseconds kEarliestEndRead{250};
    static constexpr std::chrono::milliseconds kHoldDuringWait{30000};
    static constexpr std::chrono::milliseconds kIdleAfter{6000};
    static constexpr std::chrono::milliseconds kLocalConfirm{30000};
    // The Web API learns of a track change a little after the desktop
    // client: a read begun this soon after one proves no mismatch.
    static constexpr std::chrono::milliseconds kLocalSettle{4000};

    // One answer as a consumer sees it.
    struct Reading {
        bool have = false;  // false until the first answer has come
        Answer answer = std::optional<nlohmann::json>{};
        std::uint64_t serial = 0;  // grows with each answer
        TimePoint requested{};
        TimePoint arrived{};
    };

    // What the last answer said, as far as the pace of reading goes.
    enum class Outcome { None, Playing, Idle, Failed, Waiting };
    struct PlanInput {
        Outcome outcome = Outcome::None;  // None: no answer yet
        TimePoint arrived{};
        std::optional<long long> left_ms;  // while playing: the track's length less the progress
        int failures_in_row = 0;           // Failed answers in a row, this one included
        std::optional<TimePoint> wait_until;  // the end of a 429 wait
        bool local_follows = false;          // a local player is followed and names the same track
    };
    // When the next read is due, from the last answer alone.
    static TimePoint next_read(const PlanInput& in);
    // The wait after `failures_in_row` failures: 1, 2, 4 ... 30 s.
    static std::chrono::milliseconds backoff(int failures_in_row);
    // Whether an answer about the player (Get Currently Playing Track or Get
    // Playback State) says it plays.
    static bool is_playing(const nlohmann::json& answer);
    // Outcome and time left of one answer.
    static Outcome outcome_of(const Answer& answer);
    static std::optional<long long> left_ms_of(const Answer& answer);
    // The answer with progress_ms moved on to `now` while it plays (never past duration_ms).
    static Answer moved_on(const Answer& answer, TimePoint arrived, TimePoint now);

    // "shared" (the default) or "direct", from ORLUNE_SPOTIFY_POLL.
    static bool shared_mode();

    // The reader's longest wait: it looks again at least this often, so
    // that a source dropped meanwhile is let go of.
    static constexpr std::chrono::milliseconds kReaderWake{1000};

    // A source with its own reader thread. The thread holds the source only
    // while it works, so whoever drops the last reference never waits for a
    // request in flight: the reader then lets go of it when that ends.
    // `reader_wake` replaces kReaderWake (tests).
    static std::shared_ptr<NowPlayingSource> create(std::shared_ptr<SpotifyClient> client, Clock clock = {},
                                                    std::chrono::milliseconds reader_wake = kReaderWake);
    // A source without a Spotify connection: every answer is made from what
    // `player` (a desktop player followed on the session bus) says now, in
    // the shape of Get Currently Playing Track; nothing is ever sent to
    // Spotify. Its serial grows at every change the player tells of.
    static std::shared_ptr<NowPlayingSource> create_desktop(std::shared_ptr<LocalPlayer> player, Clock clock = {});
    // Whether this source is made from a desktop player alone.
    bool desktop() const { return desktop_; }
    // The answer Get Currently Playing Track would give for what a desktop
    // player plays, at `progress_ms` (a length of 0: a stream, its length not known).
    static nlohmann::json desktop_answer(const LocalPlayer::State& state, long long progress_ms);

    // Without a reader thread: nothing is read until pump() is called (tests).
    explicit NowPlayingSource(std::shared_ptr<SpotifyClient> client, Clock clock = {});
    ~NowPlayingSource();
    NowPlayingSource(const NowPlayingSource&) = delete;
    NowPlayingSource& operator=(const NowPlayingSource&) = delete;

    // The newest answer, moved on to now. Never waits.
    Reading current();
    // Like current(), but waits up to `limit` for the first answer when none has come yet.
    Reading first_answer(std::chrono::milliseconds limit);
    // The first answer whose request starts after this call, moved on to
    // now; nothing when none came within `limit` (on the source's clock).
    // While the local player is followed, what it says now is fresh: the
    // answer is given at once, without a read.
    std::optional<Reading> fresh(std::chrono::milliseconds limit);
    // A read now (after a playback command, at Start), replacing the next scheduled one.
    void poke();

    // Does the read that is due now, if any; true when it asked Spotify.
    bool pump();
    // When the next read is due; nothing while nobody asks.
    std::optional<TimePoint> next_due();
    // Requests sent to Spotify by this source.
    std::uint64_t requests() const;
    // Ends the reader thread; later asks still give the last answer.
    void stop();

    void set_local_player(std::shared_ptr<LocalPlayer> player);
    std::shared_ptr<LocalPlayer> local_player() const;
    // Whether the local player is being followed now (it may have been given up).
    bool following_local_player();

    const std::shared_ptr<SpotifyClient>& client() const { return client_; }
    TimePoint now() const { return clock_(); }

private:
    Reading view_locked(TimePoint now) const;
    Reading desktop_view_locked(TimePoint now) const;
    // Where the desktop player's track stands at `now`.
    long long desktop_progress_locked(const LocalPlayer::State& state, TimePoint now) const;
    std::optional<TimePoint> due_locked(TimePoint now) const;
    void demand_locked(TimePoint now);
    static void reader(const std::weak_ptr<NowPlayingSource>& weak);
    bool reader_step();  // false once stopping
    bool read_once(std::unique_lock<std::mutex>& lock);
    std::optional<LocalPlayer::State> local_state_locked() const;
    // Whether the local player names the track of the last answer (and so is followed).
    bool local_follows_locked(const std::optional<LocalPlayer::State>& local) const;

    std::shared_ptr<SpotifyClient> client_;
    Clock clock_;
    std::chrono::milliseconds reader_wake_ = kReaderWake;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Reading latest_;                     // guarded by mutex_
    std::optional<Reading> last_good_;   // guarded by mutex_
    int failures_in_row_ = 0;            // guarded by mutex_
    bool in_flight_ = false;             // guarded by mutex_
    std::optional<TimePoint> poke_at_;   // guarded by mutex_
    bool poke_after_flight_ = false;     // guarded by mutex_
    std::optional<TimePoint> last_demand_;  // guarded by mutex_
    bool stopping_ = false;              // guarded by mutex_
    std::uint64_t requests_ = 0;         // guarded by mutex_
    // Which of those requests latest_ answers (they never overlap).
    std::uint64_t latest_request_ = 0;   // guarded by mutex_

    std::shared_ptr<LocalPlayer> local_;  // guarded by mutex_
    bool local_given_up_ = false;         // guarded by mutex_
    int local_mismatches_ = 0;            // guarded by mutex_
    // The local track that the last read named another track than; it is
    // then confirmed at the usual pace instead of read again at once.
    std::optional<std::string> local_unconfirmed_;  // guarded by mutex_
    // Progress of the followed track while the local position cannot be
    // believed: the answer's progress, moving only while the player plays.
    struct LocalAnchor {
        std::uint64_t serial = 0;  // of the answer it was built on
        std::string track;
        long long progress_ms = 0;
        TimePoint at{};
        bool playing = false;
    };
    mutable std::optional<LocalAnchor> local_anchor_;  // guarded by mutex_

    bool desktop_ = false;

    std::thread thread_;
};
