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
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

}  // namespace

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
    explicit MprisRootAdaptor(FakeMprisPlayer* parent) : QDBusAbstractAdaptor(parent) {}
    bool can_quit() const { return false; }
    bool can_raise() const { return false; }
    bool has_track_list() const { return false; }
    QString identity() const { return QStringLiteral("Spotify"); }
    QString desktop_entry() const { return QStringLiteral("spotify"); }
    QStringList uri_schemes() const { return {QStringLiteral("spotify")}; }
    QStringList mime_types() const { return {}; }

public slots:
    void Raise() {}
    void Quit() {}
};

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
    Q_PROPERTY(bool CanSeek READ yes)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayerAdaptor(FakeMprisPlayer* parent) : QDBusAbstractAdaptor(parent), player_(parent) {
        setAutoRelaySignals(true);
    }
    QString playback_status() const { return player_->playback_status(); }
    QString loop_status() const { return QStringLiteral("Playlist"); }
    double rate() const { return 1.0; }
    bool shuffle() const { return false; }
    QVariantMap metadata() const { return player_->metadata(); }
    double volume() const { return 1.0; }
    qlonglong position() const { return player_->position_us(); }
    bool yes() const { return true; }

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
    void OpenUri(const QString&) {}

signals:
    void Seeked(qlonglong Position);

private:
    FakeMprisPlayer* player_;
};

FakeMprisPlayer::FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus)
    : FakeMprisPlayer(spotify, std::move(bus), Options{}) {}

FakeMprisPlayer::FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus, Options options)
    : spotify_(spotify), bus_(std::move(bus)), options_(std::move(options)) {
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
    timer_ = new QTimer(this);
    timer_->setInterval(static_cast<int>(options_.watch_every.count()));
    connect(timer_, &QTimer::timeout, this, &FakeMprisPlayer::sync);
}

FakeMprisPlayer::~FakeMprisPlayer() { withdraw(); }

bool FakeMprisPlayer::publish(std::string* why) {
    if (published_) return true;
    if (!bus_.isConnected()) {
        if (why) *why = "no session bus: " + bus_.lastError().message().toStdString();
        return false;
    }
    if (!bus_.registerObject(kPath, this, QDBusConnection::ExportAdaptors)) {
        if (why) *why = "cannot register " + std::string(kPath) + " on the session bus";
        return false;
    }
    const auto reply = bus_.interface()->registerService(options_.service, QDBusConnectionInterface::DontQueueService,
                                                         QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        bus_.unregisterObject(kPath);
        if (why)
            *why = options_.service.toStdString() + " is taken on the session bus" +
                   (reply.isValid() ? "" : ": " + reply.error().message().toStdString());
        return false;
    }
    published_ = true;
    last_ = look();
    timer_->start();
    return true;
}

void FakeMprisPlayer::withdraw() {
    if (!published_) return;
    timer_->stop();
    bus_.interface()->unregisterService(options_.service);
    bus_.unregisterObject(kPath);
    published_ = false;
}

QString FakeMprisPlayer::trackid_of(const std::string& type, const std::string& id) const {
    const std::string kind = type == "track" || type == "episode" ? type : "ad";
    if (options_.trackid_form == TrackIdForm::SpotifyUri)
        return QString::fromStdString("spotify:" + kind + ":" + id);
    return QString::fromStdString("/com/spotify/" + kind + "/" + id);
}

FakeMprisPlayer::Seen FakeMprisPlayer::look() {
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

void FakeMprisPlayer::sync() {
    if (!published_) return;
    const Seen now = look();
    QVariantMap changed;
    if (now.metadata_key != last_.metadata_key) changed.insert("Metadata", now.metadata);
    if (now.status != last_.status) changed.insert("PlaybackStatus", now.status);
    if (!changed.isEmpty()) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("PropertiesChanged"));
        signal << QString(kPlayerInterface) << changed << QStringList();
        bus_.send(signal);
        ++properties_changed_sent_;
    }
    // A jump within the same track is a seek; a jump to another track is a track change.
    if (now.jumps != last_.jumps && now.trackid == last_.trackid && !now.trackid.isEmpty()) {
        emit Seeked(options_.position_moves ? static_cast<qlonglong>(now.progress_ms) * 1000 : 0);
        ++seeked_sent_;
    }
    last_ = now;
}

QString FakeMprisPlayer::playback_status() { return look().status; }

QVariantMap FakeMprisPlayer::metadata() { return look().metadata; }

qlonglong FakeMprisPlayer::position_us() {
    ++position_reads_;
    if (!options_.position_moves) return 0;
    return static_cast<qlonglong>(spotify_->progress_ms()) * 1000;
}

void FakeMprisPlayer::next() {
    spotify_->next();
    sync();
}

void FakeMprisPlayer::previous() {
    spotify_->previous();
    sync();
}

void FakeMprisPlayer::play() {
    spotify_->play();
    sync();
}

void FakeMprisPlayer::pause() {
    spotify_->pause();
    sync();
}

void FakeMprisPlayer::play_pause() {
    if (spotify_->is_playing())
        spotify_->pause();
    else
        spotify_->play();
    sync();
}

void FakeMprisPlayer::stop_playing() { pause(); }

void FakeMprisPlayer::seek_by(qlonglong offset_us) {
    const long long target = std::max(0LL, spotify_->progress_ms() + offset_us / 1000);
    spotify_->seek(target);
    sync();
}

void FakeMprisPlayer::set_position(const QString& trackid, qlonglong position_us) {
    // As the interface asks: a stale track id or a negative position is ignored.
    if (position_us < 0 || trackid != look().trackid) return;
    spotify_->seek(position_us / 1000);
    sync();
}

}  // namespace devstack

#include "FakeMprisPlayer.moc"
