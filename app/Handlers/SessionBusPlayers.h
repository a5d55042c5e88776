#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Handlers/DesktopPlayers.h"
#include "Handlers/LocalPlayer.h"
#include "Services/MprisPlayer.h"

class QThread;
class PlayersWatch;

// Every org.mpris.MediaPlayer2.* name on the session bus, each followed by an
// MprisPlayer of its own; a watcher on a thread of its own sees names come
// and go (NameOwnerChanged). The followed player is chosen again at every
// change (desktop_players::choose). Nothing here waits for the bus; the
// watcher's thread and connection end with the Qt application, as the
// followers' do.
class SessionBusPlayers : public DesktopPlayers, public std::enable_shared_from_this<SessionBusPlayers> {
public:
    struct Options {
        MprisPlayer::Options player;  // for each player's follower; its service is set per player
        // How long a SetPosition may go unconfirmed (no Seeked, no position
        // near the target) before the player's seeks are taken as not working.
        std::chrono::milliseconds seek_confirm{1000};
    };
    static constexpr const char* kServicePrefix = "org.mpris.MediaPlayer2.";

    // The players of this machine's session bus, or nothing with ORLUNE_MPRIS=off.
    static std::shared_ptr<SessionBusPlayers> on_session_bus();
    // Starts watching the session bus (whichever DBUS_SESSION_BUS_ADDRESS names).
    static std::shared_ptr<SessionBusPlayers> start(Options options);

    explicit SessionBusPlayers(Options options);
    ~SessionBusPlayers() override;
    SessionBusPlayers(const SessionBusPlayers&) = delete;
    SessionBusPlayers& operator=(const SessionBusPlayers&) = delete;

    std::vector<Seen> seen() const override;
    std::optional<Seen> followed() const override;
    void set_choice(const Choice& choice) override;
    void set_on_change(std::function<void()> on_change) override;
    std::shared_ptr<NowPlayingSource> make_source() override;

    // The followed player as a source's local player: its track, status,
    // position and abilities, and the commands (seek included) to it.
    std::shared_ptr<LocalPlayer> local_player();
    // Ends the watcher and every player's follower. Done when the Qt application is destroyed.
    void shutdown();

private:
    friend class PlayersWatch;
    friend class FollowedDesktopPlayer;
    using ListenerId = int;

    // On the watcher's thread.
    void add(const std::string& service);
    void remove(const std::string& service);
    // Chooses the followed player again, then tells every listener.
    void reconsider();
    void notify();
    void set_listener(ListenerId id, std::function<void()> f);
    ListenerId new_listener();
    // Caller holds mutex_.
    std::optional<Seen> seen_locked(const std::string& service) const;
    std::shared_ptr<MprisPlayer> followed_player_locked(std::string* service) const;
    static void shutdown_all();

    Options options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MprisPlayer>> players_;  // guarded by mutex_
    std::optional<std::string> followed_;                            // guarded by mutex_
    Choice choice_;                                                  // guarded by mutex_
    std::set<std::string> seek_unconfirmed_;                         // guarded by mutex_
    bool shut_down_ = false;                                         // guarded by mutex_
    ListenerId next_listener_ = 1;                                   // guarded by mutex_

    std::mutex calling_;  // held while listeners run, and to change them
    std::map<ListenerId, std::function<void()>> listeners_;  // guarded by calling_

    std::mutex lifecycle_;
    QThread* thread_ = nullptr;      // guarded by lifecycle_
    PlayersWatch* watch_ = nullptr;  // guarded by lifecycle_; lives on thread_
};
