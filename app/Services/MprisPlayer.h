#pragma once

#include <QList>
#include <QVariant>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/Result.h"
#include "Services/MprisSnapshot.h"

class QThread;
class MprisWatch;

// Decides whether a player's Position property can be believed. Some Spotify
// desktop versions leave it at 0 (or stale) while the track plays; it counts
// only while two readings taken during uninterrupted playback moved as the
// clock did. Pure: the caller passes the times.
class PositionTrust {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Readings closer together than this say too little to compare.
    static constexpr std::chrono::milliseconds kMinGap{300};
    static constexpr std::chrono::milliseconds kTolerance{250};

    // A reading of Position; `playing` is the status when it was read.
    void reading(long long position_ms, bool playing, TimePoint at);
    // Playback was interrupted (track change, status change): the next
    // reading starts a new comparison. The last trusted position moves to `at`.
    void interrupt(bool was_playing, TimePoint at);
    // Another track began at `at`.
    void new_track(TimePoint at);
    // A Seeked signal: the player said where it is now.
    void seeked(long long position_ms, TimePoint at);

    bool trusted() const { return trusted_; }
    // The trusted position as of `at`; meaningful only while trusted().
    long long anchor_ms() const { return anchor_ms_; }
    TimePoint anchor_at() const { return anchor_at_; }

private:
    bool trusted_ = false;
    bool have_base_ = false;
    bool base_playing_ = false;
    long long base_ms_ = 0;
    TimePoint base_at_{};
    long long anchor_ms_ = 0;
    TimePoint anchor_at_{};
};

// Follows org.mpris.MediaPlayer2.spotify (or another MPRIS name) on the
// session bus: its Metadata, PlaybackStatus and Position, the
// PropertiesChanged and Seeked signals, and the name coming and going. All bus
// traffic happens on the follower's own thread, whose event loop receives the
// signals; state() and the commands may be called from any thread. Without a
// session bus nothing fails: the player is simply never present.
//
// The follower's thread and bus connection belong to the Qt application: they
// end when it is destroyed (or at shutdown()), even while threads of the
// engine still hold the follower. After that it is simply not present.
class MprisPlayer {
public:
    static constexpr const char* kSpotifyService = "org.mpris.MediaPlayer2.spotify";
    static constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
    static constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        std::string service = kSpotifyService;
        // How often Position is read while playing, to tell whether it moves.
        std::chrono::milliseconds position_poll{1000};
        // Bound of every call to the player, commands included.
        std::chrono::milliseconds call_timeout{2000};
        Clock clock;  // steady_clock::now when empty
    };

    MprisPlayer();
    explicit MprisPlayer(Options options);
    ~MprisPlayer();
    MprisPlayer(const MprisPlayer&) = delete;
    MprisPlayer& operator=(const MprisPlayer&) = delete;

    // Starts the follower thread and connects to the session bus from it.
    // Returns whether the bus could be reached (waits for that, briefly).
    bool start();
    // Starts the follower thread without waiting for the bus.
    void start_in_background();
    bool on_bus() const;
    // Whether the follower's thread runs.
    bool following() const;
    // Ends the follower's thread and lets go of its bus connection; the
    // player is then never present again. Not from inside set_on_change's
    // function. Done for every follower when the Qt application is destroyed.
    void shutdown();

    MprisSnapshot state() const;
    // Called after every change the player reports (appearing, leaving,
    // track, status, seek), on the follower's thread; keep it short, and do
    // not set another from inside it. Once this returns, the one it replaced
    // is not running and is never called again.
    void set_on_change(std::function<void()> on_change);
    // Playback commands to the player; they wait for its answer (bounded by
    // call_timeout): call them off the GUI thread.
    Status play();
    Status pause();
    Status next();
    Status previous();
    // SetPosition(trackid, position): to the player, bounded by call_timeout;
    // refused here when trackid names no track.
    Status set_position(const std::string& trackid, long long position_ms);
    // The player's Position now, asked and waited for (bounded by call_timeout).
    std::optional<long long> read_position();
    // Waits up to `limit` for a Seeked signal after `seeks_before` of them
    // (state().seeks); false when none came or the player went.
    bool wait_for_seek(std::uint64_t seeks_before, std::chrono::milliseconds limit);

    // The Spotify track id in an mpris:trackid: "spotify:track:<id>" or
    // "/com/spotify/track/<id>", <id> being base-62. Anything else (episodes,
    // advertisements, local files, NoTrack) gives nothing.
    static std::optional<std::string> spotify_track_id(const std::string& trackid);

    // Has every follower shut down when the Qt application is destroyed;
    // call on the application's thread before starting followers from
    // another one, so that nothing registers on an application going away.
    static void end_with_application();

private:
    friend class MprisWatch;
    // Caller holds the mutex of every follower's registry, then lifecycle_.
    void launch(std::function<void(bool)> connected);
    // Shuts down every follower; run from the Qt application's destructor.
    static void shutdown_all();
    Status command(const char* method, const QList<QVariant>& args = {});
    // Called on the follower thread with the state already updated.
    void changed();

    Options options_;
    mutable std::mutex mutex_;
    MprisSnapshot state_;            // guarded by mutex_
    std::function<void()> on_change_;  // guarded by mutex_
    std::mutex calling_;               // held while on_change_ runs
    std::condition_variable changed_cv_;  // told after every change, with mutex_
    std::string connection_name_;
    bool on_bus_ = false;            // guarded by mutex_
    // Starting and ending the follower's thread.
    mutable std::mutex lifecycle_;
    bool shut_down_ = false;         // guarded by lifecycle_
    QThread* thread_ = nullptr;      // guarded by lifecycle_
    MprisWatch* watch_ = nullptr;    // guarded by lifecycle_; lives on thread_
};
