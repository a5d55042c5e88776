/*
 * Puts a media player on D-Bus under the MPRIS interfaces, either mirroring a FakeSpotify or, when
 * spotify_ is null, playing its own track list by the clock. Two adaptors pass bus calls and
 * property reads to FakeMprisPlayer. look() takes a snapshot of the current state, and sync()
 * compares it with last_ and signals the differences, both on a timer and right after each control
 * call. Nothing is visible or signalled until publish() succeeds, and withdraw() undoes that.
 */
#include "devstack/FakeMprisPlayer.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QTimer>
#include <algorithm>

#include "devstack/FakeSpotify.h"

namespace devstack {
namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
// sync() names this interface in its PropertiesChanged signal, so it must equal the D-Bus
// Interface text of MprisPlayerAdaptor.
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

}  // namespace

// Qt finds adaptors among the children of the exported object, so being constructed with the
// player as parent is what exports this one, and the player also deletes it.
class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ can_quit)
    Q_PROPERTY(bool CanRaise READ can_raise)
    Q_PROPERTY(bool HasTrackList READ has_track_list)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktop_entry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ uri_schemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ mime_types)
public:
    explicit MprisRootAdaptor(FakeMprisPlayer* parent) : QDBusAbstractAdaptor(parent), player_(parent) {}
    bool can_quit() const { return false; }
    bool can_raise() const { return false; }
    bool has_track_list() const { return false; }
    QString identity() const { return player_->identity(); }
    QString desktop_entry() const { return player_->identity().toLower(); }
    QStringList uri_schemes() const { return {QStringLiteral("spotify")}; }
    QStringList mime_types() const { return {}; }

public slots:
    // Raise and Quit are accepted without effect, in line with CanRaise and CanQuit being false.
    void Raise() {}
    void Quit() {}

private:
    FakeMprisPlayer* player_;
};

// Keeps no playback state of its own: status, metadata, position and CanSeek are asked of the
// player at each read, and the other properties are constants.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playback_status)
    Q_PROPERTY(QString LoopStatus READ loop_status)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(bool Shuffle READ shuffle)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(bool CanGoNext READ yes)
    Q_PROPERTY(bool CanGoPrevious READ yes)
    Q_PROPERTY(bool CanPlay READ yes)
    Q_PROPERTY(bool CanPause READ yes)
    Q_PROPERTY(bool CanSeek READ can_seek)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayerAdaptor(FakeMprisPlayer* parent) : QDBusAbstractAdaptor(parent), player_(parent) {
        // Relays the player's Seeked signal through the signal of the same signature below.
        // Without it, what sync() emits on the player would not reach the bus.
        setAutoRelaySignals(true);
    }
    QString playback_status() const { return player_->playback_status(); }
    QString loop_status() const { return QStringLiteral("Playlist"); }
    double rate() const { return 1.0; }
    bool shuffle() const { return false; }
    QVariantMap metadata() const { return player_->metadata(); }
    double volume() const { return 1.0; }
    qlonglong position() const { return player_->position_us(); }
    // Backs the Can... flags that are constantly true.
    bool yes() const { return true; }
    bool can_seek() const { return player_->can_seek(); }

public slots:
    void Next() { player_->next(); }
    void Previous() { player_->previous(); }
    void Pause() { player_->pause(); }
    void PlayPause() { player_->play_pause(); }
    void Stop() { player_->stop_playing(); }
    void Play() { player_->play(); }
    void Seek(qlonglong offset) { player_->seek_by(offset); }
    void SetPosition(const QDBusObjectPath& track, qlonglong position) {
        player_->set_position(track.path(), position);
    }
    // Accepted and ignored, so a client's call returns without an error and the track stays.
    void OpenUri(const QString&) {}

signals:
    void Seeked(qlonglong Position);

private:
    FakeMprisPlayer* player_;
};

FakeMprisPlayer::FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus)
    : FakeMprisPlayer(spotify, std::move(bus), Options{}) {}

// Only prepares: the bus name and object path are claimed in publish(), which also starts the
// timer. The adaptors must exist before the object is registered, since ExportAdaptors exports
// those.
FakeMprisPlayer::FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus, Options options)
    : spotify_(spotify), bus_(std::move(bus)), options_(std::move(options)) {
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
    timer_ = new QTimer(this);
    timer_->setInterval(static_cast<int>(options_.watch_every.count()));
    connect(timer_, &QTimer::timeout, this, &FakeMprisPlayer::sync);
}

FakeMprisPlayer::FakeMprisPlayer(QDBusConnection bus, Options options)
    : FakeMprisPlayer(nullptr, std::move(bus), std::move(options)) {
    // The own player indexes tracks and takes remainders by their count, so the list must never be
    // empty.
    if (options_.tracks.empty()) options_.tracks = sample_tracks();
    own_playing_ = options_.starts_playing;
    own_at_ = std::chrono::steady_clock::now();
}

FakeMprisPlayer::~FakeMprisPlayer() { withdraw(); }

// Builds a bus name from a display name: ASCII letters and digits stay in lower case and any other
// character becomes an underscore. "My Player!" gives org.mpris.MediaPlayer2.my_player_, and an
// empty name gives a single underscore as its last part.
QString FakeMprisPlayer::service_for(const QString& name) {
    QString part;
    for (const QChar c : name.toLower()) part += c.isLetterOrNumber() && c.unicode() < 128 ? c : QChar('_');
    return QStringLiteral("org.mpris.MediaPlayer2.") + (part.isEmpty() ? QStringLiteral("_") : part);
}

// Covers uneven metadata: a complete track with two artists, one without id, address or seeking,
// one known only by its file address, and a stream whose length of 0 means it never ends.
std::vector<FakeMprisPlayer::DesktopTrack> FakeMprisPlayer::sample_tracks() {
    return {
        {"/org/orlune/track/1", "Harbour Lights (Live)", {"Mara Venn", "The Tide Choir"}, "Night Ferries",
         "https://music.example.org/track/harbour-lights", 185000, true},
        {"", "Paper Boats", {"Mara Venn"}, "Night Ferries", "", 142000, false},
        {"", "", {}, "", "file:///home/user/Music/Slow%20Signal%20-%20Demo.ogg", 96000, true},
        {"/org/orlune/stream/radio", "Morning Show", {"Radio Orlune"}, "", "https://radio.example.org/live", 0,
         false},
    };
}

bool FakeMprisPlayer::can_seek() { return look().can_seek; }

// The position is own_ms_ plus, while playing, the time since own_at_: 30000 stored and 5 s played
// give 35000. Reading can change state: at the end of a track it moves to the next one, wrapping
// after the last, and starts it at 0. Hence even a property read may advance the list.
long long FakeMprisPlayer::own_progress_ms() {
    const auto now = std::chrono::steady_clock::now();
    long long ms = own_ms_;
    if (own_playing_) ms += std::chrono::duration_cast<std::chrono::milliseconds>(now - own_at_).count();
    const long long length = options_.tracks[own_index_].length_ms;
    if (length > 0 && ms >= length) {
        // The track ended: the next one begins.
        own_index_ = (own_index_ + 1) % options_.tracks.size();
        own_ms_ = 0;
        own_at_ = now;
        // Counted as a jump, though sync() sends Seeked only if the track id stays the same, as
        // when a list of one track with an id starts over.
        ++own_jumps_;
        return 0;
    }
    return ms;
}

// Limits the target below but not above: a position past the track's length makes the next
// own_progress_ms() go on to the following track, even while paused.
void FakeMprisPlayer::own_jump(long long position_ms) {
    own_ms_ = std::max(0LL, position_ms);
    own_at_ = std::chrono::steady_clock::now();
    ++own_jumps_;
}

void FakeMprisPlayer::own_step(int by) {
    const auto n = static_cast<long long>(options_.tracks.size());
    // Signed arithmetic with n added keeps the index in range when stepping back: from 0 by -1
    // with four tracks, -1 % 4 is -1, plus 4 is 3, the last track.
    own_index_ = static_cast<std::size_t>(((static_cast<long long>(own_index_) + by) % n + n) % n);
    own_ms_ = 0;
    own_at_ = std::chrono::steady_clock::now();
    ++own_jumps_;
}

void FakeMprisPlayer::own_playing(bool playing) {
    // The position has to be read before own_at_ and own_playing_ change, as it is computed from
    // their old values. Pausing 3 s after 10000 stores 13000 and holds it there. No jump is
    // counted, because the position runs on without a break.
    own_ms_ = own_progress_ms();
    own_at_ = std::chrono::steady_clock::now();
    own_playing_ = playing;
}

FakeMprisPlayer::Seen FakeMprisPlayer::look_own() {
    Seen s;
    s.known = true;
    // Must come before own_jumps_ and own_index_ are read, since this call may move to the next
    // track and change both.
    s.progress_ms = own_progress_ms();
    s.jumps = own_jumps_;
    const DesktopTrack& t = options_.tracks[own_index_];
    s.status = own_playing_ ? QStringLiteral("Playing") : QStringLiteral("Paused");
    s.trackid = t.trackid;
    s.can_seek = t.can_seek;
    QString title = t.title;
    if (t.length_ms <= 0 && !title.isEmpty()) {
        // A stream names what it plays now: a new title every so often.
        const long long every = std::max<long long>(1, options_.stream_title_every.count());
        title += QStringLiteral(" - Song %1").arg(s.progress_ms / every + 1);
    }
    // Fields the track lacks are left out of the map instead of being sent empty.
    if (!t.trackid.isEmpty()) s.metadata.insert("mpris:trackid", QVariant::fromValue(QDBusObjectPath(t.trackid)));
    // MPRIS counts in microseconds, the track list in milliseconds: 185000 becomes 185000000.
    if (t.length_ms > 0) s.metadata.insert("mpris:length", static_cast<qlonglong>(t.length_ms) * 1000);
    if (!title.isEmpty()) s.metadata.insert("xesam:title", title);
    if (!t.artists.isEmpty()) s.metadata.insert("xesam:artist", t.artists);
    if (!t.album.isEmpty()) s.metadata.insert("xesam:album", t.album);
    if (!t.url.isEmpty()) s.metadata.insert("xesam:url", t.url);
    // The index tells apart tracks that have no id or title, and the title makes each new stream
    // title count as a change.
    s.metadata_key = QString::number(own_index_) + '\n' + title;
    return s;
}

// Returns true at once when already published. On failure it leaves nothing registered and, if why
// is given, puts the reason there.
bool FakeMprisPlayer::publish(std::string* why) {
    if (published_) return true;
    if (!bus_.isConnected()) {
        if (why) *why = "no session bus: " + bus_.lastError().message().toStdString();
        return false;
    }
    // The object comes before the name, so a client that sees the name appear finds the player
    // already there.
    if (!bus_.registerObject(kPath, this, QDBusConnection::ExportAdaptors)) {
        if (why) *why = "cannot register " + std::string(kPath) + " on the session bus";
        return false;
    }
    // Without queueing, a name owned by another process fails right away instead of being handed
    // over later.
    const auto reply = bus_.interface()->registerService(options_.service, QDBusConnectionInterface::DontQueueService,
                                                         QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        // Takes back the object path, so that a later publish() can register it again.
        bus_.unregisterObject(kPath);
        if (why)
            *why = options_.service.toStdString() + " is taken on the session bus" +
                   (reply.isValid() ? "" : ": " + reply.error().message().toStdString());
        return false;
    }
    published_ = true;
    // Taken before the timer starts, so the first sync() reports only what changed after
    // publishing.
    last_ = look();
    timer_->start();
    return true;
}

// Does nothing unless published, so the destructor may run it after an explicit call.
void FakeMprisPlayer::withdraw() {
    if (!published_) return;
    timer_->stop();
    bus_.interface()->unregisterService(options_.service);
    bus_.unregisterObject(kPath);
    published_ = false;
}

// A type other than track or episode is named "ad". Id abc of a track gives spotify:track:abc or
// /com/spotify/track/abc, depending on the form chosen.
QString FakeMprisPlayer::trackid_of(const std::string& type, const std::string& id) const {
    const std::string kind = type == "track" || type == "episode" ? type : "ad";
    if (options_.trackid_form == TrackIdForm::SpotifyUri)
        return QString::fromStdString("spotify:" + kind + ":" + id);
    return QString::fromStdString("/com/spotify/" + kind + "/" + id);
}

// With a FakeSpotify, one state() result feeds all fields, so they belong to the same moment.
// Without an active device or an item the status is Stopped, with no metadata and no track id.
FakeMprisPlayer::Seen FakeMprisPlayer::look() {
    if (!spotify_) return look_own();
    const FakeSpotify::PlayerState st = spotify_->state();
    Seen s;
    s.known = true;
    s.jumps = st.jumps;
    s.progress_ms = st.progress_ms;
    if (!st.active || !st.item) {
        s.status = QStringLiteral("Stopped");
        return s;
    }
    const FakeItem& item = *st.item;
    s.status = st.is_playing ? QStringLiteral("Playing") : QStringLiteral("Paused");
    s.trackid = trackid_of(item.type, item.type == "ad" ? "0000000000000000000000" : item.id);
    // The URI form is sent as a plain string because its colons are not allowed in a D-Bus object
    // path; the other form goes out with the object path type.
    if (options_.trackid_form == TrackIdForm::SpotifyUri)
        s.metadata.insert("mpris:trackid", s.trackid);
    else
        s.metadata.insert("mpris:trackid", QVariant::fromValue(QDBusObjectPath(s.trackid)));
    s.metadata.insert("mpris:length", static_cast<qlonglong>(item.duration_ms) * 1000);
    s.metadata.insert("xesam:title", QString::fromStdString(item.name));
    QStringList artists;
    for (const auto& a : item.artists) artists << QString::fromStdString(a.name);
    s.metadata.insert("xesam:artist", artists);
    s.metadata.insert("xesam:album", QString::fromStdString(item.type == "track" ? item.album_name : ""));
    s.metadata.insert("xesam:url", QString::fromStdString(item.url()));
    // QVariant cannot compare an object path: changes are told by this text.
    s.metadata_key = s.trackid + '\n' + QString::number(item.duration_ms) + '\n' +
                     QString::fromStdString(item.name) + '\n' + artists.join('\n');
    return s;
}

// Progress alone sends nothing: clients read Position themselves. Several changes between two runs
// are merged into one signal carrying the latest values.
void FakeMprisPlayer::sync() {
    if (!published_) return;
    const Seen now = look();
    QVariantMap changed;
    if (now.metadata_key != last_.metadata_key) changed.insert("Metadata", now.metadata);
    if (now.status != last_.status) changed.insert("PlaybackStatus", now.status);
    if (now.can_seek != last_.can_seek) changed.insert("CanSeek", now.can_seek);
    if (!changed.isEmpty()) {
        // Qt's adaptors do not announce property changes by themselves, so the standard signal is
        // built by hand: interface, changed values, and an empty list of invalidated names.
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("PropertiesChanged"));
        signal << QString(kPlayerInterface) << changed << QStringList();
        bus_.send(signal);
        ++properties_changed_sent_;
    }
    // A jump within the same track is a seek; a jump to another track is a track change.
    if (now.jumps != last_.jumps && now.trackid == last_.trackid && !now.trackid.isEmpty()) {
        // With position_moves off this gives 0, the same as position_us() reports. A track without
        // an id gets no Seeked, as there is nothing to show that it is still the same one.
        emit Seeked(options_.position_moves ? static_cast<qlonglong>(now.progress_ms) * 1000 : 0);
        ++seeked_sent_;
    }
    // Replaced last, since all comparisons above need the previous snapshot.
    last_ = now;
}

QString FakeMprisPlayer::playback_status() { return look().status; }

QVariantMap FakeMprisPlayer::metadata() { return look().metadata; }

// Counts each read, including those answered with 0 because position_moves is off.
qlonglong FakeMprisPlayer::position_us() {
    ++position_reads_;
    if (!options_.position_moves) return 0;
    return static_cast<qlonglong>(spotify_ ? spotify_->progress_ms() : own_progress_ms()) * 1000;
}

// Like the other controls, ends with sync(), so signals go out at once and not at the next timer
// tick.
void FakeMprisPlayer::next() {
    if (spotify_)
        spotify_->next();
    else
        own_step(1);
    sync();
}

void FakeMprisPlayer::previous() {
    if (spotify_)
        spotify_->previous();
    else
        own_step(-1);
    sync();
}

void FakeMprisPlayer::play() {
    if (spotify_)
        spotify_->play();
    else
        own_playing(true);
    sync();
}

void FakeMprisPlayer::pause() {
    if (spotify_)
        spotify_->pause();
    else
        own_playing(false);
    sync();
}

// Needs no sync() of its own because pause() and play() each call it.
void FakeMprisPlayer::play_pause() {
    if (spotify_ ? spotify_->is_playing() : own_playing_)
        pause();
    else
        play();
}

// Stopping keeps the track and position, so the own player reports Paused afterwards.
void FakeMprisPlayer::stop_playing() { pause(); }

void FakeMprisPlayer::seek_by(qlonglong offset_us) {
    const Seen now = look();
    if (!now.can_seek) return;
    // Microseconds become milliseconds, and a target before the start becomes 0: at 3000 ms an
    // offset of -5000000 gives -2000, hence 0.
    const long long target = std::max(0LL, now.progress_ms + offset_us / 1000);
    if (spotify_)
        spotify_->seek(target);
    else
        own_jump(target);
    sync();
}

void FakeMprisPlayer::set_position(const QString& trackid, qlonglong position_us) {
    // As the interface asks: a stale track id or a negative position is ignored.
    const Seen now = look();
    // The id is compared with a fresh snapshot, so a request made for a track that has since ended
    // is dropped. Turning off set_position_works makes every call a silent no-op.
    if (position_us < 0 || trackid != now.trackid || !now.can_seek || !options_.set_position_works) return;
    if (spotify_)
        spotify_->seek(position_us / 1000);
    else
        own_jump(position_us / 1000);
    sync();
}

}  // namespace devstack

#include "FakeMprisPlayer.moc"
