/*
 * Adapts the session bus follower to the LocalPlayer interface: state() turns its snapshot into a
 * State, the change callback is handed on to it, and the Status of a command becomes true or
 * false. The shared follower pointer is the only member, so the adapter adds no lock of its own.
 */
#include "Handlers/MprisLocalPlayer.h"

#include <utility>

#include "Core/Log.h"
#include "Core/Settings.h"
#include "Services/MprisPlayer.h"

MprisLocalPlayer::MprisLocalPlayer(std::shared_ptr<MprisPlayer> player) : player_(std::move(player)) {}

std::shared_ptr<MprisLocalPlayer> MprisLocalPlayer::on_session_bus() {
    // An unset variable compares unequal to "off", so following is the default; callers must
    // expect a null pointer otherwise.
    if (settings::env("ORLUNE_MPRIS") == std::optional<std::string>("off")) return nullptr;
    auto player = std::make_shared<MprisPlayer>();
    // Called while the window connects: the bus is reached on the follower's
    // thread, and until it is the player is simply not there.
    player->start_in_background();
    return std::make_shared<MprisLocalPlayer>(std::move(player));
}

std::optional<LocalPlayer::State> MprisLocalPlayer::state() {
    // One snapshot serves the whole call, so the track and its times belong together.
    const MprisSnapshot s = player_->state();
    if (!s.matchable()) return std::nullopt;
    State out = timing_of(s);
    Track t;
    t.source_id = s.trackid;
    t.spotify_id = s.spotify_id;
    t.title = s.title;
    // Only the first artist is passed on; front() on an empty list would be undefined.
    t.artist = s.artists.empty() ? std::string() : s.artists.front();
    t.album = s.album;
    t.length_ms = s.length_ms;
    out.track = std::move(t);
    return out;
}

// Leaves can at its defaults, so can.seek stays false, matching the inherited seek() that refuses.
LocalPlayer::State MprisLocalPlayer::timing_of(const MprisSnapshot& s) {
    State out;
    out.playing = s.playing();
    out.position_ms = s.position_ms;
    out.position_at = s.position_at;
    out.track_since = s.track_since;
    out.status_since = s.status_since;
    out.estimate_ms = s.estimate_ms;
    out.estimate_at = s.estimate_at;
    return out;
}

void MprisLocalPlayer::set_on_change(std::function<void()> on_change) { player_->set_on_change(std::move(on_change)); }

namespace {
bool sent(const Status& s, const char* what) {
    if (s.ok()) return true;
    out::info(std::string("The local Spotify player did not take ") + what + ": " + s.error().describe());
    return false;
}
}  // namespace

bool MprisLocalPlayer::play() { return sent(player_->play(), "Play"); }
bool MprisLocalPlayer::pause() { return sent(player_->pause(), "Pause"); }
bool MprisLocalPlayer::next() { return sent(player_->next(), "Next"); }
bool MprisLocalPlayer::previous() { return sent(player_->previous(), "Previous"); }
