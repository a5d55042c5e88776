#pragma once

#include <memory>

#include "Handlers/LocalPlayer.h"

class MprisPlayer;
struct MprisSnapshot;

// The desktop Spotify client on the session bus, as the now-playing source's
// local player: followed while it names a Spotify track.
class MprisLocalPlayer : public LocalPlayer {
public:
    explicit MprisLocalPlayer(std::shared_ptr<MprisPlayer> player);
    // A follower of org.mpris.MediaPlayer2.spotify on the session bus, or
    // nothing with ORLUNE_MPRIS=off. Never waits for the bus.
    static std::shared_ptr<MprisLocalPlayer> on_session_bus();

    std::optional<State> state() override;
    void set_on_change(std::function<void()> on_change) override;
    bool play() override;
    bool pause() override;
    bool next() override;
    bool previous() override;

    // The state's status, position and times from a follower's snapshot (no track).
    static State timing_of(const MprisSnapshot& s);

private:
    std::shared_ptr<MprisPlayer> player_;
};
