/*
 * Follows a media player on the D-Bus session bus, keeps a snapshot of its track, status and
 * position, and sends it commands. MprisWatch works on a thread of its own: signals, replies and a
 * poll timer change the owner's state under its mutex, then changed() wakes waiters and runs the
 * listener. PositionTrust judges whether reported positions move as time does, and position_ms is
 * published only while they do. Commands block the caller and use the connection the watch opened,
 * so the follower must be started first. A registry of started followers lets the Qt application
 * end their threads.
 */
#include "Services/MprisPlayer.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <set>

#include "Core/PlayPosition.h"
#include "Services/BusThread.h"

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// Every follower whose thread was started and that still exists, for the Qt
// application's destructor to end. Lock order: this mutex, then a follower's
// lifecycle mutex.
struct Followers {
    std::mutex mutex;
    std::set<MprisPlayer*> live;
    bool armed = false;  // shutdown_all is among the application's post routines
};

Followers& followers() {
    // Never destroyed: a follower held by a detached thread may go after static destruction began.
    static Followers* const all = new Followers;
    return *all;
}

// The bytes are taken as unsigned char because isalnum is undefined for negative values.
bool base62(const std::string& s) {
    // Real ids are 22 characters; a little room either way costs nothing.
    return !s.empty() && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether `path` is a D-Bus object path (only such a track id can be sent back).
bool object_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    // The root path is valid although it ends in a slash, so it is accepted before the rule
    // against a trailing one. "/a/b" passes; "/a/" and "/a//b" do not.
    if (path.size() == 1) return true;
    if (path.back() == '/' || path.find("//") != std::string::npos) return false;
    return std::all_of(path.begin(), path.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '/'; });
}

// A variant's value with any D-Bus variant wrapping taken off.
QVariant unwrapped(QVariant v) {
    while (v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    return v;
}

// QtDBus hands over a nested map as a QDBusArgument that is not yet decoded, while a map built in
// Qt is a plain QVariantMap. Anything else gives an empty map, in which every later look-up finds
// nothing.
QVariantMap as_map(const QVariant& value) {
    const QVariant v = unwrapped(value);
    if (v.userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument arg = v.value<QDBusArgument>();
        if (arg.currentType() != QDBusArgument::MapType) return {};
        return qdbus_cast<QVariantMap>(arg);
    }
    return v.toMap();
}

// Accepts an object path as well as a string, because players send track ids as either. Other
// types, and a missing value, give empty text.
std::string as_text(const QVariant& value) {
    const QVariant v = unwrapped(value);
    if (v.userType() == qMetaTypeId<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path().toStdString();
    if (v.userType() == QMetaType::QString) return v.toString().toStdString();
    return {};
}

// A single string counts as a list of one, for players that send the artist that way. Unknown
// types give an empty list.
std::vector<std::string> as_texts(const QVariant& value) {
    const QVariant v = unwrapped(value);
    QStringList list;
    if (v.userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument arg = v.value<QDBusArgument>();
        if (arg.currentType() == QDBusArgument::ArrayType) list = qdbus_cast<QStringList>(arg);
    } else if (v.userType() == QMetaType::QStringList) {
        list = v.toStringList();
    } else if (v.userType() == QMetaType::QString) {
        list << v.toString();
    }
    std::vector<std::string> out;
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

// Microseconds as D-Bus gives them (x, t, sometimes i or d) to milliseconds.
std::optional<long long> as_ms(const QVariant& value) {
    const QVariant v = unwrapped(value);
    bool ok = false;
    long long us = 0;
    switch (v.userType()) {
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            us = v.toLongLong(&ok);
            break;
        case QMetaType::Double: {
            const double d = v.toDouble(&ok);
            // NaN fails both comparisons. 9e15 lies just under 2^53, up to which a double holds
            // every whole number exactly.
            ok = ok && d >= 0 && d < 9e15;
            us = static_cast<long long>(d);
            break;
        }
        default:
            return std::nullopt;
    }
    if (!ok || us < 0) return std::nullopt;
    // Whole division drops the rest: 1234567 microseconds give 1234 ms.
    return us / 1000;
}

}  // namespace

// --- PositionTrust ---

void PositionTrust::reading(long long position_ms, bool playing, TimePoint at) {
    // Two readings can be compared only when both were taken while playing and nothing broke in
    // between. Otherwise this one just becomes the new base, and the verdict stays as it was.
    const bool comparable = have_base_ && base_playing_ && playing;
    if (comparable && at - base_at_ < kMinGap) {
        // Too soon to compare: the base stays, so that frequent readings still add up.
        if (trusted_) {
            anchor_ms_ = position_ms;
            anchor_at_ = at;
        }
        return;
    }
    if (comparable) {
        const long long elapsed = play_position::ms_between(base_at_, at).count();
        const long long moved = position_ms - base_ms_;
        // The allowance grows with the gap: after 5000 ms it is kTolerance plus 500 ms. A player
        // that keeps reporting one position is off by the whole elapsed time, and so fails once
        // nine tenths of that exceed kTolerance.
        trusted_ = std::llabs(moved - elapsed) <= kTolerance.count() + elapsed / 10;
    }
    have_base_ = true;
    base_playing_ = playing;
    base_ms_ = position_ms;
    base_at_ = at;
    // While untrusted, the anchor stays at the last start, seek or interruption, and the estimate
    // runs on from there instead of from a doubtful reading.
    if (trusted_) {
        anchor_ms_ = position_ms;
        anchor_at_ = at;
    }
}

void PositionTrust::interrupt(bool was_playing, TimePoint at) {
    // Must be given the playing state that held up to `at`, not the one that begins there.
    anchor_ms_ = play_position::advanced(anchor_ms_, anchor_at_, was_playing, at);
    anchor_at_ = at;
    // The base is dropped because time spent across a pause would count as elapsed without the
    // position moving.
    have_base_ = false;
}

void PositionTrust::new_track(TimePoint at) {
    // A new track starts at its beginning until a reading says otherwise.
    anchor_ms_ = 0;
    // trusted_ is left alone: what was learned of the player's readings carries over to its next
    // track.
    anchor_at_ = at;
    have_base_ = false;
}

void PositionTrust::seeked(long long position_ms, TimePoint at) {
    // The next reading is compared with where the player said it went.
    have_base_ = true;
    // Set without asking whether the player is playing. If it is paused, reading() gets playing as
    // false and compares nothing, and resuming goes through interrupt(), which drops this base.
    base_playing_ = true;
    base_ms_ = position_ms;
    base_at_ = at;
    anchor_ms_ = position_ms;
    anchor_at_ = at;
}

// --- the follower's bus side, on its own thread ---

class MprisWatch : public QObject {
    Q_OBJECT
public:
    // Runs on the launching thread, before the move to the follower's own. The timer, the service
    // watcher and the connection are therefore made in begin().
    explicit MprisWatch(MprisPlayer* owner) : owner_(owner) {}

    // Connects and subscribes; false when there is no session bus.
    bool begin() {
        const QString name = QString::fromStdString(owner_->connection_name_);
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name));
        if (!bus_->isConnected()) {
            // Let go of before the name is, because a QDBusConnection object keeps a reference to
            // the connection.
            bus_.reset();
            QDBusConnection::disconnectFromBus(name);
            return false;
        }
        service_ = QString::fromStdString(owner_->options_.service);
        watcher_ = new QDBusServiceWatcher(service_, *bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &MprisWatch::owner_changed);
        bus_->connect(service_, MprisPlayer::kObjectPath, kPropertiesInterface, "PropertiesChanged", this,
                      SLOT(properties_changed(QString, QVariantMap, QStringList)));
        bus_->connect(service_, MprisPlayer::kObjectPath, MprisPlayer::kPlayerInterface, "Seeked", this,
                      SLOT(seeked(qlonglong)));
        // Created here because a QTimer has to be started and stopped on the thread it lives in.
        // It is not started yet; apply() does that once the player is playing.
        poll_ = new QTimer(this);
        poll_->setInterval(static_cast<int>(owner_->options_.position_poll.count()));
        connect(poll_, &QTimer::timeout, this, &MprisWatch::read_position);
        // Comes after the subscriptions: a change between the read and a later subscription would
        // be missed.
        read_all();
        return true;
    }

    // Stops listening; gives the connection's name, to be let go of once
    // this object is gone.
    QString finish() {
        // Both poll_ and bus_ are null when begin() failed, so each is tested.
        if (poll_) poll_->stop();
        if (!bus_) return {};
        bus_->disconnect(service_, MprisPlayer::kObjectPath, kPropertiesInterface, "PropertiesChanged", this,
                         SLOT(properties_changed(QString, QVariantMap, QStringList)));
        bus_->disconnect(service_, MprisPlayer::kObjectPath, MprisPlayer::kPlayerInterface, "Seeked", this,
                         SLOT(seeked(qlonglong)));
        // Goes before the connection it watches through.
        delete watcher_;
        watcher_ = nullptr;
        const QString name = bus_->name();
        bus_.reset();
        return name;
    }

public slots:
    void owner_changed(const QString&, const QString&, const QString& new_owner) {
        // Position replies and failed reads still under way for the old owner carry the old
        // number, and are ignored when they arrive.
        ++epoch_;
        if (new_owner.isEmpty()) {
            gone();
            return;
        }
        read_all();
    }

    void properties_changed(const QString& interface, const QVariantMap& changed, const QStringList& invalidated) {
        if (interface != MprisPlayer::kPlayerInterface) return;
        // An invalidated property comes without its value, so everything is asked for anew. The
        // changed values in the same signal can be skipped, as the full reply brings them too.
        if (invalidated.contains("Metadata") || invalidated.contains("PlaybackStatus")) {
            read_all();
            return;
        }
        // False: a property missing from the signal is unchanged, not gone.
        apply(changed, false);
    }

    void seeked(qlonglong position_us) {
        if (position_us < 0) return;
        const auto now = owner_->options_.clock();
        {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            MprisSnapshot& s = owner_->state_;
            if (!s.present) return;
            trust_.seeked(position_us / 1000, now);
            // wait_for_seek() watches this count to learn that a seek has arrived.
            ++s.seeks;
            publish_position(s);
        }
        // Drops a reading asked for before the seek, which would look like a jump back. No lock is
        // needed, since epoch_ is used on this thread alone.
        ++epoch_;
        owner_->changed();
    }

private:
    QDBusMessage properties_call(const char* method) const {
        return QDBusMessage::createMethodCall(service_, MprisPlayer::kObjectPath, kPropertiesInterface, method);
    }

    // Reads every property of the player interface: at start, when the name
    // gets an owner, when a property is announced as invalid.
    void read_all() {
        read_identity();
        QDBusMessage call = properties_call("GetAll");
        call << QString(MprisPlayer::kPlayerInterface);
        const unsigned epoch = epoch_;
        // Asynchronous, so the thread goes on handling signals while the player answers. The
        // watcher is a child of this object and the handler is bound to it, so no reply is handled
        // after this object is gone.
        auto* w = new QDBusPendingCallWatcher(
            bus_->asyncCall(call, static_cast<int>(owner_->options_.call_timeout.count())), this);
        connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, epoch] {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                // Not there (or not answering): only a new owner brings it back.
                if (epoch == epoch_) gone();
                return;
            }
            apply(as_map(reply.arguments().at(0)), true);
        });
    }

    // Asked for separately because Identity belongs to the root interface, and GetAll above covers
    // just the player interface. On a failure the name known before stays.
    void read_identity() {
        QDBusMessage call = properties_call("Get");
        call << QString("org.mpris.MediaPlayer2") << QString("Identity");
        auto* w = new QDBusPendingCallWatcher(
            bus_->asyncCall(call, static_cast<int>(owner_->options_.call_timeout.count())), this);
        connect(w, &QDBusPendingCallWatcher::finished, this, [this, w] {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
            const std::string identity = as_text(reply.arguments().at(0));
            {
                std::lock_guard<std::mutex> lock(owner_->mutex_);
                // An unchanged name returns before changed(), so the listener is not called for
                // nothing.
                if (identity == owner_->state_.identity) return;
                owner_->state_.identity = identity;
            }
            owner_->changed();
        });
    }

    void read_position() {
        QDBusMessage call = properties_call("Get");
        call << QString(MprisPlayer::kPlayerInterface) << QString("Position");
        const unsigned epoch = epoch_;
        auto* w = new QDBusPendingCallWatcher(
            bus_->asyncCall(call, static_cast<int>(owner_->options_.call_timeout.count())), this);
        connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, epoch] {
            w->deleteLater();
            // A reading asked for before a track change or seek compares nothing.
            if (epoch != epoch_) return;
            const QDBusMessage reply = w->reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
            const auto ms = as_ms(reply.arguments().at(0));
            if (!ms) return;
            // Taken when the reply arrives, so the position is paired with the moment it became
            // known here, not with the request.
            const auto now = owner_->options_.clock();
            bool was_trusted = false, is_trusted = false;
            {
                std::lock_guard<std::mutex> lock(owner_->mutex_);
                MprisSnapshot& s = owner_->state_;
                if (!s.present) return;
                was_trusted = trust_.trusted();
                trust_.reading(*ms, s.playing(), now);
                is_trusted = trust_.trusted();
                publish_position(s);
            }
            // Ordinary readings update the snapshot silently, since position_at lets readers work
            // out the present position. The listener hears of it when the verdict flips and
            // position_ms appears or goes.
            if (was_trusted != is_trusted) owner_->changed();
        });
    }

    // `whole` marks a GetAll reply, in which missing metadata means there is none; in a signal it
    // means no change. `any` collects whether something is worth announcing, and `read_now`
    // whether the position has to be asked for afresh.
    void apply(const QVariantMap& props, bool whole) {
        const auto now = owner_->options_.clock();
        bool any = false;
        bool read_now = false;
        {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            MprisSnapshot& s = owner_->state_;
            // Properties that arrive prove the player is there, so a signal can mark it present
            // before the first full reply does.
            if (!s.present) {
                s.present = true;
                any = true;
            }
            if (props.contains("Metadata")) {
                const QVariantMap md = as_map(props.value("Metadata"));
                const std::string trackid = as_text(md.value("mpris:trackid"));
                const std::string title = as_text(md.value("xesam:title"));
                const std::string url = as_text(md.value("xesam:url"));
                const std::vector<std::string> artists = as_texts(md.value("xesam:artist"));
                const std::string album = as_text(md.value("xesam:album"));
                const long long length_ms = as_ms(md.value("mpris:length")).value_or(0);
                // A track without an id or a length (a stream) is told by what it says of itself.
                const std::string key =
                    MprisSnapshot::track_key(trackid, MprisSnapshot::title_of(title, url), artists, album, length_ms);
                // Players may send the same track's metadata repeatedly; with an equal key the
                // fields are refreshed and the track's start stays. The second test makes the
                // first metadata after a start or a reset count as a new track whatever its key.
                if (key != track_key_ || s.track_since == MprisSnapshot::TimePoint{}) {
                    trust_.new_track(now);
                    track_key_ = key;
                    s.track_since = now;
                    ++s.track_changes;
                    // A reading asked for during the previous track would otherwise be taken as
                    // this one's position.
                    ++epoch_;
                    read_now = true;
                }
                s.trackid = trackid;
                s.spotify_id = MprisPlayer::spotify_track_id(trackid);
                s.title = title;
                s.url = url;
                s.artists = artists;
                s.album = album;
                s.length_ms = length_ms;
                s.has_metadata = MprisSnapshot::real_trackid(trackid) || !title.empty() || !url.empty();
                // Announced even for the same track, because the fields above may have been filled
                // in later.
                any = true;
            } else if (whole) {
                // Worked out before the clearing below, so losing the metadata is announced once
                // and later replies without it stay silent.
                any = any || !s.trackid.empty() || s.has_metadata;
                s.trackid.clear();
                s.spotify_id.reset();
                s.has_metadata = false;
            }
            // Each name is paired with a pointer to its field in the snapshot. A property that is
            // missing leaves its field as it was.
            for (const auto& [name, field] : {std::pair<const char*, bool*>{"CanGoPrevious", &s.can_go_previous},
                                              {"CanPlay", &s.can_play},
                                              {"CanPause", &s.can_pause},
                                              {"CanGoNext", &s.can_go_next},
                                              {"CanSeek", &s.can_seek}}) {
                if (!props.contains(name)) continue;
                const bool value = unwrapped(props.value(name)).toBool();
                any = any || value != *field;
                *field = value;
            }
            if (props.contains("PlaybackStatus")) {
                const std::string status = as_text(props.value("PlaybackStatus"));
                if (status != s.status) {
                    // Has to come before s.status is assigned, because s.playing() must still
                    // answer for the time that has just ended.
                    trust_.interrupt(s.playing(), now);
                    s.status = status;
                    s.status_since = now;
                    ++epoch_;
                    any = true;
                    read_now = true;
                }
            }
            // Comes after the status, so that reading() is given the new playing state. Outside a
            // full reply the position is asked for separately.
            if (whole && props.contains("Position")) {
                if (const auto ms = as_ms(props.value("Position"))) trust_.reading(*ms, s.playing(), now);
            }
            // Called once every change to trust_ is made, under the same lock, so readers see the
            // track, status and position move together.
            publish_position(s);
            // The poll runs only while playing, since a position at rest needs no comparing.
            if (!s.playing())
                poll_->stop();
            else if (!poll_->isActive())
                poll_->start();
        }
        // By now epoch_ has moved on, so this request carries the new number and its reply is not
        // dropped as stale. A full reply has had its position handled above.
        if (read_now && !whole) read_position();
        // Outside the locked block, because changed() takes the same mutex, which is not
        // recursive.
        if (any) owner_->changed();
    }

    void gone() {
        poll_->stop();
        {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            MprisSnapshot& s = owner_->state_;
            // Already absent: returning here keeps a repeated failure from being announced again.
            if (!s.present) return;
            // The counts outlive the reset, since callers compare them with values taken earlier.
            // Starting again from zero could make a new seek look like one already seen.
            const auto changes = s.track_changes, seeks = s.seeks;
            s = MprisSnapshot{};
            s.track_changes = changes;
            s.seeks = seeks;
            // The next owner of the name may be another program, so the verdict on its readings
            // starts afresh.
            trust_ = PositionTrust{};
            track_key_.clear();
        }
        owner_->changed();
    }

    // Caller holds the owner's mutex.
    void publish_position(MprisSnapshot& s) const {
        // The estimate is published whether or not the readings are trusted; position_ms below is
        // given only when they are. Both are kept from going below zero.
        s.estimate_ms = std::max(0LL, trust_.anchor_ms());
        s.estimate_at = trust_.anchor_at();
        if (trust_.trusted()) {
            s.position_ms = std::max(0LL, trust_.anchor_ms());
            s.position_at = trust_.anchor_at();
        } else {
            s.position_ms.reset();
        }
    }

    // Not owned. The owner's destructor calls shutdown(), which ends this side before the owner is
    // gone.
    MprisPlayer* owner_;
    std::unique_ptr<QDBusConnection> bus_;
    QString service_;
    QDBusServiceWatcher* watcher_ = nullptr;
    QTimer* poll_ = nullptr;
    PositionTrust trust_;  // written on this thread, under the owner's mutex
    std::string track_key_;  // MprisSnapshot::track_key of the current track
    unsigned epoch_ = 0;   // moves on at every interruption of playback
};

// --- MprisPlayer ---

MprisPlayer::MprisPlayer() : MprisPlayer(Options{}) {}

MprisPlayer::MprisPlayer(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = steady_now;
    // Each follower needs a name of its own: connectToBus() returns the existing connection for a
    // name in use, and closing it for one follower would cut off the other.
    static std::atomic<unsigned> serial{0};
    connection_name_ = "orlune-mpris-" + std::to_string(++serial);
}

MprisPlayer::~MprisPlayer() {
    {
        Followers& all = followers();
        std::lock_guard<std::mutex> lock(all.mutex);
        // Taken out first, so shutdown_all() cannot reach this object once the block ends. The
        // registry's mutex is free again before shutdown() takes the lifecycle mutex.
        all.live.erase(this);
    }
    shutdown();
}

void MprisPlayer::shutdown() {
    std::lock_guard<std::mutex> life(lifecycle_);
    // Set even when no thread was started, so that a later start() or start_in_background()
    // launches nothing.
    shut_down_ = true;
    if (!thread_) return;
    end_bus_thread(thread_, watch_);
    // Taken only after the bus thread was told to end, because that thread locks mutex_ too and
    // could not finish while it was held here.
    std::lock_guard<std::mutex> lock(mutex_);
    on_bus_ = false;
    const auto changes = state_.track_changes, seeks = state_.seeks;
    state_ = MprisSnapshot{};
    state_.track_changes = changes;
    state_.seeks = seeks;
}

void MprisPlayer::shutdown_all() {
    Followers& all = followers();
    // Held throughout, so that a follower going away on another thread meanwhile waits.
    std::lock_guard<std::mutex> lock(all.mutex);
    // Cleared so that a follower started under a later application adds the routine again.
    all.armed = false;
    for (MprisPlayer* player : all.live) player->shutdown();
    all.live.clear();
}

namespace {
// Caller holds the registry's mutex.
void arm_locked(Followers& all, void (*shutdown_all)()) {
    // Engine threads may hold a follower past the application; its thread
    // and connection must not outlive what they run on.
    if (!all.armed) {
        // Added once for the whole registry, not once for each follower.
        qAddPostRoutine(shutdown_all);
        all.armed = true;
    }
}
}  // namespace

// Qt runs post routines in reverse order of adding. Calling this before any follower starts
// therefore fixes where their ending falls among the other routines.
void MprisPlayer::end_with_application() {
    Followers& all = followers();
    std::lock_guard<std::mutex> lock(all.mutex);
    arm_locked(all, &MprisPlayer::shutdown_all);
}

// The caller holds the registry's mutex and lifecycle_, and has checked that no thread exists.
// Returns without waiting; `connected` is called later, on the new thread.
void MprisPlayer::launch(std::function<void(bool)> connected) {
    {
        Followers& all = followers();
        all.live.insert(this);
        arm_locked(all, &MprisPlayer::shutdown_all);
    }
    thread_ = new QThread;
    thread_->setObjectName("mpris-follower");
    watch_ = new MprisWatch(this);
    watch_->moveToThread(thread_);
    thread_->start();
    MprisWatch* watch = watch_;
    // Queued, so begin() runs on the follower's thread, which makes the objects created there
    // belong to it.
    QMetaObject::invokeMethod(
        watch,
        [this, watch, connected = std::move(connected)] {
            const bool ok = watch->begin();
            {
                // Set before `connected` is called, so a caller released by it already finds
                // on_bus() up to date.
                std::lock_guard<std::mutex> lock(mutex_);
                on_bus_ = ok;
            }
            if (connected) connected(ok);
        },
        Qt::QueuedConnection);
}

void MprisPlayer::start_in_background() {
    // The registry's mutex comes before lifecycle_, the same order as in shutdown_all(); the
    // reverse could deadlock.
    std::lock_guard<std::mutex> registry(followers().mutex);
    std::lock_guard<std::mutex> life(lifecycle_);
    if (!thread_ && !shut_down_) launch({});
}

bool MprisPlayer::start() {
    std::future<bool> result;
    {
        std::lock_guard<std::mutex> registry(followers().mutex);
        std::lock_guard<std::mutex> life(lifecycle_);
        // A second caller does not wait for the first: while the connection is still being made it
        // gets false.
        if (thread_ || shut_down_) return on_bus();
        // Shared because start() may time out and return before the thread sets the value; the
        // copy in the function keeps the promise alive. std::function also needs something it can
        // copy.
        auto connected = std::make_shared<std::promise<bool>>();
        result = connected->get_future();
        launch([connected](bool ok) { connected->set_value(ok); });
    }
    // Waits with both locks released, so a shutdown can go ahead meanwhile. After a time-out the
    // thread still runs and may connect later, which on_bus() then shows.
    if (result.wait_for(options_.call_timeout) != std::future_status::ready) return false;
    return result.get();
}

bool MprisPlayer::on_bus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_bus_;
}

// True from the moment the thread runs, even when no bus was found; on_bus() tells of the
// connection.
bool MprisPlayer::following() const {
    std::lock_guard<std::mutex> life(lifecycle_);
    return thread_ && thread_->isRunning();
}

MprisSnapshot MprisPlayer::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Once this returns, no call of the old function is running and what it captured may be destroyed.
// The listener must not call this itself, as calling_ is held while it runs.
void MprisPlayer::set_on_change(std::function<void()> on_change) {
    // Waits for a call under way: its owner may be about to go.
    std::lock_guard<std::mutex> calling(calling_);
    std::lock_guard<std::mutex> lock(mutex_);
    on_change_ = std::move(on_change);
}

// The caller must not hold mutex_. Waiters are woken first, so a slow listener does not delay
// them. The function is copied under mutex_ and run without it, which lets it call state().
void MprisPlayer::changed() {
    changed_cv_.notify_all();
    std::lock_guard<std::mutex> calling(calling_);
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f = on_change_;
    }
    if (f) f();
}

Status MprisPlayer::command(const char* method, const QList<QVariant>& args) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!on_bus_ || !state_.present)
            return Error{ErrorKind::Transport, 0, "the local player is not on the session bus", {}};
    }
    // Looks up the connection that begin() opened under this name; it does not open one. When that
    // is gone, the test below reports it.
    const QDBusConnection bus(QString::fromStdString(connection_name_));
    if (!bus.isConnected()) return Error{ErrorKind::Transport, 0, "the session bus is not connected", {}};
    const QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(options_.service), kObjectPath,
                                                             kPlayerInterface, method);
    QDBusMessage call_with = call;
    call_with.setArguments(args);
    // Blocks the calling thread up to call_timeout. mutex_ is free by now, so the watch can keep
    // updating the snapshot meanwhile.
    const QDBusMessage reply = bus.call(call_with, QDBus::Block, static_cast<int>(options_.call_timeout.count()));
    if (reply.type() == QDBusMessage::ReplyMessage) return Done{};
    const std::string why = reply.errorMessage().isEmpty() ? reply.errorName().toStdString()
                                                           : reply.errorMessage().toStdString();
    // A player that stayed silent is told apart from one that refused or could not be reached.
    return Error{reply.errorName() == "org.freedesktop.DBus.Error.NoReply" ? ErrorKind::Timeout
                                                                           : ErrorKind::Transport,
                 0, "the local player refused " + std::string(method) + ": " + why, {}};
}

Status MprisPlayer::set_position(const std::string& trackid, long long position_ms) {
    // An id such as "spotify:track:abc" stops here: it has no leading slash, so it cannot be sent
    // as an object path.
    if (!MprisSnapshot::real_trackid(trackid) || !object_path(trackid))
        return Error{ErrorKind::Config, 0, "the track has no id to seek in", {}};
    QList<QVariant> args;
    // D-Bus checks argument types, so these must be exactly an object path and a signed 64-bit
    // number of microseconds. 1500 ms goes out as 1500000, and a negative position as 0.
    args << QVariant::fromValue(QDBusObjectPath(QString::fromStdString(trackid)))
         << QVariant::fromValue(static_cast<qlonglong>(std::max(0LL, position_ms)) * 1000);
    return command("SetPosition", args);
}

// Asks the player directly and blocks until it answers or call_timeout passes. The snapshot and
// the trust in its readings are left untouched; a failure gives nothing.
std::optional<long long> MprisPlayer::read_position() {
    const QDBusConnection bus(QString::fromStdString(connection_name_));
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(options_.service), kObjectPath,
                                                       kPropertiesInterface, "Get");
    call << QString(kPlayerInterface) << QString("Position");
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(options_.call_timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return as_ms(reply.arguments().at(0));
}

// seeks_before has to be read from state() before the seek is sent. Read afterwards, it might
// already include the signal, and the wait would run to its limit. A player that goes away ends
// the wait early, with false.
bool MprisPlayer::wait_for_seek(std::uint64_t seeks_before, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_cv_.wait_for(lock, limit, [&] { return state_.seeks != seeks_before || !state_.present; }) &&
           state_.present;
}

Status MprisPlayer::play() { return command("Play"); }
Status MprisPlayer::pause() { return command("Pause"); }
Status MprisPlayer::next() { return command("Next"); }
Status MprisPlayer::previous() { return command("Previous"); }

std::optional<std::string> MprisPlayer::spotify_track_id(const std::string& trackid) {
    for (const char* prefix : {"spotify:track:", "/com/spotify/track/"}) {
        const std::string p = prefix;
        // Both "spotify:track:abc123" and "/com/spotify/track/abc123" give "abc123". The size test
        // turns down a bare prefix with no id after it.
        if (trackid.size() > p.size() && trackid.compare(0, p.size(), p) == 0) {
            std::string id = trackid.substr(p.size());
            // A known prefix followed by other characters, such as a further slash, gives nothing
            // rather than a doubtful id.
            if (base62(id)) return id;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

#include "MprisPlayer.moc"
