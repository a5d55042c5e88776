#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Core/SharedTypes.h"

class SpotifyClient;

// Turns Spotify's "currently playing" answer into the Song record and the Time
// context. One request per call, no state, never throws. Virtual so that the
// engine's tests can script it.
class CurrentSongFinder {
public:
    explicit CurrentSongFinder(std::shared_ptr<SpotifyClient> spotify_object);
    virtual ~CurrentSongFinder() = default;

    virtual std::optional<SongRecord> find_current_song();
    virtual TimeContext get_time_context();

    // The title cut before the first " - ", then before the first " (".
    static std::string cut_title(const std::string& title);

protected:
    std::shared_ptr<SpotifyClient> spotify_object;
};
