/*
 * Watches the session bus for media players, keeps one MprisPlayer for each, and picks one of them
 * to follow. PlayersWatch, on its own thread, reports names to add() and remove(); these and each
 * player's change callback lead to reconsider(), which chooses again and then tells the listeners.
 * FollowedDesktopPlayer presents the current choice as a LocalPlayer and passes commands to it.
 * mutex_ guards the players and the choice, calling_ the listeners; mutex_ is released before
 * listeners run, because they may ask for state again.
 */
#include "Handlers/SessionBusPlayers.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "Core/Log.h"
#include "Core/Settings.h"
#include "Handlers/DesktopPlayerRules.h"
#include "Handlers/MprisLocalPlayer.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/BusThread.h"

namespace {

// A seek counts as done when the player's position reads this close to the target.
constexpr long long kSeekNear = 1500;

// Every watcher started and not yet gone, for the Qt application's destructor to end.
struct Watchers {
    // Held by shutdown_all() for its whole pass, so a destructor on another thread waits at its
    // erase and the pointers in live stay valid.
    std::mutex mutex;
    std::set<SessionBusPlayers*> live;
    // Whether shutdown_all is registered with the Qt application. It is cleared when that routine
    // runs, so a later start() registers it again.
    bool armed = false;
};

Watchers& watchers() {
    static Watchers* const all = new Watchers;  // never destroyed, as the followers' registry
    return *all;
}

// A player's name when it gives no Identity: its bus name after the common
// prefix ("vlc", "chromium.instance42").
std::string last_part(const std::string& service) {
    const std::string prefix = SessionBusPlayers::kServicePrefix;
    // The prefix counts only at the very start; a name without it is returned whole.
    return service.rfind(prefix, 0) == 0 ? service.substr(prefix.size()) : service;
}

}  // namespace

// --- the watcher of names, on its own thread ---

class PlayersWatch : public QObject {
    Q_OBJECT
public:
    // Runs on the thread that calls start(). The bus is not touched until begin(), after the
    // object has moved to its own thread.
    PlayersWatch(SessionBusPlayers* owner, QString connection) : owner_(owner), connection_(std::move(connection)) {}

    // Runs on the watcher's thread. Without a session bus it gives up quietly: bus_ stays null and
    // no player is added.
    void begin() {
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_));
        if (!bus_->isConnected()) {
            bus_.reset();
            QDBusConnection::disconnectFromBus(connection_);
            return;
        }
        // Subscribing comes before listing. In the other order, a name appearing between the two
        // would be missed; a name reported by both is harmless, since add() ignores one it already
        // has.
        bus_->connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                      this, SLOT(owner_changed(QString, QString, QString)));
        const QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                 "org.freedesktop.DBus", "ListNames");
        // The call is asynchronous, so this thread goes on handling signals meanwhile. The pending
        // watcher is a child of this object and goes with it if no reply comes.
        auto* w = new QDBusPendingCallWatcher(bus_->asyncCall(call), this);
        connect(w, &QDBusPendingCallWatcher::finished, this, [this, w] {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            // A failed listing loses only the players already there; later ones still arrive
            // through the signal.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
            for (const QString& name : reply.arguments().at(0).toStringList())
                if (name.startsWith(SessionBusPlayers::kServicePrefix)) owner_->add(name.toStdString());
        });
    }

    // Stops listening; gives the connection's name, to be let go of once this object is gone.
    QString finish() {
        // An empty name means that there is no connection to let go of, because begin() has not
        // run or did not connect.
        if (!bus_) return {};
        bus_->disconnect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         this, SLOT(owner_changed(QString, QString, QString)));
        // The handle must go first: Qt keeps a connection open while a QDBusConnection still
        // refers to it, even after disconnectFromBus.
        bus_.reset();
        return connection_;
    }

public slots:
    // The arguments are the name, its old owner and its new one; an empty new owner means the name
    // was given up. A name passing straight to another owner ends in add(), which keeps the
    // existing follower.
    void owner_changed(const QString& name, const QString&, const QString& new_owner) {
        if (!name.startsWith(SessionBusPlayers::kServicePrefix)) return;
        if (new_owner.isEmpty())
            owner_->remove(name.toStdString());
        else
            owner_->add(name.toStdString());
    }

private:
    SessionBusPlayers* owner_;
    QString connection_;
    std::unique_ptr<QDBusConnection> bus_;
};

// --- the followed player, as a now-playing source's local player ---

class FollowedDesktopPlayer : public LocalPlayer {
public:
    explicit FollowedDesktopPlayer(std::shared_ptr<SessionBusPlayers> players)
        : players_(std::move(players)), id_(players_->new_listener()) {}
    // Clearing the listener waits for a notification under way, so the callback does not run after
    // this returns.
    ~FollowedDesktopPlayer() override { players_->set_listener(id_, {}); }

    // Player, track and seek flag are read under one hold of mutex_, so the followed player can't
    // change between them. Gives nothing when no player is followed or the snapshot yields no
    // track.
    std::optional<State> state() override {
        std::lock_guard<std::mutex> lock(players_->mutex_);
        std::string service;
        const auto player = players_->followed_player_locked(&service);
        if (!player) return std::nullopt;
        const MprisSnapshot s = player->state();
        auto track = desktop_players::track_of(s);
        if (!track) return std::nullopt;
        State out = MprisLocalPlayer::timing_of(s);
        out.track = std::move(track);
        out.can = desktop_players::abilities_of(s, players_->seek_unconfirmed_.count(service) > 0);
        return out;
    }

    void set_on_change(std::function<void()> on_change) override { players_->set_listener(id_, std::move(on_change)); }

    bool play() override { return sent("Play", [](MprisPlayer& p) { return p.play(); }); }
    bool pause() override { return sent("Pause", [](MprisPlayer& p) { return p.pause(); }); }
    bool next() override { return sent("Next", [](MprisPlayer& p) { return p.next(); }); }
    bool previous() override { return sent("Previous", [](MprisPlayer& p) { return p.previous(); }); }

    // Seeks and then checks that the player really moved. A target of 60000 ms counts as reached
    // at a read position of 58600 (1400 away) but not at 58400 (1600 away).
    bool seek(long long position_ms) override {
        std::string service;
        std::shared_ptr<MprisPlayer> player;
        bool unconfirmed = false;
        {
            // Released before the command and the wait for its confirmation, which would otherwise
            // hold up state() and reconsider() for as long as seek_confirm. The shared pointer
            // keeps the player alive if remove() drops it meanwhile.
            std::lock_guard<std::mutex> lock(players_->mutex_);
            player = players_->followed_player_locked(&service);
            unconfirmed = players_->seek_unconfirmed_.count(service) > 0;
        }
        if (!player) return false;
        // Taken before SetPosition, so the seeks value given to wait_for_seek dates from before
        // any Seeked signal this command causes.
        const MprisSnapshot s = player->state();
        if (!desktop_players::abilities_of(s, unconfirmed).seek) return false;
        const Status status = player->set_position(s.trackid, position_ms);
        // A refusal fails this one seek only; the player is not marked, so the next seek is tried
        // again.
        if (!status.ok()) {
            out::info("The player " + identity(s, service) + " did not take SetPosition: " + status.error().describe());
            return false;
        }
        // Some players answer SetPosition and stay where they were: a Seeked
        // signal, or a position read near the target, shows that it moved.
        bool confirmed = player->wait_for_seek(s.seeks, players_->options_.seek_confirm);
        if (!confirmed) {
            const auto now_at = player->read_position();
            confirmed = now_at && std::llabs(*now_at - position_ms) <= kSeekNear;
        }
        if (confirmed) return true;
        {
            std::lock_guard<std::mutex> lock(players_->mutex_);
            // Kept by bus name for as long as this SessionBusPlayers lives. A player that leaves
            // and returns under the same name still has seeking turned off.
            players_->seek_unconfirmed_.insert(service);
        }
        out::info("The player " + identity(s, service) + " did not confirm a seek; seeking in it is turned off.");
        // Called with mutex_ free. Listeners learn here that the abilities have changed.
        players_->notify();
        return false;
    }

private:
    static std::string identity(const MprisSnapshot& s, const std::string& service) {
        return s.identity.empty() ? last_part(service) : s.identity;
    }

    // Shared path of the four simple commands. The player is looked up under mutex_ but commanded
    // without it, so a slow answer does not block the others. False means that nothing is followed
    // or the player refused.
    template <class Op>
    bool sent(const char* what, Op op) {
        std::string service;
        std::shared_ptr<MprisPlayer> player;
        {
            std::lock_guard<std::mutex> lock(players_->mutex_);
            player = players_->followed_player_locked(&service);
        }
        if (!player) return false;
        const Status status = op(*player);
        if (status.ok()) return true;
        out::info("The player " + identity(player->state(), service) + " did not take " + what + ": " +
                  status.error().describe());
        return false;
    }

    // Shared ownership: the players must outlive this object, whose destructor still calls
    // set_listener() on them.
    std::shared_ptr<SessionBusPlayers> players_;
    SessionBusPlayers::ListenerId id_;
};

// --- SessionBusPlayers ---

SessionBusPlayers::SessionBusPlayers(Options options) : options_(std::move(options)) {}

// Leaves the registry first, so that shutdown_all() cannot pick up an object that is half
// destroyed.
SessionBusPlayers::~SessionBusPlayers() {
    {
        Watchers& all = watchers();
        std::lock_guard<std::mutex> lock(all.mutex);
        all.live.erase(this);
    }
    shutdown();
}

std::shared_ptr<SessionBusPlayers> SessionBusPlayers::on_session_bus() {
    if (settings::env("ORLUNE_MPRIS") == std::optional<std::string>("off")) return nullptr;
    return start(Options{});
}

std::shared_ptr<SessionBusPlayers> SessionBusPlayers::start(Options options) {
    auto players = std::make_shared<SessionBusPlayers>(std::move(options));
    // The followers are made on the watcher's thread: the application's end
    // must be armed for them from here, and before this watcher's own end,
    // which then runs first.
    MprisPlayer::end_with_application();
    {
        Watchers& all = watchers();
        std::lock_guard<std::mutex> lock(all.mutex);
        all.live.insert(players.get());
        if (!all.armed) {
            qAddPostRoutine(&SessionBusPlayers::shutdown_all);
            all.armed = true;
        }
    }
    static std::atomic<unsigned> serial{0};
    // Each watcher needs a name of its own, such as orlune-mpris-players-1: connectToBus with a
    // name in use would hand back the existing connection.
    const QString connection = QStringLiteral("orlune-mpris-players-%1").arg(++serial);
    std::lock_guard<std::mutex> life(players->lifecycle_);
    players->thread_ = new QThread;
    players->thread_->setObjectName("mpris-players");
    players->watch_ = new PlayersWatch(players.get(), connection);
    players->watch_->moveToThread(players->thread_);
    players->thread_->start();
    PlayersWatch* watch = players->watch_;
    // Queued, so begin() runs in the new thread's event loop and not on the caller's thread.
    QMetaObject::invokeMethod(watch, [watch] { watch->begin(); }, Qt::QueuedConnection);
    return players;
}

void SessionBusPlayers::shutdown_all() {
    Watchers& all = watchers();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.armed = false;
    for (SessionBusPlayers* p : all.live) p->shutdown();
    all.live.clear();
}

// The order matters. The watcher's thread ends first, so it reports no more names; then the map is
// emptied and shut_down_ makes add() refuse new ones; the followers end last, outside mutex_,
// because their callbacks take it in reconsider().
void SessionBusPlayers::shutdown() {
    {
        std::lock_guard<std::mutex> life(lifecycle_);
        end_bus_thread(thread_, watch_);
    }
    std::map<std::string, std::shared_ptr<MprisPlayer>> players;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_down_ = true;
        players.swap(players_);
        followed_.reset();
    }
    for (auto& [service, player] : players) {
        // Cleared before the player shuts down, so that its ending does not call reconsider().
        player->set_on_change({});
        player->shutdown();
    }
}

void SessionBusPlayers::add(const std::string& service) {
    std::shared_ptr<MprisPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The same name can come from both the listing and the signal; the second report stops
        // here.
        if (shut_down_ || players_.count(service)) return;
        MprisPlayer::Options o = options_.player;
        o.service = service;
        player = std::make_shared<MprisPlayer>(o);
        players_[service] = player;
    }
    // Cleared before the player goes, which waits for a call under way.
    player->set_on_change([this] { reconsider(); });
    // Started only once the callback is set, and outside mutex_, since a change reported at once
    // runs reconsider(), which locks it.
    player->start_in_background();
}

void SessionBusPlayers::remove(const std::string& service) {
    std::shared_ptr<MprisPlayer> player;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = players_.find(service);
        if (it == players_.end()) return;
        // Moved out so that the follower ends outside mutex_. Its end waits for a callback under
        // way, and that callback may itself be waiting for mutex_.
        player = std::move(it->second);
        players_.erase(it);
    }
    player->set_on_change({});
    player.reset();  // its follower ends here, unless a command under way still holds it
    reconsider();
}

void SessionBusPlayers::reconsider() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<desktop_players::Candidate> candidates;
        for (const auto& [service, player] : players_) {
            const MprisSnapshot s = player->state();
            // A player whose snapshot is not present can't be chosen, though it stays in the map.
            if (!s.present) continue;
            candidates.push_back({service, s.status, s.has_metadata, s.status_since});
        }
        const auto chosen = desktop_players::choose(candidates, choice_, followed_);
        // Logged only when the choice moves to a player, not when it becomes empty.
        if (chosen != followed_ && chosen) {
            const MprisPlayer& p = *players_.at(*chosen);
            const std::string identity = p.state().identity;
            out::info("Following the player " + (identity.empty() ? last_part(*chosen) : identity) + ".");
        }
        followed_ = chosen;
    }
    // Listeners are told even if the choice stayed the same, as the change may be in the followed
    // player's track or status.
    notify();
}

// Holding calling_ throughout lets set_listener() promise that a replaced callback is no longer
// running. The mutex is not recursive, so a listener must not call set_listener() or anything that
// ends in notify(), such as a set_choice() with a new choice.
void SessionBusPlayers::notify() {
    std::lock_guard<std::mutex> calling(calling_);
    for (const auto& [id, f] : listeners_)
        if (f) f();
}

void SessionBusPlayers::set_listener(ListenerId id, std::function<void()> f) {
    std::lock_guard<std::mutex> calling(calling_);
    if (f)
        listeners_[id] = std::move(f);
    else
        listeners_.erase(id);
}

SessionBusPlayers::ListenerId SessionBusPlayers::new_listener() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_listener_++;
}

std::optional<DesktopPlayers::Seen> SessionBusPlayers::seen_locked(const std::string& service) const {
    auto it = players_.find(service);
    if (it == players_.end()) return std::nullopt;
    const MprisSnapshot s = it->second->state();
    if (!s.present) return std::nullopt;
    return Seen{service, s.identity.empty() ? last_part(service) : s.identity, s.playing(), s.has_metadata};
}

// Writes service only when it returns a player, so callers must test the pointer before using the
// name. followed_ can briefly name a player that remove() has erased but reconsider() has not yet
// replaced; the second test covers that.
std::shared_ptr<MprisPlayer> SessionBusPlayers::followed_player_locked(std::string* service) const {
    if (!followed_) return nullptr;
    auto it = players_.find(*followed_);
    if (it == players_.end()) return nullptr;
    if (service) *service = *followed_;
    return it->second;
}

std::vector<DesktopPlayers::Seen> SessionBusPlayers::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const auto& entry : players_)
        if (auto s = seen_locked(entry.first)) out.push_back(std::move(*s));
    return out;
}

std::optional<DesktopPlayers::Seen> SessionBusPlayers::followed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return followed_ ? seen_locked(*followed_) : std::nullopt;
}

void SessionBusPlayers::set_choice(const Choice& choice) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting the same choice again neither resets the followed player nor tells the
        // listeners.
        if (choice_ == choice) return;
        choice_ = choice;
        // A choice made anew starts from nothing followed.
        followed_.reset();
    }
    reconsider();
}

// Id 0 is kept for this callback; new_listener() counts from 1, so the two can't collide.
void SessionBusPlayers::set_on_change(std::function<void()> on_change) { set_listener(0, std::move(on_change)); }

std::shared_ptr<LocalPlayer> SessionBusPlayers::local_player() {
    // The local player keeps this alive: a source made from it works on after its maker went.
    return std::make_shared<FollowedDesktopPlayer>(shared_from_this());
}

std::shared_ptr<NowPlayingSource> SessionBusPlayers::make_source() {
    return NowPlayingSource::create_desktop(local_player());
}

#include "SessionBusPlayers.moc"
