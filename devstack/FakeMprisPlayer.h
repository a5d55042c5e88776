#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class QTimer;

namespace devstack {

class FakeSpotify;

// Publishes the stand-in Spotify's simulated player on a D-Bus connection the
// way the Spotify desktop client does: org.mpris.MediaPlayer2 and
// org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2 under the name
// org.mpris.MediaPlayer2.spotify, with PropertiesChanged for Metadata and
// PlaybackStatus and Seeked after a jump within the track. Next, Previous,
// Play, Pause, PlayPause, Stop, Seek and SetPosition act on that same player,
// so the Web API stand-in and the bus always tell one story. Lives on the
// thread whose event loop runs it.
class FakeMprisPlayer : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.mpris.MediaPlayer2.spotify";

    enum class TrackIdForm {
        ObjectPath,  // "/com/spotify/track/<id>", as current clients send
        SpotifyUri,  // "spotify:track:<id>", as older clients sent
    };
    // A track of a player that plays on its own (no FakeSpotify behind it).
    struct DesktopTrack {
        QString trackid;  // empty: the player gives none
        QString title;    // empty: none given (the url's file name stands for it)
        QStringList artists;
        QString album;
        QString url;
        long long length_ms = 0;  // 0: a stream without a length, whose title changes now and then
        bool can_seek = true;
    };
    struct Options {
        TrackIdForm trackid_form = TrackIdForm::ObjectPath;
        // Off: Position stays 0, as in many desktop client versions.
        bool position_moves = true;
        // How often the player is looked at for changes to announce.
        std::chrono::milliseconds watch_every{100};
        QString service = kService;
        QString identity = QStringLiteral("Spotify");
        // For a player of its own: what it plays, in a circle, from the first.
        std::vector<DesktopTrack> tracks;
        bool starts_playing = true;
        // Off: SetPosition is answered but moves nothing and sends no Seeked,
        // as in some desktop clients.
        bool set_position_works = true;
        // How often a stream (a track without a length) gives a new title.
        std::chrono::milliseconds stream_title_every{20000};
    };
    // A generic desktop player's bus name for NAME: "org.mpris.MediaPlayer2."
    // and NAME lowercased, anything but letters and digits made '_'.
    static QString service_for(const QString& name);
    // A few tracks that show what desktop players do: with and without a
    // track id, a stream without a length, tracks that can and cannot be sought in.
    static std::vector<DesktopTrack> sample_tracks();
    // A player of its own, playing options.tracks (the sample tracks when empty).
    FakeMprisPlayer(QDBusConnection bus, Options options);

    FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus, Options options);
    FakeMprisPlayer(FakeSpotify* spotify, QDBusConnection bus);
    ~FakeMprisPlayer() override;

    // Registers the object and takes the name; false with the reason when the
    // bus refuses (another player holds the name).
    bool publish(std::string* why = nullptr);
    // Gives the name and the object up, as a client that quits.
    void withdraw();
    bool published() const { return published_; }

    // Looks at the player now and sends the signals its changes call for.
    void sync();

    std::uint64_t properties_changed_sent() const { return properties_changed_sent_; }
    std::uint64_t seeked_sent() const { return seeked_sent_; }
    std::uint64_t position_reads() const { return position_reads_; }

    // --- what the adaptors serve ---
    QString identity() const { return options_.identity; }
    bool can_seek();
    QString playback_status();
    QVariantMap metadata();
    qlonglong position_us();
    void next();
    void previous();
    void play();
    void pause();
    void play_pause();
    void stop_playing();
    void seek_by(qlonglong offset_us);
    void set_position(const QString& trackid, qlonglong position_us);

signals:
    void Seeked(qlonglong position);

private:
    struct Seen {
        bool known = false;
        QString trackid;
        QVariantMap metadata;
        QString metadata_key;
        QString status;
        long long progress_ms = 0;
        std::uint64_t jumps = 0;
        bool can_seek = true;
    };
    Seen look();
    Seen look_own();
    // A player of its own: where it is in its track now, moving to the next at a track's end.
    long long own_progress_ms();
    void own_jump(long long position_ms);
    void own_step(int by);
    void own_playing(bool playing);
    QString trackid_of(const std::string& type, const std::string& id) const;

    FakeSpotify* spotify_;
    QDBusConnection bus_;
    Options options_;
    QTimer* timer_ = nullptr;
    bool published_ = false;
    Seen last_;
    std::uint64_t properties_changed_sent_ = 0;
    std::uint64_t seeked_sent_ = 0;
    std::uint64_t position_reads_ = 0;
    // A player of its own (spotify_ is null): the track, and where it stood when.
    std::size_t own_index_ = 0;
    bool own_playing_ = false;
    long long own_ms_ = 0;
    std::chrono::steady_clock::time_point own_at_{};
    std::uint64_t own_jumps_ = 0;
};

}  // namespace devstack
