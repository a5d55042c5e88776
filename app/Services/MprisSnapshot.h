#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What an MPRIS media player on this machine says it is playing, as its
// follower last saw it (MprisPlayer::state()). Times are on the steady clock
// of the follower.
struct MprisSnapshot {
    using TimePoint = std::chrono::steady_clock::time_point;

    bool present = false;     // the player holds its name on the bus
    std::string trackid;      // mpris:trackid exactly as given
    // The Spotify track id, when trackid has one of the forms a Spotify client sends.
    std::optional<std::string> spotify_id;
    std::string title;
    std::vector<std::string> artists;
    std::string album;
    long long length_ms = 0;
    std::string status;       // PlaybackStatus: "Playing", "Paused", "Stopped"; empty before the first read
    TimePoint track_since{};  // when this follower first saw the current track
    TimePoint status_since{}; // when the status last changed
    // The player's own position, only while it is known to move with the
    // clock: position_ms at position_at, moving on from there while playing.
    std::optional<long long> position_ms;
    TimePoint position_at{};
    std::uint64_t track_changes = 0;  // counts changes of trackid
    std::uint64_t seeks = 0;          // counts Seeked signals taken as positions
    std::string identity;     // the player's Identity; empty until read
    std::string url;          // xesam:url as given
    bool has_metadata = false;  // the player names something it plays
    // CanGoPrevious, CanPlay, CanPause, CanGoNext, CanSeek as last given.
    bool can_go_previous = false;
    bool can_play = false;
    bool can_pause = false;
    bool can_go_next = false;
    bool can_seek = false;
    // The follower's own reckoning of the position (from the track's start,
    // status changes and seeks): estimate_ms at estimate_at, moving on while playing.
    long long estimate_ms = 0;
    TimePoint estimate_at{};

    bool playing() const { return status == "Playing"; }
    // Whether this player can stand in for the Web API's answer about the track.
    bool matchable() const { return present && spotify_id.has_value(); }
    // The player's position at `now`, when it is trusted; never past the track's length.
    std::optional<long long> position_at_time(TimePoint now) const;

    // xesam:title, or when it is empty the file name of xesam:url, decoded.
    static std::string title_of(const std::string& title, const std::string& url);
    // The id MPRIS gives when there is no track.
    static constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
    // Whether an mpris:trackid names a track (not empty, not NoTrack).
    static bool real_trackid(const std::string& trackid);
    // The id a desktop track is known by: its mpris:trackid when it has a
    // real one and a length, else a hash of what it says of itself (the same
    // in every run), so that a stream without a length is a new track at
    // every new title.
    static std::string track_key(const std::string& trackid, const std::string& title,
                                 const std::vector<std::string>& artists, const std::string& album,
                                 long long length_ms);
};
