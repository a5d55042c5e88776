#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Handlers/DesktopPlayers.h"
#include "Handlers/LocalPlayer.h"
#include "Services/MprisSnapshot.h"

// The rules of following a desktop player without a Spotify connection:
// which player, and what its metadata says the song is. Pure.
namespace desktop_players {

// A player on the bus as the choice sees it.
struct Candidate {
    std::string service;
    std::string status;  // PlaybackStatus: "Playing", "Paused", "Stopped"
    bool has_metadata = false;
    std::chrono::steady_clock::time_point status_since{};
};

// The service to follow, `current` being the one followed until now:
//  - only players with metadata, not excluded, and the pinned one alone when one is pinned;
//  - a playing one before any other: Spotify's when it plays, else the
//    current one when it plays, else the one that began playing last;
//  - when none plays, the current one stays; without it, a paused one before
//    a stopped one, the one whose status changed last first.
std::optional<std::string> choose(const std::vector<Candidate>& players, const DesktopPlayers::Choice& choice,
                                  const std::optional<std::string>& current);

// The song a player's metadata names; nothing when it names none. The id is
// MprisSnapshot::track_key; the title xesam:title (else xesam:url's file
// name); the artist the first of xesam:artist; the link xesam:url when it is
// http or https.
std::optional<LocalPlayer::Track> track_of(const MprisSnapshot& s);

// What the player accepts now; seeking also needs a track id to name and a
// player whose seeks were not left unconfirmed.
LocalPlayer::Abilities abilities_of(const MprisSnapshot& s, bool seek_unconfirmed);

}  // namespace desktop_players
