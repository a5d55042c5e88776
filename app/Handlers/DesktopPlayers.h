#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class NowPlayingSource;

// The media players on this machine's session bus (every
// org.mpris.MediaPlayer2.* name), and the one of them a run without a
// Spotify connection follows. Thread-safe; never waits for the bus.
class DesktopPlayers {
public:
    // A player as last seen on the bus.
    struct Seen {
        std::string service;   // its bus name, e.g. "org.mpris.MediaPlayer2.vlc"
        std::string identity;  // its MPRIS Identity, e.g. "VLC media player"; the service's last part when it gives none
        bool playing = false;
        bool has_metadata = false;
    };
    // Which players may be followed; stored with the user's preferences.
    struct Choice {
        std::string pinned;                 // a service name; empty: any player
        std::vector<std::string> excluded;  // service names never followed
        bool operator==(const Choice& o) const { return pinned == o.pinned && excluded == o.excluded; }
        bool operator!=(const Choice& o) const { return !(*this == o); }
    };

    virtual ~DesktopPlayers() = default;

    // Every player on the bus now, in a stable order.
    virtual std::vector<Seen> seen() const = 0;
    // The player a run would follow now under the current choice; nothing
    // when none qualifies.
    virtual std::optional<Seen> followed() const = 0;
    virtual void set_choice(const Choice& choice) = 0;
    // Called (any thread) when a player comes, goes or changes what
    // followed() or seen() give; an empty function stops the calls. Once
    // this returns, the function it replaced is never called again.
    virtual void set_on_change(std::function<void()> on_change) = 0;
    // A now-playing source that follows followed() as it changes and sends
    // no Spotify request at all; its playback commands go to that player.
    virtual std::shared_ptr<NowPlayingSource> make_source() = 0;
};

// Builds the players' watcher of this machine; may give null (no session bus,
// or the app's MPRIS use turned off).
using DesktopPlayersFactory = std::function<std::shared_ptr<DesktopPlayers>()>;
