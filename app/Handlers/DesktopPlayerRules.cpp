/*
 * Sorts candidate players by playback status and picks one by a fixed precedence, then turns a
 * snapshot's metadata into a track and its abilities. The functions keep no state between calls,
 * so the caller has to remember the followed service and pass it back as `current`.
 */
#include "Handlers/DesktopPlayerRules.h"

#include <algorithm>

#include "Services/MprisPlayer.h"

namespace desktop_players {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The later status change first; the earlier in the list on a tie.
const Candidate* latest(const std::vector<const Candidate*>& among) {
    // Stays null for an empty list, so callers check that first; the strict comparison keeps the
    // earlier entry on a tie.
    const Candidate* best = nullptr;
    for (const Candidate* c : among)
        if (!best || c->status_since > best->status_since) best = c;
    return best;
}

}  // namespace

std::optional<std::string> choose(const std::vector<Candidate>& players, const DesktopPlayers::Choice& choice,
                                  const std::optional<std::string>& current) {
    // These point into `players` and last for this call; the result is a copied name.
    std::vector<const Candidate*> playing, paused, stopped;
    const Candidate* ours = nullptr;
    for (const Candidate& p : players) {
        if (!p.has_metadata) continue;
        if (!choice.pinned.empty() && p.service != choice.pinned) continue;
        // Exclusion also applies to the pinned player: pinned and excluded at once leaves no
        // candidate.
        if (std::find(choice.excluded.begin(), choice.excluded.end(), p.service) != choice.excluded.end()) continue;
        if (current && p.service == *current) ours = &p;
        if (p.status == "Playing")
            playing.push_back(&p);
        else if (p.status == "Paused")
            paused.push_back(&p);
        else
            stopped.push_back(&p);
    }
    if (!playing.empty()) {
        for (const Candidate* p : playing)
            if (p->service == MprisPlayer::kSpotifyService) return p->service;
        if (ours && ours->status == "Playing") return ours->service;
        return latest(playing)->service;
    }
    // Reached when nothing plays: a paused current player beats another one paused more recently.
    if (ours) return ours->service;
    if (!paused.empty()) return latest(paused)->service;
    if (!stopped.empty()) return latest(stopped)->service;
    return std::nullopt;
}

std::optional<LocalPlayer::Track> track_of(const MprisSnapshot& s) {
    if (!s.present || !s.has_metadata) return std::nullopt;
    LocalPlayer::Track t;
    t.title = MprisSnapshot::title_of(s.title, s.url);
    // The key takes the resolved title, so the title has to be set first.
    t.source_id = MprisSnapshot::track_key(s.trackid, t.title, s.artists, s.album, s.length_ms);
    t.spotify_id = s.spotify_id;
    t.artist = s.artists.empty() ? std::string() : s.artists.front();
    t.album = s.album;
    // A negative length becomes 0.
    t.length_ms = std::max(0LL, s.length_ms);
    if (starts_with(s.url, "http://") || starts_with(s.url, "https://")) t.url = s.url;
    return t;
}

LocalPlayer::Abilities abilities_of(const MprisSnapshot& s, bool seek_unconfirmed) {
    LocalPlayer::Abilities a;
    a.go_previous = s.can_go_previous;
    a.play = s.can_play;
    a.pause = s.can_pause;
    a.go_next = s.can_go_next;
    // SetPosition names the track by an object path.
    a.seek = s.can_seek && MprisSnapshot::real_trackid(s.trackid) && s.trackid.front() == '/' && s.length_ms > 0 &&
             !seek_unconfirmed;
    return a;
}

}  // namespace desktop_players
