#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// A Spotify player on this machine that can be followed without the Web API
// (the desktop client on the session bus). Optional: without one, or while
// state() gives nothing, the source reads the Web API alone.
//
// The seam: NowPlayingSource::set_local_player(player). While the player
// names a track with a Spotify id, the source takes that id, play/pause and (when it
// moves with the clock) the position from it, and reads the Web API only for
// what the player lacks: once per new track (the fields the tracker needs and
// progress_ms), otherwise every kLocalConfirm to confirm. Two confirming reads
// in a row that name another track make the source stop following the player
// for this connection. The player calls its change callback (any thread) on a
// track change, play/pause or seek; the source then looks again at once.
class LocalPlayer {
public:
    struct Track {
        // The player's own id of the track, stable while it plays it (an
        // MPRIS player's mpris:trackid as given).
        std::string source_id;
        // The bare Spotify track id (no "spotify:track:" prefix), when the
        // track has one; only such a track is matched with the Web API's answer.
        std::optional<std::string> spotify_id;
        std::string title;
        std::string artist;
        std::string album;
        long long length_ms = 0;  // 0: not known (a stream)
        // A link to the track (http or https only); empty when the player gives none.
        std::string url;
    };
    // What the player says it accepts now (MPRIS CanGoPrevious ... CanSeek).
    struct Abilities {
        bool go_previous = true;
        bool play = true;
        bool pause = true;
        bool go_next = true;
        // seek(): the player takes SetPosition for this track (it can seek,
        // the track has an id to name, and a seek of it was not left unconfirmed).
        bool seek = false;
    };
    struct State {
        std::optional<Track> track;  // nothing: the player has no track
        bool playing = false;
        // Only when the player's position moves with the clock (many desktop
        // clients keep it at 0); taken at position_at.
        std::optional<long long> position_ms;
        std::chrono::steady_clock::time_point position_at{};
        // When the player began this track, and when it last started or
        // stopped playing (zero when not known).
        std::chrono::steady_clock::time_point track_since{};
        std::chrono::steady_clock::time_point status_since{};
        // The position as reckoned from the track's start, status changes
        // and seeks, at estimate_at; for a player whose position_ms is not given.
        long long estimate_ms = 0;
        std::chrono::steady_clock::time_point estimate_at{};
        Abilities can;
    };

    virtual ~LocalPlayer() = default;
    // Nothing when the player cannot be followed now (no bus, no player, a
    // track id that cannot be matched).
    virtual std::optional<State> state() = 0;
    // Set by the source (and cleared with an empty function when it stops);
    // called from any thread on a change or a seek. Once this returns, the
    // function it replaced is not running and is never called again.
    // state() is called with the source's lock held and must not call back
    // into the source; the change function takes that lock, so it must not be
    // called while holding a lock that state() takes.
    virtual void set_on_change(std::function<void()> on_change) = 0;
    // Playback commands through the local player; false when it cannot take
    // them, and the Web API is used instead. With a Spotify connection seeking
    // always uses the Web API.
    virtual bool play() { return false; }
    virtual bool pause() { return false; }
    virtual bool next() { return false; }
    virtual bool previous() { return false; }
    // Moves within the current track (only when state()'s can.seek); false
    // when the player did not take it or did not confirm it.
    virtual bool seek(long long position_ms) {
        (void)position_ms;
        return false;
    }
};
